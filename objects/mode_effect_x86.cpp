// x86: MXCSR's value followed from STMXCSR and FXSAVE, through general
// registers and stack slots, to LDMXCSR, FXRSTOR and XRSTOR. Decoding is
// Zydis's; 32- and 64-bit code alike, whatever the host.
#include "mode_effect_paths.h"

#include <Zydis/Zydis.h>

namespace mode_effect_detail {
namespace {

constexpr int kRsp = 4, kRbp = 5;

struct Code {
    const std::uint8_t* bytes;
    std::size_t size;
    bool is_32_bit;
    ZydisDecoder decoder;

    unsigned pointer_bits() const { return is_32_bit ? 32 : 64; }
};

struct Decoded {
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
};

// A part of a general register: which one, from which bit, how wide
// (index -1: not a general register).
struct RegPart {
    int index = -1;
    unsigned shift = 0;
    unsigned width = 0;
};

RegPart reg_part(ZydisRegister r) {
    switch (r) {
        case ZYDIS_REGISTER_AH: return {0, 8, 8};
        case ZYDIS_REGISTER_CH: return {1, 8, 8};
        case ZYDIS_REGISTER_DH: return {2, 8, 8};
        case ZYDIS_REGISTER_BH: return {3, 8, 8};
        default: break;
    }
    const ZydisRegisterClass c = ZydisRegisterGetClass(r);
    if (c != ZYDIS_REGCLASS_GPR8 && c != ZYDIS_REGCLASS_GPR16 && c != ZYDIS_REGCLASS_GPR32 &&
        c != ZYDIS_REGCLASS_GPR64) {
        return {};
    }
    const ZydisRegister whole = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, r);
    return {ZydisRegisterGetId(whole), 0, ZydisRegisterGetWidth(ZYDIS_MACHINE_MODE_LONG_64, r)};
}

// Where an operand is. Frame: somewhere in the stack, not known where.
struct Place {
    enum class Kind { none, reg, slot, frame, imm };
    Kind kind = Kind::none;
    RegPart reg;
    std::uint32_t base = 0;
    std::int64_t offset = 0;
    unsigned bytes = 0;
    std::int64_t imm = 0;
};

// Memory is followed only in the function's own frame: addressed from the
// stack pointer or a register holding an address in it, with no index.
Place memory_place(const State& s, const ZydisDecodedOperand& op) {
    Place p;
    p.bytes = op.size / 8;
    const ZydisDecodedOperandMem& m = op.mem;
    if (m.type != ZYDIS_MEMOP_TYPE_MEM || m.segment == ZYDIS_REGISTER_FS || m.segment == ZYDIS_REGISTER_GS) return p;
    const RegPart base = reg_part(m.base);
    if (base.index < 0) return p;  // absolute or RIP-relative
    const Val& b = s.reg[base.index];
    if (b.kind == Val::Kind::stack) {
        p.kind = m.index == ZYDIS_REGISTER_NONE ? Place::Kind::slot : Place::Kind::frame;
        p.base = b.base;
        p.offset = b.offset + m.disp.value;
    } else if (base.index == kRsp) {
        p.kind = Place::Kind::frame;
    }
    return p;
}

Place place_of(const State& s, const ZydisDecodedOperand& op) {
    Place p;
    switch (op.type) {
        case ZYDIS_OPERAND_TYPE_REGISTER:
            p.reg = reg_part(op.reg.value);
            if (p.reg.index >= 0) p.kind = Place::Kind::reg;
            return p;
        case ZYDIS_OPERAND_TYPE_MEMORY: return memory_place(s, op);
        case ZYDIS_OPERAND_TYPE_IMMEDIATE:
            p.kind = Place::Kind::imm;
            p.imm = op.imm.value.s;
            return p;
        default: return p;
    }
}

Field read(const Code& c, const State& s, const Place& p) {
    switch (p.kind) {
        case Place::Kind::reg: {
            Val v = s.reg[p.reg.index];
            if (v.kind == Val::Kind::stack && p.reg.width != c.pointer_bits()) v = Val{};  // part of an address
            return Field{v, p.reg.shift};
        }
        case Place::Kind::slot: return load(s, p.base, p.offset, p.bytes);
        case Place::Kind::imm: return Field{constant(static_cast<std::uint32_t>(p.imm)), 0};
        default: return Field{};
    }
}

// Writes of 32 bits and more set the whole register (32 zero the top half,
// which is not followed); narrower ones only their part.
void write(const Code& c, State& s, const Place& p, const Field& f) {
    switch (p.kind) {
        case Place::Kind::reg: {
            Val& r = s.reg[p.reg.index];
            if (p.reg.width >= 32) {
                r = moved(f.v, f.shift, 0, 32);
                if (r.kind == Val::Kind::stack && p.reg.width != c.pointer_bits()) r = Val{};
            } else {
                r = merged(r, moved(f.v, f.shift, p.reg.shift, p.reg.width), field_mask(p.reg.shift, p.reg.width));
            }
            return;
        }
        case Place::Kind::slot: store(s, p.base, p.offset, p.bytes, f); return;
        case Place::Kind::frame: s.slots.clear(); return;
        default: return;
    }
}

Place whole_register(const Code& c, int index) {
    Place p;
    p.kind = Place::Kind::reg;
    p.reg = RegPart{index, 0, c.pointer_bits()};
    return p;
}

// dst = op(dst, operand), the operand's bits lined up with dst's.
using BitOp = Val (*)(const Val&, const Val&);
void combine(const Code& c, State& s, const Place& dst, unsigned width, const Field& operand, BitOp op) {
    const Field a = read(c, s, dst);
    const Val b = and_of(moved(operand.v, operand.shift, a.shift, width), constant(field_mask(a.shift, width)));
    write(c, s, dst, Field{op(a.v, b), a.shift});
}

void push(State& s, const Field& value, unsigned bytes) {
    Val& sp = s.reg[kRsp];
    if (sp.kind != Val::Kind::stack) {
        s.slots.clear();
        return;
    }
    sp.offset -= bytes;
    store(s, sp.base, sp.offset, bytes, value);
}

Field pop(State& s, unsigned bytes) {
    Val& sp = s.reg[kRsp];
    if (sp.kind != Val::Kind::stack) return Field{};
    const Field f = load(s, sp.base, sp.offset, bytes);
    sp.offset += bytes;
    return f;
}

// An instruction not followed: whatever it writes is unknown from now on.
// Memory places are taken before any register changes.
void clobber_written(State& s, const Decoded& d) {
    const bool repeated = (d.instruction.attributes &
                           (ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE)) != 0;
    for (unsigned i = 0; i < d.instruction.operand_count; ++i) {
        const ZydisDecodedOperand& op = d.operands[i];
        if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || !(op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE)) continue;
        const Place p = memory_place(s, op);
        if (p.kind == Place::Kind::frame || (p.kind == Place::Kind::slot && repeated)) {
            s.slots.clear();
        } else if (p.kind == Place::Kind::slot) {
            forget_memory(s, p.base, p.offset, p.bytes == 0 ? kWholeBase : p.bytes);
        }
    }
    for (unsigned i = 0; i < d.instruction.operand_count; ++i) {
        const ZydisDecodedOperand& op = d.operands[i];
        if (op.type != ZYDIS_OPERAND_TYPE_REGISTER || !(op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE)) continue;
        const RegPart r = reg_part(op.reg.value);
        if (r.index >= 0) s.reg[r.index] = Val{};
    }
}

