// What an ELF object's own tables tell of its code, read with libelf and
// libdw: symbols, the bounds of functions (call frame information, sized
// symbols), where code is entered, what the loader runs, and which parts of
// code hold data. Shared by the tracer's object facts and the file scanner.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <elfutils/libdw.h>
#include <gelf.h>
#include <libelf.h>

#include "writer_scan.h"

// Calls visit(symbol, name, dynamic) for every defined symbol of both symbol
// tables (a static program has no dynamic one; a stripped object no other),
// dynamic where it is the dynamic one's.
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
            visit(symbol, std::string_view(name != nullptr ? name : ""), header.sh_type == SHT_DYNSYM);
        }
    }
}

// The dynamic section's entries, where the file has one as a section.
std::vector<GElf_Dyn> dynamic_section(Elf* elf);

// A function's range from the call frame information, where it describes
// the code at vaddr.
bool cfi_function_range(Dwarf_CFI* cfi, std::uint64_t vaddr, std::uint64_t* start, std::uint64_t* end);

// A function's range from a sized function symbol holding vaddr.
bool sized_symbol_range(Elf* elf, std::uint64_t vaddr, std::uint64_t* start, std::uint64_t* end);

// The data the mapping symbols mark, as sorted starts of runs, each data or
// code; and whether an address is in a data run.
std::vector<std::pair<std::uint64_t, bool>> mapping_symbol_runs(Elf* elf);
bool marked_as_data(const std::vector<std::pair<std::uint64_t, bool>>& runs, std::uint64_t vaddr);

// The file's bytes at a linked address, where a loadable segment holds them.
const std::uint8_t* bytes_at(Elf* elf, const std::uint8_t* file, std::size_t file_size, std::uint64_t vaddr,
                             std::size_t size);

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

InitAndFini init_and_fini(Elf* elf);

// The pointers an array holds as written in the file, and those relocations
// write into the arrays as the object loads.
void add_array_pointers(Elf* elf, const std::uint8_t* file, std::size_t file_size, const FunctionArray& array,
                        std::vector<std::uint64_t>* entries);
void add_relocated_pointers(Elf* elf, const std::array<FunctionArray, 2>& arrays, std::vector<std::uint64_t>* entries);

// Where code is entered that the object names, sorted.
std::vector<std::uint64_t> entry_points(Elf* elf, const GElf_Ehdr& ehdr, const std::uint8_t* file, std::size_t file_size);

// The starts of the functions the call frame information describes; `all`
// where it has some but this cannot tell which.
std::vector<std::uint64_t> described_functions(Elf* elf, const std::uint8_t* file, std::size_t file_size,
                                               Dwarf_CFI* cfi, bool* all);

// The executable sections of a segment as [start, end) links, or the
// segment whole where the file has no section headers.
std::vector<std::pair<std::uint64_t, std::uint64_t>> code_sections(Elf* elf, const GElf_Phdr& segment);

// What decoding needs to know of the object's code, but for the bounds of
// its functions, which the reader sets for each block it scans.
CodeLookup code_lookup(Elf* elf, const GElf_Ehdr& ehdr, const std::uint8_t* file, std::size_t file_size,
                       Dwarf_CFI* cfi);
