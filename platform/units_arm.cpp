// ARM: on AArch64 the scalar and SIMD units, in half (FEAT_FP16, which
// FPCR.FZ16 governs), single and double (FPCR.FZ), and BFDOT (FEAT_BF16); on
// 32-bit ARM the VFP unit, which FPSCR.FZ governs, and NEON
// where present, which flushes whatever FPSCR says. Each probe is one
// instruction in assembly, so that no compiler picks another unit for it.
#include "units.h"

#if defined(FLUSH_CHECK_ARCH_AARCH64) || defined(FLUSH_CHECK_ARCH_ARM32)

#include <chrono>
#include <cstring>

#include <sys/auxv.h>

#include "probe_values.h"

namespace {

#if defined(FLUSH_CHECK_ARCH_ARM32)
// Two 32-bit lanes as one pattern: lane 0's where both agree.
std::uint64_t agreed_pair(std::uint64_t lanes) {
    const std::uint64_t low = lanes & 0xFFFFFFFF, high = lanes >> 32;
    return low == high ? low : kLanesDisagree;
}

// A comparison's lane masks: 1 where every lane said equal, 0 where none did.
std::uint64_t agreed_mask(std::uint64_t first, std::uint64_t second, std::uint64_t all_ones) {
    if (first == all_ones && second == all_ones) return 1;
    return (first == 0 && second == 0) ? 0 : kLanesDisagree;
}

#endif

#if defined(FLUSH_CHECK_ARCH_AARCH64)
// Functions with half-precision or bfloat16 instructions, run only where the
// processor has them.
#define FP16_CODE __attribute__((target("arch=armv8.2-a+fp16")))
#define BF16_CODE __attribute__((target("arch=armv8.6-a+bf16")))

// The SIMD probes work on every lane of a 128-bit register, each lane a copy
// of the operand, and hand the register's two 64-bit halves back; the scalar
// ones on its first element, the rest of which they zero.
struct Halves {
    std::uint64_t low, high;
};

// One instruction on v0 (or its first element), with v0, v1 and v2 filled
// with copies of a, b and c (raw patterns); v0 afterwards.
#define ARM_OPERATION(name, attributes, fill, instruction)                                                  \
    attributes Halves name(std::uint64_t a, std::uint64_t b, std::uint64_t c) {                              \
        Halves out;                                                                                          \
        __asm__ __volatile__(fill instruction "\n\tfmov %0, d0\n\tmov %1, v0.d[1]"                           \
                             : "=&r"(out.low), "=&r"(out.high)                                               \
                             : "r"(a), "r"(b), "r"(c)                                                        \
                             : "v0", "v1", "v2", "p0", "p1");                                                \
        return out;                                                                                          \
    }
#define FILL_H "dup v0.8h, %w2\n\tdup v1.8h, %w3\n\tdup v2.8h, %w4\n\t"
#define FILL_S "dup v0.4s, %w2\n\tdup v1.4s, %w3\n\tdup v2.4s, %w4\n\t"
#define FILL_D "dup v0.2d, %x2\n\tdup v1.2d, %x3\n\tdup v2.2d, %x4\n\t"
// All six operations of one register shape: T is an arrangement (".8h") for
// SIMD, R the scalar register's letter ("h") otherwise.
#define ARM_SIMD_OPERATIONS(suffix, attributes, fill, T)                                                   \
    ARM_OPERATION(multiply_##suffix, attributes, fill, "fmul v0" T ", v0" T ", v1" T)                       \
    ARM_OPERATION(add_##suffix, attributes, fill, "fadd v0" T ", v0" T ", v1" T)                            \
    ARM_OPERATION(divide_##suffix, attributes, fill, "fdiv v0" T ", v0" T ", v1" T)                         \
    ARM_OPERATION(sqrt_##suffix, attributes, fill, "fsqrt v0" T ", v0" T)                                   \
    ARM_OPERATION(fma_##suffix, attributes, fill, "fmla v2" T ", v0" T ", v1" T "\n\tmov v0.16b, v2.16b")   \
    ARM_OPERATION(equal_zero_##suffix, attributes, fill, "fcmeq v0" T ", v0" T ", #0.0")
#define ARM_SCALAR_OPERATIONS(suffix, attributes, fill, R)                                                 \
    ARM_OPERATION(multiply_##suffix, attributes, fill, "fmul " R "0, " R "0, " R "1")                       \
    ARM_OPERATION(add_##suffix, attributes, fill, "fadd " R "0, " R "0, " R "1")                            \
    ARM_OPERATION(divide_##suffix, attributes, fill, "fdiv " R "0, " R "0, " R "1")                         \
    ARM_OPERATION(sqrt_##suffix, attributes, fill, "fsqrt " R "0, " R "0")                                  \
    ARM_OPERATION(fma_##suffix, attributes, fill, "fmadd " R "0, " R "0, " R "1, " R "2")                   \
    ARM_OPERATION(equal_zero_##suffix, attributes, fill, "fcmeq " R "0, " R "0, #0.0")
ARM_SIMD_OPERATIONS(8h, FP16_CODE, FILL_H, ".8h")
ARM_SIMD_OPERATIONS(4s, , FILL_S, ".4s")
ARM_SIMD_OPERATIONS(2d, , FILL_D, ".2d")
ARM_SCALAR_OPERATIONS(h, FP16_CODE, FILL_H, "h")
ARM_SCALAR_OPERATIONS(s, , FILL_S, "s")
ARM_SCALAR_OPERATIONS(d, , FILL_D, "d")

// SVE, on the register's first 128 bits (every vector length has them),
// every lane active.
#define SVE_CODE __attribute__((target("arch=armv8.2-a+sve")))
#define SVE_FP16_CODE __attribute__((target("arch=armv8.2-a+sve+fp16")))
#define SVE_OPERATIONS(suffix, attributes, T, W)                                                                   \
    ARM_OPERATION(multiply_sve_##suffix, attributes, SVE_FILL(T, W), "fmul z0" T ", p0/m, z0" T ", z1" T)          \
    ARM_OPERATION(add_sve_##suffix, attributes, SVE_FILL(T, W), "fadd z0" T ", p0/m, z0" T ", z1" T)               \
    ARM_OPERATION(divide_sve_##suffix, attributes, SVE_FILL(T, W), "fdiv z0" T ", p0/m, z0" T ", z1" T)            \
    ARM_OPERATION(sqrt_sve_##suffix, attributes, SVE_FILL(T, W), "fsqrt z0" T ", p0/m, z0" T)                      \
    ARM_OPERATION(fma_sve_##suffix, attributes, SVE_FILL(T, W), "fmla z2" T ", p0/m, z0" T ", z1" T "\n\tmov z0.d, z2.d") \
    ARM_OPERATION(equal_zero_sve_##suffix, attributes, SVE_FILL(T, W),                                              \
                  "fcmeq p1" T ", p0/z, z0" T ", #0.0\n\tmov z0" T ", p1/z, #-1")
#define SVE_FILL(T, W) "ptrue p0" T "\n\tdup z0" T ", " W "2\n\tdup z1" T ", " W "3\n\tdup z2" T ", " W "4\n\t"
SVE_OPERATIONS(h, SVE_FP16_CODE, ".h", "%w")
SVE_OPERATIONS(s, SVE_CODE, ".s", "%w")
SVE_OPERATIONS(d, SVE_CODE, ".d", "%x")

// BFDOT: each single lane of v2 gains the products of its two pairs of
// bfloat16s in v0 and v1; the second pair is zero.
BF16_CODE Halves dot_bf16(std::uint64_t a, std::uint64_t b) {
    Halves out;
    __asm__ __volatile__("dup v0.4s, %w2\n\tdup v1.4s, %w3\n\tmovi v2.4s, #0\n\t"
                         "bfdot v2.4s, v0.8h, v1.8h\n\tfmov %0, d2\n\tmov %1, v2.d[1]"
                         : "=&r"(out.low), "=&r"(out.high)
                         : "r"(a), "r"(b)
                         : "v0", "v1", "v2");
    return out;
}

// A format's operands as raw patterns (m is the smallest normal number).
struct Operands {
    int bits; // lane width
    std::uint64_t smallest, denormal, quarter_smallest, one_and_half_smallest, minus_smallest;
    std::uint64_t half, one_and_half, two, four, quarter;
};
constexpr Operands kHalfOperands{16, 0x0400, 0x0200, 0x0100, 0x0600, 0x8400, 0x3800, 0x3E00, 0x4000, 0x4400, 0x3400};
constexpr Operands kSingleOperands{32,         0x00800000, 0x00400000, 0x00200000, 0x00C00000, 0x80800000,
                                   0x3F000000, 0x3FC00000, 0x40000000, 0x40800000, 0x3E800000};
constexpr Operands kDoubleOperands{64,
                                   0x0010000000000000,
                                   0x0008000000000000,
                                   0x0004000000000000,
                                   0x0018000000000000,
                                   0x8010000000000000,
                                   0x3FE0000000000000,
                                   0x3FF8000000000000,
                                   0x4000000000000000,
                                   0x4010000000000000,
                                   0x3FD0000000000000};

// Lane 0's pattern where every lane of the register holds the same; for a
// scalar result, the first element alone.
std::uint64_t lane_pattern(Halves r, int bits, bool simd) {
    const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    if (!simd) return r.low & mask;
    for (int shift = 0; shift < 64; shift += bits) {
        if (((r.low >> shift) & mask) != (r.low & mask) || ((r.high >> shift) & mask) != (r.low & mask)) {
            return kLanesDisagree;
        }
    }
    return r.low & mask;
}

// A comparison's lane masks: 1 where every lane said equal, 0 where none did.
std::uint64_t lane_mask(Halves r, int bits, bool simd) {
    const std::uint64_t lanes = lane_pattern(r, bits, simd);
    if (lanes == 0) return 0;
    const std::uint64_t all_ones = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    return lanes == all_ones ? 1 : kLanesDisagree;
}

using ArmOperation = Halves (*)(std::uint64_t, std::uint64_t, std::uint64_t);

// One instruction on the operands its operation needs (see honest_patterns);
// the comparison is asked with the multiplication.
template <const Operands& v, bool simd, Operation operation, ArmOperation instruction, ArmOperation equal_zero>
void probe_arm(ProbeBits* out) {
    auto run = [](std::uint64_t a, std::uint64_t b, std::uint64_t c) {
        return lane_pattern(instruction(a, b, c), v.bits, simd);
    };
    std::uint64_t result = kNotAsked, operand = kNotAsked, equal = kNotAsked;
    switch (operation) {
    case Operation::multiply:
        result = run(v.smallest, v.half, 0);
        operand = run(v.denormal, v.four, 0);
        equal = lane_mask(equal_zero(v.denormal, 0, 0), v.bits, simd);
        break;
    case Operation::add:
        result = run(v.one_and_half_smallest, v.minus_smallest, 0);
        operand = run(v.denormal, v.denormal, 0);
        break;
    case Operation::divide:
        result = run(v.smallest, v.two, 0);
        operand = run(v.denormal, v.quarter, 0);
        break;
    case Operation::sqrt:
        operand = run(v.quarter_smallest, 0, 0);
        break;
    case Operation::fma:
        result = run(v.smallest, v.one_and_half, v.minus_smallest);
        operand = run(v.denormal, v.four, 0);
        break;
    default:
        break;
    }
    finish(out, result, operand, equal);
}

// m = 0x0080, 0.5 = 0x3F00, m/2 = 0x0040 and 4 = 0x4080 in bfloat16.
void probe_bfdot(ProbeBits* out) {
    finish(out, lane_pattern(dot_bf16(0x0080, 0x3F00), 32, true), lane_pattern(dot_bf16(0x0040, 0x4080), 32, true),
           kNotAsked);
}

#define ARM_UNITS(unit, format, operands, simd, suffix)                                                            \
    {unit, Operation::multiply, format, probe_arm<operands, simd, Operation::multiply, multiply_##suffix, equal_zero_##suffix>}, \
    {unit, Operation::add, format, probe_arm<operands, simd, Operation::add, add_##suffix, equal_zero_##suffix>},                \
    {unit, Operation::divide, format, probe_arm<operands, simd, Operation::divide, divide_##suffix, equal_zero_##suffix>},       \
    {unit, Operation::sqrt, format, probe_arm<operands, simd, Operation::sqrt, sqrt_##suffix, equal_zero_##suffix>},             \
    {unit, Operation::fma, format, probe_arm<operands, simd, Operation::fma, fma_##suffix, equal_zero_##suffix>}

// Linux's HWCAP and HWCAP2 bits.
constexpr unsigned long kHwcapFphp = 1UL << 9, kHwcapAsimdhp = 1UL << 10, kHwcapSve = 1UL << 22;
constexpr unsigned long kHwcap2Bf16 = 1UL << 14;
#else
// 32-bit ARM. The comparison's outcome is FPSCR's Z flag (bit 30), read
// straight after it.
constexpr std::uint32_t kFpscrZ = std::uint32_t{1} << 30;

void probe_vfp_single(ProbeBits* out) {
    const float smallest = smallest_normal_float, half = half_float, denormal = denormal_float, four = four_float;
    float result, operand;
    std::uint32_t status;
    __asm__ __volatile__("vmul.f32 %0, %1, %2" : "=t"(result) : "t"(smallest), "t"(half));
    __asm__ __volatile__("vmul.f32 %0, %1, %2" : "=t"(operand) : "t"(denormal), "t"(four));
    __asm__ __volatile__("vcmp.f32 %1, #0\n\tvmrs %0, fpscr" : "=r"(status) : "t"(denormal));
    finish(out, bits_of(result), bits_of(operand), (status & kFpscrZ) ? 1 : 0);
}

void probe_vfp_double(ProbeBits* out) {
    const double smallest = smallest_normal_double, half = half_double, denormal = denormal_double, four = four_double;
    double result, operand;
    std::uint32_t status;
    __asm__ __volatile__("vmul.f64 %P0, %P1, %P2" : "=w"(result) : "w"(smallest), "w"(half));
    __asm__ __volatile__("vmul.f64 %P0, %P1, %P2" : "=w"(operand) : "w"(denormal), "w"(four));
    __asm__ __volatile__("vcmp.f64 %P1, #0\n\tvmrs %0, fpscr" : "=r"(status) : "w"(denormal));
    finish(out, bits_of(result), bits_of(operand), (status & kFpscrZ) ? 1 : 0);
}

// NEON on two single lanes of a D register, built whatever the build's own
// -mfpu says (".fpu neon") and run only where the processor has NEON.
void probe_neon_single(ProbeBits* out) {
    const float s = smallest_normal_float, h = half_float, d = denormal_float, f = four_float;
    std::uint32_t pair[8];
    __asm__ __volatile__(".fpu neon\n\t"
                         "vdup.32 d16, %[s]\n\tvdup.32 d17, %[h]\n\tvmul.f32 d18, d16, d17\n\t"
                         "vmov %[r0], %[r1], d18\n\t"
                         "vdup.32 d16, %[d]\n\tvdup.32 d17, %[f]\n\tvmul.f32 d18, d16, d17\n\t"
                         "vmov %[o0], %[o1], d18\n\t"
                         "vceq.f32 d18, d16, #0\n\t"
                         "vmov %[e0], %[e1], d18"
                         : [r0] "=&r"(pair[0]), [r1] "=&r"(pair[1]), [o0] "=&r"(pair[2]), [o1] "=&r"(pair[3]),
                           [e0] "=&r"(pair[4]), [e1] "=&r"(pair[5])
                         : [s] "r"(s), [h] "r"(h), [d] "r"(d), [f] "r"(f)
                         : "d16", "d17", "d18");
    auto lanes = [](std::uint32_t a, std::uint32_t b) { return agreed_pair(std::uint64_t{b} << 32 | a); };
    finish(out, lanes(pair[0], pair[1]), lanes(pair[2], pair[3]), agreed_mask(pair[4], pair[5], 0xFFFFFFFF));
}
#endif

// Nanoseconds of the fastest round of value = operation(left, right, addend).
#define TIMED_ROUNDS(name, compute)                                                                           \
    std::int64_t name(const TimedOperands& operands, int count, int rounds) {                                 \
        std::int64_t best = -1;                                                                               \
        for (int round = 0; round < rounds; ++round) {                                                        \
            double left = operands.a;                                                                         \
            const double right = operands.b, addend = operands.c;                                             \
            (void)right;                                                                                      \
            (void)addend;                                                                                     \
            const auto start = std::chrono::steady_clock::now();                                              \
            for (int i = 0; i < count; ++i) {                                                                 \
                double value;                                                                                 \
                __asm__ __volatile__(compute : "=w"(value) : "w"(left), "w"(right), "w"(addend));              \
                /* The operand may have changed: the compiler keeps it in place. */                           \
                __asm__ __volatile__("" : "+w"(left));                                                        \
                (void)value;                                                                                  \
            }                                                                                                 \
            const auto elapsed = std::chrono::steady_clock::now() - start;                                    \
            const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();  \
            if (best < 0 || ns < best) best = ns;                                                             \
        }                                                                                                     \
        return best;                                                                                          \
    }
#if defined(FLUSH_CHECK_ARCH_AARCH64)
TIMED_ROUNDS(time_multiply, "fmul %d0, %d1, %d2")
TIMED_ROUNDS(time_add, "fadd %d0, %d1, %d2")
TIMED_ROUNDS(time_divide, "fdiv %d0, %d1, %d2")
TIMED_ROUNDS(time_sqrt, "fsqrt %d0, %d1")
TIMED_ROUNDS(time_fma, "fmadd %d0, %d1, %d2, %d3")
#else
TIMED_ROUNDS(time_multiply, "vmul.f64 %P0, %P1, %P2")
TIMED_ROUNDS(time_add, "vadd.f64 %P0, %P1, %P2")
TIMED_ROUNDS(time_divide, "vdiv.f64 %P0, %P1, %P2")
TIMED_ROUNDS(time_sqrt, "vsqrt.f64 %P0, %P1")
#endif

} // namespace

std::vector<Unit> units_here() {
#if defined(FLUSH_CHECK_ARCH_AARCH64)
    std::vector<Unit> units = {
        ARM_UNITS("scalar-single", Format::single, kSingleOperands, false, s),
        ARM_UNITS("scalar-double", Format::double_precision, kDoubleOperands, false, d),
        ARM_UNITS("simd-single", Format::single, kSingleOperands, true, 4s),
        ARM_UNITS("simd-double", Format::double_precision, kDoubleOperands, true, 2d),
    };
    const unsigned long hwcap = getauxval(AT_HWCAP), hwcap2 = getauxval(AT_HWCAP2);
    if (hwcap & kHwcapFphp) {
        const Unit half[] = {ARM_UNITS("scalar-half", Format::half, kHalfOperands, false, h)};
        units.insert(units.end(), std::begin(half), std::end(half));
    }
    if (hwcap & kHwcapAsimdhp) {
        const Unit half[] = {ARM_UNITS("simd-half", Format::half, kHalfOperands, true, 8h)};
        units.insert(units.end(), std::begin(half), std::end(half));
    }
    if (hwcap & kHwcapSve) {
        const Unit sve[] = {ARM_UNITS("sve-single", Format::single, kSingleOperands, true, sve_s),
                            ARM_UNITS("sve-double", Format::double_precision, kDoubleOperands, true, sve_d)};
        units.insert(units.end(), std::begin(sve), std::end(sve));
        if (hwcap & kHwcapAsimdhp) {
            const Unit half[] = {ARM_UNITS("sve-half", Format::half, kHalfOperands, true, sve_h)};
            units.insert(units.end(), std::begin(half), std::end(half));
        }
    }
    if (hwcap2 & kHwcap2Bf16) units.push_back({"bfdot", Operation::dot, Format::bfloat16, probe_bfdot});
    return units;
#else
    std::vector<Unit> units = {
        {"vfp-single", Operation::multiply, Format::single, probe_vfp_single},
        {"vfp-double", Operation::multiply, Format::double_precision, probe_vfp_double},
    };
    constexpr unsigned long kHwcapNeon = 1UL << 12;
    if (getauxval(AT_HWCAP) & kHwcapNeon) {
        units.push_back({"neon-single", Operation::multiply, Format::single, probe_neon_single});
    }
    return units;
#endif
}

std::vector<AbsentUnit> units_absent() {
    std::vector<AbsentUnit> absent;
#if defined(FLUSH_CHECK_ARCH_AARCH64)
    const unsigned long hwcap = getauxval(AT_HWCAP), hwcap2 = getauxval(AT_HWCAP2);
    if (!(hwcap & kHwcapFphp)) absent.push_back({"scalar-half", "the processor has no FEAT_FP16"});
    if (!(hwcap & kHwcapAsimdhp)) absent.push_back({"simd-half", "the processor has no FEAT_FP16 for SIMD"});
    if (!(hwcap2 & kHwcap2Bf16)) absent.push_back({"bfdot", "the processor has no FEAT_BF16"});
    if (!(hwcap & kHwcapSve)) absent.push_back({"sve", "the processor has no SVE"});
#else
    constexpr unsigned long kHwcapNeon = 1UL << 12;
    if (!(getauxval(AT_HWCAP) & kHwcapNeon)) absent.push_back({"neon-single", "the processor has no NEON"});
#endif
    return absent;
}

std::vector<SurveyMode> survey_modes() {
#if defined(FLUSH_CHECK_ARCH_AARCH64)
    return {{"none", 0}, {"FZ", kFlushToZero}, {"FZ16", kFlushToZero16}, {"FZ+FZ16", kFlushToZero | kFlushToZero16}};
#else
    return {{"none", 0}, {"FZ", kFlushToZero}};
#endif
}

// FPCR or FPSCR at zero: round to nearest, no traps, no flags, and on
// AArch64 FPCR.AH clear, under which FZ flushes both results and operands,
// and FPCR.EBF clear, under which BFDOT flushes whatever FZ says.
FpModeBits probe_register_value(FpModeBits flushing_bits) { return flushing_bits; }

const char* cost_unit_name() {
#if defined(FLUSH_CHECK_ARCH_AARCH64)
    return "scalar-double";
#else
    return "vfp-double";
#endif
}

double nanoseconds_per_operation(Operation operation, const TimedOperands& operands, int count, int rounds) {
    std::int64_t ns = -1;
    switch (operation) {
    case Operation::multiply:
        ns = time_multiply(operands, count, rounds);
        break;
    case Operation::add:
        ns = time_add(operands, count, rounds);
        break;
    case Operation::divide:
        ns = time_divide(operands, count, rounds);
        break;
    case Operation::sqrt:
        ns = time_sqrt(operands, count, rounds);
        break;
    case Operation::fma:
#if defined(FLUSH_CHECK_ARCH_AARCH64)
        ns = time_fma(operands, count, rounds);
#endif
        break;
    default:
        break;
    }
    return ns < 0 ? -1.0 : static_cast<double>(ns) / count;
}

#endif
