// Finding the writers of FPSCR in 32-bit ARM code (VMSR FPSCR, Rt): which
// A32 words and T32 halfword pairs are one, and which of them are
// instructions of a function, on every machine.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "mode_writes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Offsets = std::vector<std::size_t>;

// A32 words and T32 halfwords, little-endian.
Bytes a32(std::initializer_list<std::uint32_t> words) {
    Bytes bytes;
    for (const std::uint32_t word : words) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    }
    return bytes;
}
Bytes t32(std::initializer_list<std::uint16_t> halfwords) {
    Bytes bytes;
    for (const std::uint16_t halfword : halfwords) {
        bytes.push_back(static_cast<std::uint8_t>(halfword));
        bytes.push_back(static_cast<std::uint8_t>(halfword >> 8));
    }
    return bytes;
}
Bytes joined(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

constexpr std::uint32_t kA32Nop = 0xE320F000, kA32Return = 0xE12FFF1E;
constexpr std::uint16_t kT32Nop = 0xBF00, kT32Return = 0x4770;

struct Arm32Case {
    const char* name;
    Bytes code;
    bool thumb;               // the function's instruction set
    std::vector<DataRange> data;
    Offsets candidates;       // of either set, for an arm32 object
    Offsets in_function;
};

const Arm32Case kArm32Cases[] = {
    {"a32_vmsr_fpscr_r3", a32({0xEEE13A10, kA32Return}), false, {}, {0}, {0}},
    {"a32_vmsr_fpscr_r12_after_nop", a32({kA32Nop, 0xEEE1CA10}), false, {}, {4}, {4}},
    {"a32_vmsrne", a32({0x1EE10A10}), false, {}, {0}, {0}},
    {"a32_vmrs_reads_it", a32({0xEEF13A10}), false, {}, {}, {}},
    {"a32_vmsr_fpexc", a32({0xEEE80A10}), false, {}, {}, {}},
    {"a32_vmsr_fpsid", a32({0xEEE00A10}), false, {}, {}, {}},
    {"a32_vmov_s0_r0", a32({0xEE000A10}), false, {}, {}, {}},
    {"a32_mcr_p15", a32({0xEE070FBA}), false, {}, {}, {}},
    {"a32_condition_1111_is_another_space", a32({0xFEE10A10}), false, {}, {}, {}},
    // The writer's word two bytes off: no A32 instruction, and no T32 pair.
    {"a32_writer_not_aligned", joined(t32({kT32Nop}), a32({0xEEE13A10, 0})), false, {}, {}, {}},
    // Two A32 writers in a row hold a T32 pair between them (0xEEE1 0x1A10).
    {"a32_literal_pool", a32({kA32Return, 0xEEE10A10, 0xEEE11A10}), false, {{4, 8}}, {4, 6, 8}, {8}},
    {"t32_vmsr_fpscr_r3", t32({0xEEE1, 0x3A10, kT32Return}), true, {}, {0}, {0}},
    {"t32_at_two_bytes", t32({kT32Nop, 0xEEE1, 0x0A10, kT32Return}), true, {}, {2}, {2}},
    {"t32_after_wide_instruction", t32({0xF000, 0xF800, 0xEEE1, 0xEA10}), true, {}, {4}, {4}},
    {"t32_vmrs_reads_it", t32({0xEEF1, 0x3A10}), true, {}, {}, {}},
    {"t32_vmsr_fpexc", t32({0xEEE8, 0x0A10}), true, {}, {}, {}},
    // 0xF000 starts a two-halfword instruction: the pair after its first
    // halfword is no instruction's start.
    {"t32_inside_wide_instruction", t32({0xF000, 0xEEE1, 0x0A10, kT32Return}), true, {}, {2}, {}},
    {"t32_literal_pool", t32({kT32Return, kT32Nop, 0xEEE1, 0x0A10, 0xEEE1, 0x1A10}), true, {{4, 8}}, {4, 8}, {8}},
    // Each set's writer in the other's code is none.
    {"a32_writer_in_t32_code", a32({0xEEE13A10}), true, {}, {0}, {}},
    {"t32_writer_in_a32_code", t32({0xEEE1, 0x0A10}), false, {}, {0}, {}},
};

class Arm32Writes : public testing::TestWithParam<Arm32Case> {};

TEST_P(Arm32Writes, FoundWhereTheFunctionsCodeHasThem) {
    const Arm32Case& c = GetParam();
    const CodeFamily family = c.thumb ? CodeFamily::thumb32 : CodeFamily::arm32;
    EXPECT_EQ(mode_write_candidates(CodeFamily::arm32, c.code.data(), c.code.size()), c.candidates);
    EXPECT_EQ(mode_writes_in_function(family, c.code.data(), c.code.size(), c.data), c.in_function);
    for (const std::size_t offset : c.in_function) {
        const ModeWrite write = decode_mode_write(family, c.code.data() + offset, c.code.size() - offset);
        ASSERT_TRUE(write.valid);
        EXPECT_EQ(write.length, 4u);
        EXPECT_EQ(Bytes(write.bytes, write.bytes + 4), Bytes(c.code.begin() + offset, c.code.begin() + offset + 4));
        // The other set's decoder takes it for no writer.
        const CodeFamily other = c.thumb ? CodeFamily::arm32 : CodeFamily::thumb32;
        EXPECT_FALSE(decode_mode_write(other, c.code.data() + offset, c.code.size() - offset).valid);
    }
    // Only a function's bounds confirm one: no sweep does.
    EXPECT_TRUE(mode_writes_swept(family, c.code.data(), c.code.size()).empty());
}

INSTANTIATE_TEST_SUITE_P(Words, Arm32Writes, testing::ValuesIn(kArm32Cases),
                         [](const testing::TestParamInfo<Arm32Case>& info) { return info.param.name; });

// The filter for T32 code alone takes no A32 word; a writer cut short is none.
TEST(Arm32WritesFilter, ThumbTakesItsOwnPairsAlone) {
    const Bytes both = joined(a32({0xEEE13A10}), t32({0xEEE1, 0x3A10}));
    EXPECT_EQ(mode_write_candidates(CodeFamily::arm32, both.data(), both.size()), (Offsets{0, 4}));
    EXPECT_EQ(mode_write_candidates(CodeFamily::thumb32, both.data(), both.size()), (Offsets{4}));
    const Bytes cut = {0xE1, 0xEE, 0x10};
    EXPECT_TRUE(mode_write_candidates(CodeFamily::arm32, cut.data(), cut.size()).empty());
    EXPECT_FALSE(decode_mode_write(CodeFamily::thumb32, cut.data(), cut.size()).valid);
    EXPECT_FALSE(decode_mode_write(CodeFamily::arm32, cut.data(), cut.size()).valid);
    EXPECT_EQ(longest_instruction(CodeFamily::thumb32), 4u);
    EXPECT_TRUE(mapping_calls_in_function(CodeFamily::arm32, both.data(), both.size()).empty());
}

} // namespace
