// The writers of the mode by family of code: each family's own finder
// (mode_writes_x86.cpp, mode_writes_arm.cpp) chosen by the code's family,
// whatever machine this runs on.
#include "mode_writes.h"

#include <algorithm>

namespace {

// Keeps each offset whose span [offset, offset + length) overlaps no data range, in the given
// order; with no ranges every offset is kept. For example, offset 8 with length 4 against the
// range [10, 20) is dropped, because 12 > 10 and 8 < 20.
std::vector<std::size_t> outside(const std::vector<std::size_t>& offsets, const std::vector<DataRange>& data,
                                 std::size_t length) {
    std::vector<std::size_t> kept;
    for (const std::size_t offset : offsets) {
        const bool in_data = std::any_of(data.begin(), data.end(), [&](const DataRange& range) {
            return offset + length > range.begin && offset < range.end;
        });
        if (!in_data) kept.push_back(offset);
    }
    return kept;
}

} // namespace

// Both 32-bit ARM families look for T32 pairs, but only arm32 also looks for aligned A32 words, so
// a thumb32 block yields T32 writers alone.
std::vector<std::size_t> mode_write_candidates(CodeFamily family, const std::uint8_t* code, std::size_t size) {
    if (is_x86(family)) return x86_writes::candidates(code, size);
    if (family == CodeFamily::aarch64) return aarch64_writes::candidates(code, size);
    return arm32_writes::candidates(code, size, family == CodeFamily::arm32, true);
}

// On x86 the filter stops at the first match; the other families build the whole list and test it
// for emptiness.
bool any_mode_write_candidate(CodeFamily family, const std::uint8_t* code, std::size_t size) {
    if (!is_x86(family)) return !mode_write_candidates(family, code, size).empty();
    return !x86_writes::candidates(code, size, true).empty();
}

// Non-x86 families always give an empty list.
std::vector<SweptWrite> mode_writes_swept(CodeFamily family, const std::uint8_t* code, std::size_t size) {
    if (!is_x86(family)) return {};
    return x86_writes::swept(code, size, family == CodeFamily::x86_32);
}

// 32-bit ARM walks the function from its start, stepping over data. AArch64 reuses the aligned
// filter and drops words that overlap data. x86 sweeps the whole block and keeps only the offsets
// where a writer starts.
std::vector<std::size_t> mode_writes_in_function(CodeFamily family, const std::uint8_t* code, std::size_t size,
                                                 const std::vector<DataRange>& data) {
    if (is_arm32(family)) return arm32_writes::in_function(code, size, family == CodeFamily::thumb32, data);
    if (family == CodeFamily::aarch64) return outside(aarch64_writes::candidates(code, size), data, 4);
    std::vector<std::size_t> starts;
    for (const SweptWrite& write : x86_writes::swept(code, size, family == CodeFamily::x86_32)) {
        starts.push_back(write.offset);
    }
    return outside(starts, data, 1); // an x86 writer counts as in data where it starts there
}

bool entry_call_target(CodeFamily family, const std::uint8_t* code, std::size_t size, std::uint64_t address,
                       std::uint64_t entry, std::uint64_t* target) {
    // 32-bit ARM always answers false and leaves *target unwritten.
    if (is_arm32(family)) return false;
    if (family == CodeFamily::aarch64) return aarch64_writes::entry_call_target(code, size, address, entry, target);
    return x86_writes::entry_call_target(code, size, address, entry, family == CodeFamily::x86_32, target);
}

std::vector<std::size_t> mapping_calls_in_function(CodeFamily family, const std::uint8_t* code, std::size_t size) {
    if (family == CodeFamily::x86_64) return x86_writes::mapping_calls(code, size);
    if (family == CodeFamily::aarch64) return aarch64_writes::mapping_calls(code, size);
    return {}; // not looked for in 32-bit code
}

// x86-64 uses mov eax, imm32 (5 bytes) followed by syscall (2 bytes), which makes 7. AArch64 uses
// movz and svc, two 4-byte words, which makes 8.
std::size_t mapping_call_length(CodeFamily family) { return is_x86(family) ? 7 : 8; }

ModeWrite decode_mode_write(CodeFamily family, const std::uint8_t* bytes, std::size_t size) {
    // The thumb flag picks T32's halfword pair over the A32 word.
    if (is_arm32(family)) return arm32_writes::decoded(bytes, size, family == CodeFamily::thumb32);
    if (family == CodeFamily::aarch64) return aarch64_writes::decoded(bytes, size);
    return x86_writes::decoded(bytes, size, family == CodeFamily::x86_32);
}
