// The facts of an ELF object (objects.h), read with libelf and libdw, the
// writers of the mode confirmed as writer_scan.h does; and kept on disk
// across runs, each entry checked against the object as it is read back.
#include "objects.h"

#include "arch.h"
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

// A function's range from the call frame information, where it describes
// the code at vaddr.
bool cfi_function_range(Dwarf_CFI* cfi, std::uint64_t vaddr, std::uint64_t* start, std::uint64_t* end) {
    Dwarf_Frame* frame = nullptr;
    if (cfi == nullptr || dwarf_cfi_addrframe(cfi, vaddr, &frame) != 0) return false;
    Dwarf_Addr cfi_start = 0, cfi_end = 0;
    const bool bounded = dwarf_frame_info(frame, &cfi_start, &cfi_end, nullptr) >= 0;
    free(frame);
    if (!bounded) return false;
    *start = cfi_start;
    *end = cfi_end;
    return true;
}

// A function's range from a sized function symbol holding vaddr, where the
// call frame information has none.
bool sized_symbol_range(Elf* elf, std::uint64_t vaddr, std::uint64_t* start, std::uint64_t* end) {
    bool sized = false;
    for_each_symbol(elf, [&](const GElf_Sym& symbol, std::string_view) {
        if (sized || GELF_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size == 0) return;
        if (vaddr >= symbol.st_value && vaddr < symbol.st_value + symbol.st_size) {
            *start = symbol.st_value;
            *end = symbol.st_value + symbol.st_size;
            sized = true;
        }
    });
    return sized;
}

// The data the mapping symbols mark ("$d" up to the next "$x" or "$d"), as
// sorted starts of runs, each data or code: a literal pool in a function
// holds words that may look like a writer.
std::vector<std::pair<std::uint64_t, bool>> mapping_symbol_runs(Elf* elf) {
    std::vector<std::pair<std::uint64_t, bool>> runs;
    for_each_symbol(elf, [&](const GElf_Sym& symbol, std::string_view name) {
        if (GELF_ST_TYPE(symbol.st_info) != STT_NOTYPE || name.size() < 2 || name[0] != '$') return;
        if (name[1] == 'd' && (name.size() == 2 || name[2] == '.')) runs.emplace_back(symbol.st_value, true);
        if (name[1] == 'x' && (name.size() == 2 || name[2] == '.')) runs.emplace_back(symbol.st_value, false);
    });
    std::sort(runs.begin(), runs.end());
    return runs;
}

bool marked_as_data(const std::vector<std::pair<std::uint64_t, bool>>& runs, std::uint64_t vaddr) {
    auto run = std::upper_bound(runs.begin(), runs.end(), std::make_pair(vaddr, true));
    return run != runs.begin() && (--run)->second;
}

// The file's bytes at a linked address, where a loadable segment holds them.
const std::uint8_t* bytes_at(Elf* elf, const std::uint8_t* file, std::size_t file_size, std::uint64_t vaddr,
                             std::size_t size) {
    std::size_t count = 0;
    elf_getphdrnum(elf, &count);
    for (std::size_t s = 0; s < count; ++s) {
        GElf_Phdr segment;
        if (gelf_getphdr(elf, static_cast<int>(s), &segment) == nullptr || segment.p_type != PT_LOAD) continue;
        if (vaddr < segment.p_vaddr || vaddr - segment.p_vaddr + size > segment.p_filesz) continue;
        const std::uint64_t offset = segment.p_offset + (vaddr - segment.p_vaddr);
        if (offset + size <= file_size) return file + offset;
    }
    return nullptr;
}

// The init and fini arrays: pointers to functions the loader calls.
struct FunctionArray {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
};

// What the dynamic section names of code run at load and unload: DT_INIT
// and DT_FINI, and where the init and fini arrays stand.
struct InitAndFini {
    std::vector<std::uint64_t> functions;
    std::array<FunctionArray, 2> arrays; // init, fini
};

InitAndFini init_and_fini(Elf* elf) {
    InitAndFini found;
    FunctionArray& init = found.arrays[0];
    FunctionArray& fini = found.arrays[1];
    for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_DYNAMIC) continue;
        Elf_Data* data = elf_getdata(section, nullptr);
        const std::size_t count = header.sh_entsize != 0 ? header.sh_size / header.sh_entsize : 0;
        for (std::size_t i = 0; data != nullptr && i < count; ++i) {
            GElf_Dyn entry;
            if (gelf_getdyn(data, static_cast<int>(i), &entry) == nullptr) continue;
            if (entry.d_tag == DT_INIT || entry.d_tag == DT_FINI) found.functions.push_back(entry.d_un.d_ptr);
            if (entry.d_tag == DT_INIT_ARRAY) init.address = entry.d_un.d_ptr;
            if (entry.d_tag == DT_INIT_ARRAYSZ) init.size = entry.d_un.d_val;
            if (entry.d_tag == DT_FINI_ARRAY) fini.address = entry.d_un.d_ptr;
            if (entry.d_tag == DT_FINI_ARRAYSZ) fini.size = entry.d_un.d_val;
        }
    }
    return found;
}

