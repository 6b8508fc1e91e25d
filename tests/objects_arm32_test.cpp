// Reading 32-bit ARM objects: how each A32 and T32 instruction moves the
// flow of control, and ARMv7 libraries built by the cross compiler (GCC's
// crtfastmath among them) read whole, followed from what the loader runs,
// and judged as flush_scan judges them.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "code_flow.h"
#include "code_reach.h"
#include "object_contents.h"
#if defined(FLUSH_SCAN_JUDGE)
#include "judge.h"
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = Flow::Kind;

// Packs each word low byte first, so 0xEA00000B becomes 0B 00 00 EA, the byte order A32 code has
// in a little-endian ARMv7 image.
Bytes a32(std::initializer_list<std::uint32_t> words) {
    Bytes bytes;
    for (const std::uint32_t word : words) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    }
    return bytes;
}
// Packs each halfword low byte first. A 32-bit T32 instruction is given as its two halfwords in
// order, so {0xF000, 0xB82D} becomes 00 F0 2D B8.
Bytes t32(std::initializer_list<std::uint16_t> halfwords) {
    Bytes bytes;
    for (const std::uint16_t halfword : halfwords) {
        bytes.push_back(static_cast<std::uint8_t>(halfword));
        bytes.push_back(static_cast<std::uint8_t>(halfword >> 8));
    }
    return bytes;
}

// One instruction decoded at address, in T32 when thumb is set and in A32 otherwise, with the flow
// it must give. target is 0 where the case has no fixed destination, as with BX LR or POP {PC}.
// slot is nonzero only for a PLT entry, where it is the address the entry loads its destination
// from. For example, a32_b at 0x1000 has offset 0xB words: the PC reads as 0x1000 + 8, so the
// target is 0x1008 + 0x2C = 0x1034.
struct FlowCase {
    const char* name;
    Bytes code;
    bool thumb;
    std::uint64_t address;
    Kind kind;
    std::size_t length;
    std::uint64_t target; // bit 0 set: T32
    std::uint64_t slot;
};

