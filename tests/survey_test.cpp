// The survey's judgement of raw probe patterns, the manual's expectations,
// and the survey's steps against what a test measures for itself.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cells.h"
#include "saved_fp_mode.h"
#include "start_states.h"
#include "survey.h"

#if !defined(_WIN32)
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// qemu-i386 computes RCPPS and RSQRTPS on denormals, and F16C's conversion
// under FTZ, as no processor does: those cells are held to the manuals only
// natively. CTest names the emulator that runs the tests.
constexpr const char* kQemuI386Differs =
    "qemu-i386 does not compute RCPPS, RSQRTPS and VCVTPS2PH on denormals as a processor does";
bool under_qemu_i386() {
    const char* emulator = std::getenv("FLUSH_TEST_EMULATOR");
    return emulator != nullptr && std::string(emulator) == "qemu-i386";
}

constexpr Answer Y = Answer::yes, N = Answer::no, O = Answer::odd, X = Answer::not_asked;
constexpr std::uint64_t kDisagree = ~std::uint64_t{0} - 1, kNo = kNotAsked;

struct JudgeCase {
    const char* name;
    Operation operation;
    Format format;
    Format source;
    ProbeBits bits;
    Cell expected;
};

constexpr Operation Mul = Operation::multiply;
constexpr Format H = Format::half, B = Format::bfloat16, S = Format::single, D = Format::double_precision;

const JudgeCase kJudgeCases[] = {
    {"double_kept", Mul, D, D, {0x0008000000000000, 0x0020000000000000, 0}, {N, N, N}},
    {"double_flushed_result", Mul, D, D, {0, 0x0020000000000000, 0}, {Y, N, N}},
    {"double_zeroed_operand", Mul, D, D, {0x0008000000000000, 0, 1}, {N, Y, Y}},
    {"double_all_flushed", Mul, D, D, {0, 0, 1}, {Y, Y, Y}},
    // A negative zero from positive operands is no honest flush.
    {"double_negative_zero", Mul, D, D, {0x8000000000000000, 0x8000000000000000, 0}, {O, O, N}},
    // The single-precision honest patterns mean nothing for a double.
    {"double_given_single_patterns", Mul, D, D, {0x00400000, 0x01000000, 0}, {O, O, N}},
    {"single_kept", Mul, S, S, {0x00400000, 0x01000000, 0}, {N, N, N}},
    {"single_all_flushed", Mul, S, S, {0, 0, 1}, {Y, Y, Y}},
    {"single_given_double_patterns", Mul, S, S, {0x0008000000000000, 0x0020000000000000, 0}, {O, O, N}},
    // Vector lanes that disagreed, or a comparison mask that is neither.
    {"lanes_disagree", Mul, D, D, {kDisagree, 0, 2}, {O, Y, O}},
    // Half precision: 2^-15 and 2^-13.
    {"half_kept", Mul, H, H, {0x0200, 0x0800, 0}, {N, N, N}},
    {"half_all_flushed", Mul, H, H, {0, 0, 1}, {Y, Y, Y}},
    {"half_negative_zero", Mul, H, H, {0x8000, 0x8000, 0}, {O, O, N}},
    {"half_lanes_disagree", Mul, H, H, {kDisagree, kDisagree, 2}, {O, O, O}},
    // What the single-precision instruction leaves for the half cell.
    {"half_given_single_patterns", Mul, H, H, {0x00400000, 0x01000000, 0}, {O, O, N}},
    {"half_add_kept", Operation::add, H, H, {0x0200, 0x0400, kNo}, {N, N, X}},
    {"half_sqrt_zeroed", Operation::sqrt, H, H, {kNo, 0, kNo}, {X, Y, X}},
    {"half_sqrt_kept", Operation::sqrt, H, H, {kNo, 0x1C00, kNo}, {X, N, X}},
    // bfloat16 products land in single lanes.
    {"bfloat16_dot_kept", Operation::dot, B, B, {0x00400000, 0x01000000, kNo}, {N, N, X}},
    {"bfloat16_dot_flushed", Operation::dot, B, B, {0, 0, kNo}, {Y, Y, X}},
    {"bfloat16_dot_negative_zero", Operation::dot, B, B, {0x80000000, 0, kNo}, {O, Y, X}},
    {"bfloat16_dot_lanes_disagree", Operation::dot, B, B, {kDisagree, 0x01000000, kNo}, {O, N, X}},
    {"bfloat16_dot_given_half_patterns", Operation::dot, B, B, {0x0200, 0x0800, kNo}, {O, O, X}},
    // Conversions ask the one question their direction can.
    {"single_to_half_kept", Operation::convert, H, S, {0x0200, kNo, kNo}, {N, X, X}},
    {"single_to_half_flushed", Operation::convert, H, S, {0, kNo, kNo}, {Y, X, X}},
    {"half_to_single_kept", Operation::convert, S, H, {kNo, 0x38000000, kNo}, {X, N, X}},
    {"double_to_single_kept", Operation::convert, S, D, {0x00400000, kNo, kNo}, {N, X, X}},
    {"single_to_double_zeroed", Operation::convert, D, S, {kNo, 0, kNo}, {X, Y, X}},
    // Approximations: a kept denormal result and a finite result from a
    // denormal operand, or zero and infinity.
    {"rcp_kept", Operation::rcp, S, S, {0x003FF000, 0x7EFFF000, kNo}, {N, N, X}},
    {"rcp_flushed", Operation::rcp, S, S, {0, 0x7F800000, kNo}, {Y, Y, X}},
    {"rcp_negative_zero", Operation::rcp, S, S, {0x80000000, 0xFF800000, kNo}, {O, O, X}},
    {"rsqrt_kept", Operation::rsqrt, S, S, {kNo, 0x5F7FF000, kNo}, {X, N, X}},
    {"rsqrt_zeroed", Operation::rsqrt, S, S, {kNo, 0x7F800000, kNo}, {X, Y, X}},
};