// The pointers an array holds as written in the file: a program's, linked
// in place.
void add_array_pointers(Elf* elf, const std::uint8_t* file, std::size_t file_size, const FunctionArray& array,
                        std::vector<std::uint64_t>* entries) {
    const std::size_t pointer = gelf_getclass(elf) == ELFCLASS64 ? 8 : 4;
    const std::uint8_t* bytes = array.address != 0 ? bytes_at(elf, file, file_size, array.address, array.size) : nullptr;
    for (std::size_t i = 0; bytes != nullptr && i + pointer <= array.size; i += pointer) {
        std::uint64_t value = 0;
        std::memcpy(&value, bytes + i, pointer); // x86 and AArch64 objects are little-endian, as are we
        entries->push_back(value);
    }
}

// The pointers relocations write into the arrays: a shared object's are
// filled in as it loads.
void add_relocated_pointers(Elf* elf, const std::array<FunctionArray, 2>& arrays, std::vector<std::uint64_t>* entries) {
    for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_RELA) continue;
        Elf_Data* data = elf_getdata(section, nullptr);
        const std::size_t count = header.sh_entsize != 0 ? header.sh_size / header.sh_entsize : 0;
        for (std::size_t i = 0; data != nullptr && i < count; ++i) {
            GElf_Rela rela;
            if (gelf_getrela(data, static_cast<int>(i), &rela) == nullptr) continue;
            for (const FunctionArray& array : arrays) {
                if (array.address != 0 && rela.r_offset >= array.address && rela.r_offset < array.address + array.size &&
                    rela.r_addend > 0) {
                    entries->push_back(static_cast<std::uint64_t>(rela.r_addend));
                }
            }
        }
    }
}

// Where code is entered that the object names, sorted: its symbols
// (hand-written assembly often has no size on them), the ELF entry point,
// DT_INIT and DT_FINI and the init and fini arrays. From each, decoding
// reaches what follows, where nothing gives a function's bounds.
std::vector<std::uint64_t> entry_points(Elf* elf, const GElf_Ehdr& ehdr, const std::uint8_t* file, std::size_t file_size) {
    std::vector<std::uint64_t> entries;
    for_each_symbol(elf, [&](const GElf_Sym& symbol, std::string_view) {
        const int type = GELF_ST_TYPE(symbol.st_info);
        if ((type == STT_FUNC || type == STT_NOTYPE) && symbol.st_value != 0) entries.push_back(symbol.st_value);
    });
    if (ehdr.e_entry != 0) entries.push_back(ehdr.e_entry);
    const InitAndFini dynamic = init_and_fini(elf);
    entries.insert(entries.end(), dynamic.functions.begin(), dynamic.functions.end());
    for (const FunctionArray& array : dynamic.arrays) add_array_pointers(elf, file, file_size, array, &entries);
    add_relocated_pointers(elf, dynamic.arrays, &entries);
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    return entries;
}

// The function starts in .eh_frame_hdr's search table (the segment given);
// `all` where the table is there but cannot be read (read as: every section
// is described, where there is call frame information at all).
std::vector<std::uint64_t> search_table_starts(const GElf_Phdr& segment, const std::uint8_t* file, std::size_t file_size,
                                               Dwarf_CFI* cfi, bool* all) {
    std::vector<std::uint64_t> starts;
    const std::uint8_t* header = segment.p_offset + 12 <= file_size ? file + segment.p_offset : nullptr;
    // version 1; the frame pointer 4 bytes; the count udata4; the table
    // pairs of datarel sdata4 (what GNU ld, gold, lld and mold write).
    if (header == nullptr || header[0] != 1 || (header[1] & 0x07) != 0x03 || header[2] != 0x03 || header[3] != 0x3b) {
        *all = cfi != nullptr;
        return starts;
    }
    std::uint32_t fdes = 0;
    std::memcpy(&fdes, header + 8, 4);
    if (segment.p_offset + 12 + std::uint64_t{fdes} * 8 > file_size) {
        *all = true;
        return starts;
    }
    for (std::uint32_t i = 0; i < fdes; ++i) {
        std::int32_t start = 0;
        std::memcpy(&start, header + 12 + std::size_t{i} * 8, 4);
        starts.push_back(segment.p_vaddr + static_cast<std::uint64_t>(static_cast<std::int64_t>(start)));
    }
    return starts;
}

