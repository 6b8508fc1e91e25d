#include "cells.h"

#include <cstring>

namespace {

constexpr std::uint64_t kNone = kNotAsked;

// The smallest normal number m of each format, halved: 2^-1023, 2^-127,
// 2^-15 (half) and 2^-127 (bfloat16, whose range is single's).
struct FormatPatterns {
    std::uint64_t half_smallest;  // m/2, a denormal
    std::uint64_t smallest;       // m
    std::uint64_t twice_smallest; // 2m
    std::uint64_t square_root;    // sqrt(m/8 in double, m/4 elsewhere): the probes' operand
};
constexpr FormatPatterns kDouble{0x0008000000000000, 0x0010000000000000, 0x0020000000000000, 0x1FF0000000000000};
constexpr FormatPatterns kSingle{0x00400000, 0x00800000, 0x01000000, 0x1F800000};
constexpr FormatPatterns kHalf{0x0200, 0x0400, 0x0800, 0x1C00};

const FormatPatterns& patterns_of(Format format) {
    switch (format) {
    case Format::double_precision:
        return kDouble;
    case Format::half:
        return kHalf;
    case Format::single:
    case Format::bfloat16:
        break;
    }
    return kSingle;
}

// +0 where the value was flushed; the honest pattern where it was kept.
Answer zeroed(std::uint64_t bits, std::uint64_t honest) {
    if (honest == kNone) return Answer::not_asked;
    if (bits == 0) return Answer::yes;
    return bits == honest ? Answer::no : Answer::odd;
}

// An approximation's tiny result: +0 where flushed, a single denormal kept.
Answer approximate_result(std::uint64_t bits) {
    if (bits == 0) return Answer::yes;
    return (bits & 0xFF800000) == 0 && bits <= 0xFFFFFFFF ? Answer::no : Answer::odd;
}

// An approximation of a huge value from a denormal operand: +infinity where
// the operand was read as zero, a finite positive single where it was not.
Answer approximate_operand(std::uint64_t bits) {
    if (bits == 0x7F800000) return Answer::yes;
    const std::uint64_t exponent = bits & 0x7F800000;
    return bits <= 0x7FFFFFFF && exponent != 0 && exponent != 0x7F800000 ? Answer::no : Answer::odd;
}

Answer yes_if(bool condition) { return condition ? Answer::yes : Answer::no; }

// The manuals' table. A probe whose unit, operation and format have no row
// here is reported as measured and not judged: what this machine does is
// never the documentation.
constexpr Operation kArithmetic[] = {Operation::multiply, Operation::add, Operation::divide, Operation::sqrt,
                                     Operation::fma};

#if defined(FLUSH_CHECK_ARCH_X86)
struct Rows {
    ManualRow rows[48];
    int count;
};

constexpr Rows x86_rows() {
    Rows table{};
    auto add = [&table](const char* unit, Operation operation, Format format, Rule rule) {
        table.rows[table.count++] = ManualRow{unit, operation, format, rule};
    };
    // SSE, AVX and AVX-512 arithmetic and the conversions between single and
    // double: "FTZ flushes results, DAZ zeroes operands".
    for (const char* unit : {"sse-", "avx-", "avx512-packed-"}) {
        for (Operation operation : kArithmetic) {
            add(unit, operation, Format::single, Rule::by_register);
            add(unit, operation, Format::double_precision, Rule::by_register);
        }
        add(unit, Operation::convert, Format::single, Rule::by_register);
        add(unit, Operation::convert, Format::double_precision, Rule::by_register);
    }
    // RSQRTPS and RCPPS: "These approximations read a denormal operand as
    // zero in every mode [...]. Tiny reciprocal results are flushed."
    add("sse-packed-single", Operation::rsqrt, Format::single, Rule::approximation);
    add("sse-packed-single", Operation::rcp, Format::single, Rule::approximation);
    // F16C VCVTPS2PH: "Underflow results (i.e. tiny results) are converted to
    // denormals. MXCSR.FTZ is ignored." DAZ still applies to a denormal single
    // operand.
    add("f16c", Operation::convert, Format::half, Rule::ignores_ftz);
    // AVX512_BF16 VDPBF16PS: "Output denormals are always flushed to zero and
    // input denormals are always treated as zero. MXCSR is not consulted nor
    // updated."
    add("avx512-bf16", Operation::dot, Format::bfloat16, Rule::always_flushes);
    // x87: MXCSR governs the SSE unit alone; the x87 unit has no flushing mode.
    add("x87-", Operation::multiply, Format::double_precision, Rule::never_flushes);
    return table;
}
constexpr Rows kRows = x86_rows();
#elif defined(FLUSH_CHECK_ARCH_AARCH64)
struct Rows {
    ManualRow rows[48];
    int count;
};

constexpr Rows aarch64_rows() {
    Rows table{};
    auto add = [&table](const char* unit, Operation operation, Format format, Rule rule) {
        table.rows[table.count++] = ManualRow{unit, operation, format, rule};
    };
    for (const char* unit : {"scalar-", "simd-", "sve-"}) {
        for (Operation operation : kArithmetic) {
            // FPCR.FZ: flushes denormal results and reads denormal operands
            // as zero, single and double ("FZ16 does not flush single or
            // double").
            add(unit, operation, Format::single, Rule::by_register);
            add(unit, operation, Format::double_precision, Rule::by_register);
            // FEAT_FP16: "Flushing is governed by FPCR.FZ16 (bit 19) alone:
            // FZ does not flush half-precision arithmetic".
            add(unit, operation, Format::half, Rule::by_fz16);
        }
    }
    // BFDOT without FEAT_EBF16 or with FPCR.EBF 0 (the survey leaves EBF 0):
    // it flushes "denormalized inputs and results to zero, as if
    // FPCR.{FZ, FIZ} is {1, 1}", whatever FPCR says.
    add("bfdot", Operation::dot, Format::bfloat16, Rule::always_flushes);
    return table;
}
constexpr Rows kRows = aarch64_rows();
#else
struct Rows {
    ManualRow rows[8];
    int count;
};
// 32-bit ARM: VFP obeys FPSCR.FZ; NEON always flushes, whatever FPSCR says.
constexpr Rows kRows{{{"vfp-", Operation::multiply, Format::single, Rule::by_register},
                      {"vfp-", Operation::multiply, Format::double_precision, Rule::by_register},
                      {"neon-", Operation::multiply, Format::single, Rule::always_flushes}},
                     3};
#endif

} // namespace

