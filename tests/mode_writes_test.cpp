// Finding and carrying out the writers of MXCSR: which bytes are one, where
// each starts, and the address of the value each loads.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "mode_writes.h"

#if defined(FLUSH_CHECK_ARCH_X86)

namespace {

using Bytes = std::vector<std::uint8_t>;

CodeFamily family(bool is_32_bit) { return is_32_bit ? CodeFamily::x86_32 : CodeFamily::x86_64; }

// Registers with distinct values, so that a wrong register shows.
OperandRegisters registers() {
    OperandRegisters r{};
    for (int i = 0; i < 16; ++i) r.general[i] = 0x7f0000001000ull + 0x100ull * static_cast<unsigned>(i);
    r.fs_base = 0x7f1200000000ull;
    r.gs_base = 0x7f3400000000ull;
    return r;
}
enum Register { rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9 };

struct WriteCase {
    const char* name;
    Bytes bytes;
    bool is_32_bit;
    std::size_t length;      // 0: not a writer
    std::uint64_t expected;  // the operand's address, the instruction at kAt
};

constexpr std::uint64_t kAt = 0x555555554000ull;
const OperandRegisters kRegisters = registers();

const WriteCase kWriteCases[] = {
    {"ldmxcsr_frame", {0x0f, 0xae, 0x55, 0xf8}, false, 4, kRegisters.general[rbp] - 8},
    {"vldmxcsr_stack", {0xc5, 0xf8, 0xae, 0x54, 0x24, 0xfc}, false, 6, kRegisters.general[rsp] - 4},
    {"vldmxcsr_three_byte_vex", {0xc4, 0xe1, 0x78, 0xae, 0x10}, false, 5, kRegisters.general[rax]},
    {"ldmxcsr_rip_relative", {0x0f, 0xae, 0x15, 0x10, 0x00, 0x00, 0x00}, false, 7, kAt + 7 + 0x10},
    {"ldmxcsr_fs_segment", {0x64, 0x0f, 0xae, 0x14, 0x25, 0x20, 0x00, 0x00, 0x00}, false, 9, kRegisters.fs_base + 0x20},
    {"ldmxcsr_rex_index", {0x42, 0x0f, 0xae, 0x14, 0x88}, false, 5,
     kRegisters.general[rax] + 4 * kRegisters.general[r9]},
    {"ldmxcsr_32_bit", {0x0f, 0xae, 0x54, 0x24, 0x04}, true, 5, (kRegisters.general[rsp] + 4) & 0xffffffffu},
    {"stmxcsr_reads_it", {0x0f, 0xae, 0x5d, 0xf8}, false, 0, 0},
    {"fxrstor", {0x0f, 0xae, 0x0f}, false, 0, 0},
    {"mfence", {0x0f, 0xae, 0xf0}, false, 0, 0},
    {"scasb", {0xae}, false, 0, 0},
    // VEX forms the processor refuses (#UD): VEX.L 1, a pp prefix, vvvv not
    // 1111 (libcrypto's tables hold such bytes among its code).
    {"vex_l_set", {0xc5, 0xfc, 0xae, 0x10}, false, 0, 0},
    {"vex_pp_f3", {0xc5, 0xfa, 0xae, 0x10}, false, 0, 0},
    {"vex_vvvv_used", {0xc5, 0xb8, 0xae, 0x10}, false, 0, 0},
    {"vex3_pp_f3", {0xc4, 0xe1, 0x7a, 0xae, 0x10}, false, 0, 0},
    {"vex3_vvvv_used", {0xc4, 0x21, 0x0a, 0xae, 0x92, 0, 0, 0, 0}, false, 0, 0},
};

class ModeWrites : public testing::TestWithParam<WriteCase> {};

TEST_P(ModeWrites, DecodedWithTheOperandItLoads) {
    const WriteCase& c = GetParam();
    const ModeWrite write = decode_mode_write(family(c.is_32_bit), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(write.valid, c.length != 0);
    if (c.length == 0) {
        EXPECT_TRUE(mode_write_candidates(CodeFamily::x86_64, c.bytes.data(), c.bytes.size()).empty());
        return;
    }
    EXPECT_EQ(write.length, c.length);
    EXPECT_FALSE(mode_write_candidates(CodeFamily::x86_64, c.bytes.data(), c.bytes.size()).empty()); // the filter lets it through
    std::uint64_t operand = 0;
    ASSERT_TRUE(mode_write_operand(write, kAt, kRegisters, &operand));
    EXPECT_EQ(operand, c.expected);
    EXPECT_EQ(mode_writes_in_function(family(c.is_32_bit), c.bytes.data(), c.bytes.size()), std::vector<std::size_t>{0});
}

INSTANTIATE_TEST_SUITE_P(Instructions, ModeWrites, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

// The writer's bytes inside another instruction's immediate pass the filter,
// but decoding from the function's start finds the real one alone: a
// breakpoint there would corrupt the mov.
TEST(ModeWritesInFunction, OnlyAtInstructionBoundaries) {
    const Bytes function = {
        0xb8, 0x0f, 0xae, 0x10, 0x00, // mov $0x10ae0f, %eax
        0x0f, 0xae, 0x10,             // ldmxcsr (%rax)
        0x48, 0x83, 0xc4, 0x08,       // add $8, %rsp
        0xc5, 0xf8, 0xae, 0x10,       // vldmxcsr (%rax)
        0xc3,                         // ret
    };
    EXPECT_EQ(mode_write_candidates(CodeFamily::x86_64, function.data(), function.size()), (std::vector<std::size_t>{2, 6, 14}));
    EXPECT_EQ(mode_writes_in_function(CodeFamily::x86_64, function.data(), function.size()), (std::vector<std::size_t>{5, 12}));
}

// Code with no function bounds, decoded from its start as a disassembler
// does: padding skipped whole, an undecodable byte stepped over, and each
// writer given the place the decode last started afresh from.
struct SweepCase {
    const char* name;
    Bytes bytes;
    std::vector<std::size_t> offsets;
    std::vector<std::size_t> restarts;
};

const SweepCase kSweepCases[] = {
    // Decoded as instructions, three zeros would swallow the writer's 0F.
    {"odd_run_of_zeros", {0xc3, 0x00, 0x00, 0x00, 0x0f, 0xae, 0x10, 0xc3}, {4}, {4}},
    {"int3_padding", {0xc3, 0xcc, 0xcc, 0xcc, 0xc5, 0xf8, 0xae, 0x10, 0xc3}, {4}, {4}},
    {"multi_byte_nop", {0x0f, 0x1f, 0x44, 0x00, 0x00, 0x0f, 0xae, 0x55, 0xf8}, {5}, {0}},
    {"undecodable_byte", {0x06, 0x0f, 0xae, 0x10, 0xc3}, {1}, {1}},
    {"inside_an_immediate", {0xb8, 0x0f, 0xae, 0x10, 0x00, 0x0f, 0xae, 0x10}, {5}, {0}},
    {"two_functions", {0x0f, 0xae, 0x10, 0xc3, 0xcc, 0xcc, 0x55, 0x0f, 0xae, 0x55, 0xf8, 0x5d, 0xc3}, {0, 7}, {0, 6}},
};

class ModeWritesSwept : public testing::TestWithParam<SweepCase> {};

TEST_P(ModeWritesSwept, FoundWhereTheyStart) {
    const SweepCase& c = GetParam();
    std::vector<std::size_t> offsets, restarts;
    for (const SweptWrite& write : mode_writes_swept(CodeFamily::x86_64, c.bytes.data(), c.bytes.size())) {
        offsets.push_back(write.offset);
        restarts.push_back(write.restart);
    }
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(restarts, c.restarts);
    // Decoding again from a writer's restart finds it at the same place.
    for (std::size_t i = 0; i < offsets.size() && i < restarts.size(); ++i) {
        const std::vector<std::size_t> again =
            mode_writes_in_function(CodeFamily::x86_64, c.bytes.data() + restarts[i], c.bytes.size() - restarts[i]);
        EXPECT_NE(std::find(again.begin(), again.end(), offsets[i] - restarts[i]), again.end());
    }
}

INSTANTIATE_TEST_SUITE_P(Code, ModeWritesSwept, testing::ValuesIn(kSweepCases),
                         [](const testing::TestParamInfo<SweepCase>& info) { return info.param.name; });

// What a program's entry code calls first: the C library's start, past the
// calls that only read the code's own address.
TEST(EntryCall, FindsTheCallPastOwnAddressReads) {
    constexpr std::uint64_t entry = 0x401000;
    const Bytes start_64 = {0x31, 0xed, 0x49, 0x89, 0xd1, 0xe8, 0x10, 0x00, 0x00, 0x00, 0xf4};
    std::uint64_t target = 0;
    ASSERT_TRUE(entry_call_target(CodeFamily::x86_64, start_64.data(), start_64.size(), entry, entry, &target));
    EXPECT_EQ(target, entry + 10 + 0x10);

    const Bytes start_32 = {
        0xe8, 0x07, 0x00, 0x00, 0x00, // call the thunk at 12
        0xe8, 0x36, 0x00, 0x00, 0x00, // call 0x40: the C library's start
        0xf4, 0x90,                   // hlt; nop
        0x8b, 0x1c, 0x24, 0xc3,       // the thunk: mov (%esp), %ebx; ret
    };
    ASSERT_TRUE(entry_call_target(CodeFamily::x86_32, start_32.data(), start_32.size(), entry, entry, &target));
    EXPECT_EQ(target, entry + 0x40);

    const Bytes next_instruction = {0xe8, 0x00, 0x00, 0x00, 0x00, 0x5b, 0xe8, 0x20, 0x00, 0x00, 0x00, 0xf4};
    ASSERT_TRUE(entry_call_target(CodeFamily::x86_32, next_instruction.data(), next_instruction.size(), entry, entry, &target));
    EXPECT_EQ(target, entry + 11 + 0x20);

    const Bytes no_call = {0x31, 0xed, 0xf4};
    EXPECT_FALSE(entry_call_target(CodeFamily::x86_64, no_call.data(), no_call.size(), entry, entry, &target));
}

// The loader's calls that may map code: mov eax with the call's number, then
// syscall, at instruction boundaries only, and in 64-bit code only.
struct MappingCallCase {
    const char* name;
    Bytes code;
    std::vector<std::size_t> found;
};

const MappingCallCase kMappingCallCases[] = {
    {"mmap", {0x49, 0x89, 0xca, 0xb8, 0x09, 0x00, 0x00, 0x00, 0x0f, 0x05, 0xc3}, {3}},
    {"mprotect", {0xb8, 0x0a, 0x00, 0x00, 0x00, 0x0f, 0x05}, {0}},
    {"pkey_mprotect", {0xb8, 0x49, 0x01, 0x00, 0x00, 0x0f, 0x05}, {0}},
    {"openat", {0xb8, 0x01, 0x01, 0x00, 0x00, 0x0f, 0x05}, {}},
    {"not_adjacent", {0xb8, 0x09, 0x00, 0x00, 0x00, 0x90, 0x0f, 0x05}, {}},
    // The same bytes inside movabs rax's immediate: no boundary there.
    {"inside_an_immediate", {0x48, 0xb8, 0xb8, 0x09, 0x00, 0x00, 0x00, 0x0f, 0x05, 0x90, 0xc3}, {}},
};

class MappingCalls : public testing::TestWithParam<MappingCallCase> {};

TEST_P(MappingCalls, FoundAtTheNumbersMove) {
    const MappingCallCase& c = GetParam();
    EXPECT_EQ(mapping_calls_in_function(CodeFamily::x86_64, c.code.data(), c.code.size()), c.found);
    EXPECT_TRUE(mapping_calls_in_function(CodeFamily::x86_32, c.code.data(), c.code.size()).empty());
    EXPECT_EQ(mapping_call_length(CodeFamily::x86_64), 7u);
}

INSTANTIATE_TEST_SUITE_P(Code, MappingCalls, testing::ValuesIn(kMappingCallCases),
                         [](const testing::TestParamInfo<MappingCallCase>& info) { return info.param.name; });

} // namespace

#endif
