// x86: the SSE unit (scalar and packed, single and double: arithmetic,
// conversions and approximations), FMA, F16C, AVX, AVX-512 with its FP16 and
// BF16 extensions where present, and the x87 unit, which MXCSR does not govern.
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
// Defined only for GCC-style compilers. Every function that carries these two markers sits inside
// the __GNUC__ block below, so the other branch needs no empty forms of them.
#define AVX512_CODE __attribute__((target("avx512f")))
#define FMA_CODE __attribute__((target("fma")))
#define F16C_CODE __attribute__((target("f16c")))
#define AVX512_FP16_CODE __attribute__((target("avx512fp16,avx512vl,avx512bw")))
#define AVX512_BF16_CODE __attribute__((target("avx512bf16,avx512vl,avx512bw")))
#else
#define AVX_CODE
#define AVX512_CODE
#define FMA_CODE
#define F16C_CODE
#endif

namespace {

// Lane 0's pattern where every lane holds the same, else kLanesDisagree.
template <typename Lane, std::size_t N>
FLUSH_CHECK_PROBE_UNIT_CODE std::uint64_t agreed_lanes(const Lane (&lanes)[N]) {
    // N is fixed at compile time. For a one-lane array the loop does nothing and lane 0's pattern
    // comes back as it is.
    for (std::size_t i = 1; i < N; ++i) {
        if (bits_of(lanes[i]) != bits_of(lanes[0])) return kLanesDisagree;
    }
    return bits_of(lanes[0]);
}

// A comparison's lane mask: 1 where every lane said equal, 0 where none did.
std::uint64_t agreed_mask(unsigned mask, unsigned all_lanes) {
    // For example, with four packed singles all_lanes is 0xF: a mask of 0xF gives 1, 0 gives 0,
    // and a split mask such as 0x5 gives kLanesDisagree.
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

// a = a (instruction) b; for a square root or an approximation, of b alone.
#if defined(__GNUC__)
#define SSE_OPERATION(name, type, instruction, intrinsic)                       \
    FLUSH_CHECK_PROBE_UNIT_CODE type name(type a, type b) {                      \
        __asm__ __volatile__(instruction " %1, %0" : "+x"(a) : "x"(b));         \
        return a;                                                                \
    }
#else
// Without inline assembly the intrinsic expression is the whole body. Some intrinsics (the square
// roots and approximations) read b alone, so a is cast to void to keep the parameter list shared.
#define SSE_OPERATION(name, type, instruction, intrinsic) \
    type name(type a, type b) {                           \
        (void)a;                                          \
        return intrinsic;                                 \
    }
#endif
// In the assembly form each instruction takes b as its source and writes a. For sqrtss and sqrtsd
// only the low lane is replaced by the root of b's low lane, and a's upper lanes stay as they
// were.
SSE_OPERATION(multiply_ss, __m128, "mulss", _mm_mul_ss(a, b))
SSE_OPERATION(multiply_sd, __m128d, "mulsd", _mm_mul_sd(a, b))
SSE_OPERATION(multiply_ps, __m128, "mulps", _mm_mul_ps(a, b))
SSE_OPERATION(multiply_pd, __m128d, "mulpd", _mm_mul_pd(a, b))
SSE_OPERATION(add_ss, __m128, "addss", _mm_add_ss(a, b))
SSE_OPERATION(add_sd, __m128d, "addsd", _mm_add_sd(a, b))
SSE_OPERATION(add_ps, __m128, "addps", _mm_add_ps(a, b))
SSE_OPERATION(add_pd, __m128d, "addpd", _mm_add_pd(a, b))
SSE_OPERATION(divide_ss, __m128, "divss", _mm_div_ss(a, b))
SSE_OPERATION(divide_sd, __m128d, "divsd", _mm_div_sd(a, b))
SSE_OPERATION(divide_ps, __m128, "divps", _mm_div_ps(a, b))
SSE_OPERATION(divide_pd, __m128d, "divpd", _mm_div_pd(a, b))
SSE_OPERATION(sqrt_ss, __m128, "sqrtss", _mm_sqrt_ss(b))
SSE_OPERATION(sqrt_sd, __m128d, "sqrtsd", _mm_sqrt_sd(a, b))
SSE_OPERATION(sqrt_ps, __m128, "sqrtps", _mm_sqrt_ps(b))
SSE_OPERATION(sqrt_pd, __m128d, "sqrtpd", _mm_sqrt_pd(b))
SSE_OPERATION(rsqrt_ps, __m128, "rsqrtps", _mm_rsqrt_ps(b))
SSE_OPERATION(rcp_ps, __m128, "rcpps", _mm_rcp_ps(b))

// acc = a * b + acc, in one rounding.
#if defined(__GNUC__)
#define FMA_OPERATION(name, type, instruction, intrinsic)                                 \
    FMA_CODE type name(type acc, type a, type b) {                                         \
        __asm__ __volatile__(instruction " %2, %1, %0" : "+x"(acc) : "x"(a), "x"(b));     \
        return acc;                                                                        \
    }
#else
#define FMA_OPERATION(name, type, instruction, intrinsic) \
    type name(type acc, type a, type b) { return intrinsic; }
#endif
FMA_OPERATION(fma_ss, __m128, "vfmadd231ss", _mm_fmadd_ss(a, b, acc))
FMA_OPERATION(fma_sd, __m128d, "vfmadd231sd", _mm_fmadd_sd(a, b, acc))
FMA_OPERATION(fma_ps, __m128, "vfmadd231ps", _mm_fmadd_ps(a, b, acc))
FMA_OPERATION(fma_pd, __m128d, "vfmadd231pd", _mm_fmadd_pd(a, b, acc))

// The conversions between single and double, result = convert(a).
#if defined(__GNUC__)
#define SSE_CONVERSION(name, to, from, instruction, intrinsic)                    \
    FLUSH_CHECK_PROBE_UNIT_CODE to name(from a) {                                  \
        to result;                                                                 \
        __asm__ __volatile__(instruction " %1, %0" : "=x"(result) : "x"(a));      \
        return result;                                                             \
    }
#else
#define SSE_CONVERSION(name, to, from, instruction, intrinsic) \
    to name(from a) { return intrinsic; }
#endif
SSE_CONVERSION(convert_sd_ss, __m128, __m128d, "cvtsd2ss", _mm_cvtsd_ss(_mm_setzero_ps(), a))
SSE_CONVERSION(convert_ss_sd, __m128d, __m128, "cvtss2sd", _mm_cvtss_sd(_mm_setzero_pd(), a))
SSE_CONVERSION(convert_pd_ps, __m128, __m128d, "cvtpd2ps", _mm_cvtpd_ps(a))
SSE_CONVERSION(convert_ps_pd, __m128d, __m128, "cvtps2pd", _mm_cvtps_pd(a))

// Lane masks of a == b: all ones where equal.
FLUSH_CHECK_PROBE_UNIT_CODE __m128 equal_ps(__m128 a, __m128 b) {
#if defined(__GNUC__)
    // The macro expands to the instruction followed by `return a`, so nothing after it in this
    // branch runs.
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
    // COMISS only sets EFLAGS, and SETE copies ZF into a byte. "=q" asks for a register with a
    // byte form, which 32-bit x86 has only in a to d, and "cc" tells the compiler the flags
    // change.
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
    // The three-operand VEX form writes a fresh result register and leaves a and b untouched.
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
    // The comparison writes an opmask register ("=k"), one bit per double lane, eight in all.
    __asm__ __volatile__("vcmpeqpd %2, %1, %0" : "=k"(mask) : "x"(a), "x"(b));
    return mask;
#else
    return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ);
#endif
}

// The operands of each operation, read from the volatiles at run time.
template <typename Lane>
struct Operands {
    // The order of these fields is the order of the braced lists in float_operands and
    // double_operands. Aggregate initialisation matches by position, so adding or moving a field
    // means changing both lists.
    Lane smallest, denormal, quarter_smallest, one_and_half_smallest, minus_smallest;
    Lane half, one_and_half, two, four, quarter, zero;
};

FLUSH_CHECK_PROBE_UNIT_CODE Operands<float> float_operands() {
    // Each value is read at run time, which keeps the compiler from folding the probed operation
    // into a constant worked out at build time.
    return {smallest_normal_float, denormal_float, quarter_smallest_float, one_and_half_smallest_float,
            minus_smallest_float,  half_float,     one_and_half_float,     two_float,
            four_float,            quarter_float,  zero_float};
}

FLUSH_CHECK_PROBE_UNIT_CODE Operands<double> double_operands() {
    return {smallest_normal_double, denormal_double, quarter_smallest_double, one_and_half_smallest_double,
            minus_smallest_double,  half_double,     one_and_half_double,     two_double,
            four_double,            quarter_double,  zero_double};
}

// The four SSE shapes: a register filled from one value (its first lane, or
// every lane), the pattern it holds, and the comparison of a value with zero.
struct ScalarSingle {
    using Register = __m128;
    FLUSH_CHECK_PROBE_UNIT_CODE static Operands<float> operands() { return float_operands(); }
    // _mm_set_ss puts x in lane 0 and zeros the other three. bits reads lane 0 alone, so only the
    // scalar lane is judged.
    FLUSH_CHECK_PROBE_UNIT_CODE static Register fill(float x) { return _mm_set_ss(x); }
    FLUSH_CHECK_PROBE_UNIT_CODE static std::uint64_t bits(Register r) { return bits_of(_mm_cvtss_f32(r)); }
    FLUSH_CHECK_PROBE_UNIT_CODE static std::uint64_t equal_zero(float x) {
        // Gives 1 when the flag-setting comparison finds x equal to zero, else 0.
        return equal_ss(fill(x), fill(zero_float)) ? 1 : 0;
    }
};

struct ScalarDouble {
    using Register = __m128d;
    FLUSH_CHECK_PROBE_UNIT_CODE static Operands<double> operands() { return double_operands(); }
    FLUSH_CHECK_PROBE_UNIT_CODE static Register fill(double x) { return _mm_set_sd(x); }
    FLUSH_CHECK_PROBE_UNIT_CODE static std::uint64_t bits(Register r) { return bits_of(_mm_cvtsd_f64(r)); }
    FLUSH_CHECK_PROBE_UNIT_CODE static std::uint64_t equal_zero(double x) {
        return equal_sd(fill(x), fill(zero_double)) ? 1 : 0;
    }
};

struct PackedSingle {
    using Register = __m128;
    FLUSH_CHECK_PROBE_UNIT_CODE static Operands<float> operands() { return float_operands(); }
    // Broadcasts x to all four lanes, so a packed result should agree across lanes. bits reports
    // kLanesDisagree when it does not.
    FLUSH_CHECK_PROBE_UNIT_CODE static Register fill(float x) { return _mm_set1_ps(x); }
    FLUSH_CHECK_PROBE_UNIT_CODE static std::uint64_t bits(Register r) {
        float lanes[4];
        _mm_storeu_ps(lanes, r);
        return agreed_lanes(lanes);
    }
    FLUSH_CHECK_PROBE_UNIT_CODE static std::uint64_t equal_zero(float x) {
        // _mm_movemask_ps packs the sign bit of each lane's all-ones or all-zeros comparison
        // result into four bits, which agreed_mask turns into 1, 0 or kLanesDisagree.
        return agreed_mask(static_cast<unsigned>(_mm_movemask_ps(equal_ps(fill(x), fill(zero_float)))), 0xF);
    }
};

struct PackedDouble {
    using Register = __m128d;
    FLUSH_CHECK_PROBE_UNIT_CODE static Operands<double> operands() { return double_operands(); }
    FLUSH_CHECK_PROBE_UNIT_CODE static Register fill(double x) { return _mm_set1_pd(x); }
    FLUSH_CHECK_PROBE_UNIT_CODE static std::uint64_t bits(Register r) {
        double lanes[2];
        _mm_storeu_pd(lanes, r);
        return agreed_lanes(lanes);
    }
    FLUSH_CHECK_PROBE_UNIT_CODE static std::uint64_t equal_zero(double x) {
        return agreed_mask(static_cast<unsigned>(_mm_movemask_pd(equal_pd(fill(x), fill(zero_double)))), 0x3);
    }
};

// The pattern of one SSE instruction of a shape on registers filled from a and b.
template <typename Shape, typename Shape::Register (*instruction)(typename Shape::Register, typename Shape::Register),
          typename Lane>
FLUSH_CHECK_PROBE_UNIT_CODE std::uint64_t run_sse(Lane a, Lane b) {
    // Both operands are filled with the shape's fill before the instruction runs, and the register
    // that comes back is reduced to one pattern by the shape's bits.
    return Shape::bits(instruction(Shape::fill(a), Shape::fill(b)));
}

// One SSE instruction of a shape on the operands its operation needs (see
// honest_patterns): the comparison is asked with the multiplication.
template <typename Shape, Operation operation,
          typename Shape::Register (*instruction)(typename Shape::Register, typename Shape::Register)>
FLUSH_CHECK_PROBE_UNIT_CODE void probe_sse(ProbeBits* out) {
    const auto v = Shape::operands();
    using Lane = decltype(v.zero);
    // run is a plain function pointer to one instantiation, so every case below calls the same
    // pinned instruction.
    constexpr auto run = run_sse<Shape, instruction, Lane>;
    // Slots a case does not fill stay kNotAsked, and so does every slot for an operation this
    // switch has no case for.
    std::uint64_t result = kNotAsked, operand = kNotAsked, equal = kNotAsked;
    switch (operation) {
    case Operation::multiply:
        // The smallest normal times a half has an exact result below the normal range. A denormal
        // times four feeds a denormal in, and the denormal-against-zero comparison is asked only
        // here.
        result = run(v.smallest, v.half);
        operand = run(v.denormal, v.four);
        equal = Shape::equal_zero(v.denormal);
        break;
    case Operation::add:
        // One and a half smallest minus smallest is half the smallest normal, a denormal result.
        // Denormal plus denormal is the input case.
        result = run(v.one_and_half_smallest, v.minus_smallest);
        operand = run(v.denormal, v.denormal);
        break;
    case Operation::divide:
        // The smallest normal halved gives a denormal result, and a denormal divided by a quarter
        // is the input case.
        result = run(v.smallest, v.two);
        operand = run(v.denormal, v.quarter);
        break;
    case Operation::sqrt:
    case Operation::rsqrt:
        // The square root of any positive normal, and its reciprocal square root, is itself
        // normal, so only a denormal input (a quarter of the smallest normal) is tried. The
        // instruction reads the second operand alone.
        operand = run(v.quarter_smallest, v.quarter_smallest);
        break;
    case Operation::rcp:
        // The reciprocal approximation reads only its second operand. The result slot takes the
        // reciprocal of huge_float and the operand slot the reciprocal of a denormal.
        result = run(huge_float, huge_float);
        operand = run(v.denormal, v.denormal);
        break;
    default:
        break;
    }
    // finish receives the result, input and comparison slots in that order, and every probe in
    // this file fills them in the same order.
    finish(out, result, operand, equal);
}

template <typename Shape, typename Shape::Register (*instruction)(typename Shape::Register, typename Shape::Register,
                                                                  typename Shape::Register)>
FMA_CODE void probe_fma(ProbeBits* out) {
    const auto v = Shape::operands();
    // acc = minus_smallest + smallest × one_and_half, which with one rounding is exactly half the
    // smallest normal: a denormal result.
    const std::uint64_t result =
        Shape::bits(instruction(Shape::fill(v.minus_smallest), Shape::fill(v.smallest), Shape::fill(v.one_and_half)));
    // 0 + denormal × 4 feeds a denormal into the multiplication. It lands in the operand slot, and
    // fused multiply-add has no comparison to ask.
    const std::uint64_t operand =
        Shape::bits(instruction(Shape::fill(v.zero), Shape::fill(v.denormal), Shape::fill(v.four)));
    finish(out, result, operand, kNotAsked);
}

// Double to single: 2^-127, normal in double, is a denormal single.
template <typename From, typename To, typename To::Register (*instruction)(typename From::Register)>
FLUSH_CHECK_PROBE_UNIT_CODE void probe_narrowing(ProbeBits* out) {
    // The source value is normal in the source format, so only the narrowed output can be flushed.
    // That is why the pattern goes in the result slot.
    finish(out, To::bits(instruction(From::fill(single_denormal_as_double))), kNotAsked, kNotAsked);
}

// Single to double: a denormal single is normal in double.
template <typename From, typename To, typename To::Register (*instruction)(typename From::Register)>
FLUSH_CHECK_PROBE_UNIT_CODE void probe_widening(ProbeBits* out) {
    // Here the input is the denormal, so the pattern goes in the operand slot.
    finish(out, kNotAsked, To::bits(instruction(From::fill(denormal_float))), kNotAsked);
}

// A packed conversion from double fills two lanes of singles, the other two with zero.
struct PackedSingleOfTwo : PackedSingle {
    // Only lanes 0 and 1 are compared. The two upper lanes hold the converter's zeros, which would
    // otherwise disagree with any non-zero result.
    FLUSH_CHECK_PROBE_UNIT_CODE static std::uint64_t bits(Register r) {
        float lanes[4];
        _mm_storeu_ps(lanes, r);
        const float pair[2] = {lanes[0], lanes[1]};
        return agreed_lanes(pair);
    }
};

// F16C: single to half and half to single, four lanes. Half precision
// travels as raw 16-bit patterns: 2^-15 is 0x0200, a half denormal.
#if defined(__GNUC__)
F16C_CODE std::uint64_t agreed_halves(__m128i r) {
    std::uint16_t lanes[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), r);
    // A 128-bit VCVTPS2PH writes four halves in the low 64 bits and zeros the upper four, so only
    // those four lanes are compared.
    const std::uint16_t four[4] = {lanes[0], lanes[1], lanes[2], lanes[3]};
    for (std::uint16_t lane : four) {
        if (lane != four[0]) return kLanesDisagree;
    }
    return four[0];
}

