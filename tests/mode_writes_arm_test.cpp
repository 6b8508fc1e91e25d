// Finding and carrying out the writers of FPCR (MSR FPCR, Xt): which words
// are one, which of them are code, and what each writes.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "mode_writes.h"

#if defined(FLUSH_CHECK_ARCH_AARCH64)

namespace {

using Bytes = std::vector<std::uint8_t>;
using Offsets = std::vector<std::size_t>;

// Instructions are little-endian words whatever the data's order.
Bytes words(std::initializer_list<std::uint32_t> list) {
    Bytes bytes;
    for (const std::uint32_t word : list) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    }
    return bytes;
}

constexpr std::uint32_t kNop = 0xD503201F, kRet = 0xD65F03C0;

// Registers with distinct values, SP among them, so that a wrong register
// shows.
WriterRegisters registers() {
    WriterRegisters r{};
    for (unsigned i = 0; i < 31; ++i) r.x[i] = 0x0000000001000000ull * (i + 1) + 0x400000ull + i;
    r.sp = 0x0000fffff7ff0000ull;
    r.pc = 0x0000aaaaaaab0010ull;
    r.pstate = 0x80000000ull;
    return r;
}

struct WordCase {
    const char* name;
    std::uint32_t word;
    int register_number; // -1: not a writer
};

const WordCase kWordCases[] = {
    {"msr_fpcr_x0", 0xD51B4400, 0},
    {"msr_fpcr_x5", 0xD51B4405, 5},
    {"msr_fpcr_x30", 0xD51B441E, 30},
    {"msr_fpcr_xzr", 0xD51B441F, 31},
    {"mrs_fpcr_reads_it", 0xD53B4400, -1},
    {"msr_fpsr", 0xD51B4420, -1},
    {"msr_nzcv", 0xD51B4200, -1},
    {"nop", kNop, -1},
};

class FpcrWrites : public testing::TestWithParam<WordCase> {};

TEST_P(FpcrWrites, FoundAndCarriedOut) {
    const WordCase& c = GetParam();
    const Bytes code = words({c.word});
    const ModeWrite write = decode_mode_write(CodeFamily::aarch64, code.data(), code.size());
    ASSERT_EQ(write.valid, c.register_number >= 0);
    if (c.register_number < 0) {
        EXPECT_TRUE(mode_write_candidates(CodeFamily::aarch64, code.data(), code.size()).empty());
        EXPECT_TRUE(mode_writes_in_function(CodeFamily::aarch64, code.data(), code.size()).empty());
        return;
    }
    EXPECT_EQ(write.length, 4u);
    EXPECT_EQ(mode_write_candidates(CodeFamily::aarch64, code.data(), code.size()), Offsets{0});
    EXPECT_EQ(mode_writes_in_function(CodeFamily::aarch64, code.data(), code.size()), Offsets{0});
    // A32 and T32 code is not looked at.

    const WriterRegisters before = registers();
    WriterRegisters after = before;
    const std::uint64_t value = emulate_mode_write(write, &after);
    // Register 31 is XZR in MSR: zero, never SP's value.
    EXPECT_EQ(value, c.register_number == 31 ? 0 : before.x[c.register_number]);
    EXPECT_EQ(after.pc, before.pc + 4);
    // Nothing else moves.
    after.pc = before.pc;
    EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0);
}

INSTANTIATE_TEST_SUITE_P(Words, FpcrWrites, testing::ValuesIn(kWordCases),
                         [](const testing::TestParamInfo<WordCase>& info) { return info.param.name; });

// Only whole, aligned words are instructions: the writer's bytes straddling
// two words, or a block cut short, are none.
TEST(FpcrWritesInFunction, AlignedWordsOnly) {
    const Bytes straddling = {0x1F, 0x20, 0x00, 0x44, 0x1B, 0xD5, 0xC0, 0x03}; // ..., 00 44 1B D5 at offset 2
    EXPECT_TRUE(mode_write_candidates(CodeFamily::aarch64, straddling.data(), straddling.size()).empty());
    EXPECT_TRUE(mode_writes_in_function(CodeFamily::aarch64, straddling.data(), straddling.size()).empty());
    const Bytes cut = {0x00, 0x44, 0x1B};
    EXPECT_TRUE(mode_write_candidates(CodeFamily::aarch64, cut.data(), cut.size()).empty());
    EXPECT_FALSE(decode_mode_write(CodeFamily::aarch64, cut.data(), cut.size()).valid);
}

