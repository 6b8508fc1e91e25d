// What a probe showed under a mode, judged from raw bit patterns, and what
// the architecture manuals document for that unit, operation and format.
#pragma once

#include <cstdint>
#include <optional>

#include "fp_mode.h"
#include "units.h"

enum class Answer {
    no,
    yes,
    odd,       // neither the honest value nor what flushing gives: something else came back
    not_asked, // the operation cannot ask this (a square root has no denormal result)
};

// One cell of the survey: a unit, operation and format under a mode.
struct Cell {
    Answer flushes_results;  // a denormal result became zero
    Answer zeroes_operands;  // a denormal operand was read as zero
    Answer compares_as_zero; // a comparison found a denormal equal to zero
};

// The honest outcomes of a probe, as bit patterns of its result's format.
// An approximation (rsqrt, rcp) has no exact honest pattern: its result is
// judged by its class instead.
struct HonestPatterns {
    std::uint64_t denormal_result;
    std::uint64_t denormal_operand;
    bool approximate;
};

HonestPatterns honest_patterns(Operation operation, Format format, Format source);

// Judges a probe's bit patterns: no comparison of a denormal is made here
// under a flushing mode, or anywhere else.
Cell judge(const ProbeBits& bits, const HonestPatterns& honest);
inline Cell judge(const ProbeBits& bits, const Unit& unit) {
    return judge(bits, honest_patterns(unit.operation, unit.format, unit.source));
}

// How a manual has an instruction answer the mode register.
enum class Rule {
    by_register,      // FTZ (FZ) flushes results, DAZ (FZ) zeroes operands and comparisons
    never_flushes,    // obeys neither bit
    always_flushes,   // flushes results and operands whatever the register says
    by_fz16,          // AArch64 half precision: FPCR.FZ16 alone
    ignores_ftz,      // keeps denormal results under FTZ; DAZ still zeroes operands
    approximation,    // reads a denormal operand as zero and flushes a tiny result, in every mode
};

// A row of the manuals' table: the units whose name starts with `unit`,
// for an operation and format.
struct ManualRow {
    const char* unit;
    Operation operation;
    Format format;
    Rule rule;
};

// The row for a probe, or none where the manuals' table has none.
const ManualRow* manual_row(const char* unit, Operation operation, Format format);

// What the rule documents under the flushing bits given.
Cell documented(Rule rule, FpModeBits flushing_bits);

// What the manual documents for the probe under the mode, or nothing where
// its table has no row; questions the probe does not ask are not asked.
std::optional<Cell> documented(const Unit& unit, const ProbeBits& bits, FpModeBits flushing_bits);

inline bool operator==(const Cell& a, const Cell& b) {
    return a.flushes_results == b.flushes_results && a.zeroes_operands == b.zeroes_operands &&
           a.compares_as_zero == b.compares_as_zero;
}
inline bool operator!=(const Cell& a, const Cell& b) { return !(a == b); }
