// ARM's flow of control, decoded here: AArch64's fixed 4-byte words, and
// 32-bit ARM's A32 words and T32 halfwords (all little-endian).
#include "code_flow.h"

namespace {

std::uint32_t word_at(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

std::int64_t signed_field(std::uint32_t word, unsigned low, unsigned bits) {
    const std::uint64_t field = (word >> low) & ((1ull << bits) - 1);
    return static_cast<std::int64_t>(field << (64 - bits)) >> (64 - bits);
}

// ADRP's page, or 0 where the word is not one.
std::uint64_t adrp_page(std::uint32_t word, std::uint64_t address, unsigned* register_number) {
    if ((word & 0x9F000000) != 0x90000000) return 0;
    const std::int64_t pages = signed_field(word, 5, 19) * 4 + ((word >> 29) & 3);
    *register_number = word & 0x1F;
    return (address & ~0xFFFull) + static_cast<std::uint64_t>(pages * 4096);
}

std::uint16_t halfword_at(const std::uint8_t* bytes) { return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8); }

std::int64_t sign_extended(std::uint32_t value, unsigned bits) {
    return static_cast<std::int64_t>(std::uint64_t{value} << (64 - bits)) >> (64 - bits);
}

// A32's modified immediate: eight bits rotated right by twice the top four.
std::uint32_t a32_immediate(std::uint32_t word) {
    const std::uint32_t value = word & 0xFF, rotation = (word >> 7) & 0x1E;
    return rotation == 0 ? value : (value >> rotation) | (value << (32 - rotation));
}

// A PLT entry: add ip, pc, #imm; add ip, ip, #imm (once or more); then
// ldr pc, [ip, #imm]!, through the slot those add up to. 0 where the code at
// the first word is not one.
std::uint64_t a32_plt_slot(const std::uint8_t* code, std::size_t size, std::uint64_t address, std::size_t* length) {
    if (size < 12 || (word_at(code) & 0xFFFFF000) != 0xE28FC000) return 0;
    std::uint64_t slot = address + 8 + a32_immediate(word_at(code));
    for (std::size_t at = 4; at + 4 <= size && at <= 12; at += 4) {
        const std::uint32_t word = word_at(code + at);
        if ((word & 0xFFFFF000) == 0xE5BCF000) {
            *length = at + 4;
            return (slot + (word & 0xFFF)) & 0xFFFFFFFFu;
        }
        if ((word & 0xFFFFF000) != 0xE28CC000) return 0;
        slot += a32_immediate(word);
    }
    return 0;
}

// A linker's veneer to a branch's far or T32 target, position-independent:
// ldr ip, [pc, #imm]; add ip, pc, ip; bx ip, with the offset in its literal.
// 0 where the code at the first word is not one.
std::uint64_t a32_veneer_target(const std::uint8_t* code, std::size_t size, std::uint64_t address) {
    if (size < 12 || (word_at(code) & 0xFFFFF000) != 0xE59FC000 || word_at(code + 4) != 0xE08FC00C ||
        word_at(code + 8) != 0xE12FFF1C) {
        return 0;
    }
    const std::size_t literal = 8 + (word_at(code) & 0xFFF);
    if (literal + 4 > size) return 0;
    return (address + 4 + 8 + word_at(code + literal)) & 0xFFFFFFFFu;
}

// Whether an A32 instruction (not a branch) writes the program counter:
// BX, a load of it, or data processing into it. Where it does, the code does
// not show where it goes.
bool a32_writes_pc(std::uint32_t word) {
    if ((word & 0x0FFFFFF0) == 0x012FFF10) return true;                                  // BX
    if ((word & 0x0E108000) == 0x08108000) return true;                                  // LDM with pc
    if ((word & 0x0C10F000) == 0x0410F000 && (word & 0x02000010) != 0x02000010) return true; // LDR pc
    const unsigned opcode = (word >> 21) & 0xF;
    const bool extra = !(word & 0x02000000) && (word & 0x90) == 0x90; // multiplies, halfword loads
    return (word & 0x0C000000) == 0 && !extra && (opcode < 8 || opcode > 11) && ((word >> 12) & 0xF) == 15;
}

Flow a32_at(const std::uint8_t* code, std::size_t size, std::uint64_t address) {
    Flow flow;
    if (size < 4 || address % 4 != 0) return flow;
    const std::uint32_t word = word_at(code);
    const unsigned condition = word >> 28;
    const std::uint64_t pc = address + 8;
    flow.length = 4;
    flow.kind = Flow::Kind::next;
    if (condition == 0xF) {
        if ((word & 0x0E000000) == 0x0A000000) { // BLX imm: into T32
            flow.kind = Flow::Kind::call;
            flow.target = ((pc + static_cast<std::uint64_t>(sign_extended(word & 0xFFFFFF, 24) * 4) + ((word >> 23) & 2)) |
                           1) & 0xFFFFFFFFu;
        }
        return flow;
    }
    if ((word & 0x0E000000) == 0x0A000000) { // B, BL
        flow.kind = (word & 0x01000000) ? Flow::Kind::call : condition == 0xE ? Flow::Kind::jump : Flow::Kind::branch;
        flow.target = (pc + static_cast<std::uint64_t>(sign_extended(word & 0xFFFFFF, 24) * 4)) & 0xFFFFFFFFu;
    } else if ((word & 0x0FFFFFF0) == 0x012FFF30) { // BLX register: a call the code does not show
        flow.kind = Flow::Kind::call;
    } else if (condition == 0xE && ((word & 0xFFF000F0) == 0xE7F000F0 || (word & 0xFFF000F0) == 0xE1200070)) {
        flow.kind = Flow::Kind::stop; // UDF, BKPT
    } else if (const std::uint64_t slot = a32_plt_slot(code, size, address, &flow.length); slot != 0) {
        flow.kind = Flow::Kind::jump;
        flow.slot = slot;
    } else if (const std::uint64_t target = a32_veneer_target(code, size, address); target != 0) {
        flow.kind = Flow::Kind::jump;
        flow.target = target;
        flow.length = 12;
    } else if (a32_writes_pc(word)) {
        flow.kind = condition == 0xE ? Flow::Kind::stop : Flow::Kind::next; // a condition not met goes on
    }
    return flow;
}

// T32's 32-bit branches: B with a condition, B, BL and BLX (into A32).
void t32_branch(std::uint16_t first, std::uint16_t second, std::uint64_t address, Flow* flow) {
    const std::uint64_t pc = address + 4;
    const std::uint32_t s = (first >> 10) & 1, j1 = (second >> 13) & 1, j2 = (second >> 11) & 1;
    if ((second & 0x5000) == 0) { // B<c>.W, unless the condition is 111x: other control
        const unsigned condition = (first >> 6) & 0xF;
        if ((condition & 0xE) == 0xE) {
            const bool udf = (first & 0xFFF0) == 0xF7F0 && (second & 0xF000) == 0xA000;
            const bool exception_return = first == 0xF3DE && (second & 0xFF00) == 0x8F00; // SUBS pc, lr
            if (udf || exception_return) flow->kind = Flow::Kind::stop;
            return;
        }
        const std::uint32_t offset = s << 20 | j2 << 19 | j1 << 18 | (first & 0x3Fu) << 12 | (second & 0x7FFu) << 1;
        flow->kind = Flow::Kind::branch;
        flow->target = ((pc + static_cast<std::uint64_t>(sign_extended(offset, 21))) | 1) & 0xFFFFFFFFu;
        return;
    }
    const std::uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
    const std::uint32_t offset = s << 24 | i1 << 23 | i2 << 22 | (first & 0x3FFu) << 12 | (second & 0x7FFu) << 1;
    const std::uint64_t target = pc + static_cast<std::uint64_t>(sign_extended(offset, 25));
    switch (second & 0x5000) {
    case 0x1000: flow->kind = Flow::Kind::jump; flow->target = (target | 1) & 0xFFFFFFFFu; break;  // B.W
    case 0x5000: flow->kind = Flow::Kind::call; flow->target = (target | 1) & 0xFFFFFFFFu; break;  // BL
    default: // BLX: from the word-aligned pc, into A32
        flow->kind = Flow::Kind::call;
        flow->target = ((pc & ~std::uint64_t{3}) + static_cast<std::uint64_t>(sign_extended(offset & ~3u, 25))) & 0xFFFFFFFFu;
        break;
    }
}

Flow t32_wide_at(std::uint16_t first, std::uint16_t second, std::uint64_t address) {
    Flow flow;
    flow.length = 4;
    flow.kind = Flow::Kind::next;
    const bool loads_pc = (second >> 12) == 0xF && ((first & 0xFFF0) == 0xF8D0 || (first & 0xFFF0) == 0xF850); // LDR.W pc
    const bool pops_pc = ((first & 0xFFD0) == 0xE890 || (first & 0xFFD0) == 0xE910) && (second & 0x8000);       // LDM
    const bool table = (first & 0xFFF0) == 0xE8D0 && (second & 0xFFE0) == 0xF000;                               // TBB, TBH
    if ((first & 0xF800) == 0xF000 && (second & 0x8000)) {
        t32_branch(first, second, address, &flow);
    } else if (loads_pc || pops_pc || table) {
        flow.kind = Flow::Kind::stop;
    }
    return flow;
}

// T32 instructions are one halfword, or two where the first's top five bits
// are 11101, 11110 or 11111.
std::size_t t32_length(std::uint16_t first) { return (first >> 11) >= 0x1D ? 4 : 2; }

Flow t32_at(const std::uint8_t* code, std::size_t size, std::uint64_t address) {
    Flow flow;
    if (size < 2 || address % 2 != 0) return flow;
    const std::uint16_t first = halfword_at(code);
    if (t32_length(first) == 4) return size < 4 ? flow : t32_wide_at(first, halfword_at(code + 2), address);
    const std::uint64_t pc = address + 4;
    flow.length = 2;
    flow.kind = Flow::Kind::next;
    if ((first & 0xF000) == 0xD000 && (first & 0x0F00) < 0x0E00) { // B<c>
        flow.kind = Flow::Kind::branch;
        flow.target = (pc + static_cast<std::uint64_t>(sign_extended(first & 0xFF, 8) * 2)) | 1;
    } else if ((first & 0xF800) == 0xE000) { // B
        flow.kind = Flow::Kind::jump;
        flow.target = (pc + static_cast<std::uint64_t>(sign_extended(first & 0x7FF, 11) * 2)) | 1;
    } else if ((first & 0xF500) == 0xB100) { // CBZ, CBNZ
        flow.kind = Flow::Kind::branch;
        flow.target = (pc + ((first >> 3) & 0x40u) + ((first >> 2) & 0x3Eu)) | 1;
    } else if ((first & 0xFF87) == 0x4780) { // BLX register: a call the code does not show
        flow.kind = Flow::Kind::call;
    } else if (first == 0x4778) { // BX pc: on in A32, at the next word (a PLT's T32 way in)
        flow.kind = Flow::Kind::jump;
        flow.target = pc & ~std::uint64_t{3};
    } else if ((first & 0xFF00) == 0xBF00 && (first & 0xF) != 0) {
        // IT: up to four instructions that run or not by a condition. Only
        // the last may branch: followed through them, and past them.
        const unsigned mask = first & 0xF;
        const unsigned count = mask & 1 ? 4 : mask & 2 ? 3 : mask & 4 ? 2 : 1;
        std::size_t end = 2;
        for (unsigned i = 0; i < count && end + 2 <= size; ++i) end += t32_length(halfword_at(code + end));
        flow.kind = Flow::Kind::branch;
        flow.target = (address + end) | 1;
    } else if ((first & 0xFF87) == 0x4700 || (first & 0xFF00) == 0xBD00 || // BX, POP {..., pc}
               (first & 0xFF87) == 0x4687 || (first & 0xFF87) == 0x4487 || // MOV pc, ADD pc
               (first & 0xFF00) == 0xBE00 || (first & 0xFF00) == 0xDE00) {  // BKPT, UDF
        flow.kind = Flow::Kind::stop;
    }
    return flow;
}

} // namespace