F16C_CODE void probe_f16c_to_half(ProbeBits* out) {
    // All four single lanes hold the same value, so a working conversion gives four equal half
    // patterns.
    const __m128 from = _mm_set1_ps(half_denormal_as_float);
    __m128i to;
    // Rounding to nearest (imm8 0), whatever MXCSR's rounding says.
    __asm__ __volatile__("vcvtps2ph $0, %1, %0" : "=x"(to) : "x"(from));
    finish(out, agreed_halves(to), kNotAsked, kNotAsked);
}

F16C_CODE void probe_f16c_to_single(ProbeBits* out) {
    // The pattern is broadcast to all eight 16-bit lanes. VCVTPH2PS reads the low four and widens
    // each to a single.
    const __m128i from = _mm_set1_epi16(static_cast<short>(0x0200));
    __m128 to;
    __asm__ __volatile__("vcvtph2ps %1, %0" : "=x"(to) : "x"(from));
    // The input half is the denormal, so the widened singles go in the operand slot, checked for
    // agreement across the four lanes.
    finish(out, kNotAsked, PackedSingle::bits(to), kNotAsked);
}

// AVX512-FP16: a multiplication in half precision, eight lanes of an XMM
// register and the scalar form. m = 0x0400, 0.5 = 0x3800, m/2 = 0x0200, 4 = 0x4400.
AVX512_FP16_CODE __m128i halves(std::uint16_t pattern) { return _mm_set1_epi16(static_cast<short>(pattern)); }

