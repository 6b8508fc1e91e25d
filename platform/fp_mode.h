// The platform layer the programs share: access to the processor's
// floating-point mode register, the multiplication the probe runs on the unit
// that register governs, what the processor offers, and a stand-in for the
// compiler run time's processor initialization. Each processor family has
// its own header; everything else in the programs is plain, portable C++.
#pragma once

#include <cstdint>
#include <type_traits>

#include "arch.h"

#if defined(FLUSH_CHECK_ARCH_X86)
#include "fp_mode_x86.h"
#else
#include "fp_mode_arm.h"
#endif

// Each family header defines:
//   FpModeBits, kFlushToZero, kDenormalsAreZero    the register and its bits
//   read_fp_mode(), write_fp_mode(bits)
//   fp_multiply(a, b)           on the unit the register governs
//   FLUSH_CHECK_PROBE_UNIT_CODE marks functions compiled for that unit
//   FLUSH_CHECK_PROBE_UNIT_ENTRY marks those of them other code calls
//   kProbeUnitName              that unit's name, for the refusal message
//   kRegisterName               the mode register's name
//   kModeBitNames               its mode bits by name (not its status flags)
//   kRequiredFeatures           optional processor features the program needs
//   ProcessorFacts              the optional features a processor has and the
//                               flushing bits its register accepts
//   this_processor()            this processor's facts
//   quiet_mode(value)           value with no trap enabled, rounding to nearest
//   FpEnvironment, save_fp_environment(), enter_fp_mode(value),
//   restore_fp_environment(saved)
//                               the register and the state beside it that a
//                               step puts back (x87 on x86, FPSR on AArch64)

// Both modes the program checks for.
inline constexpr FpModeBits kFlushDenormals = kFlushToZero | kDenormalsAreZero;

// The register's mode bits, all those kModeBitNames names.
constexpr FpModeBits mode_bits_of(FpModeBits value) {
    FpModeBits mode = 0;
    for (const ModeBitName& named : kModeBitNames) mode |= value & named.bit;
    return mode;
}

// The flushing bits this processor accepts.
inline FpModeBits supported_flush_bits() { return this_processor().flush_bits; }

// Sets flush-to-zero and denormals-are-zero, as far as the processor has
// them (setting a bit it lacks would fault), keeping every other bit of the
// register (rounding control, exception masks and flags) as it was.
inline void enable_flush_denormals(const ProcessorFacts& processor = this_processor()) {
    write_fp_mode(read_fp_mode() | (kFlushDenormals & processor.flush_bits));
}

// Mode flags of the processor initialization a compiler places at the start
// of main when a build asks for flushing.
inline constexpr std::uint32_t kInitFlushToZero = 1;
inline constexpr std::uint32_t kInitDenormalsAreZero = 2;

// Stand-in for the compiler run time's processor initialization. Returns
// false, touching nothing, when the processor lacks a required feature;
// otherwise applies the modes its flags ask for, as far as the processor has
// them, and returns true. It prints nothing. (Defined in a source file of its
// own, so that a test can link the program with another.)
bool init_processor(std::uint32_t mode_flags, std::uint64_t required_features,
                    const ProcessorFacts& processor = this_processor());

// Runs step with the register at value (and, on x86, the x87 unit with
// every exception masked and rounding to nearest), then puts back what it
// found, flags included; gives what step gives.
template <typename Step>
auto with_fp_mode(FpModeBits value, Step step) {
    const FpEnvironment saved = save_fp_environment();
    enter_fp_mode(value);
    if constexpr (std::is_void_v<decltype(step())>) {
        step();
        restore_fp_environment(saved);
    } else {
        auto result = step();
        restore_fp_environment(saved);
        return result;
    }
}
