// What flush_trace needs to know of one PE image (a program or a DLL)
// loaded in a traced Windows process: where its writers of the mode stand,
// and names for its code. Read from the image's file, once per file and run.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "objects.h"

struct PeFacts {
    bool readable = false;
    bool is_32_bit = false;
    std::uint64_t image_base = 0; // as linked
    // Writers, their vaddr relative to the image's base (an RVA): confirmed
    // by decoding from the start of the function that holds them (.pdata),
    // or, in an executable section nothing describes, swept from its start.
    std::vector<FoundWrite> writes;
    std::size_t unconfirmed = 0;  // candidates nothing confirmed: not watched
    // Functions by RVA, sorted: exports and the COFF symbol table (which
    // mingw programs keep); the name demangled where it is C++.
    std::vector<std::pair<std::uint32_t, std::string>> names;
    // Every function's range [begin, end) from .pdata, sorted.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> functions;
    // The executable sections, [begin, end) by RVA, and the program's entry
    // point (AddressOfEntryPoint; 0 where none).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> code_sections;
    std::uint32_t entry_point = 0;
};

// Reads the image file at path (UTF-8).
const PeFacts& pe_facts(const std::string& path);

// The name of the function holding rva, and rva's offset into it; false
// where no name is known.
bool pe_function_at(const PeFacts& facts, std::uint32_t rva, std::string* name, std::uint32_t* offset);