AVX512_FP16_CODE std::uint64_t agreed_eight_halves(__m128i r) {
    std::uint16_t lanes[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), r);
    // VMULPH on an XMM register multiplies all eight half lanes, so all eight must agree.
    for (std::uint16_t lane : lanes) {
        if (lane != lanes[0]) return kLanesDisagree;
    }
    return lanes[0];
}

AVX512_FP16_CODE void probe_avx512_fp16_packed(ProbeBits* out) {
    __m128i result, operand;
    __mmask8 equal;
    // m × 0.5 = m/2 tests a denormal result, and the next line's m/2 × 4 tests a denormal input.
    __asm__ __volatile__("vmulph %2, %1, %0" : "=x"(result) : "x"(halves(0x0400)), "x"(halves(0x3800)));
    __asm__ __volatile__("vmulph %2, %1, %0" : "=x"(operand) : "x"(halves(0x0200)), "x"(halves(0x4400)));
    // Predicate 0 is equal, ordered and quiet. Each of the eight lanes compares m/2 with zero, and
    // 0xFF below means all of them said equal.
    __asm__ __volatile__("vcmpph $0, %2, %1, %0" : "=k"(equal) : "x"(halves(0x0200)), "x"(halves(0)));
    finish(out, agreed_eight_halves(result), agreed_eight_halves(operand), agreed_mask(equal, 0xFF));
}

