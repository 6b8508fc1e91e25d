// What one function writes to the floating-point mode register (x86's MXCSR,
// AArch64's FPCR, 32-bit ARM's FPSCR), found by following its machine code
// without running it: values are followed from reads of the register to its
// writes on every path, and where the code does not show a value, the answer
// says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mode_writes.h"


// A value of the mode register, relative to its value where the function was
// entered: the bits in known_mask are constants the code shows (known_bits
// holds them), every other bit is the entry value's. Not shown: the code does
// not show the value (loaded from memory it did not write, FXRSTOR from such
// memory, XRSTOR, a register it cannot follow, an argument).
struct ModeValue {
    bool shown = false;
    std::uint32_t known_mask = 0;
    std::uint32_t known_bits = 0;

    friend bool operator==(const ModeValue& a, const ModeValue& b) {
        return a.shown == b.shown && a.known_mask == b.known_mask && a.known_bits == b.known_bits;
    }
    friend bool operator!=(const ModeValue& a, const ModeValue& b) { return !(a == b); }
    friend bool operator<(const ModeValue& a, const ModeValue& b) {
        if (a.shown != b.shown) return b.shown;
        if (a.known_mask != b.known_mask) return a.known_mask < b.known_mask;
        return a.known_bits < b.known_bits;
    }
};

struct WriterEffect {
    std::size_t offset;              // the writer's offset into the code given
    std::vector<ModeValue> written;  // the distinct values written, in ModeValue's order
};

struct FunctionModeEffect {
    std::vector<WriterEffect> writers;  // every writer reached from the start, by offset
    std::vector<ModeValue> at_return;   // the register's distinct values at each return reached
    bool complete = true;               // false where some path could not be followed
};

// code: the function's bytes from its first instruction; size: its length (or
// an upper bound: paths end at returns).
FunctionModeEffect mode_effect_of_function(CodeFamily family, const std::uint8_t* code, std::size_t size);

namespace mode_effect_detail {

FunctionModeEffect mode_effect_x86(const std::uint8_t* code, std::size_t size, bool code_is_32_bit);
FunctionModeEffect mode_effect_aarch64(const std::uint8_t* code, std::size_t size);
FunctionModeEffect mode_effect_arm32(const std::uint8_t* code, std::size_t size, bool thumb);

}  // namespace mode_effect_detail

inline FunctionModeEffect mode_effect_of_function(CodeFamily family, const std::uint8_t* code, std::size_t size) {
    switch (family) {
        case CodeFamily::x86_64: return mode_effect_detail::mode_effect_x86(code, size, false);
        case CodeFamily::x86_32: return mode_effect_detail::mode_effect_x86(code, size, true);
        case CodeFamily::aarch64: return mode_effect_detail::mode_effect_aarch64(code, size);
        case CodeFamily::arm32: return mode_effect_detail::mode_effect_arm32(code, size, false);
        case CodeFamily::thumb32: return mode_effect_detail::mode_effect_arm32(code, size, true);
    }
    FunctionModeEffect none;
    none.complete = false;
    return none;
}