class Judge : public testing::TestWithParam<JudgeCase> {};

TEST_P(Judge, ReadsRawPatterns) {
    const JudgeCase& c = GetParam();
    const Cell cell = judge(c.bits, honest_patterns(c.operation, c.format, c.source));
    EXPECT_EQ(cell.flushes_results, c.expected.flushes_results);
    EXPECT_EQ(cell.zeroes_operands, c.expected.zeroes_operands);
    EXPECT_EQ(cell.compares_as_zero, c.expected.compares_as_zero);
}

INSTANTIATE_TEST_SUITE_P(Patterns, Judge, testing::ValuesIn(kJudgeCases),
                         [](const testing::TestParamInfo<JudgeCase>& info) { return info.param.name; });

// The manuals' table against its own statements, one case per statement
// (with the modes that tell it apart); a probe with no statement has no row.
struct DocumentedCase {
    const char* name;
    const char* unit;
    Operation operation;
    Format format;
    FpModeBits bits;
    bool has_row;
    Cell expected;
};

#if defined(FLUSH_CHECK_ARCH_X86)
constexpr FpModeBits kFtz = 0x8000, kDaz = 0x0040;
#elif defined(FLUSH_CHECK_ARCH_AARCH64)
constexpr FpModeBits kFz = 0x01000000, kFz16 = 0x00080000; // FPCR bits 24 and 19
#else
constexpr FpModeBits kFz = 0x01000000;
#endif