AVX512_FP16_CODE void probe_avx512_fp16_scalar(ProbeBits* out) {
    __m128i result, operand;
    __mmask8 equal;
    __asm__ __volatile__("vmulsh %2, %1, %0" : "=x"(result) : "x"(halves(0x0400)), "x"(halves(0x3800)));
    __asm__ __volatile__("vmulsh %2, %1, %0" : "=x"(operand) : "x"(halves(0x0200)), "x"(halves(0x4400)));
    __asm__ __volatile__("vcmpsh $0, %2, %1, %0" : "=k"(equal) : "x"(halves(0x0200)), "x"(halves(0)));
    // _mm_cvtsi128_si32 takes the low 32 bits, and the cast keeps the low 16, which is lane 0's
    // half. Bit 0 of the mask is lane 0's comparison.
    finish(out, static_cast<std::uint16_t>(_mm_cvtsi128_si32(result)),
           static_cast<std::uint16_t>(_mm_cvtsi128_si32(operand)), equal & 1);
}

// AVX512_BF16: VDPBF16PS adds to each single lane the products of its two
// pairs of bfloat16s; the second pair is zero. m = 0x0080, 0.5 = 0x3F00,
// m/2 = 0x0040, 4 = 0x4080.
AVX512_BF16_CODE std::uint64_t dot_bf16(std::uint16_t a, std::uint16_t b) {
    // The accumulator starts at zero, so each lane ends up holding just the products added to it.
    __m128 sum = _mm_setzero_ps();
    // _mm_set1_epi32 zero-extends each 16-bit pattern into a 32-bit lane, so every lane's pairs
    // are (a, 0) and (b, 0). The sum is therefore a × b + 0 × 0.
    __asm__ __volatile__("vdpbf16ps %2, %1, %0"
                         : "+x"(sum)
                         : "x"(_mm_set1_epi32(a)), "x"(_mm_set1_epi32(b)));
    float lanes[4];
    _mm_storeu_ps(lanes, sum);
    return agreed_lanes(lanes);
}

