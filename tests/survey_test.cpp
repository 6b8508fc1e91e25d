// The survey's judgement of raw probe patterns, the manual's expectations,
// and the survey's steps against what a test measures for itself.
#include <cstdint>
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
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

constexpr Answer Y = Answer::yes, N = Answer::no, O = Answer::odd;

struct JudgeCase {
    const char* name;
    bool single_precision;
    ProbeBits bits;
    Cell expected;
};

const JudgeCase kJudgeCases[] = {
    {"double_kept", false, {0x0008000000000000, 0x0020000000000000, 0}, {N, N, N}},
    {"double_flushed_result", false, {0, 0x0020000000000000, 0}, {Y, N, N}},
    {"double_zeroed_operand", false, {0x0008000000000000, 0, 1}, {N, Y, Y}},
    {"double_all_flushed", false, {0, 0, 1}, {Y, Y, Y}},
    // A negative zero from positive operands is no honest flush.
    {"double_negative_zero", false, {0x8000000000000000, 0x8000000000000000, 0}, {O, O, N}},
    // The single-precision honest patterns mean nothing for a double.
    {"double_given_single_patterns", false, {0x00400000, 0x01000000, 0}, {O, O, N}},
    {"single_kept", true, {0x00400000, 0x01000000, 0}, {N, N, N}},
    {"single_all_flushed", true, {0, 0, 1}, {Y, Y, Y}},
    {"single_given_double_patterns", true, {0x0008000000000000, 0x0020000000000000, 0}, {O, O, N}},
    // Vector lanes that disagreed, or a comparison mask that is neither.
    {"lanes_disagree", false, {~std::uint64_t{0} - 1, 0, 2}, {O, Y, O}},
};

class Judge : public testing::TestWithParam<JudgeCase> {};

TEST_P(Judge, ReadsRawPatterns) {
    const Cell cell = judge(GetParam().bits, GetParam().single_precision);
    EXPECT_EQ(cell.flushes_results, GetParam().expected.flushes_results);
    EXPECT_EQ(cell.zeroes_operands, GetParam().expected.zeroes_operands);
    EXPECT_EQ(cell.compares_as_zero, GetParam().expected.compares_as_zero);
}

INSTANTIATE_TEST_SUITE_P(Patterns, Judge, testing::ValuesIn(kJudgeCases),
                         [](const testing::TestParamInfo<JudgeCase>& info) { return info.param.name; });

struct DocumentedCase {
    const char* name;
    Governance governance;
    FpModeBits bits;
    Cell expected;
};

// What the manuals document, written out case by case.
const DocumentedCase kDocumentedCases[] = {
#if defined(FLUSH_CHECK_ARCH_X86)
    {"sse_none", Governance::by_register, 0, {N, N, N}},
    {"sse_ftz", Governance::by_register, 0x8000, {Y, N, N}},
    {"sse_daz", Governance::by_register, 0x0040, {N, Y, Y}},
    {"sse_ftz_daz", Governance::by_register, 0x8040, {Y, Y, Y}},
    {"x87_none", Governance::never_flushes, 0, {N, N, N}},
    {"x87_ftz_daz", Governance::never_flushes, 0x8040, {N, N, N}},
#else
    {"fp_none", Governance::by_register, 0, {N, N, N}},
    {"fp_fz", Governance::by_register, 0x01000000, {Y, Y, Y}},
    {"neon_none", Governance::always_flushes, 0, {Y, Y, Y}},
    {"neon_fz", Governance::always_flushes, 0x01000000, {Y, Y, Y}},
#endif
};

class Documented : public testing::TestWithParam<DocumentedCase> {};

TEST_P(Documented, FollowsTheManual) {
    const Cell cell = documented(GetParam().governance, GetParam().bits);
    EXPECT_EQ(cell.flushes_results, GetParam().expected.flushes_results);
    EXPECT_EQ(cell.zeroes_operands, GetParam().expected.zeroes_operands);
    EXPECT_EQ(cell.compares_as_zero, GetParam().expected.compares_as_zero);
}

INSTANTIATE_TEST_SUITE_P(Units, Documented, testing::ValuesIn(kDocumentedCases),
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