const DocumentedCase kDocumentedCases[] = {
#if defined(FLUSH_CHECK_ARCH_X86)
    // "FTZ flushes results, DAZ zeroes operands" (and comparisons read operands).
    {"sse_none", "sse-scalar-double", Mul, D, 0, true, {N, N, N}},
    {"sse_ftz", "sse-packed-single", Mul, S, kFtz, true, {Y, N, N}},
    {"sse_daz", "sse-scalar-single", Operation::add, S, kDaz, true, {N, Y, Y}},
    {"sse_ftz_daz", "sse-packed-double", Operation::fma, D, kFtz | kDaz, true, {Y, Y, Y}},
    {"sse_conversion_ftz", "sse-scalar-single", Operation::convert, S, kFtz, true, {Y, N, N}},
    {"avx512_ftz", "avx512-packed-double", Mul, D, kFtz, true, {Y, N, N}},
    // x87: MXCSR does not govern it.
    {"x87_ftz_daz", "x87-double", Mul, D, kFtz | kDaz, true, {N, N, N}},
    // RSQRTPS/RCPPS: "read a denormal operand as zero in every mode [...]
    // Tiny reciprocal results are flushed."
    {"rsqrtps_none", "sse-packed-single", Operation::rsqrt, S, 0, true, {Y, Y, Y}},
    {"rcpps_none", "sse-packed-single", Operation::rcp, S, 0, true, {Y, Y, Y}},
    // VCVTPS2PH: "MXCSR.FTZ is ignored"; DAZ still applies.
    {"vcvtps2ph_ftz", "f16c", Operation::convert, H, kFtz, true, {N, N, N}},
    {"vcvtps2ph_daz", "f16c", Operation::convert, H, kDaz, true, {N, Y, Y}},
    // VDPBF16PS: "always flushed [...] always treated as zero. MXCSR is not consulted".
    {"vdpbf16ps_none", "avx512-bf16", Operation::dot, B, 0, true, {Y, Y, Y}},
    {"vdpbf16ps_ftz_daz", "avx512-bf16", Operation::dot, B, kFtz | kDaz, true, {Y, Y, Y}},
    // No statement: reported, never judged.
    {"vcvtph2ps_no_row", "f16c", Operation::convert, S, kFtz, false, {}},
    {"avx512_fp16_no_row", "avx512-fp16-packed", Mul, H, kFtz, false, {}},
#elif defined(FLUSH_CHECK_ARCH_AARCH64)
    {"single_none", "scalar-single", Mul, S, 0, true, {N, N, N}},
    {"single_fz", "simd-single", Operation::add, S, kFz, true, {Y, Y, Y}},
    {"double_fz", "sve-double", Operation::fma, D, kFz, true, {Y, Y, Y}},
    // "FZ16 does not flush single or double".
    {"single_fz16", "scalar-single", Mul, S, kFz16, true, {N, N, N}},
    {"double_fz16", "simd-double", Operation::divide, D, kFz16, true, {N, N, N}},
    // "FZ does not flush half-precision arithmetic": FZ16 alone does.
    {"half_fz", "scalar-half", Mul, H, kFz, true, {N, N, N}},
    {"half_fz16", "simd-half", Operation::sqrt, H, kFz16, true, {Y, Y, Y}},
    {"half_fz_fz16", "sve-half", Mul, H, kFz | kFz16, true, {Y, Y, Y}},
    // BFDOT: "as if FPCR.{FZ, FIZ} is {1, 1}", whatever FPCR says.
    {"bfdot_none", "bfdot", Operation::dot, B, 0, true, {Y, Y, Y}},
    {"bfdot_fz16", "bfdot", Operation::dot, B, kFz16, true, {Y, Y, Y}},
#else
    {"vfp_none", "vfp-double", Mul, D, 0, true, {N, N, N}},
    {"vfp_fz", "vfp-single", Mul, S, kFz, true, {Y, Y, Y}},
    {"neon_none", "neon-single", Mul, S, 0, true, {Y, Y, Y}},
    {"neon_fz", "neon-single", Mul, S, kFz, true, {Y, Y, Y}},
#endif
};

class Documented : public testing::TestWithParam<DocumentedCase> {};

TEST_P(Documented, FollowsTheManual) {
    const DocumentedCase& c = GetParam();
    const ManualRow* row = manual_row(c.unit, c.operation, c.format);
    ASSERT_EQ(row != nullptr, c.has_row);
    if (!row) return;
    const Cell cell = documented(row->rule, c.bits);
    EXPECT_EQ(cell.flushes_results, c.expected.flushes_results);
    EXPECT_EQ(cell.zeroes_operands, c.expected.zeroes_operands);
    EXPECT_EQ(cell.compares_as_zero, c.expected.compares_as_zero);
}

INSTANTIATE_TEST_SUITE_P(Statements, Documented, testing::ValuesIn(kDocumentedCases),
                         [](const testing::TestParamInfo<DocumentedCase>& info) { return info.param.name; });

#if defined(FLUSH_CHECK_ARCH_X86)
struct VectorUnitsCase {
    const char* name;
    std::uint32_t cpuid1_ecx;
    std::uint32_t cpuid7_ebx;
    std::uint64_t xcr0;
    bool avx;
    bool avx512;
};

const VectorUnitsCase kVectorUnitsCases[] = {
    {"sse_only", 0x00000000, 0, 0, false, false},
    {"avx_but_os_saves_nothing", 0x10000000, 0, 0, false, false},
    {"avx_os_saves_only_sse", 0x18000000, 0, 0x3, false, false},
    {"avx", 0x18000000, 0, 0x7, true, false},
    {"avx512_but_os_saves_no_zmm", 0x18000000, 0x00010000, 0x7, true, false},
    {"avx512", 0x18000000, 0x00010000, 0xE7, true, true},
    {"avx512_without_avx", 0x08000000, 0x00010000, 0xE7, false, false},
};