AVX512_BF16_CODE void probe_avx512_bf16(ProbeBits* out) {
    // m × 0.5 gives the denormal result, and m/2 × 4 gives the denormal input. The result is then
    // read as single-precision lanes.
    finish(out, dot_bf16(0x0080, 0x3F00), dot_bf16(0x0040, 0x4080), kNotAsked);
}
#endif

AVX_CODE void probe_avx_packed_double(ProbeBits* out) {
    double result[4], operand[4];
    // Every lane is filled from the same operands, so all four doubles of the 256-bit product
    // should be equal.
    _mm256_storeu_pd(result, multiply_avx_pd(_mm256_set1_pd(smallest_normal_double), _mm256_set1_pd(half_double)));
    _mm256_storeu_pd(operand, multiply_avx_pd(_mm256_set1_pd(denormal_double), _mm256_set1_pd(four_double)));
    // _mm256_movemask_pd packs one bit per double lane, four in all, hence the 0xF below.
    const int mask = _mm256_movemask_pd(equal_avx_pd(_mm256_set1_pd(denormal_double), _mm256_set1_pd(zero_double)));
    finish(out, agreed_lanes(result), agreed_lanes(operand), agreed_mask(static_cast<unsigned>(mask), 0xF));
}

AVX512_CODE void probe_avx512_packed_double(ProbeBits* out) {
    double result[8], operand[8];
    _mm512_storeu_pd(result,
                     multiply_avx512_pd(_mm512_set1_pd(smallest_normal_double), _mm512_set1_pd(half_double)));
    _mm512_storeu_pd(operand, multiply_avx512_pd(_mm512_set1_pd(denormal_double), _mm512_set1_pd(four_double)));
    // The mask comes straight from the opmask register, one bit for each of the eight doubles.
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
    // fldl pushes the first double and fmull multiplies it by the second in the x87 stack's
    // precision. fstpl rounds the product to double, stores it and pops, leaving the stack as it
    // was.
    __asm__ __volatile__("fldl %1\n\tfmull %2\n\tfstpl %0" : "=m"(result) : "m"(smallest), "m"(half) : "st");
    __asm__ __volatile__("fldl %1\n\tfmull %2\n\tfstpl %0" : "=m"(operand) : "m"(denormal), "m"(four) : "st");
    // Pushes the denormal, then zero on top. fucomip compares the two, sets ZF and pops; fstp
    // %st(0) pops the denormal. sete then reads ZF as 1 where the denormal compared equal to zero.
    __asm__ __volatile__("fldl %1\n\tfldz\n\tfucomip %%st(1), %%st\n\tfstp %%st(0)\n\tsete %0"
                         : "=q"(equal)
                         : "m"(denormal)
                         : "st", "st(1)", "cc");
    // Both products have been stored to memory as doubles, so their patterns are read from the
    // plain variables.
    finish(out, bits_of(result), bits_of(operand), equal);
}
#endif