bool same_register(const Decoded& d) {
    return d.operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER && d.operands[1].type == ZYDIS_OPERAND_TYPE_REGISTER &&
           d.operands[0].reg.value == d.operands[1].reg.value;
}

void add_or_subtract(const Code& c, State& s, const Decoded& d, bool subtract) {
    const Place dst = place_of(s, d.operands[0]);
    const Place src = place_of(s, d.operands[1]);
    const Field a = read(c, s, dst);
    const Field b = read(c, s, src);
    Val r;
    if (a.v.kind == Val::Kind::stack && src.kind == Place::Kind::imm) {
        r = stack_address(a.v.base, a.v.offset + (subtract ? -src.imm : src.imm));
    } else if (is_constant(a.v) && a.shift == 0 && is_constant(b.v) && b.shift == 0) {
        r = constant(subtract ? a.v.bits - b.v.bits : a.v.bits + b.v.bits);  // carries only go up
    }
    write(c, s, dst, Field{r, 0});
}

// AND of an address in the frame with a constant: the stack realigned, to
// an address that is not known; slots from it have a base of their own.
void and_with(const Code& c, State& s, const Decoded& d, std::size_t at) {
    const Place dst = place_of(s, d.operands[0]);
    const Place src = place_of(s, d.operands[1]);
    const Field a = read(c, s, dst);
    if (a.v.kind == Val::Kind::stack && src.kind == Place::Kind::imm) {
        const auto base = static_cast<std::uint32_t>(at + 1);
        auto earlier = [&](const Slot& slot) { return slot.base == base; };  // from a pass before, elsewhere
        s.slots.erase(std::remove_if(s.slots.begin(), s.slots.end(), earlier), s.slots.end());
        write(c, s, dst, Field{stack_address(base, 0), 0});
        return;
    }
    combine(c, s, dst, d.operands[0].size, read(c, s, src), and_of);
}