class VectorUnits : public testing::TestWithParam<VectorUnitsCase> {};

TEST_P(VectorUnits, NeedTheProcessorAndTheOperatingSystem) {
    const X86VectorUnits units = x86_vector_units(GetParam().cpuid1_ecx, GetParam().cpuid7_ebx, GetParam().xcr0);
    EXPECT_EQ(units.avx, GetParam().avx);
    EXPECT_EQ(units.avx512, GetParam().avx512);
}

INSTANTIATE_TEST_SUITE_P(Processors, VectorUnits, testing::ValuesIn(kVectorUnitsCases),
                         [](const testing::TestParamInfo<VectorUnitsCase>& info) { return info.param.name; });
#endif

// A cost ratio is within noise where the rounds' spread (fastest to median,
// at least kNoiseFloor) admits 1: the cases are the timings of a denormal
// case and the normal one, in nanoseconds.
struct NoiseCase {
    const char* name;
    Rounds time;
    Rounds normal;
    double value;
    bool within_noise;
};

const NoiseCase kNoiseCases[] = {
    {"same_rounds", {0.27, 0.27}, {0.27, 0.27}, 1.0, true},
    // Within the floor, however tight the rounds.
    {"one_percent_slower_tight_rounds", {1.01, 1.01}, {1.0, 1.0}, 1.01, true},
    {"five_percent_slower_tight_rounds", {1.05, 1.05}, {1.0, 1.0}, 1.05, true},
    {"fifteen_percent_slower_tight_rounds", {1.15, 1.15}, {1.0, 1.0}, 1.15, false},
    {"fifteen_percent_faster_tight_rounds", {0.85, 0.85}, {1.0, 1.0}, 0.85, false},
    // A denormal case faster than the normal one, from a slow fastest
    // normal round: its median reaches back to 1 (exactly, the edge).
    {"faster_but_the_median_reaches_one", {0.27, 0.45}, {0.45, 0.47}, 0.6, true},
    {"faster_beyond_the_spread", {0.27, 0.28}, {0.45, 0.46}, 0.6, false},
    // Slower, but the normal case's own rounds were as slow.
    {"slower_within_the_normal_spread", {1.2, 1.3}, {1.0, 1.25}, 1.2, true},
    {"slower_beyond_both_spreads", {0.61, 0.69}, {0.267, 0.2675}, 0.61 / 0.267, false},
    {"hundredfold", {35.0, 40.0}, {0.28, 0.3}, 125.0, false},
    // Nothing to divide by, or nothing timed.
    {"case_not_timed", {-1, -1}, {1.0, 1.0}, -1, false},
    {"normal_not_timed", {1.0, 1.0}, {-1, -1}, -1, false},
    {"normal_below_the_clock", {1.0, 1.0}, {0, 0}, -1, false},
};

class Noise : public testing::TestWithParam<NoiseCase> {};

TEST_P(Noise, RatioIsWithinNoiseWhereTheSpreadAdmitsOne) {
    const NoiseCase& c = GetParam();
    const Ratio ratio = ratio_to_normal(c.time, c.normal);
    EXPECT_EQ(ratio.within_noise, c.within_noise);
    if (c.value < 0) {
        EXPECT_LT(ratio.value, 0);
        return;
    }
    EXPECT_NEAR(ratio.value, c.value, 1e-9);
    EXPECT_LE(ratio.low, ratio.value);
    EXPECT_GE(ratio.high, ratio.value);
    EXPECT_EQ(ratio.within_noise, ratio.low <= 1 && 1 <= ratio.high);
}

INSTANTIATE_TEST_SUITE_P(Timings, Noise, testing::ValuesIn(kNoiseCases),
                         [](const testing::TestParamInfo<NoiseCase>& info) { return info.param.name; });

// Each step of the survey puts back the register it found, flags included.
// The start is unusual on purpose: rounding toward zero, a flag raised.
class SurveySteps : public SavedFpModeTest {
protected:
    FpModeBits unusual_start() const {
#if defined(FLUSH_CHECK_ARCH_X86)
        return 0x7F81; // round toward zero, exceptions masked, invalid-operation flag raised
#else
        return 0x00C00000; // round toward zero
#endif
    }
};