// XCR0; only where CPUID reports OSXSAVE.
std::uint64_t xcr0() {
#if defined(_MSC_VER) && !defined(__clang__)
    return _xgetbv(0);
#else
    std::uint32_t low = 0, high = 0;
    // XGETBV with ECX = 0 returns XCR0 split across EDX (high) and EAX (low), joined here into one
    // 64-bit value.
    __asm__ __volatile__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (std::uint64_t{high} << 32) | low;
#endif
}

// The fastest of `rounds` rounds of `count` operations, in nanoseconds, on
// the scalar double unit: value = operation(left, right, addend). (Takes
// and gives no double by value: on 32-bit x86 its callers may keep doubles
// on x87.)
#if defined(__GNUC__)
// The value is used, and the operand may have changed: the compiler must
// compute each time, and only once.
#define KEEP(value, left)                               \
    __asm__ __volatile__("" : : "x"(value));            \
    __asm__ __volatile__("" : "+x"(left))
#else
// Without inline assembly each value is written to a volatile, so the compiler cannot drop the
// computation. One static sink is shared by every call of the expanded function.
#define KEEP(value, left)            \
    static volatile double sink;     \
    sink = _mm_cvtsd_f64(value)
#endif
// Rounds of zero or fewer leave best at -1. Otherwise the smallest round time wins, e.g. rounds
// taking 900, 850 and 870 ns give 850.
#define TIMED_ROUNDS(attributes, name, compute)                                                                \
    attributes std::int64_t name(const TimedOperands* operands, int count, int rounds) {                      \
        std::int64_t best = -1;                                                                                \
        for (int round = 0; round < rounds; ++round) {                                                         \
            __m128d left = _mm_set_sd(operands->a);                                                            \
            const __m128d right = _mm_set_sd(operands->b), addend = _mm_set_sd(operands->c);                  \
            (void)right;                                                                                       \
            (void)addend;                                                                                      \
            const auto start = std::chrono::steady_clock::now();                                               \
            for (int i = 0; i < count; ++i) {                                                                  \
                const __m128d value = compute;                                                                 \
                KEEP(value, left);                                                                             \
            }                                                                                                  \
            const auto elapsed = std::chrono::steady_clock::now() - start;                                     \
            const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();   \
            if (best < 0 || ns < best) best = ns;                                                              \
        }                                                                                                      \
        return best;                                                                                           \
    }
// Every timer but one uses left and right. The square root times sqrt_sd of left alone, and the
// fused multiply-add writes addend + left × right into a copy of addend, since fma_sd takes its
// accumulator by value.
TIMED_ROUNDS(FLUSH_CHECK_PROBE_UNIT_ENTRY FLUSH_CHECK_PROBE_UNIT_CODE, time_multiply, multiply_sd(left, right))
TIMED_ROUNDS(FLUSH_CHECK_PROBE_UNIT_ENTRY FLUSH_CHECK_PROBE_UNIT_CODE, time_add, add_sd(left, right))
TIMED_ROUNDS(FLUSH_CHECK_PROBE_UNIT_ENTRY FLUSH_CHECK_PROBE_UNIT_CODE, time_divide, divide_sd(left, right))
TIMED_ROUNDS(FLUSH_CHECK_PROBE_UNIT_ENTRY FLUSH_CHECK_PROBE_UNIT_CODE, time_sqrt, sqrt_sd(left, left))
TIMED_ROUNDS(FLUSH_CHECK_PROBE_UNIT_ENTRY FMA_CODE, time_fma, fma_sd(addend, left, right))

// What CPUID and XCR0 say of the extensions beyond SSE.
struct Extensions {
    // Which vector register files the processor and operating system provide, as worked out by
    // x86_vector_units.
    X86VectorUnits vector_units;
    // Each flag is set only when both the CPUID bit and the register file the extension runs on
    // are present.
    bool fma, f16c, avx512_fp16, avx512_bf16;
};

