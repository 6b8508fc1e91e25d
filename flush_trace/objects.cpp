#include "objects.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include <elfutils/libdw.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using FileKey = std::tuple<dev_t, ino_t, off_t, long, long>;

// Calls visit(symbol, name) for every defined symbol of both symbol tables
// (a static program has no dynamic one; a stripped object no other).
template <typename Visit>
void for_each_symbol(Elf* elf, Visit visit) {
    for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr) continue;
        if (header.sh_type != SHT_SYMTAB && header.sh_type != SHT_DYNSYM) continue;
        Elf_Data* data = elf_getdata(section, nullptr);
        const std::size_t count = header.sh_entsize != 0 ? header.sh_size / header.sh_entsize : 0;
        for (std::size_t i = 0; data != nullptr && i < count; ++i) {
            GElf_Sym symbol;
            if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr || symbol.st_shndx == SHN_UNDEF) continue;
            const char* name = elf_strptr(elf, header.sh_link, symbol.st_name);
            visit(symbol, std::string_view(name != nullptr ? name : ""));
        }
    }
}

// A function's range from the symbol tables, where the call frame
// information has none: a sized function symbol holding vaddr; else, as
// hand-written assembly often has neither, the nearest symbol before it,
// decoded up to vaddr (`to_candidate` then says so).
bool symbol_range(Elf* elf, std::uint64_t vaddr, std::uint64_t* start, std::uint64_t* end, bool* to_candidate) {
    bool sized = false, any = false;
    std::uint64_t nearest = 0;
    for_each_symbol(elf, [&](const GElf_Sym& symbol, std::string_view) {
        const int type = GELF_ST_TYPE(symbol.st_info);
        if (sized || (type != STT_FUNC && type != STT_NOTYPE)) return;
        if (type == STT_FUNC && symbol.st_size != 0 && vaddr >= symbol.st_value &&
            vaddr < symbol.st_value + symbol.st_size) {
            *start = symbol.st_value;
            *end = symbol.st_value + symbol.st_size;
            sized = true;
        } else if (symbol.st_value <= vaddr && (!any || symbol.st_value > nearest)) {
            nearest = symbol.st_value;
            any = true;
        }
    });
    *to_candidate = !sized;
    if (sized) return true;
    if (!any) return false;
    *start = nearest;
    *end = vaddr + kLongestInstruction;
    return true;
}

void read_exported_symbols(Elf* elf, ObjectFacts* facts) {
    for_each_symbol(elf, [&](const GElf_Sym& symbol, std::string_view name) {
        if (name == "_dl_debug_state") facts->debug_state = symbol.st_value;
        else if (name == "_r_debug") facts->r_debug = symbol.st_value;
        else if (name == "__libc_start_main") facts->libc_start_main = symbol.st_value;
        else if (name == "execve") facts->execve = symbol.st_value;
    });
}

