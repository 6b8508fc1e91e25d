// Fixtures for tests that change the floating-point mode register: they put
// back the value they found, whatever the test did.
#pragma once

#include <gtest/gtest.h>

#include "fp_mode.h"

// Leaves the test (or its SetUp) unless the processor accepts every bit of
// bits. Only some 32-bit x86 processors truly lack one (DAZ): the test is
// skipped there. Every other processor the program runs on has them all, so
// there a missing bit means the processor facts are wrong: the test fails.
#if defined(FLUSH_CHECK_ARCH_X86_32)
#define REQUIRE_FLUSHING_BITS(bits)                                                     \
    if ((supported_flush_bits() & (bits)) != (bits))                                    \
    GTEST_SKIP() << "this processor has no DAZ (FXSAVE's MXCSR_MASK lacks bit 6)"
#else
#define REQUIRE_FLUSHING_BITS(bits)                                                     \
    if ((supported_flush_bits() & (bits)) != (bits))                                    \
    FAIL() << "the processor facts deny a flushing mode that every processor of this family has"
#endif

// Puts back the register and what lies beside it (the x87 unit's control
// and status words on x86), so that a test may change those too.
class SavedFpModeTest : public testing::Test {
protected:
    void SetUp() override { saved_ = save_fp_environment(); }
    void TearDown() override { restore_fp_environment(saved_); }

    // The mode found at the start, with neither flushing mode set.
    FpModeBits without_flushing() const { return saved_.mode & ~kFlushDenormals; }

private:
    FpEnvironment saved_{};
};

// For tests that set both flushing modes.
class FlushingModesTest : public SavedFpModeTest {
protected:
    void SetUp() override {
        SavedFpModeTest::SetUp();
        REQUIRE_FLUSHING_BITS(kFlushDenormals);
    }
};
