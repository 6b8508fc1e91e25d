#include "cells.h"

namespace {

// The honest outcomes, as bit patterns of each precision.
struct Patterns {
    std::uint64_t denormal_result;  // smallest normal * 0.5
    std::uint64_t denormal_operand; // (smallest normal / 2) * 4.0
};
constexpr Patterns kDouble{0x0008000000000000, 0x0020000000000000}; // 2^-1023, 2^-1021
constexpr Patterns kSingle{0x00400000, 0x01000000};                 // 2^-127, 2^-125

// +0 where the value was flushed; the honest pattern where it was kept.
Answer zeroed(std::uint64_t bits, std::uint64_t honest) {
    if (bits == 0) return Answer::yes;
    return bits == honest ? Answer::no : Answer::odd;
}

Answer yes_if(bool condition) { return condition ? Answer::yes : Answer::no; }

} // namespace

Cell judge(const ProbeBits& bits, bool single_precision) {
    const Patterns& honest = single_precision ? kSingle : kDouble;
    Answer compared = Answer::odd;
    if (bits.compared_equal == 1) compared = Answer::yes;
    if (bits.compared_equal == 0) compared = Answer::no;
    return Cell{zeroed(bits.denormal_result, honest.denormal_result),
                zeroed(bits.denormal_operand, honest.denormal_operand), compared};
}

Cell documented(Governance governance, FpModeBits flushing_bits) {
    switch (governance) {
    case Governance::never_flushes:
        return Cell{Answer::no, Answer::no, Answer::no};
    case Governance::always_flushes:
        return Cell{Answer::yes, Answer::yes, Answer::yes};
    case Governance::by_register:
        break;
    }
    // A comparison reads its operands as any other instruction does.
    const Answer zeroes = yes_if((flushing_bits & kDenormalsAreZero) != 0);
    return Cell{yes_if((flushing_bits & kFlushToZero) != 0), zeroes, zeroes};
}