void lea(const Code& c, State& s, const Decoded& d) {
    const ZydisDecodedOperandMem& m = d.operands[1].mem;
    const RegPart base = reg_part(m.base);
    Val r;
    if (base.index >= 0 && m.index == ZYDIS_REGISTER_NONE && s.reg[base.index].kind == Val::Kind::stack) {
        r = stack_address(s.reg[base.index].base, s.reg[base.index].offset + m.disp.value);
    }
    write(c, s, place_of(s, d.operands[0]), Field{r, 0});
}

void bit_set_or_reset(const Code& c, State& s, const Decoded& d, bool set) {
    const Place dst = place_of(s, d.operands[0]);
    const Place src = place_of(s, d.operands[1]);
    if (src.kind != Place::Kind::imm) {
        // A register bit offset reaches memory past the operand.
        if (dst.kind == Place::Kind::slot || dst.kind == Place::Kind::frame) s.slots.clear();
        clobber_written(s, d);
        return;
    }
    const unsigned width = d.operands[0].size;
    const std::uint64_t bit = static_cast<std::uint64_t>(src.imm) % width;
    const std::uint32_t one = bit < 32 ? 1u << bit : 0;
    if (set) {
        combine(c, s, dst, width, Field{constant(one), 0}, or_of);
    } else {
        combine(c, s, dst, width, Field{constant(~one), 0}, and_of);
    }
}

void exchange(const Code& c, State& s, const Decoded& d) {
    const Place a = place_of(s, d.operands[0]);
    const Place b = place_of(s, d.operands[1]);
    const Field from_a = read(c, s, a);
    const Field from_b = read(c, s, b);
    write(c, s, a, from_b);
    write(c, s, b, from_a);
}

// What a callee may change: the caller-saved registers and the stack below
// the stack pointer. Its own stack slots and the mode are taken as kept.
void call(const Code& c, State& s) {
    static const int kCallerSaved64[] = {0, 1, 2, 6, 7, 8, 9, 10, 11};
    static const int kCallerSaved32[] = {0, 1, 2};
    forget_below(s, s.reg[kRsp]);
    if (c.is_32_bit) {
        for (int r : kCallerSaved32) s.reg[r] = Val{};
    } else {
        for (int r : kCallerSaved64) s.reg[r] = Val{};
    }
}

bool writes_mode_from_memory(ZydisMnemonic m) { return m == ZYDIS_MNEMONIC_LDMXCSR || m == ZYDIS_MNEMONIC_VLDMXCSR; }

bool saves_extended_state(ZydisMnemonic m) {
    switch (m) {
        case ZYDIS_MNEMONIC_XSAVE:
        case ZYDIS_MNEMONIC_XSAVE64:
        case ZYDIS_MNEMONIC_XSAVEC:
        case ZYDIS_MNEMONIC_XSAVEC64:
        case ZYDIS_MNEMONIC_XSAVEOPT:
        case ZYDIS_MNEMONIC_XSAVEOPT64:
        case ZYDIS_MNEMONIC_XSAVES:
        case ZYDIS_MNEMONIC_XSAVES64: return true;
        default: return false;
    }
}

bool restores_extended_state(ZydisMnemonic m) {
    return m == ZYDIS_MNEMONIC_XRSTOR || m == ZYDIS_MNEMONIC_XRSTOR64 || m == ZYDIS_MNEMONIC_XRSTORS ||
           m == ZYDIS_MNEMONIC_XRSTORS64;
}

bool ends_path(ZydisMnemonic m) {
    return m == ZYDIS_MNEMONIC_HLT || m == ZYDIS_MNEMONIC_UD0 || m == ZYDIS_MNEMONIC_UD1 || m == ZYDIS_MNEMONIC_UD2 ||
           m == ZYDIS_MNEMONIC_INT3 || m == ZYDIS_MNEMONIC_INT1;
}

