// The units of this processor that compute floating point, each with a probe
// that runs on that unit alone, and the modes the register offers. Defined
// for each family in units_x86.cpp and units_arm.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fp_mode.h"

// What a probe computes, and in which format (for a conversion, the format
// of its result).
enum class Operation { multiply, add, divide, sqrt, fma, convert, rsqrt, rcp, dot };
enum class Format { half, bfloat16, single, double_precision };

inline const char* operation_name(Operation operation) {
    constexpr const char* kNames[] = {"multiply", "add", "divide", "sqrt", "fma", "convert", "rsqrt", "rcp", "dot"};
    return kNames[static_cast<int>(operation)];
}
inline const char* format_name(Format format) {
    constexpr const char* kNames[] = {"half", "bfloat16", "single", "double"};
    return kNames[static_cast<int>(format)];
}

// What one run of a probe left, as raw bit patterns: nothing here was judged
// while a flushing mode was in force. A question the operation cannot ask
// (no normal operands give a square root a denormal result, no comparison
// in a conversion) holds kNotAsked.
struct ProbeBits {
    // The operation on normal operands whose honest result is a denormal.
    std::uint64_t denormal_result;
    // The operation on a denormal operand whose honest result is normal.
    std::uint64_t denormal_operand;
    // The comparison of a denormal with zero in the probe's format: a mask
    // of all ones (or 1) where the unit found them equal, 0 where not.
    std::uint64_t compared_equal;
};

inline constexpr std::uint64_t kNotAsked = ~std::uint64_t{0} - 2;

// A probe: a unit, an operation on it and a format.
struct Unit {
    const char* name; // the unit, as the survey reports it
    Operation operation;
    Format format;
    void (*probe)(ProbeBits* out); // runs under the mode in force
    Format source = Format::half;  // what a conversion converts from (else unused)
};

// A unit the survey would probe, and why it cannot here.
struct AbsentUnit {
    const char* name;
    const char* reason;
};

// The units present here, in report order: the processor has them and, for
// the vector units, the operating system saves their registers.
std::vector<Unit> units_here();
std::vector<AbsentUnit> units_absent();

// A mode to survey: its name and its bits.
struct SurveyMode {
    const char* name;
    FpModeBits bits;
};

// The modes the register offers: on x86 none, FTZ, DAZ and FTZ+DAZ; on
// AArch64 none, FZ, FZ16 and FZ+FZ16; on 32-bit ARM none and FZ.
std::vector<SurveyMode> survey_modes();

// The register value the probes run under, with the given flushing bits:
// round to nearest, every exception masked (a trap would end the survey),
// no flags raised, nothing else set.
FpModeBits probe_register_value(FpModeBits flushing_bits);

// The unit the cost is measured on: the one ordinary double arithmetic uses.
const char* cost_unit_name();

// The operations the cost is measured for, on that unit in double precision.
inline constexpr Operation kCostOperations[] = {Operation::multiply, Operation::add, Operation::divide,
                                                Operation::sqrt, Operation::fma};

// Operands of a timed operation: a (op) b, sqrt(a), or a * b + c.
struct TimedOperands {
    double a, b, c;
};

// Nanoseconds per double operation on that unit, under the mode in force:
// the fastest of `rounds` timed runs of `count` operations each. Negative
// where the unit lacks the operation (FMA on an x86 processor without it).
double nanoseconds_per_operation(Operation operation, const TimedOperands& operands, int count, int rounds);

// Runs step with the register at probe_register_value(flushing_bits) (and
// the x87 unit quiet), then puts back what it found, flags included; gives
// what step gives.
template <typename Step>
auto under_probe_mode(FpModeBits flushing_bits, Step step) {
    return with_fp_mode(probe_register_value(flushing_bits), step);
}

// The unit's probe under the mode. (The probe is called through a pointer,
// so no compiler moves its work across the register writes.)
inline void run_probe(const Unit& unit, FpModeBits flushing_bits, ProbeBits* out) {
    under_probe_mode(flushing_bits, [&] { unit.probe(out); });
}