// The addresses and targets as GNU objdump shows them for the same bytes.
const FlowCase kFlowCases[] = {
    {"a32_b", a32({0xEA00000B}), false, 0x1000, Kind::jump, 4, 0x1034, 0},
    {"a32_bne_back", a32({0x1AFFFFFD}), false, 0x1004, Kind::branch, 4, 0x1000, 0},
    {"a32_bl", a32({0xEB000009}), false, 0x1008, Kind::call, 4, 0x1034, 0},
    {"a32_blx_into_t32", a32({0xFA000018}), false, 0x100C, Kind::call, 4, 0x1075, 0},
    {"a32_blx_into_t32_halfword", a32({0xFB000017}), false, 0x100C, Kind::call, 4, 0x1073, 0},
    {"a32_bxeq_lr_goes_on", a32({0x012FFF1E}), false, 0x1010, Kind::next, 4, 0, 0},
    {"a32_bx_lr", a32({0xE12FFF1E}), false, 0x1010, Kind::stop, 4, 0, 0},
    {"a32_blx_register", a32({0xE12FFF33}), false, 0x1014, Kind::call, 4, 0, 0},
    {"a32_pop_pc", a32({0xE8BD8010}), false, 0x1018, Kind::stop, 4, 0, 0},
    {"a32_ldr_pc", a32({0xE49DF004}), false, 0x101C, Kind::stop, 4, 0, 0},
    {"a32_mov_pc_lr", a32({0xE1A0F00E}), false, 0x1020, Kind::stop, 4, 0, 0},
    {"a32_add_pc_table", a32({0xE08FF103}), false, 0x1024, Kind::stop, 4, 0, 0},
    {"a32_movne_pc_goes_on", a32({0x11A0F00E}), false, 0x1028, Kind::next, 4, 0, 0},
    {"a32_udf", a32({0xE7F000F0}), false, 0x102C, Kind::stop, 4, 0, 0},
    {"a32_cmp_goes_on", a32({0xE3530000}), false, 0x1030, Kind::next, 4, 0, 0},
    {"a32_misaligned", a32({0xE1A00000}), false, 0x1002, Kind::invalid, 0, 0, 0},
    // A PLT entry through its slot, as ld writes it (the slot 0x200C).
    {"a32_plt", a32({0xE28FC600, 0xE28CCA01, 0xE5BCFD84}), false, 0x280, Kind::jump, 12, 0, 0x200C},
    {"a32_plt_long", a32({0xE28FC601, 0xE28CCA02, 0xE28CCC03, 0xE5BCF044}), false, 0x280, Kind::jump, 16, 0, 0x1025CC},
    {"a32_not_plt", a32({0xE28FC600, 0xE1A00000, 0xE5BCFD84}), false, 0x280, Kind::next, 4, 0, 0},
    // ld's veneer to a T32 function: its literal an offset from the add.
    {"a32_veneer", a32({0xE59FC004, 0xE08FC00C, 0xE12FFF1C, 0xFFFFFFC9}), false, 0x408, Kind::jump, 12, 0x3DD, 0},
    {"t32_b_n", t32({0xE7FE}), true, 0x1038, Kind::jump, 2, 0x1039, 0},
    {"t32_beq_n", t32({0xD01B}), true, 0x103A, Kind::branch, 2, 0x1075, 0},
    {"t32_cbz", t32({0xB1D3}), true, 0x103C, Kind::branch, 2, 0x1075, 0},
    {"t32_cbnz_far", t32({0xBB70}), true, 0x103E, Kind::branch, 2, 0x109F, 0},
    {"t32_b_w", t32({0xF000, 0xB82D}), true, 0x1040, Kind::jump, 4, 0x109F, 0},
    {"t32_beq_w_back", t32({0xF43F, 0xAFF8}), true, 0x1044, Kind::branch, 4, 0x1039, 0},
    {"t32_bl", t32({0xF000, 0xF814}), true, 0x1048, Kind::call, 4, 0x1075, 0},
    {"t32_blx_into_a32", t32({0xF7FF, 0xEFD8}), true, 0x104C, Kind::call, 4, 0x1000, 0},
    {"t32_bl_back", t32({0xF7FF, 0xFFF2}), true, 0x1050, Kind::call, 4, 0x1039, 0},
    {"t32_bx_pc_into_a32", t32({0x4778}), true, 0x1054, Kind::jump, 2, 0x1058, 0},
    {"t32_bx_lr", t32({0x4770}), true, 0x105A, Kind::stop, 2, 0, 0},
    {"t32_bx_register", t32({0x4718}), true, 0x105A, Kind::stop, 2, 0, 0},
    {"t32_blx_register", t32({0x4798}), true, 0x105A, Kind::call, 2, 0, 0},
    {"t32_pop_pc", t32({0xBD08}), true, 0x105A, Kind::stop, 2, 0, 0},
    {"t32_pop_w_pc", t32({0xE8BD, 0x8010}), true, 0x1064, Kind::stop, 4, 0, 0},
    {"t32_ldr_w_pc", t32({0xF85D, 0xFB04}), true, 0x1068, Kind::stop, 4, 0, 0},
    {"t32_tbb", t32({0xE8DF, 0xF003}), true, 0x106C, Kind::stop, 4, 0, 0},
    {"t32_udf_w", t32({0xF7F0, 0xA000}), true, 0x1070, Kind::stop, 4, 0, 0},
    {"t32_udf", t32({0xDE00}), true, 0x1070, Kind::stop, 2, 0, 0},
    {"t32_svc_goes_on", t32({0xDF00}), true, 0x1070, Kind::next, 2, 0, 0},
    {"t32_nop", t32({0xBF00}), true, 0x1074, Kind::next, 2, 0, 0},
    {"t32_mov_w", t32({0xF240, 0x0000}), true, 0x1074, Kind::next, 4, 0, 0},
    {"t32_cut_short", t32({0xF000}), true, 0x1074, Kind::invalid, 0, 0, 0},
    {"t32_odd_address", t32({0xBF00}), true, 0x1075, Kind::invalid, 0, 0, 0},
    // IT: its instructions are followed through (the last one's branch
    // taken as if always), and past them.
    {"t32_it_bxeq_lr", t32({0xBF08, 0x4770}), true, 0x1058, Kind::branch, 2, 0x105D, 0},
    {"t32_ite_with_wide_bl", t32({0xBF0C, 0x4608, 0xF7FF, 0xFFEA}), true, 0x105C, Kind::branch, 2, 0x1065, 0},
};

// Runs once for each FlowCase in kFlowCases.
class Arm32Flow : public testing::TestWithParam<FlowCase> {};

// A T32 target carries bit 0. In t32_b_n, 0xE7FE at 0x1038 branches by -4 from the PC, which reads
// as 0x1038 + 4. That lands on 0x1038 itself, and the case expects 0x1039.
TEST_P(Arm32Flow, AsTheInstructionMovesIt) {
    const FlowCase& c = GetParam();
    const Flow flow = flow_at(c.thumb ? CodeFamily::thumb32 : CodeFamily::arm32, c.code.data(), c.code.size(),
                              c.address, 0);
    EXPECT_EQ(flow.kind, c.kind);
    // An invalid decode (a misaligned A32 address, a cut-short or odd-addressed T32 instruction)
    // is checked for its kind alone. The cases give no length, target or slot for it.
    if (c.kind == Kind::invalid) return;
    EXPECT_EQ(flow.length, c.length);
    EXPECT_EQ(flow.target, c.target);
    EXPECT_EQ(flow.slot, c.slot);
}

