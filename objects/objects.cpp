// The facts of an ELF object (objects.h), read with libelf and libdw, the
// writers of the mode confirmed as writer_scan.h does; and kept on disk
// across runs, each entry checked against the object as it is read back.
#include "objects.h"

#include "arch.h"
#include "elf_code.h"
#include "object_cache.h"
#include "writer_scan.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <tuple>

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using FileKey = std::tuple<dev_t, ino_t, off_t, long, long>;

// The machine this build traces programs of.
#if defined(FLUSH_CHECK_ARCH_AARCH64)
bool is_watched_machine(unsigned machine) { return machine == EM_AARCH64; }
#else
bool is_watched_machine(unsigned machine) { return machine == EM_X86_64 || machine == EM_386; }
#endif

// The loader's and the C library's functions the watcher hooks, and the
// loader's state its hook reads, by name from either symbol table.
void read_hooked_symbols(Elf* elf, ObjectFacts* facts) {
    for_each_symbol(elf, [&](const GElf_Sym& symbol, std::string_view name, bool) {
        if (name == "_dl_debug_state") facts->debug_state = symbol.st_value;
        else if (name == "_r_debug") facts->r_debug = symbol.st_value;
        else if (name == "__libc_start_main") facts->libc_start_main = symbol.st_value;
        else if (name == "execve") facts->execve = symbol.st_value;
        else if (name == "_exit") facts->exit = symbol.st_value;
    });
}

// The loader's calls that map code, each confirmed by decoding its function
// from the start (the hook goes on the instruction that sets the number).
void find_mapping_calls(const std::uint8_t* code, std::uint64_t vaddr, std::uint64_t size, const CodeLookup& lookup,
                        ObjectFacts* facts) {
    std::map<std::uint64_t, std::uint64_t> functions; // start, end
    const std::size_t length = mapping_call_length(traced_code_family(false));
    for (std::uint64_t at = 0; at + length <= size; ++at) {
        if (mapping_calls_in_function(traced_code_family(facts->is_32_bit), code + at, length).empty()) continue;
        std::uint64_t start = 0, end = 0;
        if (lookup.function_bounds(vaddr + at, &start, &end) && start >= vaddr && start <= vaddr + at && end <= vaddr + size) {
            functions[start] = end;
        }
    }
    for (const auto& [start, end] : functions) {
        for (const std::size_t offset : mapping_calls_in_function(traced_code_family(facts->is_32_bit), code + (start - vaddr), end - start)) {
            facts->mapping_calls.emplace_back(start + offset, start);
        }
    }
}

// Each executable segment kept, its writers of the mode found, and, in the
// loader, its calls that map code.
void scan_code_segments(Elf* elf, const std::uint8_t* file, std::size_t file_size, Dwarf_CFI* cfi, CodeLookup* lookup,
                        ObjectFacts* facts) {
    std::size_t segment_count = 0;
    elf_getphdrnum(elf, &segment_count);
    for (std::size_t s = 0; s < segment_count; ++s) {
        GElf_Phdr segment;
        if (gelf_getphdr(elf, static_cast<int>(s), &segment) == nullptr) continue;
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
        if (segment.p_offset > file_size || segment.p_filesz > file_size - segment.p_offset) continue;
        facts->code_segments.push_back(CodeSegment{segment.p_offset, segment.p_vaddr, segment.p_filesz});
        const std::uint64_t segment_end = segment.p_vaddr + segment.p_filesz;
        // From the call frame information, else from a sized function symbol
        // (cut at the segment's end: the scan reads no further).
        lookup->function_bounds = [elf, cfi, segment_end](std::uint64_t vaddr, std::uint64_t* start,
                                                          std::uint64_t* end) {
            if (cfi_function_range(cfi, vaddr, start, end)) return true;
            if (!sized_symbol_range(elf, vaddr, start, end)) return false;
            *end = std::min<std::uint64_t>(*end, segment_end);
            return true;
        };
        const std::uint8_t* code = file + segment.p_offset;
        find_writers(code, segment.p_vaddr, segment.p_filesz, code_sections(elf, segment), *lookup, traced_code_family(facts->is_32_bit),
                     &facts->writes, &facts->unconfirmed);
        if (facts->debug_state != 0) find_mapping_calls(code, segment.p_vaddr, segment.p_filesz, *lookup, facts);
    }
}

