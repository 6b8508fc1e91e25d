// 32-bit ARM: FPSCR's value followed from VMRS Rt, FPSCR, through general
// registers and stack slots, to VMSR FPSCR, Rt, in A32 words and T32
// halfwords alike (little-endian whatever the host), decoded here by hand.
// An instruction that runs by a condition is followed both ways, run and
// not run, where the path does not already know which.
#include "mode_effect_paths.h"

namespace mode_effect_detail {
namespace {

constexpr unsigned kSp = 13, kLr = 14, kPc = 15;
// What a path carries past the 16 registers: the condition it knows holds,
// and T32's IT state (the conditions of the next instructions, in the
// processor's own layout; 0 outside an IT block). The flags themselves are
// not followed: only what a condition told since they last changed.
constexpr unsigned kKnownCondition = 16, kItState = 17;
constexpr unsigned kAlways = 14;  // AL, and 1111 where it is no condition

struct Code {
    const std::uint8_t* bytes;
    std::size_t size;
    bool thumb;
    std::vector<bool>* data;  // by byte: loaded by the code as a constant
};

std::uint32_t word_at(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t halfword_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::uint32_t bits_at(std::uint32_t w, unsigned low, unsigned count) { return (w >> low) & ((1u << count) - 1); }

std::int64_t sign_extended(std::uint32_t value, unsigned bits) {
    const std::int64_t v = value & ((std::uint32_t{1} << bits) - 1);
    return v >= (std::int64_t{1} << (bits - 1)) ? v - (std::int64_t{1} << bits) : v;
}

// The program counter reads as an address the code alone does not give.
Val get(const State& s, unsigned r) { return r < kPc ? s.reg[r] : Val{}; }
void set(State& s, unsigned r, const Val& v) {
    if (r < kPc) s.reg[r] = v;
}
void flags_changed(State& s) { s.reg[kKnownCondition] = Val{}; }

// A32's modified immediate: eight bits rotated right by twice the top four.
std::uint32_t a32_immediate(std::uint32_t w) {
    const std::uint32_t value = w & 0xFF, rotation = (w >> 7) & 0x1E;
    return rotation == 0 ? value : (value >> rotation) | (value << (32 - rotation));
}

// T32's: a byte repeated in one of four patterns, or 1bcdefgh rotated.
std::uint32_t t32_immediate(std::uint32_t imm12) {
    const std::uint32_t byte = imm12 & 0xFF;
    if ((imm12 >> 10) == 0) {
        switch ((imm12 >> 8) & 3) {
            case 0: return byte;
            case 1: return byte << 16 | byte;
            case 2: return byte << 24 | byte << 8;
            default: return byte * 0x01010101u;
        }
    }
    const std::uint32_t unrotated = 0x80 | (imm12 & 0x7F), rotation = imm12 >> 7;  // 8 to 31
    return (unrotated >> rotation) | (unrotated << (32 - rotation));
}

// A register operand shifted by an immediate (LSL, LSR, ASR, ROR; an amount
// of 0 is 32 for LSR and ASR, and RRX for ROR). Bits of the entry value
// cannot change place: only constants are shifted.
Val shifted(const Val& v, unsigned type, unsigned amount) {
    if (type == 0 && amount == 0) return v;
    if (!is_constant(v)) return Val{};
    const std::uint32_t x = v.bits;
    switch (type) {
        case 0: return constant(x << amount);
        case 1: return constant(amount == 0 ? 0 : x >> amount);
        case 2: {
            const std::uint32_t sign = x >> 31 ? ~0u : 0;
            return constant(amount == 0 ? sign : (x >> amount) | (sign << (32 - amount)));
        }
        default: return amount == 0 ? Val{} : constant((x >> amount) | (x << (32 - amount)));
    }
}

// Data processing, as both sets name it. ADC, SBC and the rest: not
// followed; undefined: no instruction at all.
enum class Op { and_, bic, orr, orn, eor, mov, mvn, add, sub, rsb, other, undefined };

Val added(const Val& a, const Val& b, bool subtract) {
    if (a.kind == Val::Kind::stack && is_constant(b)) {
        const std::int64_t amount = static_cast<std::int32_t>(b.bits);
        return stack_address(a.base, a.offset + (subtract ? -amount : amount));
    }
    if (!subtract && b.kind == Val::Kind::stack && is_constant(a)) return added(b, a, false);
    if (is_constant(a) && is_constant(b)) return constant(subtract ? a.bits - b.bits : a.bits + b.bits);
    return Val{};
}

// An AND of an address in the frame with a constant: the stack realigned, to
// an address that is not known; slots from it have a base of their own.
Val realigned(State& s, std::size_t at) {
    const auto base = static_cast<std::uint32_t>(at + 1);
    auto earlier = [&](const Slot& slot) { return slot.base == base; };  // from a pass before, elsewhere
    s.slots.erase(std::remove_if(s.slots.begin(), s.slots.end(), earlier), s.slots.end());
    return stack_address(base, 0);
}

Val result_of(State& s, Op op, const Val& a, const Val& b, std::size_t at) {
    const bool realigns = a.kind == Val::Kind::stack && is_constant(b);
    switch (op) {
        case Op::and_: return realigns ? realigned(s, at) : and_of(a, b);
        case Op::bic: return realigns ? realigned(s, at) : and_of(a, not_of(b));
        case Op::orr: return or_of(a, b);
        case Op::orn: return or_of(a, not_of(b));
        case Op::eor: return xor_of(a, b);
        case Op::mov: return b;
        case Op::mvn: return not_of(b);
        case Op::add: return added(a, b, false);
        case Op::sub: return added(a, b, true);
        case Op::rsb: return added(b, a, true);
        default: return Val{};
    }
}

// Where a load or store goes. Frame: somewhere in the stack, not known where.
struct Address {
    enum class Where { elsewhere, slot, frame };
    Where where = Where::elsewhere;
    std::uint32_t base = 0;
    std::int64_t offset = 0;
};

Address address_of(const State& s, unsigned rn, std::int64_t offset) {
    const Val b = get(s, rn);
    Address a;
    if (b.kind == Val::Kind::stack) {
        a.where = Address::Where::slot;
        a.base = b.base;
        a.offset = b.offset + offset;
    } else if (rn == kSp) {
        a.where = Address::Where::frame;
    }
    return a;
}

void store_value(State& s, const Address& a, unsigned bytes, Val value) {
    if (value.kind == Val::Kind::stack && bytes != 4) value = Val{};
    if (a.where == Address::Where::slot) store(s, a.base, a.offset, bytes, Field{value, 0});
    if (a.where == Address::Where::frame) s.slots.clear();
}

Val load_value(const State& s, const Address& a, unsigned bytes, bool sign_extends) {
    if (a.where != Address::Where::slot) return Val{};
    const Field f = load(s, a.base, a.offset, bytes);
    const Val v = moved(f.v, f.shift, 0, 8 * bytes);
    if (bytes >= 4) return v;
    return sign_extends ? Val{} : and_of(v, constant(field_mask(0, 8 * bytes)));
}

void transfer(State& s, bool load, unsigned rt, const Address& a, unsigned bytes, bool sign_extends) {
    if (load) {
        set(s, rt, load_value(s, a, bytes, sign_extends));
    } else {
        store_value(s, a, bytes, get(s, rt));
    }
}

void write_back(State& s, unsigned rn, std::int64_t amount) {
    const Val b = get(s, rn);
    set(s, rn, b.kind == Val::Kind::stack ? stack_address(b.base, b.offset + amount) : Val{});
}

// A load or store at Rn plus a register: where in the frame is not known.
void register_offset_access(State& s, bool load, unsigned rt, unsigned rn) {
    if (load) {
        set(s, rt, Val{});
    } else if (address_of(s, rn, 0).where != Address::Where::elsewhere) {
        s.slots.clear();
    }
}

// The constants the code loads from itself (its literal pools) are data, no
// instructions: a path that runs into them (past a call that does not
// return) ends there, not followed through them. A32's pc reads 8 past the
// instruction, in a word-aligned function; T32's 4 past, aligned down to a
// word of the address space, where the function may start at either half
// of a word: both places are taken.
void note_literal(const Code& c, std::size_t at, std::int64_t offset, unsigned bytes) {
    const auto here = static_cast<std::int64_t>(at);
    const std::int64_t word_start = c.thumb ? ((here + 4) & ~std::int64_t{3}) : here + 8;
    const std::int64_t half_word_start = c.thumb ? ((here + 6) & ~std::int64_t{3}) - 2 : word_start;
    for (const std::int64_t start : {word_start + offset, half_word_start + offset}) {
        for (std::int64_t i = std::max<std::int64_t>(start, 0); i < start + bytes && i < static_cast<std::int64_t>(c.size); ++i) {
            (*c.data)[static_cast<std::size_t>(i)] = true;
        }
    }
}

// A constant from the code itself (A32's literal pools).
Val literal(const Code& c, std::int64_t where, unsigned bytes) {
    if (where < 0 || static_cast<std::uint64_t>(where) + bytes > c.size) return Val{};
    return constant(bytes == 4 ? word_at(c.bytes + where) : c.bytes[where]);
}

// LDM and STM, PUSH and POP among them: the registers in `list`, the lowest
// at the lowest address, above Rn (increment) or below it.
void block(State& s, unsigned rn, std::uint32_t list, bool load, bool increment, bool before, bool write_back_rn) {
    std::int64_t bytes = 0;
    for (unsigned r = 0; r < 16; ++r) bytes += 4 * ((list >> r) & 1);
    const std::int64_t first = increment ? (before ? 4 : 0) : (before ? -bytes : 4 - bytes);
    Address a = address_of(s, rn, first);
    for (unsigned r = 0; r < 16; ++r) {
        if (((list >> r) & 1) == 0) continue;
        transfer(s, load, r, a, 4, false);
        a.offset += 4;
    }
    if (write_back_rn) write_back(s, rn, increment ? bytes : -bytes);
}

// What a callee may change: r0-r3, r12, lr, the flags and the stack below
// SP. Its own stack slots and the mode are taken as kept.
void call(State& s) {
    forget_below(s, s.reg[kSp]);
    for (const unsigned r : {0u, 1u, 2u, 3u, 12u, kLr}) s.reg[r] = Val{};
    flags_changed(s);
}

// Whether the path goes on after a call: not past the code's end, where a
// call that does not return ends it.
bool called(const Code& c, State& s, std::size_t next) {
    call(s);
    return next != c.size;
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

// An instruction that writes the program counter and is no branch of the
// code's own: a return, where it is the usual one, else a way the code does
// not show.
void leaves(bool is_return, const State& s, Step& out) {
    if (is_return) {
        out.returned.push_back(s.mode);
    } else {
        out.lost = true;
    }
}

// Coprocessor, VFP and NEON instructions as A32 words (T32's are the same
// with 1110 or 1111 on top): VMRS and VMSR of FPSCR, those that write a
// general register, and stores to the stack. False: not followed on.
bool coprocessor(const Code& c, std::size_t at, State& s, std::uint32_t w, Step& out) {
    const unsigned rt = bits_at(w, 12, 4), rn = bits_at(w, 16, 4);
    const bool conditional_space = (w >> 28) != 0xF;
    if ((w & 0x0FFF0FFF) == 0x0EF10A10 && conditional_space) {  // VMRS Rt, FPSCR; to pc: APSR_nzcv
        if (rt == kPc) {
            flags_changed(s);
        } else {
            set(s, rt, s.mode);
        }
        return true;
    }
    if ((w & 0x0FFF0FFF) == 0x0EE10A10 && conditional_space) {  // VMSR FPSCR, Rt
        const Val v = get(s, rt);
        s.mode = is_bits(v) ? v : Val{};
        out.writes = true;
        out.written = s.mode;
        return true;
    }
    if ((w & 0x0F100010) == 0x0E100010) {  // MRC, VMRS, VMOV to a general register
        if (rt == kPc) flags_changed(s);
        set(s, rt, Val{});
        return true;
    }
    if ((w & 0x0FE00000) == 0x0C400000) {  // MCRR, MRRC: VMOV of two general registers
        if (bits_at(w, 20, 1) != 0) {
            set(s, rt, Val{});
            set(s, rn, Val{});
        }
        return true;
    }
    if ((w & 0x0E000000) != 0x0C000000) return true;  // data processing: no general register
    // LDC, STC: VLDR, VSTR, VLDM, VSTM (VPUSH, VPOP)
    const bool before = bits_at(w, 24, 1) != 0, up = bits_at(w, 23, 1) != 0;
    const bool wb = bits_at(w, 21, 1) != 0, load = bits_at(w, 20, 1) != 0;
    const std::int64_t bytes = 4 * static_cast<std::int64_t>(bits_at(w, 0, 8));
    if (!before && !up) {
        out.lost = true;  // unallocated
        return false;
    }
    if (load && rn == kPc && before && !wb) note_literal(c, at, up ? bytes : -bytes, bits_at(w, 8, 1) != 0 ? 8 : 4);
    if (!load) {
        const std::int64_t start = before ? (up ? bytes : -bytes) : 0;
        const std::int64_t size = before && !wb ? 8 : std::max<std::int64_t>(bytes, 4);  // VSTR: at most a D register
        const Address a = address_of(s, rn, start);
        if (a.where == Address::Where::slot) forget_memory(s, a.base, a.offset, static_cast<std::uint64_t>(size));
        if (a.where == Address::Where::frame) s.slots.clear();
    }
    if (wb) write_back(s, rn, up ? bytes : -bytes);
    return true;
}

// NEON's element and structure loads and stores: up to 32 bytes at Rn,
// which Rm other than pc writes back.
void neon_load_store(State& s, std::uint32_t w) {
    const unsigned rn = bits_at(w, 16, 4), rm = bits_at(w, 0, 4);
    if (bits_at(w, 21, 1) == 0) {
        const Address a = address_of(s, rn, 0);
        if (a.where == Address::Where::slot) forget_memory(s, a.base, a.offset, 32);
        if (a.where == Address::Where::frame) s.slots.clear();
    }
    if (rm != kPc) set(s, rn, Val{});
}

// The condition an instruction runs by, for the path: taken where it holds,
// passed over where it does not, both ways (meeting after it) where the
// path does not know.
template <typename Run>
Step conditional(std::size_t next, unsigned cond, const State& s, const Run& run) {
    const Val& known = s.reg[kKnownCondition];
    if (cond >= kAlways || (is_constant(known) && known.bits == cond)) return run(s);
    State passed = s;
    passed.reg[kKnownCondition] = constant(cond ^ 1);
    if (is_constant(known) && known.bits == (cond ^ 1)) {
        Step out;
        out.next.emplace_back(next, std::move(passed));
        return out;
    }
    State taken = s;
    taken.reg[kKnownCondition] = constant(cond);
    Step out = run(taken);
    out.jumps.emplace_back(next, std::move(passed));
    return out;
}

// A32

const Op kA32Ops[16] = {Op::and_, Op::eor,   Op::sub,   Op::rsb,   Op::add, Op::other, Op::other, Op::other,
                        Op::other, Op::other, Op::other, Op::other, Op::orr, Op::mov,   Op::bic,   Op::mvn};

void a32_data_processing(State& s, std::uint32_t w, std::size_t at) {
    const unsigned opcode = bits_at(w, 21, 4);
    if (bits_at(w, 20, 1) != 0) flags_changed(s);
    if ((opcode & 0xC) == 0x8) return;  // TST, TEQ, CMP, CMN: the flags alone
    Val b;
    if (bits_at(w, 25, 1) != 0) {
        b = constant(a32_immediate(w));
    } else if (bits_at(w, 4, 1) == 0) {
        b = shifted(get(s, bits_at(w, 0, 4)), bits_at(w, 5, 2), bits_at(w, 7, 5));
    }  // else shifted by a register: not followed
    set(s, bits_at(w, 12, 4), result_of(s, kA32Ops[opcode], get(s, bits_at(w, 16, 4)), b, at));
}

// MOVW, MOVT; MSR (immediate) and the hints.
void a32_move_immediate(State& s, std::uint32_t w) {
    const unsigned rd = bits_at(w, 12, 4);
    const std::uint32_t imm16 = bits_at(w, 16, 4) << 12 | bits_at(w, 0, 12);
    switch (bits_at(w, 21, 2)) {
        case 0: set(s, rd, constant(imm16)); break;
        case 2: set(s, rd, merged(get(s, rd), constant(imm16 << 16), 0xFFFF0000u)); break;
        default:
            if (bits_at(w, 16, 4) != 0) flags_changed(s);
            break;
    }
}

// BX, BLX and BKPT are taken before: CLZ, MRS, MSR, saturating arithmetic,
// halfword multiplies.
void a32_misc(State& s, std::uint32_t w) {
    flags_changed(s);
    if ((w & 0x0FB0FFF0) == 0x0120F000) return;  // MSR (register)
    set(s, bits_at(w, 12, 4), Val{});
    if ((w & 0x0FBF0FFF) != 0x010F0000 && (w & 0x0FFF0FF0) != 0x016F0F10) set(s, bits_at(w, 16, 4), Val{});  // not MRS, CLZ
}

// LDR, STR, LDRB, STRB: an immediate offset, or a register (bit 25).
void a32_load_store(const Code& c, State& s, std::uint32_t w, std::size_t at) {
    const bool pre = bits_at(w, 24, 1) != 0, wb = bits_at(w, 21, 1) != 0, load = bits_at(w, 20, 1) != 0;
    const unsigned rn = bits_at(w, 16, 4), rt = bits_at(w, 12, 4);
    const unsigned bytes = bits_at(w, 22, 1) != 0 ? 1 : 4;
    if (bits_at(w, 25, 1) != 0) {
        register_offset_access(s, load, rt, rn);
        if (!pre || wb) set(s, rn, Val{});
        return;
    }
    const std::int64_t imm = bits_at(w, 23, 1) != 0 ? bits_at(w, 0, 12) : -std::int64_t{bits_at(w, 0, 12)};
    if (rn == kPc) {
        if (!load) return;
        note_literal(c, at, imm, bytes);
        set(s, rt, literal(c, static_cast<std::int64_t>(at) + 8 + imm, bytes));
        return;
    }
    transfer(s, load, rt, address_of(s, rn, pre ? imm : 0), bytes, false);
    if ((!pre || wb) && !(load && rt == rn)) write_back(s, rn, imm);
}

// LDRH, STRH, LDRSB, LDRSH, LDRD, STRD.
void a32_extra_load_store(const Code& c, std::size_t at, State& s, std::uint32_t w) {
    const bool pre = bits_at(w, 24, 1) != 0, wb = bits_at(w, 21, 1) != 0;
    const unsigned rn = bits_at(w, 16, 4), rt = bits_at(w, 12, 4), op = bits_at(w, 5, 2);
    const bool dual = bits_at(w, 20, 1) == 0 && op != 1;
    const bool load = dual ? op == 2 : bits_at(w, 20, 1) != 0;
    const unsigned bytes = dual ? 4 : op == 2 ? 1 : 2;
    const bool sign_extends = !dual && load && op != 1;
    const std::int64_t magnitude = bits_at(w, 8, 4) << 4 | bits_at(w, 0, 4);
    const std::int64_t imm = bits_at(w, 23, 1) != 0 ? magnitude : -magnitude;
    if (bits_at(w, 22, 1) == 0 || rn == kPc) {  // a register offset; a literal
        if (rn == kPc && load && bits_at(w, 22, 1) != 0) note_literal(c, at, imm, dual ? 8 : bytes);
        register_offset_access(s, load, rt, rn);
        if (dual) register_offset_access(s, load, rt + 1, rn);
        if (rn != kPc && (!pre || wb)) set(s, rn, Val{});
        return;
    }
    Address a = address_of(s, rn, pre ? imm : 0);
    transfer(s, load, rt, a, bytes, sign_extends);
    a.offset += 4;
    if (dual) transfer(s, load, rt + 1, a, 4, false);
    if ((!pre || wb) && !(load && (rt == rn || (dual && rt + 1 == rn)))) write_back(s, rn, imm);
}

// SWP, LDREX, STREX and their kin: registers written, and the memory at Rn.
void a32_synchronization(State& s, std::uint32_t w) {
    const unsigned rn = bits_at(w, 16, 4), rt = bits_at(w, 12, 4);
    if (address_of(s, rn, 0).where != Address::Where::elsewhere) s.slots.clear();
    set(s, rt, Val{});
    set(s, rt + 1, Val{});  // LDREXD's second
}

// Whether an A32 instruction other than BX writes the program counter, and
// whether as a return: MOV pc, lr; LDR pc, [sp], #4; LDM sp with pc.
bool a32_writes_pc(std::uint32_t w, bool* is_return) {
    const unsigned rd = bits_at(w, 12, 4), rn = bits_at(w, 16, 4);
    if ((w & 0x0E108000) == 0x08108000) {  // LDM with pc
        *is_return = rn == kSp && bits_at(w, 22, 1) == 0;
        return true;
    }
    const bool single_load = (w & 0x0C100000) == 0x04100000 && (w & 0x02000010) != 0x02000010;
    const bool extra = (w & 0x02000090) == 0x00000090;  // multiplies, halfword and dual loads
    const bool misc_or_compare = bits_at(w, 23, 2) == 2;
    const bool data_processing = (w & 0x0C000000) == 0 && !extra && !misc_or_compare;
    if (rd != kPc || !(single_load || data_processing)) return false;
    *is_return = (w & 0x0FFFFFFF) == 0x01A0F00E || (w & 0x0FFFFFFF) == 0x049DF004;
    return true;
}

// An A32 instruction whose condition held (or that has none).
Step a32_run(const Code& c, std::size_t at, State s, std::uint32_t w) {
    Step out;
    const std::size_t next = at + 4;
    bool is_return = false;
    if ((w & 0x0E000000) == 0x0A000000) {  // B, BL
        if (bits_at(w, 24, 1) != 0) {
            if (called(c, s, next)) out.next.emplace_back(next, std::move(s));
        } else {
            go_to(c, static_cast<std::int64_t>(at) + 8 + 4 * sign_extended(w, 24), s, out);
        }
        return out;
    }
    if ((w & 0x0FFFFFF0) == 0x012FFF10) {  // BX
        leaves(bits_at(w, 0, 4) == kLr, s, out);
        return out;
    }
    if ((w & 0x0FFFFFF0) == 0x012FFF30) {  // BLX (register)
        if (called(c, s, next)) out.next.emplace_back(next, std::move(s));
        return out;
    }
    if ((w & 0x0FF000F0) == 0x01200070 || (w & 0x0FF000F0) == 0x07F000F0) return out;  // BKPT, UDF: the path ends
    if ((w & 0x0F9000F0) == 0x01000070 || (w & 0x0FFFFFF0) == 0x012FFF20 || (w & 0x0FFFFFFF) == 0x0160006E) {
        out.lost = true;  // HVC, SMC, BXJ, ERET
        return out;
    }
    if (a32_writes_pc(w, &is_return)) {
        leaves(is_return, s, out);
        return out;
    }
    switch (bits_at(w, 25, 3)) {
        case 0:
            if ((w & 0x90) == 0x90) {
                if (bits_at(w, 5, 2) != 0) {
                    a32_extra_load_store(c, at, s, w);
                } else if (bits_at(w, 24, 1) != 0) {
                    a32_synchronization(s, w);
                } else {  // multiplies: Rd or RdHi, and RdLo
                    set(s, bits_at(w, 16, 4), Val{});
                    set(s, bits_at(w, 12, 4), Val{});
                    flags_changed(s);
                }
            } else if ((w & 0x01900000) == 0x01000000) {
                a32_misc(s, w);
            } else {
                a32_data_processing(s, w, at);
            }
            break;
        case 1:
            if ((w & 0x01900000) == 0x01000000) {
                a32_move_immediate(s, w);
            } else {
                a32_data_processing(s, w, at);
            }
            break;
        case 3:
            if (bits_at(w, 4, 1) != 0) {  // media: Rd, or Rd in Rn's place
                set(s, bits_at(w, 12, 4), Val{});
                set(s, bits_at(w, 16, 4), Val{});
                flags_changed(s);
                break;
            }
            a32_load_store(c, s, w, at);
            break;
        case 2: a32_load_store(c, s, w, at); break;
        case 4: {
            const unsigned rn = bits_at(w, 16, 4);
            const std::uint32_t list = bits_at(w, 0, 16);
            const bool load = bits_at(w, 20, 1) != 0;
            if (bits_at(w, 22, 1) != 0 || rn == kPc) {  // the user registers, an exception return
                out.lost = true;
                return out;
            }
            block(s, rn, list, load, bits_at(w, 23, 1) != 0, bits_at(w, 24, 1) != 0,
                  bits_at(w, 21, 1) != 0 && !(load && ((list >> rn) & 1)));
            break;
        }
        default:
            if ((w & 0x0F000000) == 0x0F000000) {  // SVC: the system's answer
                set(s, 0, Val{});
                flags_changed(s);
            } else if (!coprocessor(c, at, s, w, out)) {
                return out;
            }
            break;
    }
    out.next.emplace_back(next, std::move(s));
    return out;
}

// A32's unconditional space (1111 on top): BLX into T32, NEON, preloads,
// barriers. Exception returns and the rest are not followed.
Step a32_unconditional(const Code& c, std::size_t at, State s, std::uint32_t w) {
    Step out;
    const std::size_t next = at + 4;
    if ((w & 0x0E000000) == 0x0A000000) {  // BLX (immediate)
        if (called(c, s, next)) out.next.emplace_back(next, std::move(s));
        return out;
    }
    if ((w & 0x0F100000) == 0x04000000) {
        neon_load_store(s, w);
    } else if ((w & 0x0E000000) == 0x0C000000 || (w & 0x0F000000) == 0x0E000000) {
        if (!coprocessor(c, at, s, w, out)) return out;
    } else if ((w & 0x0FF00000) != 0x01000000 && (w & 0x0E000000) != 0x02000000 &&
               (w & 0x0C000000) != 0x04000000) {  // not CPS, SETEND, NEON data processing, preloads, barriers
        out.lost = true;
        return out;
    }
    out.next.emplace_back(next, std::move(s));
    return out;
}

Step a32_step(const Code& c, std::size_t at, const State& in) {
    if (c.size - at < 4 || (*c.data)[at]) {
        Step out;
        out.lost = true;
        return out;
    }
    const std::uint32_t w = word_at(c.bytes + at);
    const unsigned cond = w >> 28;
    if (cond == 0xF) return a32_unconditional(c, at, in, w);
    return conditional(at + 4, cond, in, [&](const State& s) { return a32_run(c, at, s, w); });
}

// T32

// T32 instructions are one halfword, or two where the first's top five bits
// are 11101, 11110 or 11111.
std::size_t t32_length(std::uint16_t first) { return (first >> 11) >= 0x1D ? 4 : 2; }

struct T32 {
    std::uint16_t first;
    std::uint16_t second;
    std::size_t at;
    bool in_it;  // in an IT block, where 16-bit data processing leaves the flags
};

// IT's state after one more of its instructions: none past the last.
std::uint32_t it_advanced(std::uint32_t it) { return (it & 7) == 0 ? 0 : (it & 0xE0) | ((it << 1) & 0x1F); }

// The condition of B<c> and B<c>.W, outside IT blocks.
unsigned t32_branch_condition(std::uint16_t first, std::uint16_t second) {
    unsigned cond = kAlways;
    if ((first & 0xF000) == 0xD000) cond = bits_at(first, 8, 4);
    if ((first & 0xF800) == 0xF000 && (second & 0xD000) == 0x8000) cond = bits_at(first, 6, 4);
    return cond < kAlways ? cond : kAlways;
}

const Op kT32Ops[16] = {Op::and_, Op::bic,   Op::orr,   Op::orn,       Op::eor,       Op::undefined,
                        Op::other, Op::undefined, Op::add, Op::undefined, Op::other,     Op::other,
                        Op::undefined, Op::sub, Op::rsb, Op::undefined};

// 32-bit data processing with a modified immediate or a shifted register:
// MOV and MVN are ORR and ORN of pc; TST, TEQ, CMP and CMN write pc with S.
bool t32_data_processing(State& s, const T32& t, const Val& b, Step& out) {
    const unsigned op = bits_at(t.first, 5, 4), rn = bits_at(t.first, 0, 4), rd = bits_at(t.second, 8, 4);
    const bool sets_flags = bits_at(t.first, 4, 1) != 0;
    Op kind = kT32Ops[op];
    if (kind == Op::undefined || (rd == kPc && !sets_flags)) {
        out.lost = true;
        return false;
    }
    if (sets_flags) flags_changed(s);
    if (rn == kPc && kind == Op::orr) kind = Op::mov;
    if (rn == kPc && kind == Op::orn) kind = Op::mvn;
    set(s, rd, result_of(s, kind, get(s, rn), b, t.at));
    return true;
}

// ADDW, SUBW, MOVW, MOVT; the bit-field and saturating instructions write Rd.
void t32_plain_immediate(State& s, const T32& t) {
    const unsigned rn = bits_at(t.first, 0, 4), rd = bits_at(t.second, 8, 4);
    const std::uint32_t imm12 = bits_at(t.first, 10, 1) << 11 | bits_at(t.second, 12, 3) << 8 | bits_at(t.second, 0, 8);
    const std::uint32_t imm16 = rn << 12 | imm12;
    switch (bits_at(t.first, 4, 5)) {
        case 0x00: set(s, rd, added(get(s, rn), constant(imm12), false)); break;  // ADDW (of pc: ADR)
        case 0x0A: set(s, rd, added(get(s, rn), constant(imm12), true)); break;   // SUBW
        case 0x04: set(s, rd, constant(imm16)); break;
        case 0x0C: set(s, rd, merged(get(s, rd), constant(imm16 << 16), 0xFFFF0000u)); break;
        default: set(s, rd, Val{}); break;
    }
}

// LDM, STM (POP.W, PUSH.W), LDRD, STRD, the exclusives, TBB and TBH.
bool t32_multiple_or_dual(const Code& c, State& s, const T32& t, Step& out) {
    const unsigned rn = bits_at(t.first, 0, 4);
    const bool wb = bits_at(t.first, 5, 1) != 0, load = bits_at(t.first, 4, 1) != 0;
    if (bits_at(t.first, 6, 1) == 0) {
        const unsigned mode = bits_at(t.first, 7, 2);  // 1: increment after, 2: decrement before
        if (mode == 0 || mode == 3) {  // SRS, RFE
            out.lost = true;
            return false;
        }
        if (load && (t.second & 0x8000) != 0) {
            leaves(rn == kSp, s, out);
            return false;
        }
        block(s, rn, t.second, load, mode == 1, mode == 2, wb && !(load && ((t.second >> rn) & 1)));
        return true;
    }
    const unsigned rt = bits_at(t.second, 12, 4), rt2 = bits_at(t.second, 8, 4);
    const bool pre = bits_at(t.first, 8, 1) != 0;
    if (!pre && !wb) {
        if ((t.first & 0xFFF0) == 0xE8D0 && (t.second & 0xFFE0) == 0xF000) {  // TBB, TBH
            out.lost = true;
            return false;
        }
        // The exclusives: Rt, Rt2 or the status in Rd, and the memory at Rn.
        if (address_of(s, rn, 0).where != Address::Where::elsewhere) s.slots.clear();
        for (const unsigned r : {rt, rt2, bits_at(t.second, 0, 4)}) set(s, r, Val{});
        return true;
    }
    const std::int64_t magnitude = 4 * static_cast<std::int64_t>(bits_at(t.second, 0, 8));
    const std::int64_t imm = bits_at(t.first, 7, 1) != 0 ? magnitude : -magnitude;
    if (rn == kPc) {
        if (load) note_literal(c, t.at, imm, 8);
        register_offset_access(s, load, rt, rn);
        register_offset_access(s, load, rt2, rn);
        return true;
    }
    Address a = address_of(s, rn, pre ? imm : 0);
    transfer(s, load, rt, a, 4, false);
    a.offset += 4;
    transfer(s, load, rt2, a, 4, false);
    if (wb && !(load && (rt == rn || rt2 == rn))) write_back(s, rn, imm);
    return true;
}

// LDR, STR and the byte and halfword forms, and the preloads.
bool t32_load_store(const Code& c, State& s, const T32& t, Step& out) {
    const bool sign_extends = bits_at(t.first, 8, 1) != 0, load = bits_at(t.first, 4, 1) != 0;
    const unsigned size = bits_at(t.first, 5, 2), rn = bits_at(t.first, 0, 4), rt = bits_at(t.second, 12, 4);
    if (size == 3) {
        out.lost = true;
        return false;
    }
    const unsigned bytes = 1u << size;
    if (load && rt == kPc) {
        if (size != 2) return true;  // PLD, PLI
        leaves(t.first == 0xF85D && t.second == 0xFB04, s, out);  // LDR pc, [sp], #4
        return false;
    }
    if (rn == kPc) {  // a literal: where T32's pc stands within a word is not known
        if (load) {
            const std::int64_t magnitude = bits_at(t.second, 0, 12);
            note_literal(c, t.at, bits_at(t.first, 7, 1) != 0 ? magnitude : -magnitude, bytes);
            set(s, rt, Val{});
        }
        return true;
    }
    if (bits_at(t.first, 7, 1) != 0) {  // a 12-bit offset
        transfer(s, load, rt, address_of(s, rn, bits_at(t.second, 0, 12)), bytes, sign_extends);
        return true;
    }
    if (bits_at(t.second, 11, 1) != 0) {  // an 8-bit offset, before or after, maybe written back
        const bool pre = bits_at(t.second, 10, 1) != 0, wb = bits_at(t.second, 8, 1) != 0;
        const std::int64_t imm = bits_at(t.second, 9, 1) != 0 ? bits_at(t.second, 0, 8) : -std::int64_t{bits_at(t.second, 0, 8)};
        if (!pre && !wb) {
            out.lost = true;
            return false;
        }
        transfer(s, load, rt, address_of(s, rn, pre ? imm : 0), bytes, sign_extends);
        if (wb && !(load && rt == rn)) write_back(s, rn, imm);
        return true;
    }
    if (bits_at(t.second, 6, 6) == 0) {
        register_offset_access(s, load, rt, rn);
        return true;
    }
    out.lost = true;
    return false;
}

// B<c>.W, B.W, BL, BLX, and the other control instructions there.
bool t32_branch_or_control(const Code& c, State& s, const T32& t, Step& out) {
    const std::uint32_t first = t.first, second = t.second;
    const std::int64_t pc = static_cast<std::int64_t>(t.at) + 4;
    const std::uint32_t sign = bits_at(first, 10, 1), j1 = bits_at(second, 13, 1), j2 = bits_at(second, 11, 1);
    if (bits_at(second, 14, 1) != 0) return called(c, s, t.at + 4);  // BL, BLX
    if (bits_at(second, 12, 1) != 0) {  // B.W
        const std::uint32_t i1 = ~(j1 ^ sign) & 1, i2 = ~(j2 ^ sign) & 1;
        const std::uint32_t offset = sign << 24 | i1 << 23 | i2 << 22 | bits_at(first, 0, 10) << 12 | bits_at(second, 0, 11) << 1;
        go_to(c, pc + sign_extended(offset, 25), s, out);
        return false;
    }
    if ((bits_at(first, 6, 4) & 0xE) != 0xE) {  // B<c>.W, its condition taken
        const std::uint32_t offset = sign << 20 | j2 << 19 | j1 << 18 | bits_at(first, 0, 6) << 12 | bits_at(second, 0, 11) << 1;
        go_to(c, pc + sign_extended(offset, 21), s, out);
        return false;
    }
    if ((first & 0xFFF0) == 0xF7F0 && (second & 0xF000) == 0xA000) return false;  // UDF: the path ends
    if ((first & 0xFFE0) == 0xF380) {  // MSR
        flags_changed(s);
        return true;
    }
    if ((first & 0xFFE0) == 0xF3A0) return true;  // hints, barriers
    if ((first & 0xFFE0) == 0xF3E0) {  // MRS
        set(s, bits_at(second, 8, 4), Val{});
        return true;
    }
    out.lost = true;  // BXJ, exception returns, SMC, HVC
    return false;
}

bool t32_wide(const Code& c, State& s, const T32& t, Step& out) {
    const std::uint16_t first = t.first, second = t.second;
    const std::uint32_t word = std::uint32_t{first} << 16 | second;
    if ((first & 0xF800) == 0xF000) {
        if ((second & 0x8000) != 0) return t32_branch_or_control(c, s, t, out);
        if (bits_at(first, 9, 1) == 0) {  // a modified immediate
            const std::uint32_t imm12 = bits_at(first, 10, 1) << 11 | bits_at(second, 12, 3) << 8 | bits_at(second, 0, 8);
            return t32_data_processing(s, t, constant(t32_immediate(imm12)), out);
        }
        t32_plain_immediate(s, t);
        return true;
    }
    if ((first & 0xFE00) == 0xE800) return t32_multiple_or_dual(c, s, t, out);
    if ((first & 0xFE00) == 0xEA00) {  // a shifted register
        if (bits_at(first, 5, 4) == 6) {  // PKHBT, PKHTB
            set(s, bits_at(second, 8, 4), Val{});
            return true;
        }
        const unsigned amount = bits_at(second, 12, 3) << 2 | bits_at(second, 6, 2);
        return t32_data_processing(s, t, shifted(get(s, bits_at(second, 0, 4)), bits_at(second, 4, 2), amount), out);
    }
    if ((first & 0xEF00) == 0xEF00) return true;  // NEON data processing: no general register
    if ((first & 0xEC00) == 0xEC00) return coprocessor(c, t.at, s, word, out);
    if ((first & 0xFF10) == 0xF900) {
        neon_load_store(s, word);
        return true;
    }
    if ((first & 0xFE00) == 0xF800) return t32_load_store(c, s, t, out);
    // Shifts by a register, extends, parallel arithmetic, multiplies,
    // divides: Rd (RdHi), and RdLo for the long multiplies.
    set(s, bits_at(second, 8, 4), Val{});
    if ((first & 0xFF80) == 0xFB80) set(s, bits_at(second, 12, 4), Val{});
    flags_changed(s);
    return true;
}

const Op kT32NarrowOps[16] = {Op::and_,  Op::eor, Op::other, Op::other, Op::other, Op::other, Op::other, Op::other,
                              Op::other, Op::rsb, Op::other, Op::other, Op::orr,   Op::other, Op::bic,   Op::mvn};

// 16-bit: ADD and SUB of sp, CBZ, CBNZ, PUSH, POP, IT, extends, hints.
bool t32_misc(const Code& c, State& s, const T32& t, Step& out) {
    const std::uint16_t h = t.first;
    const unsigned low = bits_at(h, 0, 3);
    if ((h & 0xFF00) == 0xB000) {
        set(s, kSp, added(get(s, kSp), constant(4 * bits_at(h, 0, 7)), (h & 0x80) != 0));
        return true;
    }
    if ((h & 0xF500) == 0xB100) {  // CBZ, CBNZ: both ways
        go_to(c, static_cast<std::int64_t>(t.at) + 4 + (bits_at(h, 9, 1) << 6 | bits_at(h, 3, 5) << 1), s, out);
        return true;
    }
    if ((h & 0xFF00) == 0xB200 || (h & 0xFF00) == 0xBA00) {  // SXTH, SXTB, UXTH, UXTB; REV and its kin
        set(s, low, Val{});
        return true;
    }
    if ((h & 0xFE00) == 0xB400) {  // PUSH
        block(s, kSp, bits_at(h, 0, 8) | bits_at(h, 8, 1) << kLr, false, false, true, true);
        return true;
    }
    if ((h & 0xFE00) == 0xBC00) {  // POP
        if ((h & 0x100) != 0) {
            leaves(true, s, out);
            return false;
        }
        block(s, kSp, bits_at(h, 0, 8), true, true, false, true);
        return true;
    }
    if ((h & 0xFF00) == 0xBE00) return false;  // BKPT: the path ends
    if ((h & 0xFF00) == 0xBF00) {  // IT; with no mask, a hint
        if ((h & 0xF) != 0) s.reg[kItState] = constant(h & 0xFF);
        return true;
    }
    if ((h & 0xFFE8) == 0xB660 || (h & 0xFFF7) == 0xB650) return true;  // CPS, SETEND
    out.lost = true;
    return false;
}

bool t32_narrow(const Code& c, State& s, const T32& t, Step& out) {
    const std::uint16_t h = t.first;
    const unsigned low = bits_at(h, 0, 3), middle = bits_at(h, 3, 3), high = bits_at(h, 8, 3);
    const auto flags = [&] {
        if (!t.in_it) flags_changed(s);
    };
    if (h >> 13 == 0) {
        if (h >> 11 != 3) {  // LSL, LSR, ASR (immediate); MOVS of two low registers
            set(s, low, shifted(get(s, middle), bits_at(h, 11, 2), bits_at(h, 6, 5)));
        } else {  // ADD, SUB of a register or a 3-bit immediate
            const Val b = (h & 0x400) != 0 ? constant(bits_at(h, 6, 3)) : get(s, bits_at(h, 6, 3));
            set(s, low, added(get(s, middle), b, (h & 0x200) != 0));
        }
        flags();
        return true;
    }
    if (h >> 13 == 1) {  // MOV, CMP, ADD, SUB of an 8-bit immediate
        const unsigned op = bits_at(h, 11, 2);
        const Val imm = constant(bits_at(h, 0, 8));
        if (op == 1) {
            flags_changed(s);
            return true;
        }
        set(s, high, op == 0 ? imm : added(get(s, high), imm, op == 3));
        flags();
        return true;
    }
    if (h >> 10 == 0x10) {  // data processing of two low registers
        const unsigned op = bits_at(h, 6, 4);
        if (op == 8 || op == 10 || op == 11) {  // TST, CMP, CMN
            flags_changed(s);
            return true;
        }
        const Val a = op == 9 ? constant(0) : get(s, low);  // RSB Rd, Rm, #0
        set(s, low, result_of(s, op == 9 ? Op::sub : kT32NarrowOps[op], a, get(s, middle), t.at));
        flags();
        return true;
    }
    if (h >> 10 == 0x11) {  // ADD, CMP, MOV of any two registers; BX, BLX
        const unsigned op = bits_at(h, 8, 2), rd = bits_at(h, 7, 1) << 3 | low, rm = bits_at(h, 3, 4);
        if (op == 3) {
            if ((h & 0x80) != 0) return called(c, s, t.at + 2);
            leaves(rm == kLr, s, out);
            return false;
        }
        if (op == 1) {
            flags_changed(s);
            return true;
        }
        if (rd == kPc) {
            leaves(op == 2 && rm == kLr, s, out);
            return false;
        }
        set(s, rd, op == 2 ? get(s, rm) : added(get(s, rd), get(s, rm), false));
        return true;
    }
    if (h >> 11 == 9) {  // LDR (literal): where T32's pc stands within a word is not known
        note_literal(c, t.at, 4 * bits_at(h, 0, 8), 4);
        set(s, high, Val{});
        return true;
    }
    if (h >> 12 == 5) {  // loads and stores at a register offset
        register_offset_access(s, bits_at(h, 9, 3) >= 3, low, middle);
        return true;
    }
    if (h >> 13 == 3) {  // STR, LDR, STRB, LDRB (immediate)
        const bool byte = (h & 0x1000) != 0;
        const unsigned imm = bits_at(h, 6, 5) * (byte ? 1 : 4);
        transfer(s, (h & 0x800) != 0, low, address_of(s, middle, imm), byte ? 1 : 4, false);
        return true;
    }
    if (h >> 12 == 8) {  // STRH, LDRH (immediate)
        transfer(s, (h & 0x800) != 0, low, address_of(s, middle, 2 * bits_at(h, 6, 5)), 2, false);
        return true;
    }
    if (h >> 12 == 9) {  // STR, LDR at sp
        transfer(s, (h & 0x800) != 0, high, address_of(s, kSp, 4 * bits_at(h, 0, 8)), 4, false);
        return true;
    }
    if (h >> 12 == 0xA) {  // ADD Rd, sp, #imm; ADR
        set(s, high, (h & 0x800) != 0 ? added(get(s, kSp), constant(4 * bits_at(h, 0, 8)), false) : Val{});
        return true;
    }
    if (h >> 12 == 0xB) return t32_misc(c, s, t, out);
    if (h >> 12 == 0xC) {  // STM, LDM: increment after, written back unless loaded
        const bool load = (h & 0x800) != 0;
        const std::uint32_t list = bits_at(h, 0, 8);
        block(s, high, list, load, true, false, !load || ((list >> high) & 1) == 0);
        return true;
    }
    if (h >> 12 == 0xD) {
        const unsigned cond = bits_at(h, 8, 4);
        if (cond == 0xE) return false;  // UDF: the path ends
        if (cond == 0xF) {              // SVC: the system's answer
            set(s, 0, Val{});
            flags_changed(s);
            return true;
        }
        go_to(c, static_cast<std::int64_t>(t.at) + 4 + 2 * sign_extended(h, 8), s, out);  // B<c>, its condition taken
        return false;
    }
    if (h >> 11 == 0x1C) {  // B
        go_to(c, static_cast<std::int64_t>(t.at) + 4 + 2 * sign_extended(h, 11), s, out);
        return false;
    }
    out.lost = true;
    return false;
}

Step t32_step(const Code& c, std::size_t at, const State& in) {
    Step out;
    const std::uint16_t first = c.size - at >= 2 ? halfword_at(c.bytes + at) : 0;
    const std::size_t length = t32_length(first);
    const Val& it = in.reg[kItState];
    if (c.size - at < length || !is_constant(it) || (*c.data)[at]) {
        out.lost = true;
        return out;
    }
    const T32 t{first, length == 4 ? halfword_at(c.bytes + at + 2) : std::uint16_t{0}, at, it.bits != 0};
    State s = in;
    unsigned cond = t32_branch_condition(t.first, t.second);
    if (t.in_it) {
        cond = it.bits >> 4;
        s.reg[kItState] = constant(it_advanced(it.bits));
    }
    return conditional(at + length, cond, s, [&](State run) {
        Step done;
        const bool goes_on = length == 4 ? t32_wide(c, run, t, done) : t32_narrow(c, run, t, done);
        if (goes_on) done.next.emplace_back(at + length, std::move(run));
        return done;
    });
}

}  // namespace

FunctionModeEffect mode_effect_arm32(const std::uint8_t* code, std::size_t size, bool thumb) {
    std::vector<bool> data(size);
    const Code c{code, size, thumb, &data};
    State entry;
    entry.reg[kSp] = stack_address(0, 0);
    entry.reg[kItState] = constant(0);
    return follow_paths(size, entry, [&](std::size_t at, const State& s) {
        return thumb ? t32_step(c, at, s) : a32_step(c, at, s);
    });
}

}  // namespace mode_effect_detail