// Whether .eh_frame describes any function (holds an FDE).
bool eh_frame_describes_any(Elf* elf, const std::uint8_t* file) {
    std::size_t names = 0;
    elf_getshdrstrndx(elf, &names);
    for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
        GElf_Shdr header;
        const char* name = gelf_getshdr(section, &header) != nullptr ? elf_strptr(elf, names, header.sh_name) : nullptr;
        Elf_Data* data = name != nullptr && std::string_view(name) == ".eh_frame" ? elf_getdata(section, nullptr) : nullptr;
        Dwarf_Off offset = 0, next = 0;
        Dwarf_CFI_Entry entry;
        while (data != nullptr && dwarf_next_cfi(file, data, true, offset, &next, &entry) == 0 && next != offset) {
            if (!dwarf_cfi_cie_p(&entry)) return true;
            offset = next;
        }
    }
    return false;
}

// The starts of the functions the call frame information describes, from
// .eh_frame_hdr's search table; `all` where it has some but this cannot
// tell which (read as: every section is described).
std::vector<std::uint64_t> described_functions(Elf* elf, const std::uint8_t* file, std::size_t file_size,
                                               Dwarf_CFI* cfi, bool* all) {
    *all = false;
    std::size_t count = 0;
    elf_getphdrnum(elf, &count);
    for (std::size_t s = 0; s < count; ++s) {
        GElf_Phdr segment;
        if (gelf_getphdr(elf, static_cast<int>(s), &segment) != nullptr && segment.p_type == PT_GNU_EH_FRAME) {
            return search_table_starts(segment, file, file_size, cfi, all);
        }
    }
    // No table to read: described everywhere if .eh_frame has any FDE.
    *all = cfi != nullptr && eh_frame_describes_any(elf, file);
    return {};
}

// The executable sections of a segment as [start, end) links, or the
// segment whole where the file has no section headers.
std::vector<std::pair<std::uint64_t, std::uint64_t>> code_sections(Elf* elf, const GElf_Phdr& segment) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sections;
    for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_PROGBITS) continue;
        if (!(header.sh_flags & SHF_EXECINSTR) || !(header.sh_flags & SHF_ALLOC)) continue;
        if (header.sh_addr >= segment.p_vaddr && header.sh_addr + header.sh_size <= segment.p_vaddr + segment.p_filesz) {
            sections.emplace_back(header.sh_addr, header.sh_addr + header.sh_size);
        }
    }
    if (sections.empty()) sections.emplace_back(segment.p_vaddr, segment.p_vaddr + segment.p_filesz);
    return sections;
}