// Each test is named after its case, so every case name must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Instructions, Arm32Flow, testing::ValuesIn(kFlowCases),
                         [](const testing::TestParamInfo<FlowCase>& info) { return info.param.name; });

// ARMv7 libraries built here by the cross compiler, as A32 and as T32.
class Arm32Library : public testing::TestWithParam<const char*> {
protected:
    // Reads the library for this parameter, for example FLUSH_ARM32_FIXTURES +
    // "/arm32_fast_math_thumb.so". When FLUSH_ARM32_FIXTURES is not defined, every test in this
    // suite is skipped rather than failed. An ASSERT failure here also stops the test body from
    // running.
    void SetUp() override {
#if defined(FLUSH_ARM32_FIXTURES)
        std::ifstream file(std::string(FLUSH_ARM32_FIXTURES) + "/arm32_fast_math_" + GetParam() + ".so", std::ios::binary);
        ASSERT_TRUE(file) << "the fixture was not built";
        // Together with std::ios::binary, the istreambuf_iterator pair copies every byte
        // unchanged, whitespace and zeros included.
        bytes_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
#else
        GTEST_SKIP() << "arm-linux-gnueabihf-gcc was not found when the build was configured: no ARMv7 library to read";
#endif
    }

    // The start of the named function.
    static std::uint64_t function(const ObjectContents& object, const std::string& name) {
        // Finds the first entry in object.functions whose name (named.second) matches and returns
        // its start. When no entry matches, it records a failure and returns 0, so the test goes
        // on and the comparisons that use this value fail instead of crashing.
        for (const auto& [start, named] : object.functions) {
            if (named.second == name) return start;
        }
        ADD_FAILURE() << name << " not named";
        return 0;
    }
    // The writer inside the named function, by its index among the writes.
    static std::size_t writer_in(const ObjectContents& object, const std::string& name) {
        // Returns the index of the first write whose address object_function_at places inside the
        // named function. When there is none, it returns writes.size(), which is one past the last
        // index. Callers must check the index before they use it.
        for (std::size_t i = 0; i < object.writes.size(); ++i) {
            std::string holder;
            std::uint64_t start = 0;
            if (object_function_at(object, object.writes[i].vaddr, &holder, &start) && holder == name) return i;
        }
        ADD_FAILURE() << "no writer in " << name;
        return object.writes.size();
    }

    // The whole library file. It stays empty when SetUp skips the test.
    Bytes bytes_;
};

// The object must be read as a shared ARM library with no problem and no unconfirmed writes. Each
// writer, and the function that holds it, must be judged to be in its own instruction set.
TEST_P(Arm32Library, WritersFoundInTheirInstructionSets) {
    const ObjectContents object = read_object_contents(bytes_.data(), bytes_.size());
    ASSERT_TRUE(object.is_object);
    EXPECT_EQ(object.problem, "");
    EXPECT_EQ(object.family, CodeFamily::arm32);
    EXPECT_EQ(object.kind, ObjectKind::shared);
    EXPECT_EQ(object.unconfirmed, 0u);
    // Three writers: crtfastmath's constructor, the T32 writer and the A32 writer. This is an
    // ASSERT because the loop below looks each of them up by name.
    ASSERT_EQ(object.writes.size(), 3u);
    // crtfastmath's constructor and the T32 writer are T32 whatever the
    // library's own default; the A32 writer A32; the plain function the
    // library's own.
    const struct {
        const char* function;
        CodeFamily family;
    } writers[] = {{"__arm_set_fast_math", CodeFamily::thumb32},
                   {"arm32_thumb_writer", CodeFamily::thumb32},
                   {"arm32_arm_writer", CodeFamily::arm32}};
    for (const auto& expected : writers) {
        const std::size_t i = writer_in(object, expected.function);
        // This stops the test on writer_in's past-the-end result, before object.writes[i] is read.
        ASSERT_LT(i, object.writes.size());
        const FoundWrite& write = object.writes[i];
        EXPECT_EQ(object_code_family(object, write.vaddr), expected.family) << expected.function;
        EXPECT_EQ(object_code_family(object, function(object, expected.function)), expected.family) << expected.function;
        // write.from must be the function's start: that is where decoding began, and it reached
        // the writer at an instruction boundary.
        EXPECT_EQ(write.from, function(object, expected.function)) << expected.function;
        // The writer's address is even whichever set it is in. It carries no T32 bit-0 mark.
        EXPECT_EQ(write.vaddr % 2, 0u);
        EXPECT_TRUE(write.write.valid);
    }
    // arm32_scale has no set of its own, so it takes the library's default: T32 for the "thumb"
    // build and A32 for the "arm" build.
    const CodeFamily own = std::string(GetParam()) == "thumb" ? CodeFamily::thumb32 : CodeFamily::arm32;
    EXPECT_EQ(object_code_family(object, function(object, "arm32_scale")), own);
}

