/*
 * Sets flush-to-zero and denormals-are-zero in the mode register when the processor has every
 * required feature; otherwise it returns false and leaves the register unchanged.
 */
#include "fp_mode.h"

bool init_processor(std::uint32_t mode_flags, std::uint64_t required_features, const ProcessorFacts& processor) {
    if ((processor.features & required_features) != required_features) return false;
    FpModeBits bits = 0;
    if (mode_flags & kInitFlushToZero) bits |= kFlushToZero;
    if (mode_flags & kInitDenormalsAreZero) bits |= kDenormalsAreZero;
    // Bits already set stay set, and a requested mode missing from processor.flush_bits is
    // silently dropped.
    write_fp_mode(read_fp_mode() | (bits & processor.flush_bits));
    return true;
}
