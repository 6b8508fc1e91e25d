// What a unit's probe showed under a mode, judged from raw bit patterns, and
// what the architecture manual has that unit do under that mode.
#pragma once

#include <cstdint>

#include "fp_mode.h"
#include "units.h"

enum class Answer {
    no,
    yes,
    odd, // neither the honest value nor +0: something else came back
};

// One cell of the survey: a unit under a mode.
struct Cell {
    Answer flushes_results;  // a denormal result became zero
    Answer zeroes_operands;  // a denormal operand was read as zero
    Answer compares_as_zero; // a comparison found a denormal equal to zero
};

// Judges a probe's bit patterns: no comparison of a denormal is made here
// under a flushing mode, or anywhere else.
Cell judge(const ProbeBits& bits, bool single_precision);

// What the architecture manual documents for a unit of that governance under
// the flushing bits given.
Cell documented(Governance governance, FpModeBits flushing_bits);

inline bool operator==(const Cell& a, const Cell& b) {
    return a.flushes_results == b.flushes_results && a.zeroes_operands == b.zeroes_operands &&
           a.compares_as_zero == b.compares_as_zero;
}
inline bool operator!=(const Cell& a, const Cell& b) { return !(a == b); }
