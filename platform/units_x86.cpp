// x86: the SSE unit (scalar and packed, single and double), AVX and AVX-512
// where present, and the x87 unit, which MXCSR does not govern.
#include "units.h"

#if defined(FLUSH_CHECK_ARCH_X86)

#include <chrono>
#include <cstring>

#if defined(_MSC_VER) && !defined(__clang__)
#include <immintrin.h>
#include <intrin.h>
#else
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "probe_values.h"

// Functions with AVX or AVX-512 instructions, run only where the processor
// and the operating system have them.
#if defined(__GNUC__)
#define AVX_CODE __attribute__((target("avx")))
#define AVX512_CODE __attribute__((target("avx512f")))
#else
#define AVX_CODE
#define AVX512_CODE
#endif

namespace {

// Lane 0's pattern where every lane holds the same, else kLanesDisagree.
template <typename Lane, std::size_t N>
FLUSH_CHECK_PROBE_UNIT_CODE std::uint64_t agreed_lanes(const Lane (&lanes)[N]) {
    for (std::size_t i = 1; i < N; ++i) {
        if (bits_of(lanes[i]) != bits_of(lanes[0])) return kLanesDisagree;
    }
    return bits_of(lanes[0]);
}

// A comparison's lane mask: 1 where every lane said equal, 0 where none did.
std::uint64_t agreed_mask(unsigned mask, unsigned all_lanes) {
    if (mask == all_lanes) return 1;
    return mask == 0 ? 0 : kLanesDisagree;
}

// Each probe's arithmetic and comparison is one instruction, in assembly
// where the compiler allows it: a compiler may otherwise turn a vector
// multiplication of two broadcast values into one scalar multiplication,
// or a scalar comparison into an x87 one (g++ for 32-bit x86 does both),
// and the probe would test another unit. (MSVC has no inline assembly on
// x64: there the intrinsics.)
#if defined(__GNUC__)
// a = a (instruction) b, in SSE's two-operand form.
#define PINNED_BINARY(instruction, a, b)                                 \
    __asm__ __volatile__(instruction " %1, %0" : "+x"(a) : "x"(b));      \
    return a
// result = a (instruction) b, in AVX's three-operand form.
#define PINNED_THREE(instruction, result, a, b)                                      \
    __asm__ __volatile__(instruction " %2, %1, %0" : "=x"(result) : "x"(a), "x"(b)); \
    return result
#endif

FLUSH_CHECK_PROBE_UNIT_CODE __m128 multiply_ss(__m128 a, __m128 b) {
#if defined(__GNUC__)
    PINNED_BINARY("mulss", a, b);
#else
    return _mm_mul_ss(a, b);
#endif
}

FLUSH_CHECK_PROBE_UNIT_CODE __m128d multiply_sd(__m128d a, __m128d b) {
#if defined(__GNUC__)
    PINNED_BINARY("mulsd", a, b);
#else
    return _mm_mul_sd(a, b);
#endif
}

FLUSH_CHECK_PROBE_UNIT_CODE __m128 multiply_ps(__m128 a, __m128 b) {
#if defined(__GNUC__)
    PINNED_BINARY("mulps", a, b);
#else
    return _mm_mul_ps(a, b);
#endif
}

FLUSH_CHECK_PROBE_UNIT_CODE __m128d multiply_pd(__m128d a, __m128d b) {
#if defined(__GNUC__)
    PINNED_BINARY("mulpd", a, b);
#else
    return _mm_mul_pd(a, b);
#endif
}

// Lane masks of a == b: all ones where equal.
FLUSH_CHECK_PROBE_UNIT_CODE __m128 equal_ps(__m128 a, __m128 b) {
#if defined(__GNUC__)
    PINNED_BINARY("cmpeqps", a, b);
#else
    return _mm_cmpeq_ps(a, b);
#endif
}

FLUSH_CHECK_PROBE_UNIT_CODE __m128d equal_pd(__m128d a, __m128d b) {
#if defined(__GNUC__)
    PINNED_BINARY("cmpeqpd", a, b);
#else
    return _mm_cmpeq_pd(a, b);
#endif
}

// The scalar comparison that sets the flags: 1 where equal.
FLUSH_CHECK_PROBE_UNIT_CODE int equal_ss(__m128 a, __m128 b) {
#if defined(__GNUC__)
    unsigned char equal;
    __asm__ __volatile__("comiss %2, %1\n\tsete %0" : "=q"(equal) : "x"(a), "x"(b) : "cc");
    return equal;
#else
    return _mm_comieq_ss(a, b);
#endif
}

FLUSH_CHECK_PROBE_UNIT_CODE int equal_sd(__m128d a, __m128d b) {
#if defined(__GNUC__)
    unsigned char equal;
    __asm__ __volatile__("comisd %2, %1\n\tsete %0" : "=q"(equal) : "x"(a), "x"(b) : "cc");
    return equal;
#else
    return _mm_comieq_sd(a, b);
#endif
}

AVX_CODE __m256d multiply_avx_pd(__m256d a, __m256d b) {
#if defined(__GNUC__)
    __m256d result;
    PINNED_THREE("vmulpd", result, a, b);
#else
    return _mm256_mul_pd(a, b);
#endif
}

AVX_CODE __m256d equal_avx_pd(__m256d a, __m256d b) {
#if defined(__GNUC__)
    __m256d result;
    PINNED_THREE("vcmpeqpd", result, a, b);
#else
    return _mm256_cmp_pd(a, b, _CMP_EQ_OQ);
#endif
}

AVX512_CODE __m512d multiply_avx512_pd(__m512d a, __m512d b) {
#if defined(__GNUC__)
    __m512d result;
    PINNED_THREE("vmulpd", result, a, b);
#else
    return _mm512_mul_pd(a, b);
#endif
}

AVX512_CODE __mmask8 equal_avx512_pd(__m512d a, __m512d b) {
#if defined(__GNUC__)
    __mmask8 mask;
    __asm__ __volatile__("vcmpeqpd %2, %1, %0" : "=k"(mask) : "x"(a), "x"(b));
    return mask;
#else
    return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ);
#endif
}

