// ARM: on AArch64 the scalar and SIMD units, single and double, all governed
// by FPCR.FZ; on 32-bit ARM the VFP unit, which FPSCR.FZ governs, and NEON
// where present, which flushes whatever FPSCR says. Each probe is one
// instruction in assembly, so that no compiler picks another unit for it.
#include "units.h"

#if defined(FLUSH_CHECK_ARCH_AARCH64) || defined(FLUSH_CHECK_ARCH_ARM32)

#include <chrono>
#include <cstring>

#if defined(FLUSH_CHECK_ARCH_ARM32)
#include <sys/auxv.h>
#endif

#include "probe_values.h"

namespace {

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

#if defined(FLUSH_CHECK_ARCH_AARCH64)
void probe_scalar_single(ProbeBits* out) {
    const float smallest = smallest_normal_float, half = half_float, denormal = denormal_float, four = four_float;
    float result, operand;
    std::uint64_t equal;
    __asm__ __volatile__("fmul %s0, %s1, %s2" : "=w"(result) : "w"(smallest), "w"(half));
    __asm__ __volatile__("fmul %s0, %s1, %s2" : "=w"(operand) : "w"(denormal), "w"(four));
    __asm__ __volatile__("fcmp %s1, #0.0\n\tcset %x0, eq" : "=r"(equal) : "w"(denormal) : "cc");
    finish(out, bits_of(result), bits_of(operand), equal);
}

void probe_scalar_double(ProbeBits* out) {
    const double smallest = smallest_normal_double, half = half_double, denormal = denormal_double, four = four_double;
    double result, operand;
    std::uint64_t equal;
    __asm__ __volatile__("fmul %d0, %d1, %d2" : "=w"(result) : "w"(smallest), "w"(half));
    __asm__ __volatile__("fmul %d0, %d1, %d2" : "=w"(operand) : "w"(denormal), "w"(four));
    __asm__ __volatile__("fcmp %d1, #0.0\n\tcset %x0, eq" : "=r"(equal) : "w"(denormal) : "cc");
    finish(out, bits_of(result), bits_of(operand), equal);
}

// The SIMD probes work on every lane of a 128-bit register, each lane a copy
// of the operand, and hand the register's two 64-bit halves back.
struct Halves {
    std::uint64_t low, high;
};

Halves multiply_4s(float a, float b) {
    Halves out;
    __asm__ __volatile__("dup v0.4s, %2.s[0]\n\tdup v1.4s, %3.s[0]\n\tfmul v0.4s, v0.4s, v1.4s\n\t"
                         "fmov %0, d0\n\tmov %1, v0.d[1]"
                         : "=&r"(out.low), "=&r"(out.high)
                         : "w"(a), "w"(b)
                         : "v0", "v1");
    return out;
}

Halves equals_zero_4s(float a) {
    Halves out;
    __asm__ __volatile__("dup v0.4s, %2.s[0]\n\tfcmeq v0.4s, v0.4s, #0.0\n\tfmov %0, d0\n\tmov %1, v0.d[1]"
                         : "=&r"(out.low), "=&r"(out.high)
                         : "w"(a)
                         : "v0");
    return out;
}

Halves multiply_2d(double a, double b) {
    Halves out;
    __asm__ __volatile__("dup v0.2d, %2.d[0]\n\tdup v1.2d, %3.d[0]\n\tfmul v0.2d, v0.2d, v1.2d\n\t"
                         "fmov %0, d0\n\tmov %1, v0.d[1]"
                         : "=&r"(out.low), "=&r"(out.high)
                         : "w"(a), "w"(b)
                         : "v0", "v1");
    return out;
}

Halves equals_zero_2d(double a) {
    Halves out;
    __asm__ __volatile__("dup v0.2d, %2.d[0]\n\tfcmeq v0.2d, v0.2d, #0.0\n\tfmov %0, d0\n\tmov %1, v0.d[1]"
                         : "=&r"(out.low), "=&r"(out.high)
                         : "w"(a)
                         : "v0");
    return out;
}

// Lane 0 where every lane of the register holds the same.
std::uint64_t same_floats(Halves lanes) { return lanes.low == lanes.high ? agreed_pair(lanes.low) : kLanesDisagree; }
std::uint64_t same_doubles(Halves lanes) { return lanes.low == lanes.high ? lanes.low : kLanesDisagree; }

void probe_simd_single(ProbeBits* out) {
    const Halves equal = equals_zero_4s(denormal_float);
    finish(out, same_floats(multiply_4s(smallest_normal_float, half_float)),
           same_floats(multiply_4s(denormal_float, four_float)), agreed_mask(equal.low, equal.high, ~std::uint64_t{0}));
}

void probe_simd_double(ProbeBits* out) {
    const Halves equal = equals_zero_2d(denormal_double);
    finish(out, same_doubles(multiply_2d(smallest_normal_double, half_double)),
           same_doubles(multiply_2d(denormal_double, four_double)), agreed_mask(equal.low, equal.high, ~std::uint64_t{0}));
}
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

// Nanoseconds of the fastest round.
std::int64_t fastest_round(double a, double b, int count, int rounds) {
    std::int64_t best = -1;
    for (int round = 0; round < rounds; ++round) {
        double left = a;
        const double right = b;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            double product;
#if defined(FLUSH_CHECK_ARCH_AARCH64)
            __asm__ __volatile__("fmul %d0, %d1, %d2" : "=w"(product) : "w"(left), "w"(right));
#else
            __asm__ __volatile__("vmul.f64 %P0, %P1, %P2" : "=w"(product) : "w"(left), "w"(right));
#endif
            // The operand may have changed: the compiler keeps it in place.
            __asm__ __volatile__("" : "+w"(left));
            (void)product;
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
        if (best < 0 || ns < best) best = ns;
    }
    return best;
}

} // namespace

std::vector<Unit> units_here() {
#if defined(FLUSH_CHECK_ARCH_AARCH64)
    return {
        {"scalar-single", true, Governance::by_register, probe_scalar_single},
        {"scalar-double", false, Governance::by_register, probe_scalar_double},
        {"simd-single", true, Governance::by_register, probe_simd_single},
        {"simd-double", false, Governance::by_register, probe_simd_double},
    };
#else
    std::vector<Unit> units = {
        {"vfp-single", true, Governance::by_register, probe_vfp_single},
        {"vfp-double", false, Governance::by_register, probe_vfp_double},
    };
    constexpr unsigned long kHwcapNeon = 1UL << 12;
    if (getauxval(AT_HWCAP) & kHwcapNeon) {
        units.push_back({"neon-single", true, Governance::always_flushes, probe_neon_single});
    }
    return units;
#endif
}

std::vector<SurveyMode> survey_modes() { return {{"none", 0}, {"FZ", kFlushToZero}}; }

// FPCR or FPSCR at zero: round to nearest, no traps, no flags, and on
// AArch64 FPCR.AH clear, under which FZ flushes both results and operands.
FpModeBits probe_register_value(FpModeBits flushing_bits) { return flushing_bits; }

const char* cost_unit_name() {
#if defined(FLUSH_CHECK_ARCH_AARCH64)
    return "scalar-double";
#else
    return "vfp-double";
#endif
}

double nanoseconds_per_multiplication(double a, double b, int count, int rounds) {
    return static_cast<double>(fastest_round(a, b, count, rounds)) / count;
}

#endif
