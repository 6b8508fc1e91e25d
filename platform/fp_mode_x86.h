// x86, 32- and 64-bit: the SSE control and status register, MXCSR.
//
// On 64-bit x86, SSE and SSE2 are part of the architecture. On 32-bit x86
// they are not: the program asks the processor (CPUID) before it touches
// MXCSR, and only the functions that need SSE2 are compiled for it, so that
// nothing runs an SSE instruction before the check. Not every SSE processor
// has DAZ either, and setting an MXCSR bit it lacks faults: FXSAVE's
// MXCSR_MASK tells.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(_MSC_VER) && !defined(__clang__)
#include <immintrin.h>
#include <intrin.h>
#else
#if defined(FLUSH_CHECK_ARCH_X86_32) && !defined(__clang__)
// All of SSE's and SSE2's intrinsics in SSE2's context, as the functions
// that call them: under -ffast-math, GCC refuses to inline SSE's own
// intrinsics (compiled for "sse") into functions compiled for "sse2".
#pragma GCC push_options
#pragma GCC target("sse2")
#endif
#if defined(_WIN32)
#include <intrin.h> // mingw: before <cpuid.h>, whose __cpuid it would clash with
#endif
#include <emmintrin.h>
#if defined(FLUSH_CHECK_ARCH_X86_32) && !defined(__clang__)
#pragma GCC pop_options
#endif
#include <cpuid.h>
#endif

using FpModeBits = std::uint32_t;

inline constexpr FpModeBits kFlushToZero = 0x8000;      // FTZ: denormal results become zero
inline constexpr FpModeBits kDenormalsAreZero = 0x0040; // DAZ: denormal operands read as zero

// Functions that run SSE2 instructions. (32-bit MSVC assumes SSE2 throughout.)
#if defined(FLUSH_CHECK_ARCH_X86_32) && defined(__GNUC__)
#define FLUSH_CHECK_PROBE_UNIT_CODE __attribute__((target("sse2")))
#else
#define FLUSH_CHECK_PROBE_UNIT_CODE
#endif

// An SSE2 function that code built without SSE2 calls, with GCC on 32-bit
// x86: kept whole, so that no interprocedural pass (constant propagation,
// scalar replacement of a pointer parameter) turns a pointer to a double
// into the double itself, handed over in an SSE register the caller never
// fills. Such a function takes and gives no double by value either.
#if defined(FLUSH_CHECK_ARCH_X86_32) && defined(__GNUC__) && !defined(__clang__)
#define FLUSH_CHECK_PROBE_UNIT_ENTRY __attribute__((noipa))
#else
#define FLUSH_CHECK_PROBE_UNIT_ENTRY
#endif

#if defined(_MSC_VER) && !defined(__clang__)
FLUSH_CHECK_PROBE_UNIT_CODE inline FpModeBits read_fp_mode() { return _mm_getcsr(); }
FLUSH_CHECK_PROBE_UNIT_CODE inline void write_fp_mode(FpModeBits bits) { _mm_setcsr(bits); }
#else
// In assembly, volatile and with a memory clobber, as on ARM: clang with
// link-time optimisation for 32-bit x86 answered a read of MXCSR made right
// after a write with the value read before it, and the compiler must not
// move the probes' memory accesses across either.
FLUSH_CHECK_PROBE_UNIT_CODE inline FpModeBits read_fp_mode() {
    FpModeBits bits = 0;
    __asm__ __volatile__("stmxcsr %0" : "=m"(bits) : : "memory");
    return bits;
}
FLUSH_CHECK_PROBE_UNIT_CODE inline void write_fp_mode(FpModeBits bits) {
    __asm__ __volatile__("ldmxcsr %0" : : "m"(bits) : "memory");
}
#endif

// value with every exception masked and rounding to nearest, its flushing
// bits and flags kept: no arithmetic traps under it, and no result depends
// on the rounding a program was started with.
constexpr FpModeBits quiet_mode(FpModeBits value) {
    constexpr FpModeBits kExceptionMasks = 0x1F80, kRoundingControl = 0x6000;
    return (value | kExceptionMasks) & ~kRoundingControl;
}

// The x87 unit has its own exception masks, rounding and flags, in its
// control and status words: its probe follows them, and so does the C
// library's printf when it rounds digits. (MSVC has no inline assembly on
// x64, and no x87 probe there.)
#if defined(__GNUC__)
struct X87Environment {
    std::uint32_t words[7]; // FNSTENV's image in 32- and 64-bit mode
};
// Every exception masked, rounding to nearest, 64-bit precision: the power-on value.
inline constexpr std::uint16_t kX87QuietControl = 0x037F;