FLUSH_CHECK_PROBE_UNIT_CODE void probe_sse_scalar_single(ProbeBits* out) {
    const __m128 result = multiply_ss(_mm_set_ss(smallest_normal_float), _mm_set_ss(half_float));
    const __m128 operand = multiply_ss(_mm_set_ss(denormal_float), _mm_set_ss(four_float));
    const int equal = equal_ss(_mm_set_ss(denormal_float), _mm_set_ss(zero_float));
    finish(out, bits_of(_mm_cvtss_f32(result)), bits_of(_mm_cvtss_f32(operand)), equal ? 1 : 0);
}

FLUSH_CHECK_PROBE_UNIT_CODE void probe_sse_scalar_double(ProbeBits* out) {
    const __m128d result = multiply_sd(_mm_set_sd(smallest_normal_double), _mm_set_sd(half_double));
    const __m128d operand = multiply_sd(_mm_set_sd(denormal_double), _mm_set_sd(four_double));
    const int equal = equal_sd(_mm_set_sd(denormal_double), _mm_set_sd(zero_double));
    finish(out, bits_of(_mm_cvtsd_f64(result)), bits_of(_mm_cvtsd_f64(operand)), equal ? 1 : 0);
}

FLUSH_CHECK_PROBE_UNIT_CODE void probe_sse_packed_single(ProbeBits* out) {
    float result[4], operand[4];
    _mm_storeu_ps(result, multiply_ps(_mm_set1_ps(smallest_normal_float), _mm_set1_ps(half_float)));
    _mm_storeu_ps(operand, multiply_ps(_mm_set1_ps(denormal_float), _mm_set1_ps(four_float)));
    const int mask = _mm_movemask_ps(equal_ps(_mm_set1_ps(denormal_float), _mm_set1_ps(zero_float)));
    finish(out, agreed_lanes(result), agreed_lanes(operand), agreed_mask(static_cast<unsigned>(mask), 0xF));
}

FLUSH_CHECK_PROBE_UNIT_CODE void probe_sse_packed_double(ProbeBits* out) {
    double result[2], operand[2];
    _mm_storeu_pd(result, multiply_pd(_mm_set1_pd(smallest_normal_double), _mm_set1_pd(half_double)));
    _mm_storeu_pd(operand, multiply_pd(_mm_set1_pd(denormal_double), _mm_set1_pd(four_double)));
    const int mask = _mm_movemask_pd(equal_pd(_mm_set1_pd(denormal_double), _mm_set1_pd(zero_double)));
    finish(out, agreed_lanes(result), agreed_lanes(operand), agreed_mask(static_cast<unsigned>(mask), 0x3));
}

AVX_CODE void probe_avx_packed_double(ProbeBits* out) {
    double result[4], operand[4];
    _mm256_storeu_pd(result, multiply_avx_pd(_mm256_set1_pd(smallest_normal_double), _mm256_set1_pd(half_double)));
    _mm256_storeu_pd(operand, multiply_avx_pd(_mm256_set1_pd(denormal_double), _mm256_set1_pd(four_double)));
    const int mask = _mm256_movemask_pd(equal_avx_pd(_mm256_set1_pd(denormal_double), _mm256_set1_pd(zero_double)));
    finish(out, agreed_lanes(result), agreed_lanes(operand), agreed_mask(static_cast<unsigned>(mask), 0xF));
}

