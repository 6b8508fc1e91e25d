#include "writer_scan.h"

#include <algorithm>
#include <map>
#include <set>

#include "arch.h"

namespace {

// Whether decoding from an entry point or a section's start confirms a
// writer no function's bounds hold: not on AArch64, where it would take a
// data word for code.
#if defined(FLUSH_CHECK_ARCH_AARCH64)
constexpr bool kDecodingConfirmsUnbounded = false;
#else
constexpr bool kDecodingConfirmsUnbounded = true;
#endif

} // namespace

void find_writers(const std::uint8_t* code, std::uint64_t vaddr, std::uint64_t size,
                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sections, const CodeLookup& lookup,
                  bool is_32_bit, std::vector<FoundWrite>* writes, std::size_t* unconfirmed) {
    const std::uint64_t block_end = vaddr + size;
    const auto at = [&](std::uint64_t address) { return code + (address - vaddr); };
    std::set<std::uint64_t> decoded; // function starts
    std::set<std::uint64_t> kept;    // writers
    std::map<std::uint64_t, std::vector<SweptWrite>> swept; // by section start
    const auto keep = [&](std::uint64_t writer, std::uint64_t end, std::uint64_t from) {
        if ((lookup.is_data && lookup.is_data(writer)) || !kept.insert(writer).second) return;
        const std::size_t left = std::min<std::uint64_t>(end - writer, kLongestInstruction);
        writes->push_back(FoundWrite{writer, decode_mode_write(at(writer), left, is_32_bit), from});
    };
    for (const std::size_t candidate : mode_write_candidates(code, size)) {
        const std::uint64_t address = vaddr + candidate;
        if (lookup.is_data && lookup.is_data(address)) continue;
        const auto covers = [&](std::uint64_t writer) {
            return writer <= address && address < writer + kLongestInstruction &&
                   address < writer + decode_mode_write(at(writer), std::min<std::uint64_t>(block_end - writer, kLongestInstruction),
                                                        is_32_bit).length;
        };
        // A function whose bounds are known: decoded whole, once; a
        // candidate it does not reach is part of another instruction.
        std::uint64_t start = 0, end = 0;
        if (lookup.function_bounds && lookup.function_bounds(address, &start, &end) && start >= vaddr &&
            end <= block_end && start < end) {
            if (!decoded.insert(start).second) continue;
            for (const std::size_t offset : mode_writes_in_function(at(start), end - start, is_32_bit)) {
                keep(start + offset, end, start);
            }
            continue;
        }
        // No bounds: decoded up to the candidate from the nearest place the
        // object names as an entry in its section, and, in a section nothing
        // describes, swept from the section's start. Either reaching it at an
        // instruction's start confirms it.
        bool confirmed = false;
        if (!kDecodingConfirmsUnbounded) {
            ++*unconfirmed;
            continue;
        }
        std::uint64_t section_of = vaddr; // where decoding from an entry may begin
        for (const auto& [section_start, section_end] : sections) {
            if (address >= section_start && address < section_end) section_of = section_start;
        }
        const auto& entries = lookup.entries;
        auto entry = std::upper_bound(entries.begin(), entries.end(), address);
        if (entry != entries.begin() && *--entry >= section_of) {
            const std::uint64_t until = std::min<std::uint64_t>(address + kLongestInstruction, block_end);
            for (const std::size_t offset : mode_writes_in_function(at(*entry), until - *entry, is_32_bit)) {
                if (!covers(*entry + offset)) continue;
                keep(*entry + offset, block_end, *entry);
                confirmed = true;
            }
        }
        for (const auto& [section_start, section_end] : sections) {
            if (confirmed || address < section_start || address >= section_end) continue;
            if (lookup.described(section_start, section_end)) continue;
            auto found = swept.find(section_start);
            if (found == swept.end()) {
                found = swept.emplace(section_start, mode_writes_swept(at(section_start), section_end - section_start,
                                                                       is_32_bit)).first;
            }
            for (const SweptWrite& write : found->second) {
                if (!covers(section_start + write.offset)) continue;
                keep(section_start + write.offset, section_end, section_start + write.restart);
                confirmed = true;
            }
        }
        if (!confirmed) ++*unconfirmed;
    }
}