inline std::uint16_t read_x87_control() {
    std::uint16_t control = 0;
    __asm__ __volatile__("fnstcw %0" : "=m"(control) : : "memory");
    return control;
}
inline void write_x87_control(std::uint16_t control) {
    __asm__ __volatile__("fldcw %0" : : "m"(control) : "memory");
}
#endif

// What a step that sets the mode saves and puts back: MXCSR and, where
// reachable, the x87 environment, flags included.
struct FpEnvironment {
    FpModeBits mode;
#if defined(__GNUC__)
    X87Environment x87;
#endif
};

FLUSH_CHECK_PROBE_UNIT_CODE inline FpEnvironment save_fp_environment() {
    FpEnvironment saved{};
#if defined(__GNUC__)
    // FNSTENV masks the x87 exceptions once it has stored them.
    __asm__ __volatile__("fnstenv %0" : "=m"(saved.x87) : : "memory");
#endif
    saved.mode = read_fp_mode();
    return saved;
}

// MXCSR at value; the x87 unit quiet.
FLUSH_CHECK_PROBE_UNIT_CODE inline void enter_fp_mode(FpModeBits value) {
    write_fp_mode(value);
#if defined(__GNUC__)
    write_x87_control(kX87QuietControl);
#endif
}

FLUSH_CHECK_PROBE_UNIT_CODE inline void restore_fp_environment(const FpEnvironment& saved) {
#if defined(__GNUC__)
    // FLDENV puts the tags back too: no x87 value may live across it.
    __asm__ __volatile__("fldenv %0"
                         :
                         : "m"(saved.x87)
                         : "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
#endif
    write_fp_mode(saved.mode);
}

// Multiplies on the SSE unit whatever the compiler's flags: plain double
// arithmetic may go to the x87 unit (the default on 32-bit x86, or
// -mfpmath=387), which ignores MXCSR.
FLUSH_CHECK_PROBE_UNIT_CODE inline double fp_multiply(double a, double b) {
    return _mm_cvtsd_f64(_mm_mul_sd(_mm_set_sd(a), _mm_set_sd(b)));
}

// The register's mode bits by name: the flushing modes, the rounding
// control (RC, two bits) and the exception masks. Bits 0-5 are the sticky
// exception flags: status, not mode, and left out.
struct ModeBitName {
    FpModeBits bit;
    const char* name;
};
inline constexpr ModeBitName kModeBitNames[] = {
    {0x8000, "FTZ"}, {0x0040, "DAZ"}, {0x2000, "RC0"}, {0x4000, "RC1"}, {0x0080, "IM"}, {0x0100, "DM"},
    {0x0200, "ZM"},  {0x0400, "OM"},  {0x0800, "UM"},  {0x1000, "PM"},
};

inline constexpr const char* kProbeUnitName = "SSE2";
inline constexpr const char* kRegisterName = "MXCSR";

// Optional processor features, as bits of a feature set.
inline constexpr std::uint64_t kFeatureSse = 1;
inline constexpr std::uint64_t kFeatureSse2 = 2;

#if defined(FLUSH_CHECK_ARCH_X86_32)
inline constexpr std::uint64_t kRequiredFeatures = kFeatureSse | kFeatureSse2;
#else
inline constexpr std::uint64_t kRequiredFeatures = 0;
#endif

// CPUID leaf 1, EDX.
inline constexpr std::uint32_t kCpuidFxsr = std::uint32_t{1} << 24; // FXSAVE
inline constexpr std::uint32_t kCpuidSse = std::uint32_t{1} << 25;
inline constexpr std::uint32_t kCpuidSse2 = std::uint32_t{1} << 26;

// The MXCSR_MASK a processor that stores zero there means.
inline constexpr std::uint32_t kDefaultMxcsrMask = 0xFFBF;

// What the program may use on an x86 processor.
struct ProcessorFacts {
    std::uint64_t features;  // kFeatureSse, kFeatureSse2
    FpModeBits flush_bits;   // the flushing bits MXCSR accepts
};

// Works the facts out from CPUID leaf 1's EDX and the MXCSR_MASK that FXSAVE
// stored (0 where the processor has no FXSAVE).
constexpr ProcessorFacts x86_facts(std::uint32_t cpuid1_edx, std::uint32_t mxcsr_mask) {
    ProcessorFacts facts{0, 0};
    if (cpuid1_edx & kCpuidSse2) facts.features |= kFeatureSse2;
    if (!(cpuid1_edx & kCpuidSse)) return facts; // no MXCSR at all
    facts.features |= kFeatureSse;
    facts.flush_bits = kFlushToZero;
    if ((mxcsr_mask != 0 ? mxcsr_mask : kDefaultMxcsrMask) & kDenormalsAreZero) {
        facts.flush_bits |= kDenormalsAreZero;
    }
    return facts;
}

// The vector units beyond SSE that this processor has and the operating
// system saves the registers of (XCR0, read with XGETBV): from CPUID leaf 1's
// ECX, leaf 7's EBX and XCR0 (0 where OSXSAVE is clear).
struct X86VectorUnits {
    bool avx;
    bool avx512;
};

inline constexpr std::uint32_t kCpuidOsxsave = std::uint32_t{1} << 27; // leaf 1 ECX
inline constexpr std::uint32_t kCpuidAvx = std::uint32_t{1} << 28;     // leaf 1 ECX
inline constexpr std::uint32_t kCpuidAvx512f = std::uint32_t{1} << 16; // leaf 7 EBX
inline constexpr std::uint64_t kXcr0AvxState = 0x6;     // SSE and AVX registers
inline constexpr std::uint64_t kXcr0Avx512State = 0xE6; // those, opmasks and ZMM registers

constexpr X86VectorUnits x86_vector_units(std::uint32_t cpuid1_ecx, std::uint32_t cpuid7_ebx, std::uint64_t xcr0) {
    const bool os_saves = (cpuid1_ecx & kCpuidOsxsave) != 0;
    const bool avx = os_saves && (cpuid1_ecx & kCpuidAvx) && (xcr0 & kXcr0AvxState) == kXcr0AvxState;
    const bool avx512 = avx && (cpuid7_ebx & kCpuidAvx512f) && (xcr0 & kXcr0Avx512State) == kXcr0Avx512State;
    return X86VectorUnits{avx, avx512};
}

// CPUID's EAX, EBX, ECX and EDX for a leaf (and subleaf), or all zero where
// the processor has no such leaf.
struct CpuidRegisters {
    std::uint32_t eax, ebx, ecx, edx;
};

inline CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf = 0) {
#if defined(_MSC_VER) && !defined(__clang__)
    int registers[4];
    __cpuid(registers, 0); // __cpuid does not check the highest leaf itself
    if (static_cast<std::uint32_t>(registers[0]) < leaf) return CpuidRegisters{0, 0, 0, 0};
    __cpuidex(registers, static_cast<int>(leaf), static_cast<int>(subleaf));
    return CpuidRegisters{static_cast<std::uint32_t>(registers[0]), static_cast<std::uint32_t>(registers[1]),
                          static_cast<std::uint32_t>(registers[2]), static_cast<std::uint32_t>(registers[3])};
#else
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(leaf, subleaf, &eax, &ebx, &ecx, &edx)) return CpuidRegisters{0, 0, 0, 0};
    return CpuidRegisters{eax, ebx, ecx, edx};