ObjectFacts read_object(int fd) {
    ObjectFacts facts;
    elf_version(EV_CURRENT);
    Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    if (elf == nullptr) return facts;
    GElf_Ehdr ehdr;
    std::size_t file_size = 0;
    const auto* file = reinterpret_cast<const std::uint8_t*>(elf_rawfile(elf, &file_size));
    if (elf_kind(elf) != ELF_K_ELF || gelf_getehdr(elf, &ehdr) == nullptr || file == nullptr ||
        (ehdr.e_machine != EM_X86_64 && ehdr.e_machine != EM_386)) {
        elf_end(elf);
        return facts;
    }
    facts.readable = true;
    facts.is_32_bit = gelf_getclass(elf) == ELFCLASS32;
    read_exported_symbols(elf, &facts);

    Dwarf_CFI* cfi = dwarf_getcfi_elf(elf);
    std::size_t segment_count = 0;
    elf_getphdrnum(elf, &segment_count);
    std::set<std::uint64_t> decoded; // function starts
    for (std::size_t s = 0; s < segment_count; ++s) {
        GElf_Phdr segment;
        if (gelf_getphdr(elf, static_cast<int>(s), &segment) == nullptr) continue;
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
        if (segment.p_offset > file_size || segment.p_filesz > file_size - segment.p_offset) continue;
        facts.code_segments.push_back(CodeSegment{segment.p_offset, segment.p_vaddr, segment.p_filesz});
        const std::uint8_t* code = file + segment.p_offset;
        for (const std::size_t candidate : mode_write_candidates(code, segment.p_filesz)) {
            const std::uint64_t vaddr = segment.p_vaddr + candidate;
            Dwarf_Addr start = 0, end = 0;
            Dwarf_Frame* frame = nullptr;
            bool found = false;
            if (cfi != nullptr && dwarf_cfi_addrframe(cfi, vaddr, &frame) == 0) {
                found = dwarf_frame_info(frame, &start, &end, nullptr) >= 0;
                free(frame);
            }
            std::uint64_t symbol_start = 0, symbol_end = 0;
            bool to_candidate = false;
            if (!found && symbol_range(elf, vaddr, &symbol_start, &symbol_end, &to_candidate)) {
                start = symbol_start;
                end = std::min<std::uint64_t>(symbol_end, segment.p_vaddr + segment.p_filesz);
                found = true;
            }
            if (!found || start < segment.p_vaddr || end > segment.p_vaddr + segment.p_filesz || start >= end) {
                ++facts.unconfirmed;
                continue;
            }
            if (!to_candidate && !decoded.insert(start).second) continue;
            const std::uint8_t* function = code + (start - segment.p_vaddr);
            bool covered = false;
            for (const std::size_t offset : mode_writes_in_function(function, end - start, facts.is_32_bit)) {
                const std::size_t left = end - start - offset;
                const FoundWrite found_write{
                    start + offset,
                    decode_mode_write(function + offset, left < kLongestInstruction ? left : kLongestInstruction,
                                      facts.is_32_bit),
                    start};
                const bool covers = found_write.vaddr <= vaddr && vaddr < found_write.vaddr + found_write.write.length;
                covered = covered || covers;
                // Decoded up to the candidate alone: only the writer it is
                // part of, and only once.
                if (to_candidate && !covers) continue;
                if (to_candidate && !decoded.insert(found_write.vaddr).second) continue;
                facts.writes.push_back(found_write);
            }
            if (to_candidate && !covered) ++facts.unconfirmed;
        }
    }
    for (const CodeSegment& segment : facts.code_segments) {
        std::uint64_t target = 0;
        if (entry_call_target(file + segment.offset, segment.size, segment.vaddr, ehdr.e_entry, facts.is_32_bit,
                              &target)) {
            facts.entry_call = target;
        }
    }
    if (cfi != nullptr) dwarf_cfi_end(cfi);
    elf_end(elf);
    return facts;
}

// --- Kept across runs -------------------------------------------------------

constexpr const char* kCacheFormat = "flush_trace objects 6";
constexpr std::uint64_t kLongestFunction = 1 << 20; // a writer further from its decoding start is not believed

std::string cache_folder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') return std::string(cache) + "/flush_trace";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/flush_trace";
    return "";
}

std::string cache_file(const struct stat& info) {
    const std::string folder = cache_folder();
    if (folder.empty()) return "";
    char name[160];
    std::snprintf(name, sizeof name, "/%llx-%llx-%llx-%lld.%ld-%lld.%ld", static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino), static_cast<unsigned long long>(info.st_size),
                  static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec,
                  static_cast<long long>(info.st_ctim.tv_sec), info.st_ctim.tv_nsec);
    return folder + name;
}

