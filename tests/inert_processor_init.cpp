// A processor initialization that applies no mode and says on standard error
// how it was called. Linked into the program in place of the real one, it
// shows that the program sets the modes itself, and that it asks for both
// modes and no feature beyond the ones it needs.
#include <cinttypes>
#include <cstdio>

#include "fp_mode.h"

bool init_processor(std::uint32_t mode_flags, std::uint64_t required_features, const ProcessorFacts&) {
    if (mode_flags == (kInitFlushToZero | kInitDenormalsAreZero) && required_features == kRequiredFeatures) {
        std::fprintf(stderr, "init_processor: both modes, the required features\n");
    } else {
        std::fprintf(stderr, "init_processor: mode flags %" PRIu32 ", required features 0x%" PRIx64 "\n",
                     mode_flags, required_features);
    }
    return true;
}