Extensions extensions() {
    const std::uint32_t ecx = cpuid(1).ecx;
    const CpuidRegisters leaf7 = cpuid(7), leaf7_1 = cpuid(7, 1);
    // XCR0 is read only where the OSXSAVE bit is set. Elsewhere 0 is passed, so no state that
    // depends on XCR0 counts as saved.
    const X86VectorUnits units = x86_vector_units(ecx, leaf7.ebx, (ecx & kCpuidOsxsave) ? xcr0() : 0);
    constexpr std::uint32_t kFma = 1u << 12, kF16c = 1u << 29;                  // leaf 1 ECX
    constexpr std::uint32_t kAvx512bw = 1u << 30, kAvx512vl = 1u << 31;         // leaf 7 EBX
    constexpr std::uint32_t kAvx512fp16 = 1u << 23;                             // leaf 7 EDX
    constexpr std::uint32_t kAvx512bf16 = 1u << 5;                              // leaf 7.1 EAX
    // The FP16 and BF16 probes use 128-bit forms under AVX-512, so both need the BW and VL bits as
    // well as their own.
    const bool bw_vl = (leaf7.ebx & kAvx512bw) && (leaf7.ebx & kAvx512vl);
    return Extensions{units, units.avx && (ecx & kFma), units.avx && (ecx & kF16c),
                      units.avx512 && bw_vl && (leaf7.edx & kAvx512fp16),
                      units.avx512 && bw_vl && (leaf7_1.eax & kAvx512bf16)};
}

// Why a unit that needs the AVX (or AVX-512) registers is absent.
const char* absent_reason(bool has_it, bool registers_saved, const char* lacking) {
    // Missing registers are reported first, so a processor that has the extension but lacks saved
    // registers is described by the register reason.
    if (!registers_saved) return "the processor or the operating system lacks the AVX registers it needs";
    return has_it ? nullptr : lacking;
}

} // namespace

std::vector<Unit> units_here() {
    using O = Operation;
    using F = Format;
    // These sixteen SSE units (multiply, add, divide and square root in four shapes) are listed on
    // every x86 machine. Units that need a CPUID check are appended after them.
    std::vector<Unit> units = {
        {"sse-scalar-single", O::multiply, F::single, probe_sse<ScalarSingle, O::multiply, multiply_ss>},
        {"sse-scalar-double", O::multiply, F::double_precision, probe_sse<ScalarDouble, O::multiply, multiply_sd>},
        {"sse-packed-single", O::multiply, F::single, probe_sse<PackedSingle, O::multiply, multiply_ps>},
        {"sse-packed-double", O::multiply, F::double_precision, probe_sse<PackedDouble, O::multiply, multiply_pd>},
        {"sse-scalar-single", O::add, F::single, probe_sse<ScalarSingle, O::add, add_ss>},
        {"sse-scalar-double", O::add, F::double_precision, probe_sse<ScalarDouble, O::add, add_sd>},
        {"sse-packed-single", O::add, F::single, probe_sse<PackedSingle, O::add, add_ps>},
        {"sse-packed-double", O::add, F::double_precision, probe_sse<PackedDouble, O::add, add_pd>},
        {"sse-scalar-single", O::divide, F::single, probe_sse<ScalarSingle, O::divide, divide_ss>},
        {"sse-scalar-double", O::divide, F::double_precision, probe_sse<ScalarDouble, O::divide, divide_sd>},
        {"sse-packed-single", O::divide, F::single, probe_sse<PackedSingle, O::divide, divide_ps>},
        {"sse-packed-double", O::divide, F::double_precision, probe_sse<PackedDouble, O::divide, divide_pd>},
        {"sse-scalar-single", O::sqrt, F::single, probe_sse<ScalarSingle, O::sqrt, sqrt_ss>},
        {"sse-scalar-double", O::sqrt, F::double_precision, probe_sse<ScalarDouble, O::sqrt, sqrt_sd>},
        {"sse-packed-single", O::sqrt, F::single, probe_sse<PackedSingle, O::sqrt, sqrt_ps>},
        {"sse-packed-double", O::sqrt, F::double_precision, probe_sse<PackedDouble, O::sqrt, sqrt_pd>},
    };
    // The same extension check also gates FMA timing in nanoseconds_per_operation.
    const Extensions here = extensions();
    // The FMA encodings are VEX-encoded, so they also need AVX. Extensions already requires
    // units.avx for this flag.
    if (here.fma) {
        units.push_back({"sse-scalar-single", O::fma, F::single, probe_fma<ScalarSingle, fma_ss>});
        units.push_back({"sse-scalar-double", O::fma, F::double_precision, probe_fma<ScalarDouble, fma_sd>});
        units.push_back({"sse-packed-single", O::fma, F::single, probe_fma<PackedSingle, fma_ps>});
        units.push_back({"sse-packed-double", O::fma, F::double_precision, probe_fma<PackedDouble, fma_pd>});
    }
    // The trailing Format gives a conversion's source, and the Format before the probe gives its
    // target. The rsqrt and rcp entries have no source format.
    const Unit conversions[] = {
        {"sse-scalar-single", O::convert, F::single, probe_narrowing<ScalarDouble, ScalarSingle, convert_sd_ss>,
         F::double_precision},
        {"sse-scalar-double", O::convert, F::double_precision,
         probe_widening<ScalarSingle, ScalarDouble, convert_ss_sd>, F::single},
        {"sse-packed-single", O::convert, F::single,
         probe_narrowing<PackedDouble, PackedSingleOfTwo, convert_pd_ps>, F::double_precision},
        {"sse-packed-double", O::convert, F::double_precision,
         probe_widening<PackedSingle, PackedDouble, convert_ps_pd>, F::single},
        {"sse-packed-single", O::rsqrt, F::single, probe_sse<PackedSingle, O::rsqrt, rsqrt_ps>},
        {"sse-packed-single", O::rcp, F::single, probe_sse<PackedSingle, O::rcp, rcp_ps>},
    };
    // The conversions and approximations go after any FMA units and before the AVX units.
    units.insert(units.end(), std::begin(conversions), std::end(conversions));
#if defined(__GNUC__)
    if (here.f16c) {
        units.push_back({"f16c", O::convert, F::half, probe_f16c_to_half, F::single});
        units.push_back({"f16c", O::convert, F::single, probe_f16c_to_single, F::half});
    }
#endif
    // The AVX and AVX-512 probes rely on vector_units alone. Their instructions exist wherever
    // those registers are saved.
    if (here.vector_units.avx) units.push_back({"avx-packed-double", O::multiply, F::double_precision, probe_avx_packed_double});
    if (here.vector_units.avx512) {
        units.push_back({"avx512-packed-double", O::multiply, F::double_precision, probe_avx512_packed_double});
    }
#if defined(__GNUC__)
    if (here.avx512_fp16) {
        units.push_back({"avx512-fp16-scalar", O::multiply, F::half, probe_avx512_fp16_scalar});
        units.push_back({"avx512-fp16-packed", O::multiply, F::half, probe_avx512_fp16_packed});
    }
    if (here.avx512_bf16) units.push_back({"avx512-bf16", O::dot, F::bfloat16, probe_avx512_bf16});
    // Listed on every GCC-style build, without a CPUID check.
    units.push_back({"x87-double", O::multiply, F::double_precision, probe_x87_double});
#endif
    return units;
}