void store(const std::string& file, const ObjectFacts& facts) {
    const std::string folder = cache_folder();
    const std::size_t parent = folder.find_last_of('/');
    mkdir(folder.substr(0, parent).c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    const std::string temporary = file + ".new" + std::to_string(getpid());
    std::FILE* out = std::fopen(temporary.c_str(), "w");
    if (out == nullptr) return;
    std::fprintf(out, "%s\n%d %d %llx %llx %llx %llx %llx %zu\n%zu\n", kCacheFormat, facts.readable, facts.is_32_bit,
                 static_cast<unsigned long long>(facts.debug_state), static_cast<unsigned long long>(facts.r_debug),
                 static_cast<unsigned long long>(facts.libc_start_main),
                 static_cast<unsigned long long>(facts.entry_call), static_cast<unsigned long long>(facts.execve),
                 facts.unconfirmed, facts.code_segments.size());
    for (const CodeSegment& segment : facts.code_segments) {
        std::fprintf(out, "%llx %llx %llx\n", static_cast<unsigned long long>(segment.offset),
                     static_cast<unsigned long long>(segment.vaddr), static_cast<unsigned long long>(segment.size));
    }
    std::fprintf(out, "%zu\n", facts.writes.size());
    for (const FoundWrite& write : facts.writes) {
        std::fprintf(out, "%llx %llx %zu", static_cast<unsigned long long>(write.from),
                     static_cast<unsigned long long>(write.vaddr), write.write.length);
        for (std::size_t i = 0; i < write.write.length; ++i) std::fprintf(out, " %02x", write.write.bytes[i]);
        std::fputc('\n', out);
    }
    if (std::fclose(out) != 0 || std::rename(temporary.c_str(), file.c_str()) != 0) std::remove(temporary.c_str());
}

// An entry read back, each writer checked against the file's own bytes:
// decoded again from the boundary it was found from, so that an entry that
// is wrong or was tampered with never puts a breakpoint inside an
// instruction.
bool load(const std::string& file, int fd, ObjectFacts* facts) {
    std::FILE* in = std::fopen(file.c_str(), "r");
    if (in == nullptr) return false;
    char format[64] = {};
    int readable = 0, is_32_bit = 0;
    unsigned long long debug_state = 0, r_debug = 0, libc_start_main = 0, entry_call = 0, execve = 0;
    std::size_t segments = 0, writes = 0;
    bool good = std::fgets(format, sizeof format, in) != nullptr && std::string(format) == std::string(kCacheFormat) + "\n" &&
                std::fscanf(in, "%d %d %llx %llx %llx %llx %llx %zu %zu", &readable, &is_32_bit, &debug_state,
                            &r_debug, &libc_start_main, &entry_call, &execve, &facts->unconfirmed, &segments) == 9;
    facts->readable = readable != 0;
    facts->is_32_bit = is_32_bit != 0;
    facts->debug_state = debug_state;
    facts->r_debug = r_debug;
    facts->libc_start_main = libc_start_main;
    facts->entry_call = entry_call;
    facts->execve = execve;
    for (std::size_t i = 0; good && i < segments; ++i) {
        unsigned long long offset = 0, vaddr = 0, size = 0;
        good = std::fscanf(in, "%llx %llx %llx", &offset, &vaddr, &size) == 3;
        facts->code_segments.push_back(CodeSegment{offset, vaddr, size});
    }
    good = good && std::fscanf(in, "%zu", &writes) == 1;
    for (std::size_t i = 0; good && i < writes; ++i) {
        unsigned long long from = 0, vaddr = 0;
        std::size_t length = 0;
        std::uint8_t cached[kLongestInstruction] = {};
        good = std::fscanf(in, "%llx %llx %zu", &from, &vaddr, &length) == 3 && length > 0 &&
               length <= kLongestInstruction && from <= vaddr && vaddr - from <= kLongestFunction;
        for (std::size_t k = 0; good && k < length; ++k) {
            unsigned byte = 0;
            good = std::fscanf(in, "%x", &byte) == 1;
            cached[k] = static_cast<std::uint8_t>(byte);
        }
        const CodeSegment* segment = nullptr;
        for (const CodeSegment& candidate : facts->code_segments) {
            if (from >= candidate.vaddr && vaddr + length <= candidate.vaddr + candidate.size) segment = &candidate;
        }
        std::vector<std::uint8_t> code(good && segment != nullptr ? vaddr + length - from : 0);
        good = good && segment != nullptr &&
               pread(fd, code.data(), code.size(), static_cast<off_t>(segment->offset + (from - segment->vaddr))) ==
                   static_cast<ssize_t>(code.size()) &&
               std::equal(cached, cached + length, code.end() - static_cast<std::ptrdiff_t>(length));
        if (good) {
            const std::vector<std::size_t> found = mode_writes_in_function(code.data(), code.size(), facts->is_32_bit);
            good = std::find(found.begin(), found.end(), vaddr - from) != found.end();
        }
        const ModeWrite write = decode_mode_write(cached, length, facts->is_32_bit);
        good = good && write.valid && write.length == length;
        facts->writes.push_back(FoundWrite{vaddr, write, from});
    }
    std::fclose(in);
    return good;
}

} // namespace

const ObjectFacts& object_facts(int fd) {
    static std::map<FileKey, ObjectFacts> cache;
    struct stat info {};
    fstat(fd, &info);
    const FileKey key{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    const std::string file = cache_file(info);
    ObjectFacts facts;
    if (file.empty() || !load(file, fd, &facts)) {
        facts = read_object(fd);
        if (!file.empty()) store(file, facts);
    }
    return cache.emplace(key, facts).first->second;
}
