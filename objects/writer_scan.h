// Finding the writers of the mode in an object's code, for ELF and PE alike:
// candidates by the byte filter, each confirmed by decoding from the start of
// the function that holds it, from an entry point the object names, or, in a
// section nothing describes, by sweeping the section from its start. (On
// ARM, where an instruction is four aligned bytes or T32's one or two
// halfwords, decoding from an entry or a section's start would take any data
// word for code: there only a function's bounds confirm a writer.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "objects.h"

// What the object tells of its code, by linked address.
struct CodeLookup {
    // The bounds [start, end) of the function holding an address, where the
    // object gives them (call frame information, sized symbols, .pdata).
    std::function<bool(std::uint64_t address, std::uint64_t* start, std::uint64_t* end)> function_bounds;
    // Where code is entered that the object names, sorted.
    std::vector<std::uint64_t> entries;
    // The starts of the functions the call frame information describes
    // (.eh_frame_hdr's table), sorted; empty where it has none to read.
    std::vector<std::uint64_t> function_starts;
    // Whether any function's bounds are known in the section [start, end):
    // a section with none is swept.
    std::function<bool(std::uint64_t start, std::uint64_t end)> described;
    // Whether an address holds data among code (ARM's "$d" mapping
    // symbols mark it); none where absent.
    std::function<bool(std::uint64_t address)> is_data;
    // 32-bit ARM: whether the code at an address is T32 (bit 0 of a
    // function's symbol, "$t" mapping symbols); none where all is A32.
    std::function<bool(std::uint64_t address)> is_thumb;
};

// Adds the writers confirmed in a block of code (its bytes, linked at
// vaddr, holding the executable sections given) to writes, and counts the
// candidates nothing confirms in unconfirmed.
void find_writers(const std::uint8_t* code, std::uint64_t vaddr, std::uint64_t size,
                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sections, const CodeLookup& lookup,
                  CodeFamily family, std::vector<FoundWrite>* writes, std::size_t* unconfirmed);