TEST_F(SurveySteps, EachPutsBackTheRegisterItFound) {
    const std::vector<Unit> units = units_here();
    const FpModeBits start = unusual_start();

    write_fp_mode(start);
    survey_modes_on_units(units);
    const FpModeBits after_modes = read_fp_mode();
    write_fp_mode(start);
    measure_cost(strongest_mode());
    const FpModeBits after_cost = read_fp_mode();
    write_fp_mode(start);
    measure_reach(strongest_mode(), FLUSH_SURVEY_PROGRAM);
    const FpModeBits after_reach = read_fp_mode();
    write_fp_mode(without_flushing());

    EXPECT_EQ(after_modes, start);
    EXPECT_EQ(after_cost, start);
    EXPECT_EQ(after_reach, start);
}

// The modes are set for each probe, none meaning none: whatever the start
// (a trap enabled would end the test program), every probe gives the bits it
// gives from the default start, and each step puts the start back.
TEST_F(SurveySteps, CellsDoNotDependOnTheStart) {
    const std::vector<Unit> units = units_here();
    write_fp_mode(without_flushing());
    const std::vector<ModeResult> usual = survey_modes_on_units(units);
    for (const StartState& start : kStartStates) {
        SCOPED_TRACE(start.name);
        write_fp_mode(without_flushing());
        enter_start_state(start);
        const FpModeBits before = read_fp_mode();
        const std::vector<ModeResult> modes = survey_modes_on_units(units);
        const FpModeBits after = read_fp_mode();
        write_fp_mode(without_flushing());

        EXPECT_EQ(after, before);
        ASSERT_EQ(modes.size(), usual.size());
        for (std::size_t m = 0; m < modes.size(); ++m) {
            EXPECT_EQ(modes[m].read_back, usual[m].read_back) << modes[m].mode.name;
            ASSERT_EQ(modes[m].units.size(), usual[m].units.size());
            for (std::size_t u = 0; u < modes[m].units.size(); ++u) {
                const ProbeBits& bits = modes[m].units[u].bits;
                const ProbeBits& usual_bits = usual[m].units[u].bits;
                SCOPED_TRACE(std::string(modes[m].mode.name) + " on " + modes[m].units[u].unit->name);
                EXPECT_EQ(bits.denormal_result, usual_bits.denormal_result);
                EXPECT_EQ(bits.denormal_operand, usual_bits.denormal_operand);
                EXPECT_EQ(bits.compared_equal, usual_bits.compared_equal);
            }
        }
    }
}

// Reach is claimed only where the control, the place with the modes off in
// the survey, lacks the mode: otherwise the mode came from elsewhere.
struct AttributeCase {
    const char* name;
    ReachSeen control;
    ReachSeen with_mode;
    bool measured;
    bool in_force;
    const char* reason_starts; // where not measured
};

std::vector<AttributeCase> attribute_cases() {
    const FpModeBits mode = strongest_mode().bits;
    const FpModeBits whole = probe_register_value(mode);
    std::vector<AttributeCase> cases = {
        {"reaches", {true, 0, true, ""}, {true, whole, true, ""}, true, true, ""},
        {"does_not_reach", {true, 0, true, ""}, {true, 0, true, ""}, true, false, ""},
        {"flushing_bits_alone_tell", {true, 0, false, ""}, {true, mode, false, ""}, true, true, ""},
        {"control_has_the_mode", {true, whole, true, ""}, {true, whole, true, ""}, false, false, "has it anyway: 0x"},
        {"control_has_the_mode_and_it_goes", {true, mode, false, ""}, {true, 0, false, ""}, false, false,
         "has it anyway"},
        {"control_unseen", {false, 0, false, "no control"}, {true, whole, true, ""}, false, false, "no control"},
        {"unseen_with_the_mode", {true, 0, true, ""}, {false, 0, false, "not seen"}, false, false, "not seen"},
    };
    if (kFlushToZero != mode) {
        // A place with part of the mode anyway can still show the rest arrive.
        cases.push_back({"control_has_part_of_the_mode", {true, kFlushToZero, false, ""}, {true, mode, false, ""}, true,
                         true, ""});
    }
    return cases;
}

