// What the decoders of mode_effect.h (mode_effect_x86.cpp,
// mode_effect_arm.cpp, mode_effect_arm32.cpp) share: the values followed,
// the state of registers and stack slots, and the walk over paths.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mode_effect.h"

namespace mode_effect_detail {

// A register's or a stack slot's value. Bits: its low 32 bits, each either a
// constant (in mask) or the entry mode's bit at the same place; the bitwise
// operations keep every bit where it is, so that stays exact. Stack: an
// address in the function's own frame, `offset` bytes from a base (0: the
// stack pointer at entry; others: one realigned by an AND).
struct Val {
    enum class Kind : std::uint8_t { unknown, bits, stack };
    Kind kind = Kind::unknown;
    std::uint32_t mask = 0;
    std::uint32_t bits = 0;
    std::uint32_t base = 0;
    std::int64_t offset = 0;

    friend bool operator==(const Val& a, const Val& b) {
        if (a.kind != b.kind) return false;
        if (a.kind == Kind::bits) return a.mask == b.mask && a.bits == b.bits;
        if (a.kind == Kind::stack) return a.base == b.base && a.offset == b.offset;
        return true;
    }
    friend bool operator!=(const Val& a, const Val& b) { return !(a == b); }
};

inline Val bits_val(std::uint32_t mask, std::uint32_t bits) {
    Val v;
    v.kind = Val::Kind::bits;
    v.mask = mask;
    v.bits = bits & mask;
    return v;
}
inline Val constant(std::uint32_t value) { return bits_val(~0u, value); }
inline Val entry_mode() { return bits_val(0, 0); }
inline Val stack_address(std::uint32_t base, std::int64_t offset) {
    Val v;
    v.kind = Val::Kind::stack;
    v.base = base;
    v.offset = offset;
    return v;
}
inline bool is_bits(const Val& v) { return v.kind == Val::Kind::bits; }
inline bool is_constant(const Val& v) { return is_bits(v) && v.mask == ~0u; }

inline ModeValue mode_value_of(const Val& v) {
    if (!is_bits(v)) return ModeValue{};
    return ModeValue{true, v.mask, v.bits};
}

// Bits [shift, shift + width) that the 32 followed hold.
inline std::uint32_t field_mask(unsigned shift, unsigned width) {
    if (shift >= 32) return 0;
    const std::uint32_t from_shift = ~0u << shift;
    return shift + width >= 32 ? from_shift : from_shift & ~(~0u << (shift + width));
}

inline Val or_of(const Val& a, const Val& b) {
    if (!is_bits(a) || !is_bits(b)) return Val{};
    const std::uint32_t ones = a.bits | b.bits;
    const std::uint32_t zeros = (a.mask & ~a.bits) & (b.mask & ~b.bits);
    return bits_val(ones | zeros, ones);
}

inline Val and_of(const Val& a, const Val& b) {
    if (!is_bits(a) || !is_bits(b)) return Val{};
    const std::uint32_t zeros = (a.mask & ~a.bits) | (b.mask & ~b.bits);
    const std::uint32_t ones = a.bits & b.bits;
    return bits_val(zeros | ones, ones);
}

// An entry bit XORed with a constant 1 is its complement, which no Val
// holds: such a result is unknown. An entry bit XORed with itself is 0.
inline Val xor_of(const Val& a, const Val& b) {
    if (!is_bits(a) || !is_bits(b)) return Val{};
    const std::uint32_t flipped = (a.bits & ~b.mask) | (b.bits & ~a.mask);
    if (flipped != 0) return Val{};
    const std::uint32_t both = a.mask & b.mask;
    return bits_val(both | (~a.mask & ~b.mask), a.bits ^ b.bits);
}

inline Val not_of(const Val& v) { return is_constant(v) ? constant(~v.bits) : Val{}; }

// Bits [from, from + width) of v, moved to [to, to + width), the rest 0. An
// entry bit cannot change place, and neither can bits past the 32 followed.
inline Val moved(const Val& v, unsigned from, unsigned to, unsigned width) {
    if (from == to) return v;
    if (!is_bits(v) || from + width > 32) return Val{};
    const std::uint32_t field = field_mask(from, width);
    if ((v.mask & field) != field) return Val{};
    const std::uint32_t value = (v.bits & field) >> from;
    return constant(to >= 32 ? 0 : value << to);
}

// old with the bits in field replaced by new_bits'.
inline Val merged(const Val& old, const Val& new_bits, std::uint32_t field) {
    if (field == ~0u) return new_bits;
    if (!is_bits(old) || !is_bits(new_bits)) return Val{};
    return bits_val((old.mask & ~field) | (new_bits.mask & field), (old.bits & ~field) | (new_bits.bits & field));
}

// An operand's value: its bits are v's from bit `shift` on (a high-byte
// register, or a part of a stack slot).
struct Field {
    Val v;
    unsigned shift = 0;
};

// A stack slot: `size` bytes at `offset` from a base; val holds its first 4.
struct Slot {
    std::uint32_t base;
    std::int64_t offset;
    std::uint32_t size;
    Val val;