#endif
}

// CPUID leaf 1's EDX, or 0 where the processor has no leaf 1.
inline std::uint32_t cpuid_leaf1_edx() { return cpuid(1).edx; }

// MXCSR_MASK, from an FXSAVE image; only where CPUID reports FXSAVE.
inline std::uint32_t fxsave_mxcsr_mask() {
    // FXSAVE needs a 16-byte-aligned image. The buffer is on the stack, so
    // that two threads never share it, and aligned by hand: 32-bit Windows
    // keeps the stack aligned to 4 bytes only.
    constexpr std::size_t kImageSize = 512;
    unsigned char buffer[kImageSize + 15];
    unsigned char* image = buffer + ((16 - reinterpret_cast<std::uintptr_t>(buffer) % 16) % 16);
    std::memset(image, 0, kImageSize);
#if defined(_MSC_VER) && !defined(__clang__)
    _fxsave(image);
#else
    __asm__ __volatile__("fxsave %0" : "=m"(*reinterpret_cast<unsigned char(*)[kImageSize]>(image)));
#endif
    std::uint32_t mask = 0;
    std::memcpy(&mask, image + 28, sizeof mask);
    return mask;
}

// This processor's facts, read once per process. The cache is one atomic
// word with no guard (a guard would need the C++ run time): threads that
// race to fill it store the same value.
inline ProcessorFacts this_processor() {
    static std::atomic<std::uint32_t> cache{0}; // 0: not read yet
    constexpr std::uint32_t kRead = std::uint32_t{1} << 31;
    std::uint32_t packed = cache.load(std::memory_order_relaxed);
    if (packed == 0) {
        const std::uint32_t edx = cpuid_leaf1_edx();
        const ProcessorFacts facts = x86_facts(edx, (edx & kCpuidFxsr) ? fxsave_mxcsr_mask() : 0);
        packed = kRead | static_cast<std::uint32_t>(facts.features << 16) | facts.flush_bits;
        cache.store(packed, std::memory_order_relaxed);
    }
    return ProcessorFacts{(packed >> 16) & 0xFF, packed & 0xFFFF};
}
