// A PE image's headers and tables, read from its bytes for both readers of
// PE: flush_trace's Windows watcher (objects_pe.cpp, by RVA) and flush_scan
// (pe_contents.cpp, by linked address). PE32 (32-bit x86) and PE32+
// (x86-64). Every read is checked against the end of the bytes: a table cut
// off yields what the bytes hold of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "writer_scan.h"

struct PeSection {
    std::uint32_t rva;
    std::uint32_t size;   // of what the file holds
    std::uint32_t offset; // in the file
    bool executable;
};

struct PeImage {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    bool is_32_bit = false;
    bool is_dll = false;
    std::uint64_t image_base = 0;  // as linked
    std::uint32_t entry_point = 0; // AddressOfEntryPoint, 0 where none
    std::vector<PeSection> sections;
    // Why the image was not read whole ("" when it was); the sections then
    // hold what the file does.
    std::string problem;
    // Where the rest is read from.
    std::uint16_t section_count = 0;
    std::uint32_t symbol_table = 0, symbol_count = 0;
    std::uint64_t optional = 0; // the optional header's offset, and its size
    std::uint16_t optional_size = 0;
    std::uint64_t directory_count = 0; // as the optional header says
    std::uint64_t directories = 0;     // their offset

    bool has(std::uint64_t offset, std::uint64_t length) const {
        return offset <= size && length <= size - offset;
    }
    std::uint64_t number(std::uint64_t offset, std::size_t length) const {
        std::uint64_t value = 0;
        if (has(offset, length)) std::memcpy(&value, bytes + offset, length); // PE is little-endian, as are we
        return value;
    }
    std::uint32_t u32(std::uint64_t offset) const { return static_cast<std::uint32_t>(number(offset, 4)); }
    std::uint16_t u16(std::uint64_t offset) const { return static_cast<std::uint16_t>(number(offset, 2)); }
    std::uint8_t u8(std::uint64_t offset) const { return static_cast<std::uint8_t>(number(offset, 1)); }
    std::size_t pointer_size() const { return is_32_bit ? 4 : 8; }
};

// Reads the headers and the section table of the image in data (which
// must outlive the result): not_pe where the bytes are no PE image for
// x86-64 or 32-bit x86 (not "MZ", a DOS program, another processor's);
// broken where its headers are cut off or make no sense (`problem` says
// so); else read, the sections as much of each as the file holds.
enum class PeRead { not_pe, broken, read };
PeRead read_pe_image(const std::uint8_t* data, std::size_t size, PeImage* image);

// A data directory (0 exports, 1 imports, 3 exceptions, 9 TLS): 0s where
// the optional header holds none.
struct PeDirectory {
    std::uint32_t rva = 0, size = 0;
};
PeDirectory pe_directory(const PeImage& image, std::uint64_t index);

// The file offset of `length` bytes at rva; false where the file does not
// hold them all.
bool pe_file_offset(const PeImage& image, std::uint64_t rva, std::uint64_t length, std::uint64_t* offset);

// The NUL-terminated string at a file offset, up to the end of the file
// (and, as no name is longer, of 16 KiB).
std::string pe_string_at(const PeImage& image, std::uint64_t offset);

// A function's name: from the export table, or the COFF symbol table
// (which mingw images keep), demangled where it is C++.
struct PeName {
    std::uint32_t rva;
    std::string name;
    bool exported;
};

// The functions' names by RVA, sorted, one a place (the export's, where
// both name it).
std::vector<PeName> pe_names(const PeImage& image);

// The RVA of a symbol the COFF symbol table defines, named as the source
// spells it (32-bit C's without the leading underscore); 0 where there is
// none.
std::uint32_t pe_symbol(const PeImage& image, const std::string& name);

// .pdata's function table (x86-64's; none in a 32-bit image): each entry's
// range, and the start of the function it is part of, sorted.
struct PdataEntry {
    std::uint32_t begin;
    std::uint32_t end;
    std::uint32_t function_start;
};
std::vector<PdataEntry> pe_pdata(const PeImage& image);

// The TLS callbacks the loader runs, by RVA, in order.
std::vector<std::uint32_t> pe_tls_callbacks(const PeImage& image);

// What the image tells of its code, its RVAs placed at `base` (0: by RVA;
// the image base: as linked): function bounds from .pdata, and as entries
// its entry point, TLS callbacks and named functions.
CodeLookup pe_code_lookup(const PeImage& image, const std::vector<PeName>& names, std::vector<PdataEntry> pdata,
                          std::uint64_t base);

// The writers of the mode in the executable sections, placed at `base`,
// sorted.
void find_pe_writers(const PeImage& image, const CodeLookup& lookup, std::uint64_t base, std::vector<FoundWrite>* writes,
                     std::size_t* unconfirmed);