    friend bool operator==(const Slot& a, const Slot& b) {
        return a.base == b.base && a.offset == b.offset && a.size == b.size && a.val == b.val;
    }
};

struct State {
    // x86: the 16 general registers (rsp is 4); AArch64: x0-x30, SP as 31;
    // 32-bit ARM: r0-r15, and what else its paths carry (mode_effect_arm32.cpp)
    std::array<Val, 32> reg{};
    Val mode = entry_mode();
    std::vector<Slot> slots;  // by base, then offset; none overlap

    friend bool operator==(const State& a, const State& b) {
        return a.mode == b.mode && a.reg == b.reg && a.slots == b.slots;
    }
};

constexpr std::size_t kMaxSlots = 64;
constexpr std::uint64_t kWholeBase = std::uint64_t{1} << 40;  // a write whose size is not known

inline bool overlaps(const Slot& s, std::uint32_t base, std::int64_t offset, std::uint64_t size) {
    if (s.base != base) return false;
    return s.offset < offset + static_cast<std::int64_t>(size) && offset < s.offset + s.size;
}

// Memory of the stack changed where nothing tells what it now holds: the
// slots it overlaps go, and every slot of another base, which may be the
// same memory.
inline void forget_memory(State& state, std::uint32_t base, std::int64_t offset, std::uint64_t size) {
    auto gone = [&](const Slot& s) { return s.base != base || overlaps(s, base, offset, size); };
    state.slots.erase(std::remove_if(state.slots.begin(), state.slots.end(), gone), state.slots.end());
}

inline void forget_other_bases(State& state, std::uint32_t base) {
    auto gone = [&](const Slot& s) { return s.base != base; };
    state.slots.erase(std::remove_if(state.slots.begin(), state.slots.end(), gone), state.slots.end());
}

// What a callee may overwrite: the stack below the stack pointer (any of
// it, where the stack pointer is not known).
inline void forget_below(State& state, const Val& stack_pointer) {
    if (stack_pointer.kind != Val::Kind::stack) {
        state.slots.clear();
        return;
    }
    auto gone = [&](const Slot& s) { return s.base == stack_pointer.base && s.offset < stack_pointer.offset; };
    state.slots.erase(std::remove_if(state.slots.begin(), state.slots.end(), gone), state.slots.end());
}

inline Field load(const State& state, std::uint32_t base, std::int64_t offset, unsigned size) {
    for (const Slot& s : state.slots) {
        if (s.base != base || s.offset > offset || offset + size > s.offset + s.size) continue;
        const auto byte = static_cast<unsigned>(offset - s.offset);
        if (s.val.kind == Val::Kind::stack) return Field{byte == 0 && size == s.size ? s.val : Val{}, 0};
        if (byte == 0) return Field{s.val, 0};
        if (byte + size <= 4) return Field{s.val, 8 * byte};
        return Field{};
    }
    return Field{};
}

inline void store(State& state, std::uint32_t base, std::int64_t offset, unsigned size, const Field& value) {
    for (Slot& s : state.slots) {
        if (s.base != base || s.offset > offset || offset + size > s.offset + s.size || size == s.size) continue;
        const auto byte = static_cast<unsigned>(offset - s.offset);
        if (byte + size > 4 || !is_bits(s.val)) break;
        // Within a larger slot's first 4 bytes: they change only where written.
        s.val = merged(s.val, moved(value.v, value.shift, 8 * byte, 8 * size), field_mask(8 * byte, 8 * size));
        forget_other_bases(state, base);
        return;
    }
    // Slots the write overlaps go, but for their bytes before it.
    std::vector<Slot> kept;
    for (const Slot& s : state.slots) {
        if (s.base != base) continue;
        if (!overlaps(s, base, offset, size)) {
            kept.push_back(s);
        } else if (s.offset < offset && is_bits(s.val)) {
            kept.push_back(Slot{base, s.offset, static_cast<std::uint32_t>(std::min<std::int64_t>(offset - s.offset, 4)),
                                s.val});
        }
    }
    // An unknown value needs no slot: where there is none, a load finds
    // nothing known either. Past a bound, the deepest slots go.
    const Slot slot{base, offset, size, moved(value.v, value.shift, 0, 8 * size)};
    if (slot.val.kind != Val::Kind::unknown) {
        auto at = std::find_if(kept.begin(), kept.end(), [&](const Slot& s) { return s.offset > offset; });
        kept.insert(at, slot);
    }
    if (kept.size() > kMaxSlots) kept.erase(kept.begin(), kept.end() - kMaxSlots);
    state.slots = std::move(kept);
}

// The function's paths through one instruction: where each goes on, and
// what the instruction did to the mode.
struct Step {
    std::vector<std::pair<std::size_t, State>> next;   // the next instruction
    std::vector<std::pair<std::size_t, State>> jumps;  // where a branch goes, where paths may meet
    bool writes = false;  // a writer of the mode, which wrote `written`
    Val written;
    std::vector<Val> returned;  // values of the mode where a path left the function
    bool lost = false;          // a path that cannot be followed on
};

// Paths that reach an instruction a branch goes to with different states
// are followed apart up to this many. Past it, paths with the same mode
// value are joined, so that the values stay apart (as many again); past
// that, one state, the join of all, stands for them all. A join only loses
// what the states differ in, so it settles, and as every loop has a branch
// back, every path ends after a bounded number of steps. States are kept
// only where branches go: paths meet there, and nowhere else.
constexpr std::size_t kStatesApart = 8;
constexpr std::size_t kMaxSteps = 100000;

inline State joined(const State& a, const State& b) {
    State j;
    for (std::size_t i = 0; i < a.reg.size(); ++i) j.reg[i] = a.reg[i] == b.reg[i] ? a.reg[i] : Val{};
    j.mode = a.mode == b.mode ? a.mode : Val{};
    for (const Slot& s : a.slots) {
        if (std::find(b.slots.begin(), b.slots.end(), s) != b.slots.end()) j.slots.push_back(s);
    }
    return j;
}

inline void add_distinct(std::vector<ModeValue>& values, const ModeValue& value) {
    auto at = std::lower_bound(values.begin(), values.end(), value);
    if (at == values.end() || *at != value) values.insert(at, value);
}

// The paths are followed lowest offset first: where code only goes forward,
// every path into an instruction has come before it is followed on, so the
// paths waiting are few, and those that meet are joined early.
inline FunctionModeEffect follow_paths(std::size_t size, const State& entry,
                                       const std::function<Step(std::size_t, const State&)>& step) {
    struct Seen {
        enum class Phase { apart, by_mode, one };
        Phase phase = Phase::apart;
        std::vector<State> states;
    };
    using Work = std::pair<std::size_t, State>;
    auto later = [](const Work& a, const Work& b) { return a.first > b.first; };
    std::vector<Work> work;  // a heap, lowest offset on top
    std::unordered_map<std::size_t, Seen> seen;
    FunctionModeEffect effect;
    std::map<std::size_t, std::vector<ModeValue>> writes;

    auto follow = [&](std::size_t at, State state) {
        work.emplace_back(at, std::move(state));
        std::push_heap(work.begin(), work.end(), later);
    };
    auto same_mode = [](std::vector<State>& states, const State& state) {
        return std::find_if(states.begin(), states.end(), [&](const State& s) { return s.mode == state.mode; });
    };
    // Joins state into the one standing for its mode's paths, or into the
    // one standing for all; whatever changed is followed on.
    auto join_in = [&](std::size_t at, Seen& here, const State& state) {
        auto into = here.phase == Seen::Phase::one ? here.states.begin() : same_mode(here.states, state);
        if (into == here.states.end() && here.states.size() < kStatesApart) {
            here.states.push_back(state);
            return follow(at, state);
        }
        const bool collapses = into == here.states.end();
        if (collapses) {
            into = here.states.begin();
            for (auto s = here.states.begin() + 1; s != here.states.end(); ++s) *into = joined(*into, *s);
            here.states.erase(into + 1, here.states.end());
            here.phase = Seen::Phase::one;
        }
        const State all = joined(*into, state);
        if (all == *into && !collapses) return;
        *into = all;
        follow(at, all);
    };
    auto arrive = [&](std::size_t at, State state, bool by_jump) {
        if (at >= size) {
            effect.complete = false;
            return;
        }
        auto found = seen.find(at);
        if (found == seen.end() && !by_jump) return follow(at, std::move(state));
        Seen& here = found != seen.end() ? found->second : seen[at];
        if (here.phase != Seen::Phase::apart) return join_in(at, here, state);
        if (std::find(here.states.begin(), here.states.end(), state) != here.states.end()) return;
        if (here.states.size() < kStatesApart) {
            here.states.push_back(state);
            return follow(at, std::move(state));
        }
        // Too many apart: from now on, one state for each mode value.
        const std::vector<State> apart = std::move(here.states);
        here.states.clear();
        here.phase = Seen::Phase::by_mode;
        for (const State& s : apart) {
            const auto into = same_mode(here.states, s);
            if (into == here.states.end()) {
                here.states.push_back(s);
            } else {
                *into = joined(*into, s);
            }
        }
        for (const State& s : here.states) {
            if (std::find(apart.begin(), apart.end(), s) == apart.end()) follow(at, s);
        }
        join_in(at, here, state);
    };

    arrive(0, entry, false);
    for (std::size_t steps = 0; !work.empty(); ++steps) {
        if (steps == kMaxSteps) {
            effect.complete = false;
            break;
        }
        std::pop_heap(work.begin(), work.end(), later);
        const Work item = std::move(work.back());
        work.pop_back();
        Step out = step(item.first, item.second);
        if (out.writes) add_distinct(writes[item.first], mode_value_of(out.written));
        for (const Val& v : out.returned) add_distinct(effect.at_return, mode_value_of(v));
        if (out.lost) effect.complete = false;
        for (auto& jump : out.jumps) arrive(jump.first, std::move(jump.second), true);
        for (auto& next : out.next) arrive(next.first, std::move(next.second), false);
    }
    for (auto& w : writes) effect.writers.push_back(WriterEffect{w.first, std::move(w.second)});
    return effect;
}

} // namespace mode_effect_detail