// Where the program's entry code calls first (entry_call_target); 0 where
// no code segment shows it.
std::uint64_t find_entry_call(const std::uint8_t* file, std::uint64_t entry, const ObjectFacts& facts) {
    std::uint64_t found = 0;
    for (const CodeSegment& segment : facts.code_segments) {
        std::uint64_t target = 0;
        if (entry_call_target(traced_code_family(facts.is_32_bit), file + segment.offset, segment.size, segment.vaddr,
                              entry, &target)) {
            found = target;
        }
    }
    return found;
}

// What the object's own bytes tell; not readable where it is not an ELF
// file for the machine this build traces.
ObjectFacts read_object_facts(int fd) {
    ObjectFacts facts;
    elf_version(EV_CURRENT);
    Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    if (elf == nullptr) return facts;
    GElf_Ehdr ehdr;
    std::size_t file_size = 0;
    const auto* file = reinterpret_cast<const std::uint8_t*>(elf_rawfile(elf, &file_size));
    if (elf_kind(elf) != ELF_K_ELF || gelf_getehdr(elf, &ehdr) == nullptr || file == nullptr ||
        !is_watched_machine(ehdr.e_machine)) {
        elf_end(elf);
        return facts;
    }
    facts.readable = true;
    facts.is_32_bit = gelf_getclass(elf) == ELFCLASS32;
    read_hooked_symbols(elf, &facts);

    Dwarf_CFI* cfi = dwarf_getcfi_elf(elf);
    CodeLookup lookup = code_lookup(elf, ehdr, file, file_size, cfi);
    scan_code_segments(elf, file, file_size, cfi, &lookup, &facts);
    facts.entry_call = find_entry_call(file, ehdr.e_entry, facts);
    if (cfi != nullptr) dwarf_cfi_end(cfi);
    elf_end(elf);
    return facts;
}

// --- Kept across runs -------------------------------------------------------

constexpr const char* kCacheFormat = "flush_trace objects 10"; // 10: the C library's _exit
constexpr std::uint64_t kLongestFunction = 1 << 20; // a writer further from its decoding start is not believed

std::string cached_facts_text(const ObjectFacts& facts) {
    std::string text;
    char line[128];
    const auto add = [&](int length) { text.append(line, static_cast<std::size_t>(std::max(length, 0))); };
    add(std::snprintf(line, sizeof line, "%d %d %llx %llx %llx %llx %llx %llx %zu\n%zu\n", facts.readable, facts.is_32_bit,
                      static_cast<unsigned long long>(facts.debug_state), static_cast<unsigned long long>(facts.r_debug),
                      static_cast<unsigned long long>(facts.libc_start_main),
                      static_cast<unsigned long long>(facts.entry_call), static_cast<unsigned long long>(facts.execve),
                      static_cast<unsigned long long>(facts.exit), facts.unconfirmed, facts.code_segments.size()));
    for (const CodeSegment& segment : facts.code_segments) {
        add(std::snprintf(line, sizeof line, "%llx %llx %llx\n", static_cast<unsigned long long>(segment.offset),
                          static_cast<unsigned long long>(segment.vaddr), static_cast<unsigned long long>(segment.size)));
    }
    add(std::snprintf(line, sizeof line, "%zu\n", facts.writes.size()));
    for (const FoundWrite& write : facts.writes) {
        add(std::snprintf(line, sizeof line, "%llx %llx %zu", static_cast<unsigned long long>(write.from),
                          static_cast<unsigned long long>(write.vaddr), write.write.length));
        for (std::size_t i = 0; i < write.write.length; ++i) add(std::snprintf(line, sizeof line, " %02x", write.write.bytes[i]));
        text += '\n';
    }
    add(std::snprintf(line, sizeof line, "%zu\n", facts.mapping_calls.size()));
    for (const auto& [vaddr, from] : facts.mapping_calls) {
        add(std::snprintf(line, sizeof line, "%llx %llx\n", static_cast<unsigned long long>(vaddr),
                          static_cast<unsigned long long>(from)));
    }
    return text;
}