TEST(AttributeReach, ClaimsOnlyWhatTheControlRulesOut) {
    for (const AttributeCase& c : attribute_cases()) {
        SCOPED_TRACE(c.name);
        const ReachValue value = attribute_reach(c.control, c.with_mode, strongest_mode(), "has it anyway");
        EXPECT_EQ(value.measured, c.measured);
        if (c.measured) {
            EXPECT_EQ(value.in_force, c.in_force);
            EXPECT_EQ(value.reason, "");
        } else {
            EXPECT_EQ(value.reason.rfind(c.reason_starts, 0), 0u) << value.reason;
        }
    }
}

// A place that never answers is reported not measured, with the reason,
// once the bound has passed; one that answers is measured as ever.
FpModeBits never_answers() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// No child of the test is left, running or unreaped.
void expect_no_child_left() {
#if !defined(_WIN32)
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
#endif
}

constexpr int kShortBound = 200; // milliseconds: the survey's own bound is far longer

struct BoundCase {
    const char* name;
    ReachSeen (*place)(ReadMode, int);
    ReadMode read;
    const char* reason; // "" where it answers
};

const BoundCase kBoundCases[] = {
    {"new_thread_answers", seen_in_new_thread, read_fp_mode, ""},
    {"new_thread_never_answers", seen_in_new_thread, never_answers, "the new thread did not answer within 0.2 s"},
#if !defined(_WIN32)
    {"signal_handler_answers", seen_in_signal_handler, read_fp_mode, ""},
    {"signal_handler_never_answers", seen_in_signal_handler, never_answers,
     "the signal handler did not answer within 0.2 s"},
    {"forked_child_answers", seen_in_forked_child, read_fp_mode, ""},
    {"forked_child_never_answers", seen_in_forked_child, never_answers, "the forked child did not answer within 0.2 s"},
#endif
};

TEST(ReachBound, APlaceThatNeverAnswersIsNotMeasured) {
    for (const BoundCase& c : kBoundCases) {
        SCOPED_TRACE(c.name);
        // The generous bound for the places that answer: under an emulator
        // a thread may take long to start.
        const ReachSeen seen = c.place(c.read, *c.reason ? kShortBound : kReachBoundMilliseconds);
        EXPECT_EQ(seen.measured, *c.reason == '\0');
        EXPECT_EQ(seen.reason, c.reason);
        expect_no_child_left();
    }
}

#if !defined(_WIN32)
// A started program that never ends is killed, and reaped.
TEST(ReachBound, AStartedProgramThatNeverEndsIsKilled) {
    const std::string program = testing::TempDir() + "flush_survey_never_ends.sh";
    std::FILE* script = std::fopen(program.c_str(), "w");
    ASSERT_NE(script, nullptr);
    std::fputs("#!/bin/sh\nexec sleep 600\n", script);
    ASSERT_EQ(std::fclose(script), 0);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);

    const ReachSeen seen = seen_in_new_process(program, kShortBound);
    std::remove(program.c_str());

    EXPECT_FALSE(seen.measured);
    EXPECT_EQ(seen.reason, "the started program did not answer within 0.2 s");
    expect_no_child_left();
}
#endif

// On the processor the tests run on, natively, every cell is as documented.
// (Under an emulator this may fail: that is the survey's finding, and the
// end-to-end tests hold it against the emulator's known deviations.)
TEST_F(SurveySteps, EveryModeTheProcessorAcceptsIsSurveyedOnEveryUnit) {
    const std::vector<Unit> units = units_here();
    const std::vector<ModeResult> modes = survey_modes_on_units(units);
    ASSERT_EQ(modes.size(), survey_modes().size());
    for (const ModeResult& mode : modes) {
        SCOPED_TRACE(mode.mode.name);
        EXPECT_EQ(mode.settable, (mode.mode.bits & supported_flush_bits()) == mode.mode.bits);
        EXPECT_EQ(mode.units.size(), mode.settable ? units.size() : 0u);
    }
}

#if defined(FLUSH_CHECK_ARCH_X86) || defined(FLUSH_CHECK_ARCH_AARCH64)
// The probes here of a format (or of one unit, operation and format), for
// the tests of x86's and AArch64's own cells below.
std::vector<const Unit*> probes_of(const std::vector<Unit>& units, Format format, const char* name = nullptr,
                                   Operation operation = Operation::multiply) {
    std::vector<const Unit*> found;
    for (const Unit& unit : units) {
        if (unit.format != format) continue;
        if (name && (std::string(unit.name) != name || unit.operation != operation)) continue;
        found.push_back(&unit);
    }
    return found;
}
#endif

