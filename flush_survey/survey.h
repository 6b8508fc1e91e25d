// The survey: every mode on every unit, what flushing buys, and where a mode
// set in the main thread reaches. Each part is measured at every run.
#pragma once

#include <string>
#include <vector>

#include "cells.h"
#include "fp_mode.h"
#include "units.h"

struct UnitResult {
    const Unit* unit;
    ProbeBits bits;
    Cell measured;
    bool in_manual; // the manuals' table has a row for it: it is judged
    Cell expected;  // where in_manual
};

struct ModeResult {
    SurveyMode mode;
    bool settable;          // false where the processor lacks a bit (DAZ on some 32-bit x86)
    bool register_keeps;    // the register read back the flushing bits written
    FpModeBits read_back;   // what it read back
    std::vector<UnitResult> units;
};

// Nanoseconds per operation over the rounds of one timing: the fastest
// counts; the median tells how far the rounds spread. Negative where not
// measured.
struct Rounds {
    double fastest;
    double median;
};

// With the modes off and with the mode that flushes most on.
struct Timing {
    Rounds off;
    Rounds on;
};

// A time as a ratio to the normal case's, fastest to fastest, and the range
// the rounds' spread leaves it (each side's fastest against the other's
// median, the median at least kNoiseFloor above the fastest). Within noise
// where that range includes 1: the rounds cannot tell the two apart. Value
// negative where there is no ratio.
struct Ratio {
    double value;
    double low;
    double high;
    bool within_noise;
};

inline constexpr double kNoiseFloor = 0.10;
Ratio ratio_to_normal(const Rounds& time, const Rounds& normal);

struct OperationCost {
    Operation operation;
    Timing normal;
    Timing denormal_operand;
    Timing denormal_result; // negative for a square root: no normal operand has a denormal root
};

struct Cost {
    const char* unit;
    const char* mode_on;
    int multiplications; // operations in each round
    int rounds;          // the fastest counts; the median gives the spread
    // The multiplication's, as before the other operations were timed.
    Timing normal;
    Timing denormal_operand;
    Timing denormal_result;
    std::vector<OperationCost> operations; // kCostOperations, those the unit has
};

// Whether the mode set in the main thread was in force there; unmeasured
// (null in JSON) with the reason where it cannot be measured here.
struct ReachValue {
    bool measured;
    bool in_force;
    std::string reason;
};

// What a place showed: the register there (only its flushing bits, for a
// started program, which tells them by its exit status), or why nothing
// could be seen.
struct ReachSeen {
    bool measured;
    FpModeBits bits;
    bool whole_register; // bits is the whole register, not its flushing bits alone
    std::string reason;
};

struct Reach {
    const char* mode;
    ReachValue new_thread;
    ReachValue signal_handler;
    ReachValue forked_child;
    ReachValue new_process;
};

struct Survey {
    FpModeBits register_at_start;
    std::vector<Unit> units;
    std::vector<AbsentUnit> absent;
    std::vector<ModeResult> modes;
    Cost cost;
    Reach reach;
};

// Sizes of the cost measurement: a fixed count, so that it stays bounded
// under emulators too.
inline constexpr int kCostMultiplications = 50000;
inline constexpr int kCostRounds = 21;

// The mode that flushes most, of those this processor accepts, for double
// precision (the cost's and the reach's).
SurveyMode strongest_mode();

std::vector<ModeResult> survey_modes_on_units(const std::vector<Unit>& units);
Cost measure_cost(const SurveyMode& on);
// Program is the file of a program that answers kReportModeOption: this
// one's own, from this_program() ("" where it cannot be found).
Reach measure_reach(const SurveyMode& on, const std::string& program);
std::string this_program();

// How long a place may take to answer before it is reported not measured:
// generous, for qemu-user and Wine, which start threads and programs slowly.
inline constexpr int kReachBoundMilliseconds = 15000;

// What a place runs to see the register there: read_fp_mode in the survey.
using ReadMode = FpModeBits (*)();

// What each place shows with the register the caller has. One that has not
// answered within bound_ms is not measured, with that as the reason, and is
// never waited for longer: a child process or started program is killed; a
// thread, which cannot be, is left behind (on POSIX systems the thread is
// started in a forked child, so that even a thread start that never
// returns holds up only that child).
ReachSeen seen_in_new_thread(ReadMode read, int bound_ms);
ReachSeen seen_in_signal_handler(ReadMode read, int bound_ms);
ReachSeen seen_in_forked_child(ReadMode read, int bound_ms);
// program answers kReportModeOption.
ReachSeen seen_in_new_process(const std::string& program, int bound_ms);

// Whether the mode reached a place, from what the place showed with the
// modes off in the survey (the control) and with the mode on. Where the
// control has the mode already, the place proves nothing: unmeasured, with
// has_it_anyway (and the register seen) as the reason.
ReachValue attribute_reach(const ReachSeen& control, const ReachSeen& with_mode, const SurveyMode& mode,
                           const std::string& has_it_anyway);

// Every mode the processor accepts kept its bits, and every cell the
// manuals' table has is as documented (those it has not are not judged).
bool as_documented(const ModeResult& mode);
bool as_documented(const Survey& survey);

// The option a started copy of the survey is given: it exits at once with a
// status that tells which flushing bits were in force in it.
inline constexpr const char* kReportModeOption = "--exit-with-mode";
int exit_status_for_mode();