// Builds the list of units absent here, each with its reason. Units that are present leave no
// entry.
std::vector<AbsentUnit> units_absent() {
    std::vector<AbsentUnit> absent;
    const Extensions here = extensions();
    const bool avx = here.vector_units.avx, avx512 = here.vector_units.avx512;
    // A null reason means the unit is present. The two packed-double rows pass true for has_it, so
    // only missing registers can make them absent.
    const std::pair<const char*, const char*> checks[] = {
        {"sse fma", absent_reason(here.fma, avx, "the processor has no FMA")},
        {"f16c", absent_reason(here.f16c, avx, "the processor has no F16C")},
        {"avx-packed-double", absent_reason(true, avx, "")},
        {"avx512-packed-double", absent_reason(true, avx512, "")},
        {"avx512-fp16", absent_reason(here.avx512_fp16, avx512, "the processor has no AVX512-FP16")},
        {"avx512-bf16", absent_reason(here.avx512_bf16, avx512, "the processor has no AVX512_BF16")},
    };
    // Only entries with a reason are kept, in the order of checks.
    for (const auto& [name, reason] : checks) {
        if (reason) absent.push_back({name, reason});
    }
#if !defined(__GNUC__)
    // A build without inline assembly compiles none of these probes, so it always reports them in
    // one combined entry.
    absent.push_back({"f16c, avx512-fp16, avx512-bf16, x87-double", "this build has no inline assembly to probe them"});
#endif
    return absent;
}

std::vector<SurveyMode> survey_modes() {
    // The four settings: no flushing, each flag alone, and the two together.
    return {{"none", 0}, {"FTZ", kFlushToZero}, {"DAZ", kDenormalsAreZero}, {"FTZ+DAZ", kFlushDenormals}};
}

FpModeBits probe_register_value(FpModeBits flushing_bits) {
    // The flushing bits are OR'd onto this base, so for "none" (0) the value is 0x1F80 itself.
    constexpr FpModeBits kAllExceptionsMasked = 0x1F80; // and round to nearest
    return kAllExceptionsMasked | flushing_bits;
}

// Every timing in this file runs on scalar double SSE, so the costs are reported under this unit's
// name.
const char* cost_unit_name() { return "sse-scalar-double"; }

double nanoseconds_per_operation(Operation operation, const TimedOperands& operands, int count, int rounds) {
    // Stays -1 for operations with no timer, and for FMA where the processor lacks it.
    std::int64_t ns = -1;
    switch (operation) {
    case Operation::multiply:
        ns = time_multiply(&operands, count, rounds);
        break;
    case Operation::add:
        ns = time_add(&operands, count, rounds);
        break;
    case Operation::divide:
        ns = time_divide(&operands, count, rounds);
        break;
    case Operation::sqrt:
        ns = time_sqrt(&operands, count, rounds);
        break;
    case Operation::fma:
        // Checked on every call, because time_fma contains FMA instructions that must not run
        // where they are absent.
        if (extensions().fma) ns = time_fma(&operands, count, rounds);
        break;
    default:
        break;
    }
    // Divides the best round's total by count, e.g. 2,000,000 ns over 1,000,000 operations gives
    // 2.0 ns each. A missing time gives -1.0.
    return ns < 0 ? -1.0 : static_cast<double>(ns) / count;
}

#endif