Flow arm32_flow::at(const std::uint8_t* code, std::size_t size, std::uint64_t address, bool thumb) {
    return thumb ? t32_at(code, size, address) : a32_at(code, size, address);
}

Flow aarch64_flow::at(const std::uint8_t* code, std::size_t size, std::uint64_t address) {
    Flow flow;
    if (size < 4 || address % 4 != 0) return flow;
    const std::uint32_t word = word_at(code);
    flow.length = 4;
    flow.kind = Flow::Kind::next;
    flow.padding = word == 0xD503201F; // NOP
    if ((word & 0x7C000000) == 0x14000000) { // B, BL
        flow.kind = (word & 0x80000000) ? Flow::Kind::call : Flow::Kind::jump;
        flow.target = address + static_cast<std::uint64_t>(signed_field(word, 0, 26) * 4);
    } else if ((word & 0xFF000010) == 0x54000000) { // B.cond
        flow.kind = (word & 0xF) >= 14 ? Flow::Kind::jump : Flow::Kind::branch;
        flow.target = address + static_cast<std::uint64_t>(signed_field(word, 5, 19) * 4);
    } else if ((word & 0x7E000000) == 0x34000000) { // CBZ, CBNZ
        flow.kind = Flow::Kind::branch;
        flow.target = address + static_cast<std::uint64_t>(signed_field(word, 5, 19) * 4);
    } else if ((word & 0x7E000000) == 0x36000000) { // TBZ, TBNZ
        flow.kind = Flow::Kind::branch;
        flow.target = address + static_cast<std::uint64_t>(signed_field(word, 5, 14) * 4);
    } else if ((word & 0xFFFFFC1F) == 0xD63F0000) { // BLR: a call the code does not show
        flow.kind = Flow::Kind::call;
    } else if ((word & 0xFFFFFC1F) == 0xD61F0000 || (word & 0xFFFFFC1F) == 0xD65F0000 || // BR, RET
               (word & 0xFFE0001F) == 0xD4200000 || (word & 0xFFFF0000) == 0) {           // BRK, UDF
        flow.kind = Flow::Kind::stop;
    } else {
        unsigned page_register = 0;
        const std::uint64_t page = adrp_page(word, address, &page_register);
        // ADRP then ADD of the same register: the address of a datum. ADRP
        // then LDR of a slot from it, then BR: a PLT's stub, through that slot.
        if (page != 0 && size >= 8) {
            const std::uint32_t after = word_at(code + 4);
            const bool same_register = ((after >> 5) & 0x1F) == page_register;
            if ((after & 0xFFC00000) == 0x91000000 && same_register) {
                flow.address_taken = page + ((after >> 10) & 0xFFF);
            } else if ((after & 0xFFC00000) == 0xF9400000 && same_register && size >= 16) {
                const std::uint64_t slot = page + ((after >> 10) & 0xFFF) * 8;
                const unsigned loaded = after & 0x1F;
                for (std::size_t at = 8; at + 4 <= 16; at += 4) {
                    const std::uint32_t next = word_at(code + at);
                    if ((next & 0xFFFFFC1F) == 0xD61F0000 && ((next >> 5) & 0x1F) == loaded) {
                        flow.kind = Flow::Kind::jump;
                        flow.slot = slot;
                        flow.length = at + 4;
                    }
                }
            }
        }
    }
    return flow;
}