// Only .init_array roots are followed here. Each root is allowed a budget of 100000 in reach_from
// and must be followed to completion. The writers and import names from all the roots are pooled
// together before they are checked.
TEST_P(Arm32Library, ReachedFromWhatTheLoaderRuns) {
    const ObjectContents object = read_object_contents(bytes_.data(), bytes_.size());
    ASSERT_EQ(object.writes.size(), 3u);
    std::vector<ReachedWriter> reached;
    std::vector<std::string> imports;
    for (const CodeRoot& root : object.roots) {
        if (root.from != ".init_array") continue;
        const Reach reach = reach_from(object, root.address, 100000);
        EXPECT_TRUE(reach.complete);
        reached.insert(reached.end(), reach.writers.begin(), reach.writers.end());
        for (const ReachedImport& import : reach.imports) imports.push_back(import.name);
    }
    // Looks for the entry in the pooled reached writers whose address matches the write at the
    // given index.
    const auto reached_from = [&](std::size_t write) {
        return std::find_if(reached.begin(), reached.end(),
                            [&](const ReachedWriter& r) { return r.address == object.writes[write].vaddr; });
    };
    // crtfastmath's constructor, a T32 pointer in .init_array.
    const auto fast_math = reached_from(writer_in(object, "__arm_set_fast_math"));
    ASSERT_NE(fast_math, reached.end());
    // The way to the constructor holds only its own start, because .init_array points at it
    // directly.
    EXPECT_EQ(fast_math->way, std::vector<std::uint64_t>{function(object, "__arm_set_fast_math")});
    // The A32 constructor's call into T32 (BLX, or a veneer).
    const auto thumb = reached_from(writer_in(object, "arm32_thumb_writer"));
    ASSERT_NE(thumb, reached.end());
    // The way has at least two steps: the A32 constructor that makes the call, and the T32
    // function it calls, which comes last.
    ASSERT_GE(thumb->way.size(), 2u);
    EXPECT_EQ(thumb->way.back(), function(object, "arm32_thumb_writer"));
    // No loader-run code reaches the A32 writer. Below, it is judged as one that acts only when
    // called.
    EXPECT_EQ(reached_from(writer_in(object, "arm32_arm_writer")), reached.end());
    // Through the PLT's entry and its slot, to the name another object defines.
    EXPECT_NE(std::find(imports.begin(), imports.end(), "arm32_elsewhere"), imports.end());
}

// What each writer writes, followed through its function in its own set:
// crtfastmath's constructor switches FZ on at load.
TEST_P(Arm32Library, WhatTheWritersWrite) {
#if defined(FLUSH_SCAN_JUDGE)
    // judge_object is given a fixed file name, so the finding does not depend on which of the two
    // builds this is.
    const ObjectContents object = read_object_contents(bytes_.data(), bytes_.size());
    const ObjectFinding finding = judge_object("arm32_fast_math.so", object);
    const struct {
        const char* function;
        const char* effect;
        When when;
    } expected[] = {{"__arm_set_fast_math", "switches FZ on", When::load},
                    {"arm32_thumb_writer", "switches FZ on", When::load},
                    {"arm32_arm_writer", "clears FZ", When::called}};
    // Exactly the three expected writers, so none is missing and none is extra. Each one is then
    // found by the function that holds it.
    ASSERT_EQ(finding.writers.size(), std::size(expected));
    for (const auto& writer : expected) {
        const auto found = std::find_if(finding.writers.begin(), finding.writers.end(),
                                        [&](const WriterFinding& w) { return w.where == writer.function; });
        ASSERT_NE(found, finding.writers.end()) << writer.function;
        EXPECT_EQ(found->effect, writer.effect) << writer.function;
        EXPECT_EQ(found->when, writer.when) << writer.function;
        // None of the three writes is guarded: each one happens on every path through its
        // function.
        EXPECT_FALSE(found->guard) << writer.function;
    }
    // Two writers switch FZ on at load, so the library as a whole does, and nothing it runs at
    // load has an unknown effect.
    EXPECT_TRUE(finding.switches_at_load);
    EXPECT_FALSE(finding.unknown_at_load);
#else
    GTEST_SKIP() << "flush_scan is not built here (FLUSH_CHECK_SCAN is off): nothing judges the writers";
#endif
}

// Every Arm32Library test runs twice: once on the A32 build ("arm") and once on the T32 build
// ("thumb"). The parameter names both the fixture file and the library's default set.
INSTANTIATE_TEST_SUITE_P(Sets, Arm32Library, testing::Values("arm", "thumb"));

} // namespace