Cell measure(const Unit& unit, FpModeBits bits) {
    ProbeBits probe{};
    run_probe(unit, bits, &probe);
    return judge(probe, unit);
}

std::string described(const Unit& unit) {
    return std::string(unit.name) + " " + operation_name(unit.operation) + " " + format_name(unit.format);
}

// On the processor the tests run on, every cell the manuals' table has is as
// documented; the others are measured and left unjudged.
TEST_F(SurveySteps, EveryDocumentedCellIsAsDocumented) {
    const std::vector<Unit> units = units_here();
    bool passed_over = false;
    for (const ModeResult& mode : survey_modes_on_units(units)) {
        for (const UnitResult& cell : mode.units) {
            if (!cell.in_manual) continue;
            const std::string name = described(*cell.unit);
            if (under_qemu_i386() && (name == "sse-packed-single rsqrt single" || name == "sse-packed-single rcp single" ||
                                      name == "f16c convert half")) {
                passed_over = true;
                continue;
            }
            SCOPED_TRACE(std::string(mode.mode.name) + " on " + name);
            EXPECT_EQ(cell.measured.flushes_results, cell.expected.flushes_results);
            EXPECT_EQ(cell.measured.zeroes_operands, cell.expected.zeroes_operands);
            EXPECT_EQ(cell.measured.compares_as_zero, cell.expected.compares_as_zero);
        }
    }
    // The rest held; these cells were not judged, and that is no pass.
    if (passed_over) GTEST_SKIP() << kQemuI386Differs;
}

// With the modes off every probe gives its honest value or zero, never
// something else: a probe that runs another format's instruction (single
// for the half cell) leaves patterns of the wrong width.
TEST_F(SurveySteps, EveryProbeGivesItsFormatsPatterns) {
    const std::vector<Unit> units = units_here();
    for (const Unit& unit : units) {
        SCOPED_TRACE(described(unit));
        const Cell cell = measure(unit, 0);
        EXPECT_NE(cell.flushes_results, Answer::odd);
        EXPECT_NE(cell.zeroes_operands, Answer::odd);
        EXPECT_NE(cell.compares_as_zero, Answer::odd);
    }
}

#if defined(FLUSH_CHECK_ARCH_X86)
// VDPBF16PS flushes with every mode off, whatever MXCSR says.
TEST_F(SurveySteps, Bf16DotFlushesWithTheModesOff) {
    const std::vector<Unit> units = units_here();
    const std::vector<const Unit*> dots = probes_of(units, Format::bfloat16, "avx512-bf16", Operation::dot);
    if (dots.empty()) GTEST_SKIP() << "this processor (or its operating system) has no AVX512_BF16";
    for (FpModeBits bits : {0x0000, 0x8000, 0x0040, 0x8040}) {
        SCOPED_TRACE(bits);
        const Cell cell = measure(*dots.front(), bits);
        EXPECT_EQ(cell.flushes_results, Answer::yes);
        EXPECT_EQ(cell.zeroes_operands, Answer::yes);
    }
}

// VCVTPS2PH keeps its denormal half result under FTZ.
TEST_F(SurveySteps, SingleToHalfKeepsItsDenormalResultUnderFtz) {
    if (under_qemu_i386()) GTEST_SKIP() << kQemuI386Differs;
    const std::vector<Unit> units = units_here();
    const std::vector<const Unit*> conversions = probes_of(units, Format::half, "f16c", Operation::convert);
    if (conversions.empty()) GTEST_SKIP() << "this processor (or its operating system) has no F16C";
    EXPECT_EQ(measure(*conversions.front(), 0x8000).flushes_results, Answer::no);
    EXPECT_EQ(measure(*conversions.front(), 0x8040).flushes_results, Answer::no);
}
#endif

#if defined(FLUSH_CHECK_ARCH_AARCH64)
constexpr FpModeBits kFpcrFz = 0x01000000, kFpcrFz16 = 0x00080000;

