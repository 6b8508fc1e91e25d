// Floating-point states a program may find itself in at main: left there by
// a library loaded before it (one that enables a trap, as
// feenableexcept(FE_UNDERFLOW) does, or that switches flushing on) or by a
// parent's rounding. The programs must report the same under each.
#pragma once

#include <cstdint>
#include <cstring>

#include "fp_mode.h"

#if defined(FLUSH_CHECK_ARCH_X86) && defined(__GNUC__)
#define START_STATES_SET_X87 1
#endif

struct StartState {
    const char* name;
    FpModeBits clear, set; // in the mode register
#if defined(START_STATES_SET_X87)
    std::uint16_t x87_clear, x87_set; // in the x87 control word
#endif
};

#if defined(FLUSH_CHECK_ARCH_X86)
// MXCSR: UM bit 11, RC bits 13-14 (01 down, 10 up). x87 control word: UM
// bit 4, RC bits 10-11 (01 down, 10 up).
inline constexpr StartState kStartStates[] = {
    {"default", 0, 0, 0, 0},
    {"underflow_trap", 0x0800, 0, 0x0010, 0},
    {"ftz_daz", 0, 0x8040, 0, 0},
    {"ftz", 0, 0x8000, 0, 0},
    {"round_up", 0x6000, 0x4000, 0x0C00, 0x0800},
    {"round_down", 0x6000, 0x2000, 0x0C00, 0x0400},
};
#else
// FPCR/FPSCR: UFE bit 11 (cores without trapping ignore it), FZ bit 24 for
// both flushing modes, RMode bits 22-23 (01 up, 10 down).
inline constexpr StartState kStartStates[] = {
    {"default", 0, 0},
    {"underflow_trap", 0, FpModeBits{1} << 11},
    {"ftz_daz", 0, FpModeBits{1} << 24},
    {"ftz", 0, FpModeBits{1} << 24},
    {"round_up", FpModeBits{3} << 22, FpModeBits{1} << 22},
    {"round_down", FpModeBits{3} << 22, FpModeBits{2} << 22},
};
#endif

inline void enter_start_state(const StartState& state) {
#if defined(START_STATES_SET_X87)
    write_x87_control(static_cast<std::uint16_t>((read_x87_control() & ~state.x87_clear) | state.x87_set));
#endif
    write_fp_mode((read_fp_mode() & ~state.clear) | state.set);
}

// The state named, or nullptr.
inline const StartState* start_state_named(const char* name) {
    for (const StartState& state : kStartStates) {
        if (std::strcmp(state.name, name) == 0) return &state;
    }
    return nullptr;
}