AVX512_CODE void probe_avx512_packed_double(ProbeBits* out) {
    double result[8], operand[8];
    _mm512_storeu_pd(result,
                     multiply_avx512_pd(_mm512_set1_pd(smallest_normal_double), _mm512_set1_pd(half_double)));
    _mm512_storeu_pd(operand, multiply_avx512_pd(_mm512_set1_pd(denormal_double), _mm512_set1_pd(four_double)));
    const __mmask8 mask = equal_avx512_pd(_mm512_set1_pd(denormal_double), _mm512_set1_pd(zero_double));
    finish(out, agreed_lanes(result), agreed_lanes(operand), agreed_mask(mask, 0xFF));
}

#if defined(__GNUC__)
// The x87 unit, in assembly: a compiler would send plain doubles to SSE.
FLUSH_CHECK_PROBE_UNIT_CODE void probe_x87_double(ProbeBits* out) {
    const double smallest = smallest_normal_double, half = half_double;
    const double denormal = denormal_double, four = four_double;
    double result = 0, operand = 0;
    unsigned char equal = 0;
    __asm__ __volatile__("fldl %1\n\tfmull %2\n\tfstpl %0" : "=m"(result) : "m"(smallest), "m"(half) : "st");
    __asm__ __volatile__("fldl %1\n\tfmull %2\n\tfstpl %0" : "=m"(operand) : "m"(denormal), "m"(four) : "st");
    __asm__ __volatile__("fldl %1\n\tfldz\n\tfucomip %%st(1), %%st\n\tfstp %%st(0)\n\tsete %0"
                         : "=q"(equal)
                         : "m"(denormal)
                         : "st", "st(1)", "cc");
    finish(out, bits_of(result), bits_of(operand), equal);
}
#endif

// XCR0; only where CPUID reports OSXSAVE.
std::uint64_t xcr0() {
#if defined(_MSC_VER) && !defined(__clang__)
    return _xgetbv(0);
#else
    std::uint32_t low = 0, high = 0;
    __asm__ __volatile__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (std::uint64_t{high} << 32) | low;
#endif
}

// Nanoseconds of the fastest round. (Takes and gives no double by value: on
// 32-bit x86 its callers may keep doubles on x87.)
FLUSH_CHECK_PROBE_UNIT_ENTRY FLUSH_CHECK_PROBE_UNIT_CODE std::int64_t fastest_round(const double* a, const double* b, int count,
                                                                           int rounds) {
    std::int64_t best = -1;
    for (int round = 0; round < rounds; ++round) {
        __m128d left = _mm_set_sd(*a);
        const __m128d right = _mm_set_sd(*b);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            const __m128d product = multiply_sd(left, right);
#if defined(__GNUC__)
            // The product is used, and the operand may have changed: the
            // compiler must multiply each time, and only once.
            __asm__ __volatile__("" : : "x"(product));
            __asm__ __volatile__("" : "+x"(left));
#else
            static volatile double sink;
            sink = _mm_cvtsd_f64(product);
#endif
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
        if (best < 0 || ns < best) best = ns;
    }
    return best;
}

} // namespace

std::vector<Unit> units_here() {
    std::vector<Unit> units = {
        {"sse-scalar-single", true, Governance::by_register, probe_sse_scalar_single},
        {"sse-scalar-double", false, Governance::by_register, probe_sse_scalar_double},
        {"sse-packed-single", true, Governance::by_register, probe_sse_packed_single},
        {"sse-packed-double", false, Governance::by_register, probe_sse_packed_double},
    };
    const std::uint32_t ecx = cpuid(1).ecx;
    const X86VectorUnits vector_units = x86_vector_units(ecx, cpuid(7).ebx, (ecx & kCpuidOsxsave) ? xcr0() : 0);
    if (vector_units.avx) units.push_back({"avx-packed-double", false, Governance::by_register, probe_avx_packed_double});
    if (vector_units.avx512) {
        units.push_back({"avx512-packed-double", false, Governance::by_register, probe_avx512_packed_double});
    }
#if defined(__GNUC__)
    units.push_back({"x87-double", false, Governance::never_flushes, probe_x87_double});
#endif
    return units;
}

std::vector<SurveyMode> survey_modes() {
    return {{"none", 0}, {"FTZ", kFlushToZero}, {"DAZ", kDenormalsAreZero}, {"FTZ+DAZ", kFlushDenormals}};
}

FpModeBits probe_register_value(FpModeBits flushing_bits) {
    constexpr FpModeBits kAllExceptionsMasked = 0x1F80; // and round to nearest
    return kAllExceptionsMasked | flushing_bits;
}

const char* cost_unit_name() { return "sse-scalar-double"; }

double nanoseconds_per_multiplication(double a, double b, int count, int rounds) {
    return static_cast<double>(fastest_round(&a, &b, count, rounds)) / count;
}

#endif