// The code segment holding [from, end), by linked address; none where no
// segment does.
const CodeSegment* segment_holding(const std::vector<CodeSegment>& segments, std::uint64_t from, std::uint64_t end) {
    const CodeSegment* holding = nullptr;
    for (const CodeSegment& candidate : segments) {
        if (from >= candidate.vaddr && end <= candidate.vaddr + candidate.size) holding = &candidate;
    }
    return holding;
}

// A cache entry's numbers, read in turn: one missing, or negative, spoils
// the entry, as does any fact found wrong as it is read.
struct CachedNumbers {
    explicit CachedNumbers(const char* text) : at(text) {}

    // The next number, in hexadecimal or decimal.
    unsigned long long next(int base) {
        char* after = nullptr;
        while (*at == ' ' || *at == '\n') ++at;
        const unsigned long long value = std::strtoull(at, &after, base);
        good = good && after != at && *at != '-';
        at = after;
        return value;
    }

    const char* at;
    bool good = true;
};

void read_cached_segments(CachedNumbers* numbers, ObjectFacts* facts) {
    const std::size_t segments = numbers->next(10);
    for (std::size_t i = 0; numbers->good && i < segments; ++i) {
        const std::uint64_t offset = numbers->next(16), vaddr = numbers->next(16), size = numbers->next(16);
        facts->code_segments.push_back(CodeSegment{offset, vaddr, size});
    }
}

// The writers, each a writer of the mode as its bytes decode, within a code
// segment; not yet held against the object.
void read_cached_writes(CachedNumbers* numbers, ObjectFacts* facts) {
    const std::size_t writes = numbers->good ? numbers->next(10) : 0;
    for (std::size_t i = 0; numbers->good && i < writes; ++i) {
        const std::uint64_t from = numbers->next(16), vaddr = numbers->next(16);
        const std::size_t length = numbers->next(10);
        numbers->good = numbers->good && length > 0 && length <= kLongestInstruction && from <= vaddr &&
                        vaddr - from <= kLongestFunction;
        std::uint8_t cached[kLongestInstruction] = {};
        for (std::size_t k = 0; numbers->good && k < length; ++k) {
            cached[k] = static_cast<std::uint8_t>(numbers->next(16));
        }
        const CodeSegment* segment = segment_holding(facts->code_segments, from, vaddr + length);
        const ModeWrite write = decode_mode_write(traced_code_family(facts->is_32_bit), cached, length);
        numbers->good = numbers->good && segment != nullptr && write.valid && write.length == length;
        facts->writes.push_back(FoundWrite{vaddr, write, from});
    }
}

// The code segment holding a writer and the boundary it was found from.
const CodeSegment* segment_of(const ObjectFacts& facts, const FoundWrite& write) {
    return segment_holding(facts.code_segments, write.from, write.vaddr + write.write.length);
}

// Whether decoding the object's code from `from` finds again each of the
// writers found from there, with the same bytes.
bool found_again_from(int fd, const ObjectFacts& facts, std::uint64_t from,
                      const std::vector<const FoundWrite*>& writers) {
    const CodeSegment* segment = segment_of(facts, *writers.front());
    if (segment == nullptr) return false;
    std::uint64_t end = from;
    for (const FoundWrite* write : writers) {
        if (segment_of(facts, *write) != segment) return false;
        end = std::max(end, write->vaddr + write->write.length);
    }
    // With the bytes after the last writer that an instruction before it
    // could take: cut at the writer's end, such an instruction would not
    // decode, and the decode would start again inside it.
    const std::uint64_t read_end = std::min(end + kLongestInstruction - 1, segment->vaddr + segment->size);
    std::vector<std::uint8_t> code(read_end - from);
    const off_t offset = static_cast<off_t>(segment->offset + (from - segment->vaddr));
    const ssize_t got = pread(fd, code.data(), code.size(), offset);
    if (got < static_cast<ssize_t>(end - from)) return false;
    code.resize(static_cast<std::size_t>(got));
    const std::vector<std::size_t> found = mode_writes_in_function(traced_code_family(facts.is_32_bit), code.data(), code.size());
    for (const FoundWrite* write : writers) {
        const std::size_t at = write->vaddr - from;
        const ModeWrite& cached = write->write;
        if (!std::equal(cached.bytes, cached.bytes + cached.length, code.data() + at) ||
            std::find(found.begin(), found.end(), at) == found.end()) {
            return false;
        }
    }
    return true;
}