// FZ16 (bit 19) flushes half precision and FZ does not; FZ16 leaves single
// and double alone.
TEST_F(SurveySteps, Fz16FlushesHalfPrecisionAndFzDoesNot) {
    const std::vector<Unit> units = units_here();
    const std::vector<const Unit*> halves = probes_of(units, Format::half);
    if (halves.empty() || !(supported_flush_bits() & kFpcrFz16)) GTEST_SKIP() << "this processor has no FEAT_FP16";
    for (const Unit* unit : halves) {
        SCOPED_TRACE(described(*unit));
        const Cell under_fz = measure(*unit, kFpcrFz), under_fz16 = measure(*unit, kFpcrFz16);
        EXPECT_EQ(under_fz.zeroes_operands, Answer::no);
        EXPECT_EQ(under_fz16.zeroes_operands, Answer::yes);
        if (under_fz.flushes_results != Answer::not_asked) {
            EXPECT_EQ(under_fz.flushes_results, Answer::no);
            EXPECT_EQ(under_fz16.flushes_results, Answer::yes);
        }
    }
    for (Format format : {Format::single, Format::double_precision}) {
        for (const Unit* unit : probes_of(units, format)) {
            SCOPED_TRACE(described(*unit));
            EXPECT_EQ(measure(*unit, kFpcrFz16).zeroes_operands, Answer::no);
        }
    }
}

// BFDOT flushes with FPCR at 0.
TEST_F(SurveySteps, BfdotFlushesWithFpcrZero) {
    const std::vector<Unit> units = units_here();
    const std::vector<const Unit*> dots = probes_of(units, Format::bfloat16, "bfdot", Operation::dot);
    if (dots.empty()) GTEST_SKIP() << "this processor has no FEAT_BF16";
    const Cell cell = measure(*dots.front(), 0);
    EXPECT_EQ(cell.flushes_results, Answer::yes);
    EXPECT_EQ(cell.zeroes_operands, Answer::yes);
}
#endif

#if !defined(_WIN32)
volatile FpModeBits seen_by_handler = 0;
void remember_mode(int) { seen_by_handler = read_fp_mode(); }

// Whether the strongest mode's bits are all in a register value.
bool has_mode(FpModeBits value) { return (value & kFlushDenormals) == strongest_mode().bits; }

// The test measures each case its own way and holds the survey to it.
TEST_F(SurveySteps, ReachAgreesWithWhatTheTestSeesItself) {
    const SurveyMode mode = strongest_mode();
    REQUIRE_FLUSHING_BITS(mode.bits);
    write_fp_mode(probe_register_value(mode.bits));

    FpModeBits in_thread = 0;
    std::thread([&in_thread] { in_thread = read_fp_mode(); }).join();

    struct sigaction action {}, previous {};
    action.sa_handler = remember_mode;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, &previous);
    kill(getpid(), SIGUSR2);
    sigaction(SIGUSR2, &previous, nullptr);

    const pid_t child = fork();
    if (child == 0) _exit(has_mode(read_fp_mode()) ? 0 : 1);
    int status = -1;
    waitpid(child, &status, 0);

    // A new program, started through the shell, tells its mode by its status.
    const std::string command = std::string("'") + FLUSH_SURVEY_PROGRAM + "' " + kReportModeOption;
    const int started = std::system(command.c_str());
    const int started_status = WIFEXITED(started) ? WEXITSTATUS(started) : -1;

    write_fp_mode(without_flushing());
    const Reach reach = measure_reach(mode, FLUSH_SURVEY_PROGRAM);

    ASSERT_TRUE(reach.new_thread.measured);
    EXPECT_EQ(reach.new_thread.in_force, has_mode(in_thread));
    ASSERT_TRUE(reach.signal_handler.measured);
    EXPECT_EQ(reach.signal_handler.in_force, has_mode(seen_by_handler));
    ASSERT_TRUE(reach.forked_child.measured);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(reach.forked_child.in_force, WEXITSTATUS(status) == 0);
    if (started_status >= 16 && started_status <= 19) {
        ASSERT_TRUE(reach.new_process.measured) << reach.new_process.reason;
        const int expected_status = 16 + ((mode.bits & kFlushToZero) ? 1 : 0) + ((mode.bits & kDenormalsAreZero) ? 2 : 0);
        EXPECT_EQ(reach.new_process.in_force, started_status == expected_status);
    } else {
        // Where no program could be started (qemu-user without binfmt),
        // the survey must say it measured nothing, not guess.
        EXPECT_FALSE(reach.new_process.measured) << "the shell could not start it: status " << started_status;
        EXPECT_NE(reach.new_process.reason, "");
    }
}
#endif

} // namespace
