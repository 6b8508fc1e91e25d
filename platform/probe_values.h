// What the unit probes of both families share: their operands, and how
// their results leave them. Included by units_x86.cpp and units_arm.cpp
// alone, in their unnamed namespaces.
#pragma once

#include <cstdint>
#include <cstring>

#include "fp_mode.h"
#include "units.h"

namespace {

// The probes' operands, read through volatiles so that no compiler works a
// probe out ahead of time, where no mode is in force.
volatile double smallest_normal_double = 0x1p-1022;
volatile double denormal_double = 0x1p-1023;
volatile double half_double = 0.5;
volatile double four_double = 4.0;
[[maybe_unused]] volatile double zero_double = 0.0; // x86 compares with a register; ARM with #0
volatile float smallest_normal_float = 0x1p-126f;
volatile float denormal_float = 0x1p-127f;
volatile float half_float = 0.5f;
volatile float four_float = 4.0f;
[[maybe_unused]] volatile float zero_float = 0.0f;
// The other operations' operands: m is the smallest normal number.
volatile double quarter_smallest_double = 0x1p-1024;        // m/4, whose root is normal
volatile double one_and_half_smallest_double = 0x1.8p-1022; // 1.5m
volatile double minus_smallest_double = -0x1p-1022;         // -m
volatile double one_and_half_double = 1.5;
volatile double two_double = 2.0;
volatile double quarter_double = 0.25;
volatile float quarter_smallest_float = 0x1p-128f;
volatile float one_and_half_smallest_float = 0x1.8p-126f;
volatile float minus_smallest_float = -0x1p-126f;
volatile float one_and_half_float = 1.5f;
volatile float two_float = 2.0f;
volatile float quarter_float = 0.25f;
[[maybe_unused]] volatile float huge_float = 0x1p127f;      // whose reciprocal is a denormal
[[maybe_unused]] volatile double single_denormal_as_double = 0x1p-127; // normal in double
[[maybe_unused]] volatile float half_denormal_as_float = 0x1p-15f;     // normal in single

// A pattern no honest lane gives: the lanes of a vector result disagreed.
constexpr std::uint64_t kLanesDisagree = ~std::uint64_t{0} - 1;

// Compiled for the probe's unit, as everything of the probes that handles a
// double or a float: on 32-bit x86 no value then crosses between SSE2 and
// x87 code in a register. (AArch64's probes hand raw patterns over and use
// neither.)
[[maybe_unused]] FLUSH_CHECK_PROBE_UNIT_CODE std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

[[maybe_unused]] FLUSH_CHECK_PROBE_UNIT_CODE std::uint64_t bits_of(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The results leave the probe through volatile stores, before it returns and
// so before the caller restores the mode.
void finish(ProbeBits* out, std::uint64_t result, std::uint64_t operand, std::uint64_t equal) {
    *static_cast<volatile std::uint64_t*>(&out->denormal_result) = result;
    *static_cast<volatile std::uint64_t*>(&out->denormal_operand) = operand;
    *static_cast<volatile std::uint64_t*>(&out->compared_equal) = equal;
}

} // namespace