// Each boundary read and decoded once for all the writers found from it:
// libm's 168 writers are read back at the start of every program that
// links it.
bool writers_found_again(int fd, const ObjectFacts& facts) {
    std::map<std::uint64_t, std::vector<const FoundWrite*>> from_boundary;
    for (const FoundWrite& write : facts.writes) from_boundary[write.from].push_back(&write);
    for (const auto& [from, writers] : from_boundary) {
        if (!found_again_from(fd, facts, from, writers)) return false;
    }
    return true;
}

// Whether decoding the loader's function from `from` finds again its call
// that maps code at vaddr.
bool mapping_call_found_again(int fd, const ObjectFacts& facts, std::uint64_t vaddr, std::uint64_t from) {
    const CodeSegment* segment = segment_holding(facts.code_segments, from, vaddr + mapping_call_length(traced_code_family(false)));
    if (segment == nullptr || from > vaddr || vaddr - from > kLongestFunction) return false;
    std::vector<std::uint8_t> code(vaddr - from + mapping_call_length(traced_code_family(false)));
    const off_t offset = static_cast<off_t>(segment->offset + (from - segment->vaddr));
    if (pread(fd, code.data(), code.size(), offset) != static_cast<ssize_t>(code.size())) return false;
    const std::vector<std::size_t> found = mapping_calls_in_function(traced_code_family(facts.is_32_bit), code.data(), code.size());
    return std::find(found.begin(), found.end(), vaddr - from) != found.end();
}

// The loader's calls, each decoded again from its function's start.
void read_cached_mapping_calls(CachedNumbers* numbers, int fd, ObjectFacts* facts) {
    const std::size_t calls = numbers->good ? numbers->next(10) : 0;
    for (std::size_t i = 0; numbers->good && i < calls; ++i) {
        const std::uint64_t vaddr = numbers->next(16), from = numbers->next(16);
        numbers->good = numbers->good && mapping_call_found_again(fd, *facts, vaddr, from);
        facts->mapping_calls.emplace_back(vaddr, from);
    }
}

// An entry read back, each writer checked against the object's own bytes:
// decoded again from the boundary it was found from, so that an entry that
// is wrong or was tampered with never puts a breakpoint inside an
// instruction. Read whole and parsed in place.
bool read_cached_facts(const std::string& key, int fd, ObjectFacts* facts) {
    std::string text;
    if (!read_cache_entry(key, "trace", kCacheFormat, &text)) return false;
    // In the order cached_facts_text writes them.
    CachedNumbers numbers(text.c_str());
    facts->readable = numbers.next(10) != 0;
    facts->is_32_bit = numbers.next(10) != 0;
    facts->debug_state = numbers.next(16);
    facts->r_debug = numbers.next(16);
    facts->libc_start_main = numbers.next(16);
    facts->entry_call = numbers.next(16);
    facts->execve = numbers.next(16);
    facts->exit = numbers.next(16);
    facts->unconfirmed = numbers.next(10);
    read_cached_segments(&numbers, facts);
    read_cached_writes(&numbers, facts);
    numbers.good = numbers.good && writers_found_again(fd, *facts);
    read_cached_mapping_calls(&numbers, fd, facts);
    return numbers.good;
}

} // namespace

const ObjectFacts& object_facts(int fd) {
    static std::map<FileKey, ObjectFacts> read_this_run;
    struct stat info {};
    fstat(fd, &info);
    const FileKey key{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    auto found = read_this_run.find(key);
    if (found != read_this_run.end()) return found->second;
    const std::string cache_key = file_cache_key(info);
    ObjectFacts facts;
    if (!read_cached_facts(cache_key, fd, &facts)) {
        facts = read_object_facts(fd);
        write_cache_entry(cache_key, "trace", kCacheFormat, cached_facts_text(facts));
    }
    return read_this_run.emplace(key, facts).first->second;
}
