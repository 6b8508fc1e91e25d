// AArch64: FPCR's value followed from MRS Xt, FPCR, through general
// registers and stack slots, to MSR FPCR, Xt. Instructions are fixed 4-byte
// little-endian words, decoded here by hand, whatever the host.
#include "mode_effect_paths.h"

namespace mode_effect_detail {
namespace {

constexpr unsigned kSp = 31;

struct Code {
    const std::uint8_t* bytes;
    std::size_t size;
};

std::uint32_t word_at(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t bits_at(std::uint32_t w, unsigned low, unsigned count) { return (w >> low) & ((1u << count) - 1); }

std::int64_t signed_bits_at(std::uint32_t w, unsigned low, unsigned count) {
    const std::int64_t v = bits_at(w, low, count);
    return v >= (std::int64_t{1} << (count - 1)) ? v - (std::int64_t{1} << count) : v;
}

// Register 31 is SP or the zero register, by instruction.
Val get(const State& s, unsigned r, bool sp) {
    if (r == 31) return sp ? s.reg[kSp] : constant(0);
    return s.reg[r];
}

// A W register (not wide) holds no address.
void set(State& s, unsigned r, Val v, bool sp, bool wide) {
    if (!wide && v.kind == Val::Kind::stack) v = Val{};
    if (r == 31 && !sp) return;
    s.reg[r] = v;
}

// The immediate of AND, ORR, EOR and ANDS (immediate): a run of ones,
// rotated within an element of 2 to 64 bits, the element repeated.
bool bitmask_immediate(unsigned n, unsigned immr, unsigned imms, bool wide, std::uint64_t* value) {
    if (!wide && n != 0) return false;
    const unsigned combined = (n << 6) | (~imms & 0x3F);
    unsigned length = 0;
    for (unsigned bit = 0; bit < 7; ++bit) {
        if (combined & (1u << bit)) length = bit;
    }
    if (length == 0) return false;
    const unsigned element_size = 1u << length;
    const unsigned levels = element_size - 1;
    const unsigned ones = (imms & levels) + 1;
    const unsigned rotation = immr & levels;
    if (ones == element_size) return false;
    const std::uint64_t run = (std::uint64_t{1} << ones) - 1;
    const std::uint64_t element_mask = element_size == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << element_size) - 1;
    std::uint64_t element = run;
    if (rotation != 0) element = ((run >> rotation) | (run << (element_size - rotation))) & element_mask;
    for (unsigned size = element_size; size < 64; size *= 2) element |= element << size;
    *value = element;
    return true;
}

// An AND of an address in the frame with a constant: the stack realigned, to
// an address that is not known; slots from it have a base of their own.
Val realigned(State& s, std::size_t at) {
    const auto base = static_cast<std::uint32_t>(at + 1);
    auto earlier = [&](const Slot& slot) { return slot.base == base; };  // from a pass before, elsewhere
    s.slots.erase(std::remove_if(s.slots.begin(), s.slots.end(), earlier), s.slots.end());
    return stack_address(base, 0);
}

void add_sub_immediate(State& s, std::uint32_t w) {
    const bool wide = bits_at(w, 31, 1) != 0;
    const bool subtract = bits_at(w, 30, 1) != 0;
    const bool sets_flags = bits_at(w, 29, 1) != 0;
    const std::int64_t imm = static_cast<std::int64_t>(bits_at(w, 10, 12)) << (bits_at(w, 22, 1) ? 12 : 0);
    const std::int64_t amount = subtract ? -imm : imm;
    const Val a = get(s, bits_at(w, 5, 5), true);
    Val r;
    if (a.kind == Val::Kind::stack && wide) {
        r = stack_address(a.base, a.offset + amount);
    } else if (is_constant(a)) {
        r = constant(a.bits + static_cast<std::uint32_t>(amount));  // carries only go up
    }
    set(s, bits_at(w, 0, 5), r, !sets_flags, wide);
}

void move_wide(State& s, std::uint32_t w) {
    const bool wide = bits_at(w, 31, 1) != 0;
    const unsigned opc = bits_at(w, 29, 2);
    const unsigned shift = 16 * bits_at(w, 21, 2);
    const unsigned rd = bits_at(w, 0, 5);
    const std::uint32_t placed = shift < 32 ? bits_at(w, 5, 16) << shift : 0;
    Val r;
    if (wide || shift < 32) {
        if (opc == 0) r = constant(~placed);  // MOVN
        if (opc == 2) r = constant(placed);   // MOVZ
        if (opc == 3) {                       // MOVK: the other bits kept
            const Val old = get(s, rd, false);
            r = shift < 32 ? merged(old, constant(placed), field_mask(shift, 16)) : (is_bits(old) ? old : Val{});
        }
    }
    set(s, rd, r, false, wide);
}

void logical_immediate(State& s, std::uint32_t w, std::size_t at) {
    const bool wide = bits_at(w, 31, 1) != 0;
    const unsigned opc = bits_at(w, 29, 2);
    const unsigned rd = bits_at(w, 0, 5);
    std::uint64_t imm = 0;
    Val r;
    if (bitmask_immediate(bits_at(w, 22, 1), bits_at(w, 16, 6), bits_at(w, 10, 6), wide, &imm)) {
        const Val a = get(s, bits_at(w, 5, 5), false);
        const Val b = constant(static_cast<std::uint32_t>(imm));
        if (opc == 0 && a.kind == Val::Kind::stack && wide) {
            r = realigned(s, at);
        } else if (opc == 1) {
            r = or_of(a, b);
        } else if (opc == 2) {
            r = xor_of(a, b);
        } else {
            r = and_of(a, b);
        }
    }
    set(s, rd, r, opc != 3, wide);
}

// AND, BIC, ORR, ORN, EOR, EON, ANDS, BICS (shifted register), followed
// where the shift is 0. MOV (register) is ORR with the zero register.
void logical_register(State& s, std::uint32_t w) {
    const bool wide = bits_at(w, 31, 1) != 0;
    const unsigned opc = bits_at(w, 29, 2);
    const bool inverted = bits_at(w, 21, 1) != 0;
    const unsigned rn = bits_at(w, 5, 5);
    Val r;
    if (bits_at(w, 10, 6) == 0) {
        Val b = get(s, bits_at(w, 16, 5), false);
        if (opc == 1 && !inverted && rn == 31) {
            r = b;
        } else {
            if (inverted) b = not_of(b);
            const Val a = get(s, rn, false);
            r = opc == 1 ? or_of(a, b) : opc == 2 ? xor_of(a, b) : and_of(a, b);
        }
    }
    set(s, bits_at(w, 0, 5), r, false, wide);
}

// Where a load or store goes. Frame: somewhere in the stack, not known where.
struct Address {
    enum class Where { elsewhere, slot, frame };
    Where where = Where::elsewhere;
    std::uint32_t base = 0;
    std::int64_t offset = 0;
};

Address address_of(const State& s, unsigned rn, std::int64_t offset) {
    const Val b = get(s, rn, true);
    Address a;
    if (b.kind == Val::Kind::stack) {
        a.where = Address::Where::slot;
        a.base = b.base;
        a.offset = b.offset + offset;
    } else if (rn == 31) {
        a.where = Address::Where::frame;
    }
    return a;
}

// One register's load or store: how many bytes, and into what.
struct Access {
    bool valid = true;
    bool none = false;  // a prefetch
    bool load = false;
    bool simd = false;  // a SIMD&FP register, not followed
    unsigned bytes = 0;
    bool sign_extends = false;
    bool wide = false;  // a load into an X register
};

Access access_of(std::uint32_t w) {
    const unsigned size = bits_at(w, 30, 2);
    const unsigned opc = bits_at(w, 22, 2);
    Access a;
    a.simd = bits_at(w, 26, 1) != 0;
    a.load = (opc & 1) != 0;
    a.bytes = 1u << size;
    if (a.simd) {
        if (opc & 2) {
            a.valid = size == 0;
            a.bytes = 16;
        }
        return a;
    }
    if (opc == 2 && size == 3) a.none = true;
    if (opc == 3 && size >= 2) a.valid = false;
    a.load = opc != 0;
    a.sign_extends = opc >= 2;
    a.wide = size == 3 || opc == 2;
    return a;
}

void store_value(State& s, const Address& a, unsigned bytes, Val value) {
    if (value.kind == Val::Kind::stack && bytes != 8) value = Val{};
    if (a.where == Address::Where::slot) store(s, a.base, a.offset, bytes, Field{value, 0});
    if (a.where == Address::Where::frame) s.slots.clear();
}

Val load_value(const State& s, const Address& a, unsigned bytes, bool sign_extends) {
    if (a.where != Address::Where::slot) return Val{};
    const Field f = load(s, a.base, a.offset, bytes);
    const Val v = moved(f.v, f.shift, 0, 8 * bytes);
    if (bytes >= 4) return v;  // LDRSW: the low 32 bits as stored
    return sign_extends ? Val{} : and_of(v, constant(field_mask(0, 8 * bytes)));
}

void carry_out_access(State& s, const Access& acc, unsigned rt, const Address& a) {
    if (acc.none) return;
    if (!acc.load) {
        store_value(s, a, acc.bytes, acc.simd ? Val{} : get(s, rt, false));
    } else if (!acc.simd) {
        set(s, rt, load_value(s, a, acc.bytes, acc.sign_extends), false, acc.wide);
    }
}

void write_back(State& s, unsigned rn, std::int64_t amount) {
    const Val b = get(s, rn, true);
    set(s, rn, b.kind == Val::Kind::stack ? stack_address(b.base, b.offset + amount) : Val{}, true, true);
}

// A load or store not followed: the registers it may write are unknown, and
// so is the frame where it addresses the stack.
void other_load_store(State& s, std::uint32_t w) {
    const unsigned rn = bits_at(w, 5, 5);
    if (address_of(s, rn, 0).where != Address::Where::elsewhere) s.slots.clear();
    for (const unsigned r : {bits_at(w, 0, 5), bits_at(w, 10, 5), bits_at(w, 16, 5)}) set(s, r, Val{}, false, true);
    if (rn != 31) s.reg[rn] = Val{};  // forms that write the address back
}

void load_literal(const Code& c, State& s, std::uint32_t w, std::size_t at) {
    const unsigned opc = bits_at(w, 30, 2);
    if (bits_at(w, 26, 1) != 0 || opc == 3) return;  // a SIMD&FP register, or a prefetch
    const std::int64_t where = static_cast<std::int64_t>(at) + 4 * signed_bits_at(w, 5, 19);
    Val r;
    if (where >= 0 && static_cast<std::uint64_t>(where) + 4 <= c.size) r = constant(word_at(c.bytes + where));
    set(s, bits_at(w, 0, 5), r, false, opc != 0);
}

void load_store_pair(State& s, std::uint32_t w) {
    const unsigned opc = bits_at(w, 30, 2);
    const bool simd = bits_at(w, 26, 1) != 0;
    const unsigned index = bits_at(w, 23, 2);  // 0: no allocate, 1: post-index, 2: offset, 3: pre-index
    const bool load = bits_at(w, 22, 1) != 0;
    const unsigned rt = bits_at(w, 0, 5), rt2 = bits_at(w, 10, 5), rn = bits_at(w, 5, 5);
    if (opc == 3 || (!simd && opc == 1 && !load)) {  // unallocated, or STGP
        other_load_store(s, w);
        return;
    }
    const unsigned bytes = simd ? 4u << opc : (opc & 2) ? 8 : 4;
    const std::int64_t offset = signed_bits_at(w, 15, 7) * bytes;
    const Address first = address_of(s, rn, index == 1 ? 0 : offset);
    Address second = first;
    second.offset += bytes;
    if (load) {
        if (!simd) {
            const bool wide = opc != 0;  // LDPSW: the low 32 bits as stored
            const Val a = load_value(s, first, bytes, false), b = load_value(s, second, bytes, false);
            set(s, rt, a, false, wide);
            set(s, rt2, b, false, wide);
        }
    } else {
        const Val a = simd ? Val{} : get(s, rt, false), b = simd ? Val{} : get(s, rt2, false);
        store_value(s, first, bytes, a);
        store_value(s, second, bytes, b);
    }
    if (index == 1 || index == 3) write_back(s, rn, offset);
}

void load_store(const Code& c, State& s, std::uint32_t w, std::size_t at) {
    const unsigned rt = bits_at(w, 0, 5), rn = bits_at(w, 5, 5);
    if ((w & 0x3B000000) == 0x18000000) return load_literal(c, s, w, at);
    if ((w & 0x3A000000) == 0x28000000) return load_store_pair(s, w);
    const Access acc = access_of(w);
    if ((w & 0x3B000000) == 0x39000000 && acc.valid) {  // unsigned offset
        return carry_out_access(s, acc, rt, address_of(s, rn, bits_at(w, 10, 12) * acc.bytes));
    }
    if ((w & 0x3B200000) == 0x38000000 && acc.valid) {  // unscaled, post-index, unprivileged, pre-index
        const unsigned index = bits_at(w, 10, 2);
        const std::int64_t offset = signed_bits_at(w, 12, 9);
        carry_out_access(s, acc, rt, address_of(s, rn, index == 1 ? 0 : offset));
        if (index == 1 || index == 3) write_back(s, rn, offset);
        return;
    }
    if ((w & 0x3B200C00) == 0x38200800 && acc.valid) {  // register offset: where in the frame is not known
        const Address a = address_of(s, rn, 0);
        if (!acc.load && a.where != Address::Where::elsewhere) s.slots.clear();
        if (acc.load && !acc.simd && !acc.none) set(s, rt, Val{}, false, true);
        return;
    }
    other_load_store(s, w);
}

// FMOV, FCVT*, FJCVTZS to a general register, UMOV and SMOV: the SIMD&FP
// instructions that write one.
bool writes_general_register(std::uint32_t w) {
    if ((w & 0x5F20FC00) == 0x1E200000) {
        const unsigned opcode = bits_at(w, 16, 3);
        return opcode != 2 && opcode != 3 && opcode != 7;
    }
    if ((w & 0x5F200000) == 0x1E000000) return bits_at(w, 16, 3) < 2;
    if ((w & 0xBFE08400) == 0x0E000400) {
        const unsigned imm4 = bits_at(w, 11, 4);
        return imm4 == 5 || imm4 == 7;
    }
    return false;
}

// What a callee may change: x0-x18, x30 and the stack below SP. Its own
// stack slots and the mode are taken as kept.
void call(State& s) {
    forget_below(s, s.reg[kSp]);
    for (unsigned r = 0; r <= 18; ++r) s.reg[r] = Val{};
    s.reg[30] = Val{};
}

// A branch to within the code goes on there; one out of it is a tail call,
// where the function's path ends with the mode as it is.
void go_to(const Code& c, std::int64_t target, const State& s, Step& out) {
    if (target >= 0 && static_cast<std::uint64_t>(target) < c.size) {
        out.jumps.emplace_back(static_cast<std::size_t>(target), s);
    } else {
        out.returned.push_back(s.mode);
    }
}

// Branches, exceptions and system instructions. False: not one of them.
bool branch_or_system(const Code& c, State& s, std::uint32_t w, std::size_t at, Step& out) {
    const auto here = static_cast<std::int64_t>(at);
    const std::size_t next = at + 4;
    const unsigned rt = bits_at(w, 0, 5);
    if ((w & 0x7C000000) == 0x14000000) {  // B, BL
        if (bits_at(w, 31, 1) == 0) {
            go_to(c, here + 4 * signed_bits_at(w, 0, 26), s, out);
            return true;
        }
        call(s);
        if (next != c.size) out.next.emplace_back(next, s);  // the last instruction: a call that does not return
        return true;
    }
    const bool cond = (w & 0xFF000000) == 0x54000000;                          // B.cond, BC.cond
    const bool compare = (w & 0x7E000000) == 0x34000000;                       // CBZ, CBNZ
    const bool test = (w & 0x7E000000) == 0x36000000;                          // TBZ, TBNZ
    if (cond || compare || test) {
        go_to(c, here + 4 * (test ? signed_bits_at(w, 5, 14) : signed_bits_at(w, 5, 19)), s, out);
        const bool always = cond && bits_at(w, 0, 4) >= 14;  // AL, NV
        if (!always) out.next.emplace_back(next, s);
        return true;
    }
    if ((w & 0xFE000000) == 0xD6000000) {  // to a register; bit 24 set: with a pointer modifier
        const unsigned opc = bits_at(w, 21, 3);
        if (opc == 1) {  // BLR
            call(s);
            if (next != c.size) out.next.emplace_back(next, s);
        } else if (opc == 2 || opc == 4) {  // RET, ERET
            out.returned.push_back(s.mode);
        } else {
            out.lost = true;  // BR: where it goes is not in the code
        }
        return true;
    }
    if ((w & 0xFF000000) == 0xD4000000) {  // exceptions
        const unsigned opc = bits_at(w, 21, 3);
        if (opc == 0) {
            s.reg[0] = Val{};  // SVC, HVC, SMC: the system's answer
            out.next.emplace_back(next, s);
        } else if (opc != 1 && opc != 2) {
            out.next.emplace_back(next, s);
        }  // BRK, HLT: the path ends
        return true;
    }
    if ((w & 0xFFFFFFE0) == 0xD53B4400) {  // MRS Xt, FPCR
        set(s, rt, s.mode, false, true);
        out.next.emplace_back(next, s);
        return true;
    }
    if ((w & 0xFFFFFFE0) == 0xD51B4400) {  // MSR FPCR, Xt
        const Val v = get(s, rt, false);
        s.mode = is_bits(v) ? v : Val{};
        out.writes = true;
        out.written = s.mode;
        out.next.emplace_back(next, s);
        return true;
    }
    if ((w & 0xFFC00000) == 0xD5000000) {  // other system instructions: those with L set write Xt
        if (bits_at(w, 21, 1) != 0) set(s, rt, Val{}, false, true);
        out.next.emplace_back(next, s);
        return true;
    }
    if ((w & 0x1C000000) == 0x14000000) {
        out.lost = true;  // unallocated
        return true;
    }
    return false;
}

Step step(const Code& c, std::size_t at, const State& in) {
    Step out;
    if (c.size - at < 4) {
        out.lost = true;
        return out;
    }
    const std::uint32_t w = word_at(c.bytes + at);
    const unsigned rd = bits_at(w, 0, 5);
    State s = in;
    if (branch_or_system(c, s, w, at, out)) return out;
    if ((w & 0x1C000000) == 0x10000000) {  // data processing, immediate
        if ((w & 0x1F800000) == 0x11000000) {
            add_sub_immediate(s, w);
        } else if ((w & 0x1F800000) == 0x12000000) {
            logical_immediate(s, w, at);
        } else if ((w & 0x1F800000) == 0x12800000) {
            move_wide(s, w);
        } else {
            const bool tags = (w & 0xBFC00000) == 0x91800000;  // ADDG, SUBG, which may write SP
            set(s, rd, Val{}, tags, true);
        }
    } else if ((w & 0x0E000000) == 0x0A000000) {  // data processing, register
        if ((w & 0x1F000000) == 0x0A000000) {
            logical_register(s, w);
        } else if ((w & 0x1FE00000) != 0x1A400000) {  // conditional compares write flags only
            const bool extended = (w & 0x1F200000) == 0x0B200000;  // ADD, SUB (extended register) may write SP
            set(s, rd, Val{}, extended && bits_at(w, 29, 1) == 0, true);
        }
    } else if ((w & 0x0A000000) == 0x08000000) {
        load_store(c, s, w, at);
    } else if ((w & 0x0E000000) == 0x0E000000) {  // SIMD&FP
        if (writes_general_register(w)) set(s, rd, Val{}, false, true);
    } else if ((w & 0x1E000000) == 0x04000000 || (w & 0x9E000000) == 0x80000000) {
        // SVE, SME: a general register may be written, and the frame
        set(s, rd, Val{}, false, true);
        s.slots.clear();
    } else if ((w & 0xFFFF0000) == 0) {
        return out;  // UDF: the path ends
    } else {
        out.lost = true;  // unallocated
        return out;
    }
    out.next.emplace_back(at + 4, std::move(s));
    return out;
}

}  // namespace

FunctionModeEffect mode_effect_aarch64(const std::uint8_t* code, std::size_t size) {
    const Code c{code, size};
    State entry;
    entry.reg[kSp] = stack_address(0, 0);
    return follow_paths(size, entry, [&](std::size_t at, const State& s) { return step(c, at, s); });
}

}  // namespace mode_effect_detail
