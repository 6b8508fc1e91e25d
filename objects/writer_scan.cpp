#include "writer_scan.h"

#include <algorithm>
#include <map>
#include <set>


namespace {

// Whether decoding from an entry point or a section's start confirms a
// writer no function's bounds hold: not on ARM, where it would take a data
// word for code.
bool decoding_confirms_unbounded(CodeFamily family) { return is_x86(family); }

// The family of the code at an address: in a 32-bit ARM object, A32 or T32.
CodeFamily code_family_at(CodeFamily family, const CodeLookup& lookup, std::uint64_t address) {
    const bool thumb = family == CodeFamily::arm32 && lookup.is_thumb && lookup.is_thumb(address);
    return thumb ? CodeFamily::thumb32 : family;
}

using Sections = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A block of code under scan, and what it has confirmed so far.
struct BlockScan {
    const std::uint8_t* code;
    std::uint64_t vaddr;
    std::uint64_t end;
    CodeFamily family;
    const CodeLookup& lookup;
    std::vector<FoundWrite>* writes;
    std::set<std::uint64_t> decoded = {};                      // function starts
    std::set<std::uint64_t> kept = {};                         // writers
    std::map<std::uint64_t, std::vector<SweptWrite>> swept = {}; // by section start

    const std::uint8_t* at(std::uint64_t address) const { return code + (address - vaddr); }
    ModeWrite decoded_at(std::uint64_t writer, std::uint64_t until) const {
        const CodeFamily code_family = code_family_at(family, lookup, writer);
        return decode_mode_write(code_family, at(writer),
                                 std::min<std::uint64_t>(until - writer, longest_instruction(code_family)));
    }
};

// The writer at `writer`, found by decoding from `from`, kept once (never
// where the object marks data).
void keep(BlockScan& scan, std::uint64_t writer, std::uint64_t until, std::uint64_t from) {
    if ((scan.lookup.is_data && scan.lookup.is_data(writer)) || !scan.kept.insert(writer).second) return;
    scan.writes->push_back(FoundWrite{writer, scan.decoded_at(writer, until), from});
}

// Whether the writer decoded at `writer` spans the candidate at `address`.
bool covers(const BlockScan& scan, std::uint64_t writer, std::uint64_t address) {
    return writer <= address && address < writer + longest_instruction(scan.family) &&
           address < writer + scan.decoded_at(writer, scan.end).length;
}

// A candidate in a function whose bounds are known: the function decoded
// whole, once; a candidate it does not reach is part of another
// instruction. False where no bounds are known.
bool confirm_in_function(BlockScan& scan, std::uint64_t address) {
    std::uint64_t start = 0, end = 0;
    if (!scan.lookup.function_bounds || !scan.lookup.function_bounds(address, &start, &end) || start < scan.vaddr ||
        end > scan.end || start >= end) {
        return false;
    }
    if (!scan.decoded.insert(start).second) return true;
    const CodeFamily code_family = code_family_at(scan.family, scan.lookup, start);
    for (const std::size_t offset : mode_writes_in_function(code_family, scan.at(start), end - start)) {
        keep(scan, start + offset, end, start);
    }
    return true;
}

// Decoded up to the candidate from the nearest place the object names as
// an entry in its section: reaching it at an instruction's start confirms it.
bool confirm_from_entry(BlockScan& scan, const Sections& sections, std::uint64_t address) {
    std::uint64_t section_of = scan.vaddr; // where decoding from an entry may begin
    for (const auto& [section_start, section_end] : sections) {
        if (address >= section_start && address < section_end) section_of = section_start;
    }
    const auto& entries = scan.lookup.entries;
    auto entry = std::upper_bound(entries.begin(), entries.end(), address);
    if (entry == entries.begin() || *--entry < section_of) return false;
    bool confirmed = false;
    const std::uint64_t until = std::min<std::uint64_t>(address + longest_instruction(scan.family), scan.end);
    for (const std::size_t offset : mode_writes_in_function(scan.family, scan.at(*entry), until - *entry)) {
        if (!covers(scan, *entry + offset, address)) continue;
        keep(scan, *entry + offset, scan.end, *entry);
        confirmed = true;
    }
    return confirmed;
}

// In a section nothing describes, swept from the section's start (once per
// section): reaching the candidate at an instruction's start confirms it.
bool confirm_by_sweep(BlockScan& scan, const Sections& sections, std::uint64_t address) {
    bool confirmed = false;
    for (const auto& [section_start, section_end] : sections) {
        if (confirmed || address < section_start || address >= section_end) continue;
        if (scan.lookup.described(section_start, section_end)) continue;
        auto found = scan.swept.find(section_start);
        if (found == scan.swept.end()) {
            found = scan.swept.emplace(section_start, mode_writes_swept(scan.family, scan.at(section_start),
                                                                        section_end - section_start)).first;
        }
        for (const SweptWrite& write : found->second) {
            if (!covers(scan, section_start + write.offset, address)) continue;
            keep(scan, section_start + write.offset, section_end, section_start + write.restart);
            confirmed = true;
        }
    }
    return confirmed;
}

} // namespace

void find_writers(const std::uint8_t* code, std::uint64_t vaddr, std::uint64_t size, const Sections& sections,
                  const CodeLookup& lookup, CodeFamily family, std::vector<FoundWrite>* writes,
                  std::size_t* unconfirmed) {
    BlockScan scan{code, vaddr, vaddr + size, family, lookup, writes};
    for (const std::size_t candidate : mode_write_candidates(family, code, size)) {
        const std::uint64_t address = vaddr + candidate;
        if (lookup.is_data && lookup.is_data(address)) continue;
        if (confirm_in_function(scan, address)) continue;
        const bool confirmed = decoding_confirms_unbounded(family) && (confirm_from_entry(scan, sections, address) ||
                                                              confirm_by_sweep(scan, sections, address));
        if (!confirmed) ++*unconfirmed;
    }
}
