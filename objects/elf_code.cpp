// Reading an ELF object's code with libelf and libdw: its symbols, the
// bounds of its functions, where it is entered, and what the loader runs.
#include "elf_code.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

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
    for_each_symbol(elf, [&](const GElf_Sym& symbol, std::string_view, bool) {
        if (sized || GELF_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size == 0) return;
        if (vaddr >= symbol.st_value && vaddr < symbol.st_value + symbol.st_size) {
            *start = symbol.st_value;
            *end = symbol.st_value + symbol.st_size;
            sized = true;
        }
    });
    return sized;
}

// The data the mapping symbols mark ("$d" up to the next "$d" or code's
// "$x", "$a" or "$t"), as sorted starts of runs, each data or code: a
// literal pool in a function holds words that may look like a writer.
std::vector<std::pair<std::uint64_t, bool>> mapping_symbol_runs(Elf* elf) {
    std::vector<std::pair<std::uint64_t, bool>> runs;
    for_each_symbol(elf, [&](const GElf_Sym& symbol, std::string_view name, bool) {
        if (GELF_ST_TYPE(symbol.st_info) != STT_NOTYPE || name.size() < 2 || name[0] != '$') return;
        if (name.size() > 2 && name[2] != '.') return;
        if (name[1] == 'd') runs.emplace_back(symbol.st_value, true);
        if (name[1] == 'x' || name[1] == 'a' || name[1] == 't') runs.emplace_back(symbol.st_value, false);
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
        if (vaddr < segment.p_vaddr || vaddr - segment.p_vaddr > segment.p_filesz ||
            size > segment.p_filesz - (vaddr - segment.p_vaddr)) {
            continue;
        }
        const std::uint64_t offset = segment.p_offset + (vaddr - segment.p_vaddr);
        if (offset >= segment.p_offset && offset <= file_size && size <= file_size - offset) return file + offset;
    }
    return nullptr;
}

std::vector<GElf_Dyn> dynamic_section(Elf* elf) {
    std::vector<GElf_Dyn> entries;
    for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_DYNAMIC) continue;
        Elf_Data* data = elf_getdata(section, nullptr);
        const std::size_t count = header.sh_entsize != 0 ? header.sh_size / header.sh_entsize : 0;
        for (std::size_t i = 0; data != nullptr && i < count; ++i) {
            GElf_Dyn entry;
            if (gelf_getdyn(data, static_cast<int>(i), &entry) != nullptr) entries.push_back(entry);
        }
    }
    return entries;
}

InitAndFini init_and_fini(Elf* elf) {
    InitAndFini found;
    FunctionArray& init = found.arrays[0];
    FunctionArray& fini = found.arrays[1];
    for (const GElf_Dyn& entry : dynamic_section(elf)) {
        if (entry.d_tag == DT_INIT || entry.d_tag == DT_FINI) found.functions.push_back(entry.d_un.d_ptr);
        if (entry.d_tag == DT_INIT_ARRAY) init.address = entry.d_un.d_ptr;
        if (entry.d_tag == DT_INIT_ARRAYSZ) init.size = entry.d_un.d_val;
        if (entry.d_tag == DT_FINI_ARRAY) fini.address = entry.d_un.d_ptr;
        if (entry.d_tag == DT_FINI_ARRAYSZ) fini.size = entry.d_un.d_val;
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
    for_each_symbol(elf, [&](const GElf_Sym& symbol, std::string_view, bool) {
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

namespace {

// The function starts in .eh_frame_hdr's search table (the segment given);
// `all` where the table is there but cannot be read (read as: every section
// is described, where there is call frame information at all).
std::vector<std::uint64_t> search_table_starts(const GElf_Phdr& segment, const std::uint8_t* file, std::size_t file_size,
                                               Dwarf_CFI* cfi, bool* all) {
    std::vector<std::uint64_t> starts;
    const bool in_file = segment.p_offset <= file_size && file_size - segment.p_offset >= 12;
    const std::uint8_t* header = in_file ? file + segment.p_offset : nullptr;
    // version 1; the frame pointer 4 bytes; the count udata4; the table
    // pairs of datarel sdata4 (what GNU ld, gold, lld and mold write).
    if (header == nullptr || header[0] != 1 || (header[1] & 0x07) != 0x03 || header[2] != 0x03 || header[3] != 0x3b) {
        *all = cfi != nullptr;
        return starts;
    }
    std::uint32_t fdes = 0;
    std::memcpy(&fdes, header + 8, 4);
    if (std::uint64_t{fdes} * 8 > file_size - segment.p_offset - 12) {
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

} // namespace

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

// What decoding needs to know of the object's code, but for the bounds of
// its functions, which are cut at each segment's end (scan_code_segments).
CodeLookup code_lookup(Elf* elf, const GElf_Ehdr& ehdr, const std::uint8_t* file, std::size_t file_size,
                       Dwarf_CFI* cfi) {
    bool all_described = false;
    std::vector<std::uint64_t> described = described_functions(elf, file, file_size, cfi, &all_described);
    CodeLookup lookup;
    lookup.entries = entry_points(elf, ehdr, file, file_size);
    lookup.function_starts = described;
    lookup.is_data = [runs = mapping_symbol_runs(elf)](std::uint64_t vaddr) { return marked_as_data(runs, vaddr); };
    lookup.described = [described = std::move(described), all_described](std::uint64_t start, std::uint64_t end) {
        const auto first = std::lower_bound(described.begin(), described.end(), start);
        return all_described || (first != described.end() && *first < end);
    };
    return lookup;
}