// FXSAVE's and FXRSTOR's area holds MXCSR 24 bytes in.
constexpr std::int64_t kSavedMxcsr = 24;
constexpr std::uint64_t kFxsaveArea = 512;

// What one instruction that is no branch does to the state; true where it
// writes the mode.
bool carry_out(const Code& c, State& s, const Decoded& d, std::size_t at) {
    const ZydisMnemonic m = d.instruction.mnemonic;
    const unsigned width = d.operands[0].size;
    const unsigned stack_bytes = d.instruction.operand_width / 8;
    if (writes_mode_from_memory(m)) {
        const Field f = read(c, s, place_of(s, d.operands[0]));
        s.mode = moved(f.v, f.shift, 0, 32);
        if (!is_bits(s.mode)) s.mode = Val{};
        return true;
    }
    if (m == ZYDIS_MNEMONIC_FXRSTOR || m == ZYDIS_MNEMONIC_FXRSTOR64) {
        const Place p = memory_place(s, d.operands[0]);
        const Field f = p.kind == Place::Kind::slot ? load(s, p.base, p.offset + kSavedMxcsr, 4) : Field{};
        s.mode = moved(f.v, f.shift, 0, 32);
        if (!is_bits(s.mode)) s.mode = Val{};
        return true;
    }
    if (restores_extended_state(m)) {
        s.mode = Val{};  // what it restores hangs on the area's header and on EDX:EAX
        return true;
    }
    switch (m) {
        case ZYDIS_MNEMONIC_STMXCSR:
        case ZYDIS_MNEMONIC_VSTMXCSR: write(c, s, place_of(s, d.operands[0]), Field{s.mode, 0}); break;
        case ZYDIS_MNEMONIC_FXSAVE:
        case ZYDIS_MNEMONIC_FXSAVE64: {
            const Place p = memory_place(s, d.operands[0]);
            if (p.kind == Place::Kind::slot) {
                forget_memory(s, p.base, p.offset, kFxsaveArea);
                store(s, p.base, p.offset + kSavedMxcsr, 4, Field{s.mode, 0});
            } else if (p.kind == Place::Kind::frame) {
                s.slots.clear();
            }
            break;
        }
        case ZYDIS_MNEMONIC_MOV:
            write(c, s, place_of(s, d.operands[0]), read(c, s, place_of(s, d.operands[1])));
            break;
        case ZYDIS_MNEMONIC_OR:
            combine(c, s, place_of(s, d.operands[0]), width, read(c, s, place_of(s, d.operands[1])), or_of);
            break;
        case ZYDIS_MNEMONIC_AND: and_with(c, s, d, at); break;
        case ZYDIS_MNEMONIC_XOR:
        case ZYDIS_MNEMONIC_SUB:
            if (same_register(d)) {
                write(c, s, place_of(s, d.operands[0]), Field{constant(0), 0});
            } else if (m == ZYDIS_MNEMONIC_XOR) {
                combine(c, s, place_of(s, d.operands[0]), width, read(c, s, place_of(s, d.operands[1])), xor_of);
            } else {
                add_or_subtract(c, s, d, true);
            }
            break;
        case ZYDIS_MNEMONIC_ADD: add_or_subtract(c, s, d, false); break;
        case ZYDIS_MNEMONIC_NOT:
            combine(c, s, place_of(s, d.operands[0]), width, Field{constant(~0u), 0}, xor_of);
            break;
        case ZYDIS_MNEMONIC_BTS: bit_set_or_reset(c, s, d, true); break;
        case ZYDIS_MNEMONIC_BTR: bit_set_or_reset(c, s, d, false); break;
        case ZYDIS_MNEMONIC_LEA: lea(c, s, d); break;
        case ZYDIS_MNEMONIC_XCHG: exchange(c, s, d); break;
        case ZYDIS_MNEMONIC_PUSH: push(s, read(c, s, place_of(s, d.operands[0])), stack_bytes); break;
        case ZYDIS_MNEMONIC_POP: {
            const Field f = pop(s, stack_bytes);
            write(c, s, place_of(s, d.operands[0]), f);
            break;
        }
        case ZYDIS_MNEMONIC_PUSHF:
        case ZYDIS_MNEMONIC_PUSHFD:
        case ZYDIS_MNEMONIC_PUSHFQ: push(s, Field{}, stack_bytes); break;
        case ZYDIS_MNEMONIC_POPF:
        case ZYDIS_MNEMONIC_POPFD:
        case ZYDIS_MNEMONIC_POPFQ: pop(s, stack_bytes); break;
        case ZYDIS_MNEMONIC_LEAVE: {
            s.reg[kRsp] = s.reg[kRbp];
            const Field f = pop(s, c.pointer_bits() / 8);
            write(c, s, whole_register(c, kRbp), f);
            break;
        }
        default:
            if (saves_extended_state(m)) {
                // Its size and what it holds hang on the processor.
                const Place p = memory_place(s, d.operands[0]);
                if (p.kind == Place::Kind::slot) forget_memory(s, p.base, p.offset, kWholeBase);
                if (p.kind == Place::Kind::frame) s.slots.clear();
                break;
            }
            clobber_written(s, d);
            if (m == ZYDIS_MNEMONIC_SYSCALL || m == ZYDIS_MNEMONIC_SYSENTER || m == ZYDIS_MNEMONIC_INT) {
                s.reg[0] = Val{};  // the system's answer
            }
            break;
    }
    return false;
}

