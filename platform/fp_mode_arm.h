// ARM, 64- and 32-bit: the floating-point control register (FPCR on AArch64,
// FPSCR on 32-bit ARM with hard-float VFP). Its FZ bit both flushes denormal
// results and reads denormal operands as zero, so it stands for FTZ and DAZ
// together. (On AArch64 while FPCR.AH is 0, as operating systems leave it.
// On 32-bit ARM, NEON always flushes, but computes single precision only:
// doubles run on VFP, which FPSCR governs.)
#pragma once

#include <cstdint>

#if defined(__linux__)
#include <sys/auxv.h>
#endif

#if defined(FLUSH_CHECK_ARCH_AARCH64)
using FpModeBits = std::uint64_t;
#else
using FpModeBits = std::uint32_t;
#endif

inline constexpr FpModeBits kFlushToZero = FpModeBits{1} << 24; // FZ
inline constexpr FpModeBits kDenormalsAreZero = kFlushToZero;
#if defined(FLUSH_CHECK_ARCH_AARCH64)
// FZ16: the same for half precision, which FZ leaves alone (FEAT_FP16 only).
inline constexpr FpModeBits kFlushToZero16 = FpModeBits{1} << 19;
#endif

#if defined(FLUSH_CHECK_ARCH_ARM32)
inline FpModeBits read_fp_mode() { return __builtin_arm_get_fpscr(); }
inline void write_fp_mode(FpModeBits bits) { __builtin_arm_set_fpscr(bits); }
#elif defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>

inline FpModeBits read_fp_mode() { return static_cast<FpModeBits>(_ReadStatusReg(ARM64_FPCR)); }
inline void write_fp_mode(FpModeBits bits) { _WriteStatusReg(ARM64_FPCR, static_cast<__int64>(bits)); }
#else
// The memory clobber keeps the compiler from moving memory accesses, the
// probe's volatile operands among them, across the register access.
inline FpModeBits read_fp_mode() {
    FpModeBits bits = 0;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(bits) : : "memory");
    return bits;
}
inline void write_fp_mode(FpModeBits bits) { __asm__ __volatile__("msr fpcr, %0" : : "r"(bits) : "memory"); }
#endif

// value with every trap disabled (IOE, DZE, OFE, UFE, IXE, IDE) and rounding
// to nearest, its flushing bits kept: no arithmetic traps under it, and no
// result depends on the rounding a program was started with.
constexpr FpModeBits quiet_mode(FpModeBits value) {
    constexpr FpModeBits kTrapEnables = 0x9F00, kRoundingMode = FpModeBits{3} << 22;
    return value & ~(kTrapEnables | kRoundingMode);
}

// What a step that sets the mode saves and puts back: the register and, on
// AArch64, where the exception flags live apart from it, FPSR.
struct FpEnvironment {
    FpModeBits mode;
#if defined(FLUSH_CHECK_ARCH_AARCH64) && defined(__GNUC__)
    std::uint64_t status;
#endif
};

inline FpEnvironment save_fp_environment() {
    FpEnvironment saved{};
    saved.mode = read_fp_mode();
#if defined(FLUSH_CHECK_ARCH_AARCH64) && defined(__GNUC__)
    __asm__ __volatile__("mrs %0, fpsr" : "=r"(saved.status) : : "memory");
#endif
    return saved;
}

inline void enter_fp_mode(FpModeBits value) { write_fp_mode(value); }

inline void restore_fp_environment(const FpEnvironment& saved) {
    write_fp_mode(saved.mode);
#if defined(FLUSH_CHECK_ARCH_AARCH64) && defined(__GNUC__)
    __asm__ __volatile__("msr fpsr, %0" : : "r"(saved.status) : "memory");
#endif
}

// The register's mode bits by name: flushing (FZ, and on AArch64 FIZ and AH),
// default NaN, alternative half precision, rounding mode (RMode, two bits)
// and the trap enables. (FPSCR's exception flags and condition flags are
// status, not mode, and left out; AArch64 keeps them in FPSR.)
struct ModeBitName {
    FpModeBits bit;
    const char* name;
};
inline constexpr ModeBitName kModeBitNames[] = {
    {FpModeBits{1} << 24, "FZ"},    {FpModeBits{1} << 25, "DN"},    {FpModeBits{1} << 26, "AHP"},
    {FpModeBits{1} << 22, "RMode0"}, {FpModeBits{1} << 23, "RMode1"}, {FpModeBits{1} << 8, "IOE"},
    {FpModeBits{1} << 9, "DZE"},    {FpModeBits{1} << 10, "OFE"},   {FpModeBits{1} << 11, "UFE"},
    {FpModeBits{1} << 12, "IXE"},   {FpModeBits{1} << 15, "IDE"},
#if defined(FLUSH_CHECK_ARCH_AARCH64)
    {FpModeBits{1} << 19, "FZ16"},  {FpModeBits{1} << 0, "FIZ"},    {FpModeBits{1} << 1, "AH"},
    {FpModeBits{1} << 2, "NEP"},
#endif
};

// Double arithmetic has no other unit to go to: the register governs it all.
#define FLUSH_CHECK_PROBE_UNIT_CODE
#define FLUSH_CHECK_PROBE_UNIT_ENTRY
inline double fp_multiply(double a, double b) { return a * b; }

// The floating-point unit is part of the architecture (on 32-bit ARM, the
// build insists on hard-float VFP): nothing to check at run time.
inline constexpr const char* kProbeUnitName = "floating-point";
#if defined(FLUSH_CHECK_ARCH_AARCH64)
inline constexpr const char* kRegisterName = "FPCR";
#else
inline constexpr const char* kRegisterName = "FPSCR";
#endif
inline constexpr std::uint64_t kRequiredFeatures = 0;

// What the program may use on an ARM processor.
struct ProcessorFacts {
    std::uint64_t features; // none are optional
    FpModeBits flush_bits;  // the flushing bits the register accepts
};

#if defined(FLUSH_CHECK_ARCH_AARCH64) && defined(__linux__)
// Linux tells of FEAT_FP16 (HWCAP_FPHP): without it FZ16 is reserved.
inline ProcessorFacts this_processor() {
    constexpr unsigned long kHwcapFphp = 1UL << 9;
    const bool fp16 = (getauxval(AT_HWCAP) & kHwcapFphp) != 0;
    return ProcessorFacts{0, kFlushToZero | (fp16 ? kFlushToZero16 : 0)};
}
#else
inline ProcessorFacts this_processor() { return ProcessorFacts{0, kFlushToZero}; }
#endif
