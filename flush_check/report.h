// The probe and its report, apart from main so that tests can run them under
// each floating-point mode.
#pragma once

#include <cstdio>

#include "fp_mode.h"
#include "report_stream.h"

// Multiplies *value by 0.5 and the result by 2.0, stored to *result, both at
// run time in the floating-point mode in force during the call, and both
// finished before it returns, whatever the caller does with the mode
// afterwards. The doubles go through memory, not registers: on 32-bit x86
// this function runs on SSE2 and its callers may run on x87, and a double
// passed by value may then be handed over in a register the other side never
// reads (link-time optimisation gives the function an SSE convention).
FLUSH_CHECK_PROBE_UNIT_ENTRY FLUSH_CHECK_PROBE_UNIT_CODE void halve_and_double_in_memory(const double* value,
                                                                                 double* result);

// The same, for a value.
inline double halve_and_double(double value) {
    double result = 0.0;
    halve_and_double_in_memory(&value, &result);
    return result;
}

// Writes the two- or three-line report on the smallest normal double to out,
// under the flushing bits in force, with no trap and rounding to nearest
// whatever else the register holds; puts the register back as it found it.
// Clears errno first, for close_report.
void write_report(std::FILE* out);