// A direct branch's target, as an offset into the code (past the end where
// it leaves it).
bool branch_target(const Decoded& d, std::size_t at, std::uint64_t* target) {
    const ZydisDecodedOperand& op = d.operands[0];
    if (op.type != ZYDIS_OPERAND_TYPE_IMMEDIATE || !op.imm.is_relative) return false;
    ZyanU64 address = 0;
    if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d.instruction, &op, at, &address))) return false;
    *target = address;
    return true;
}

// A branch to within the code goes on there; one out of it is a tail call,
// where the function's path ends with the mode as it is.
void go_to(const Code& c, std::uint64_t target, const State& s, Step& out) {
    if (target < c.size) {
        out.jumps.emplace_back(static_cast<std::size_t>(target), s);
    } else {
        out.returned.push_back(s.mode);
    }
}

Step step(const Code& c, std::size_t at, const State& in) {
    Step out;
    Decoded d{};
    if (!ZYAN_SUCCESS(
            ZydisDecoderDecodeFull(&c.decoder, c.bytes + at, c.size - at, &d.instruction, d.operands))) {
        out.lost = true;
        return out;
    }
    const std::size_t next = at + d.instruction.length;
    const ZydisMnemonic m = d.instruction.mnemonic;
    State s = in;
    std::uint64_t target = 0;
    switch (d.instruction.meta.category) {
        case ZYDIS_CATEGORY_RET: out.returned.push_back(s.mode); return out;
        case ZYDIS_CATEGORY_UNCOND_BR:
            if (branch_target(d, at, &target)) {
                go_to(c, target, s, out);
            } else {
                out.lost = true;  // an indirect jump: where it goes is not in the code
            }
            return out;
        case ZYDIS_CATEGORY_COND_BR:
            clobber_written(s, d);  // LOOP counts down rCX
            if (branch_target(d, at, &target)) {
                go_to(c, target, s, out);
            } else {
                out.lost = true;
            }
            out.next.emplace_back(next, s);
            return out;
        case ZYDIS_CATEGORY_CALL:
            if (branch_target(d, at, &target) && target == next) {
                push(s, Field{}, c.pointer_bits() / 8);  // reads its own address
            } else {
                call(c, s);
                if (next == c.size) return out;  // the last instruction: a call that does not return
            }
            out.next.emplace_back(next, s);
            return out;
        default: break;
    }
    if (ends_path(m)) return out;
    out.writes = carry_out(c, s, d, at);
    out.written = s.mode;
    out.next.emplace_back(next, std::move(s));
    return out;
}

}  // namespace

FunctionModeEffect mode_effect_x86(const std::uint8_t* code, std::size_t size, bool code_is_32_bit) {
    Code c{code, size, code_is_32_bit, ZydisDecoder{}};
    if (code_is_32_bit) {
        ZydisDecoderInit(&c.decoder, ZYDIS_MACHINE_MODE_LONG_COMPAT_32, ZYDIS_STACK_WIDTH_32);
    } else {
        ZydisDecoderInit(&c.decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    }
    State entry;
    entry.reg[kRsp] = stack_address(0, 0);
    return follow_paths(size, entry, [&](std::size_t at, const State& s) { return step(c, at, s); });
}

}  // namespace mode_effect_detail
