// The units of this processor that compute floating point, each with a probe
// that runs on that unit alone, and the modes the register offers. Defined
// for each family in units_x86.cpp and units_arm.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fp_mode.h"

// How the architecture manual has a unit answer the mode register.
enum class Governance {
    by_register,    // flushes results under FTZ (FZ), reads operands as zero under DAZ (FZ)
    never_flushes,  // x87: obeys neither bit
    always_flushes, // ARMv7 NEON: flushes whatever the register says
};

// What one run of a unit's probe left, as raw bit patterns: nothing here
// was judged while a flushing mode was in force.
struct ProbeBits {
    // The smallest normal number times 0.5: honestly a denormal.
    std::uint64_t denormal_result;
    // Half the smallest normal number, a denormal, times 4.0: honestly normal.
    std::uint64_t denormal_operand;
    // The comparison of that denormal with zero: a mask of all ones (or 1)
    // where the unit found them equal, 0 where not.
    std::uint64_t compared_equal;
};

struct Unit {
    const char* name; // as the survey reports it
    bool single_precision;
    Governance governance;
    void (*probe)(ProbeBits* out); // runs under the mode in force
};

// The units present here, in report order: the processor has them and, for
// the vector units, the operating system saves their registers.
std::vector<Unit> units_here();

// A mode to survey: its name and its bits.
struct SurveyMode {
    const char* name;
    FpModeBits bits;
};

// The modes the register offers: on x86 none, FTZ, DAZ and FTZ+DAZ; on ARM
// none and FZ. The last is the one that flushes most.
std::vector<SurveyMode> survey_modes();

// The register value the probes run under, with the given flushing bits:
// round to nearest, every exception masked (a trap would end the survey),
// no flags raised, nothing else set.
FpModeBits probe_register_value(FpModeBits flushing_bits);

// The unit the cost is measured on: the one ordinary double arithmetic uses.
const char* cost_unit_name();

// Nanoseconds per double multiplication of a by b on that unit, under the
// mode in force: the fastest of `rounds` timed runs of `count`
// multiplications each.
double nanoseconds_per_multiplication(double a, double b, int count, int rounds);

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