// A literal pool inside a function (`$d` to the next `$x`) may hold a word
// that looks like a writer: patching it would change the program's data.
TEST(FpcrWritesInFunction, DataRangesSkipped) {
    const Bytes function = words({
        kNop,       // 0
        0xD51B4400, // 4: msr fpcr, x0
        0x14000003, // 8: b 20
        0xD51B4401, // 12: $d: a data word
        0x00000000, // 16: still data
        0xD51B441F, // 20: $x: msr fpcr, xzr
        kRet,       // 24
    });
    EXPECT_EQ(mode_write_candidates(CodeFamily::aarch64, function.data(), function.size()), (Offsets{4, 12, 20}));
    EXPECT_EQ(mode_writes_in_function(CodeFamily::aarch64, function.data(), function.size(), {{12, 20}}), (Offsets{4, 20}));
    // A range that covers part of a word still takes it for data.
    EXPECT_EQ(mode_writes_in_function(CodeFamily::aarch64, function.data(), function.size(), {{14, 15}}), (Offsets{4, 20}));
    // No sweep confirms what no function's range holds.
    EXPECT_TRUE(mode_writes_swept(CodeFamily::aarch64, function.data(), function.size()).empty());
}

// What glibc's _start calls first: __libc_start_main, which is handed main.
TEST(EntryCall, FindsTheFirstBranchWithLink) {
    constexpr std::uint64_t entry = 0x400600;
    const Bytes start = words({
        0xD503201F, // nop (bti c)
        0xD280001D, // mov x29, #0
        0xD280001E, // mov x30, #0
        0xAA0003E5, // mov x5, x0
        0x97FFFFF0, // bl -64 words
        0x94000010, // bl abort, after
    });
    std::uint64_t target = 0;
    ASSERT_TRUE(entry_call_target(CodeFamily::aarch64, start.data(), start.size(), entry, entry, &target));
    EXPECT_EQ(target, entry + 16 - 64);

    const Bytes forward = words({0x94000010});
    ASSERT_TRUE(entry_call_target(CodeFamily::aarch64, forward.data(), forward.size(), entry, entry, &target));
    EXPECT_EQ(target, entry + 0x40);

    const Bytes returns_first = words({kNop, kRet, 0x94000010});
    EXPECT_FALSE(entry_call_target(CodeFamily::aarch64, returns_first.data(), returns_first.size(), entry, entry, &target));
}

// The loader's calls that may map code: movz x8 with the call's number,
// then svc #0, in aligned words, and nothing else.
struct MappingCallCase {
    const char* name;
    Bytes code;
    Offsets found;
};

const MappingCallCase kMappingCallCases[] = {
    {"mmap", words({kNop, 0xD2801BC8, 0xD4000001, kRet}), {4}},
    {"mprotect", words({0xD2801C48, 0xD4000001}), {0}},
    {"pkey_mprotect", words({0xD2802408, 0xD4000001}), {0}},
    {"openat", words({0xD2800708, 0xD4000001}), {}},
    {"number_in_x9", words({0xD2801BC9, 0xD4000001}), {}},
    {"svc_1", words({0xD2801BC8, 0xD4000021}), {}},
    {"not_adjacent", words({0xD2801BC8, kNop, 0xD4000001}), {}},
};

class MappingCalls : public testing::TestWithParam<MappingCallCase> {};

TEST_P(MappingCalls, FoundAtTheNumbersMove) {
    const MappingCallCase& c = GetParam();
    EXPECT_EQ(mapping_calls_in_function(CodeFamily::aarch64, c.code.data(), c.code.size()), c.found);
    EXPECT_TRUE(mapping_calls_in_function(CodeFamily::x86_32, c.code.data(), c.code.size()).empty());
    EXPECT_EQ(mapping_call_length(CodeFamily::aarch64), 8u);
}

INSTANTIATE_TEST_SUITE_P(Words, MappingCalls, testing::ValuesIn(kMappingCallCases),
                         [](const testing::TestParamInfo<MappingCallCase>& info) { return info.param.name; });

} // namespace

#endif