// The loader's and the C library's functions the watcher hooks, and the
// loader's state its hook reads, by name from either symbol table.
void read_hooked_symbols(Elf* elf, ObjectFacts* facts) {
    for_each_symbol(elf, [&](const GElf_Sym& symbol, std::string_view name) {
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
    const std::size_t length = mapping_call_length();
    for (std::uint64_t at = 0; at + length <= size; ++at) {
        if (mapping_calls_in_function(code + at, length, facts->is_32_bit).empty()) continue;
        std::uint64_t start = 0, end = 0;
        if (lookup.function_bounds(vaddr + at, &start, &end) && start >= vaddr && start <= vaddr + at && end <= vaddr + size) {
            functions[start] = end;
        }
    }
    for (const auto& [start, end] : functions) {
        for (const std::size_t offset : mapping_calls_in_function(code + (start - vaddr), end - start, facts->is_32_bit)) {
            facts->mapping_calls.emplace_back(start + offset, start);
        }
    }
}

// What decoding needs to know of the object's code, but for the bounds of
// its functions, which are cut at each segment's end (scan_code_segments).
CodeLookup code_lookup(Elf* elf, const GElf_Ehdr& ehdr, const std::uint8_t* file, std::size_t file_size,
                       Dwarf_CFI* cfi) {
    bool all_described = false;
    std::vector<std::uint64_t> described = described_functions(elf, file, file_size, cfi, &all_described);
    CodeLookup lookup;
    lookup.entries = entry_points(elf, ehdr, file, file_size);
    lookup.is_data = [runs = mapping_symbol_runs(elf)](std::uint64_t vaddr) { return marked_as_data(runs, vaddr); };
    lookup.described = [described = std::move(described), all_described](std::uint64_t start, std::uint64_t end) {
        const auto first = std::lower_bound(described.begin(), described.end(), start);
        return all_described || (first != described.end() && *first < end);
    };
    return lookup;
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
        find_writers(code, segment.p_vaddr, segment.p_filesz, code_sections(elf, segment), *lookup, facts->is_32_bit,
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
        if (entry_call_target(file + segment.offset, segment.size, segment.vaddr, entry, facts.is_32_bit, &target)) {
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

std::string cache_folder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') return std::string(cache) + "/flush_trace";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/flush_trace";
    return "";
}

std::string cache_entry_path(const struct stat& info) {
    const std::string folder = cache_folder();
    if (folder.empty()) return "";
    char name[160];
    std::snprintf(name, sizeof name, "/%llx-%llx-%llx-%lld.%ld-%lld.%ld", static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino), static_cast<unsigned long long>(info.st_size),
                  static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec,
                  static_cast<long long>(info.st_ctim.tv_sec), info.st_ctim.tv_nsec);
    return folder + name;
}

// Written aside and renamed into place: a run reading the entry meanwhile
// sees the old one whole or the new one whole.
void write_cached_facts(const std::string& entry_path, const ObjectFacts& facts) {
    const std::string folder = cache_folder();
    const std::size_t parent = folder.find_last_of('/');
    mkdir(folder.substr(0, parent).c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    const std::string temporary = entry_path + ".new" + std::to_string(getpid());
    std::FILE* out = std::fopen(temporary.c_str(), "w");
    if (out == nullptr) return;
    std::fprintf(out, "%s\n%d %d %llx %llx %llx %llx %llx %llx %zu\n%zu\n", kCacheFormat, facts.readable, facts.is_32_bit,
                 static_cast<unsigned long long>(facts.debug_state), static_cast<unsigned long long>(facts.r_debug),
                 static_cast<unsigned long long>(facts.libc_start_main),
                 static_cast<unsigned long long>(facts.entry_call), static_cast<unsigned long long>(facts.execve),
                 static_cast<unsigned long long>(facts.exit), facts.unconfirmed, facts.code_segments.size());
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
    std::fprintf(out, "%zu\n", facts.mapping_calls.size());
    for (const auto& [vaddr, from] : facts.mapping_calls) {
        std::fprintf(out, "%llx %llx\n", static_cast<unsigned long long>(vaddr), static_cast<unsigned long long>(from));
    }
    if (std::fclose(out) != 0 || std::rename(temporary.c_str(), entry_path.c_str()) != 0) std::remove(temporary.c_str());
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

bool read_whole_file(const std::string& path, std::string* text) {
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    char buffer[65536];
    for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;) text->append(buffer, static_cast<std::size_t>(n));
    close(in);
    return true;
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
        const ModeWrite write = decode_mode_write(cached, length, facts->is_32_bit);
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
    const std::vector<std::size_t> found = mode_writes_in_function(code.data(), code.size(), facts.is_32_bit);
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
    const CodeSegment* segment = segment_holding(facts.code_segments, from, vaddr + mapping_call_length());
    if (segment == nullptr || from > vaddr || vaddr - from > kLongestFunction) return false;
    std::vector<std::uint8_t> code(vaddr - from + mapping_call_length());
    const off_t offset = static_cast<off_t>(segment->offset + (from - segment->vaddr));
    if (pread(fd, code.data(), code.size(), offset) != static_cast<ssize_t>(code.size())) return false;
    const std::vector<std::size_t> found = mapping_calls_in_function(code.data(), code.size(), facts.is_32_bit);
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
bool read_cached_facts(const std::string& entry_path, int fd, ObjectFacts* facts) {
    std::string text;
    if (!read_whole_file(entry_path, &text)) return false;
    const std::string format = std::string(kCacheFormat) + "\n";
    if (text.compare(0, format.size(), format) != 0) return false;
    // In the order write_cached_facts writes them.
    CachedNumbers numbers(text.c_str() + format.size());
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
    const std::string entry_path = cache_entry_path(info);
    ObjectFacts facts;
    if (entry_path.empty() || !read_cached_facts(entry_path, fd, &facts)) {
        facts = read_object_facts(fd);
        if (!entry_path.empty()) write_cached_facts(entry_path, facts);
    }
    return read_this_run.emplace(key, facts).first->second;
}
