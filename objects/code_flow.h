// How one instruction moves the flow of control, for following code from
// what the loader or an importer runs: one source per family
// (code_flow_x86.cpp with Zydis, code_flow_arm.cpp), built on every machine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mode_writes.h"

struct Flow {
    enum class Kind {
        next,     // goes on to the next instruction
        call,     // calls target (or through slot), then goes on
        jump,     // goes to target (or through slot) only
        branch,   // goes to target or on
        stop,     // returns, traps, or jumps where the code does not show
        invalid,  // no instruction here
    };
    Kind kind = Kind::invalid;
    std::size_t length = 0;
    std::uint64_t target = 0;        // a direct call's or jump's (32-bit ARM: bit 0 set where it is T32)
    std::uint64_t slot = 0;          // where a call or jump through memory reads its target (0: not known)
    std::uint64_t address_taken = 0; // an address the instruction forms (x86 LEA from RIP; AArch64 ADRP and ADD)
    bool padding = false;            // does nothing, as compilers pad between functions (NOP, INT3)
};

namespace x86_flow {
Flow at(const std::uint8_t* code, std::size_t size, std::uint64_t address, bool code_is_32_bit, std::uint64_t plt_got);
}
namespace aarch64_flow {
Flow at(const std::uint8_t* code, std::size_t size, std::uint64_t address);
}
namespace arm32_flow {
Flow at(const std::uint8_t* code, std::size_t size, std::uint64_t address, bool thumb);
}

// The instruction at `address`, whose bytes are code[0, size). plt_got is
// the base i386's PLT addresses its slots from (%ebx), 0 where none. 32-bit
// ARM code is A32 for arm32, T32 for thumb32.
inline Flow flow_at(CodeFamily family, const std::uint8_t* code, std::size_t size, std::uint64_t address,
                    std::uint64_t plt_got) {
    if (is_arm32(family)) return arm32_flow::at(code, size, address, family == CodeFamily::thumb32);
    if (family == CodeFamily::aarch64) return aarch64_flow::at(code, size, address);
    return x86_flow::at(code, size, address, family == CodeFamily::x86_32, plt_got);
}