HonestPatterns honest_patterns(Operation operation, Format format, Format source) {
    const FormatPatterns& p = patterns_of(format);
    switch (operation) {
    case Operation::multiply: // m * 0.5, and (m/2) * 4
    case Operation::divide:   // m / 2, and (m/2) / 0.25
    case Operation::fma:      // m * 1.5 - m, and (m/2) * 4 + 0
        return {p.half_smallest, p.twice_smallest, false};
    case Operation::dot: // bfloat16 products summed in single
        return {kSingle.half_smallest, kSingle.twice_smallest, false};
    case Operation::add: // 1.5m + -m, and m/2 + m/2
        return {p.half_smallest, p.smallest, false};
    case Operation::sqrt: // no normal operand has a denormal root
        return {kNone, p.square_root, false};
    case Operation::rsqrt: // of m/4: about 2^64
        return {kNone, 0, true};
    case Operation::rcp: // of 2^127, and of m/2
        return {0, 0, true};
    case Operation::convert:
        break;
    }
    // A conversion to a narrower format has a denormal result from a normal
    // operand (2^-127 to single, 2^-15 to half), one to a wider format a
    // normal result from a denormal operand (the same values).
    if (format == Format::single && source == Format::double_precision) return {kSingle.half_smallest, kNone, false};
    if (format == Format::half) return {kHalf.half_smallest, kNone, false};
    if (format == Format::double_precision) return {kNone, 0x3800000000000000, false}; // 2^-127
    return {kNone, 0x38000000, false};                                                // half's 2^-15, in single
}

Cell judge(const ProbeBits& bits, const HonestPatterns& honest) {
    Answer compared = Answer::odd;
    if (bits.compared_equal == 1) compared = Answer::yes;
    if (bits.compared_equal == 0) compared = Answer::no;
    if (bits.compared_equal == kNone) compared = Answer::not_asked;
    if (honest.approximate) {
        return Cell{honest.denormal_result == kNone ? Answer::not_asked : approximate_result(bits.denormal_result),
                    approximate_operand(bits.denormal_operand), compared};
    }
    return Cell{zeroed(bits.denormal_result, honest.denormal_result),
                zeroed(bits.denormal_operand, honest.denormal_operand), compared};
}

const ManualRow* manual_row(const char* unit, Operation operation, Format format) {
    for (int i = 0; i < kRows.count; ++i) {
        const ManualRow& row = kRows.rows[i];
        if (row.operation == operation && row.format == format &&
            std::strncmp(unit, row.unit, std::strlen(row.unit)) == 0) {
            return &row;
        }
    }
    return nullptr;
}

Cell documented(Rule rule, FpModeBits flushing_bits) {
    switch (rule) {
    case Rule::never_flushes:
        return Cell{Answer::no, Answer::no, Answer::no};
    case Rule::always_flushes:
    case Rule::approximation:
        return Cell{Answer::yes, Answer::yes, Answer::yes};
    case Rule::by_fz16: {
#if defined(FLUSH_CHECK_ARCH_AARCH64)
        const Answer fz16 = yes_if((flushing_bits & kFlushToZero16) != 0);
        return Cell{fz16, fz16, fz16};
#else
        break;
#endif
    }
    case Rule::ignores_ftz: {
        const Answer zeroes = yes_if((flushing_bits & kDenormalsAreZero) != 0);
        return Cell{Answer::no, zeroes, zeroes};
    }
    case Rule::by_register:
        break;
    }
    // A comparison reads its operands as any other instruction does.
    const Answer zeroes = yes_if((flushing_bits & kDenormalsAreZero) != 0);
    return Cell{yes_if((flushing_bits & kFlushToZero) != 0), zeroes, zeroes};
}

std::optional<Cell> documented(const Unit& unit, const ProbeBits& bits, FpModeBits flushing_bits) {
    const ManualRow* row = manual_row(unit.name, unit.operation, unit.format);
    if (!row) return std::nullopt;
    Cell cell = documented(row->rule, flushing_bits);
    const Cell asked = judge(bits, unit);
    if (asked.flushes_results == Answer::not_asked) cell.flushes_results = Answer::not_asked;
    if (asked.zeroes_operands == Answer::not_asked) cell.zeroes_operands = Answer::not_asked;
    if (asked.compares_as_zero == Answer::not_asked) cell.compares_as_zero = Answer::not_asked;
    return cell;
}
