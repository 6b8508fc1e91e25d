// x86's flow of control, decoded by Zydis.
#include "code_flow.h"

#include <Zydis/Zydis.h>

namespace {

// A memory operand's address, where the code alone gives it: RIP-relative,
// or on i386 from %ebx holding the PLT's base.
std::uint64_t memory_address(const ZydisDecodedInstruction& instruction, const ZydisDecodedOperand& operand,
                             std::uint64_t address, bool code_is_32_bit, std::uint64_t plt_got) {
    // Only a memory operand with no index register can be resolved from the code alone; anything
    // else gives 0, which the caller reads as a slot it does not know.
    if (operand.type != ZYDIS_OPERAND_TYPE_MEMORY || operand.mem.index != ZYDIS_REGISTER_NONE) return 0;
    const std::int64_t displacement = operand.mem.disp.value;
    // The displacement counts from the end of the instruction: a 6-byte jump at 0x1000 with
    // displacement 0x2FFA reads its target from 0x1000 + 6 + 0x2FFA = 0x4000.
    if (operand.mem.base == ZYDIS_REGISTER_RIP) return address + instruction.length + static_cast<std::uint64_t>(displacement);
    // On i386, %ebx as a base is resolved only where the caller passes the PLT's base, and the sum
    // wraps at 32 bits.
    if (code_is_32_bit && operand.mem.base == ZYDIS_REGISTER_EBX && plt_got != 0) {
        return (plt_got + static_cast<std::uint64_t>(displacement)) & 0xFFFFFFFFu;
    }
    // With no base, the displacement is the address itself, cut to 32 bits for 32-bit code.
    if (operand.mem.base == ZYDIS_REGISTER_NONE) return static_cast<std::uint64_t>(displacement) & (code_is_32_bit ? 0xFFFFFFFFu : ~0ull);
    return 0;
}

} // namespace

Flow x86_flow::at(const std::uint8_t* code, std::size_t size, std::uint64_t address, bool code_is_32_bit,
                  std::uint64_t plt_got) {
    ZydisDecoder decoder;
    if (code_is_32_bit) {
        ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_COMPAT_32, ZYDIS_STACK_WIDTH_32);
    } else {
        ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    }
    ZydisDecoderContext context;
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    Flow flow;
    // Where Zydis cannot decode, the default Flow (invalid, length 0) comes back, and a caller
    // following the path stops there.
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, &context, code, size, &instruction))) return flow;
    // Operands only where the flow needs them: most instructions just go on.
    const bool branches = instruction.meta.category == ZYDIS_CATEGORY_CALL ||
                          instruction.meta.category == ZYDIS_CATEGORY_UNCOND_BR ||
                          instruction.meta.category == ZYDIS_CATEGORY_COND_BR;
    // A failed operand decode also returns an invalid Flow, even though the instruction's length
    // is known.
    if ((branches || instruction.mnemonic == ZYDIS_MNEMONIC_LEA) &&
        !ZYAN_SUCCESS(ZydisDecoderDecodeOperands(&decoder, &context, &instruction, operands, instruction.operand_count))) {
        return flow;
    }
    flow.length = instruction.length;
    flow.kind = Flow::Kind::next;
    // operands is filled only for branches and LEA, so this is read only in the branch case below.
    const ZydisDecodedOperand& first = operands[0];
    switch (instruction.meta.category) {
    case ZYDIS_CATEGORY_CALL:
    case ZYDIS_CATEGORY_UNCOND_BR:
    case ZYDIS_CATEGORY_COND_BR: {
        const bool is_call = instruction.meta.category == ZYDIS_CATEGORY_CALL;
        flow.kind = is_call ? Flow::Kind::call
                            : instruction.meta.category == ZYDIS_CATEGORY_COND_BR ? Flow::Kind::branch : Flow::Kind::jump;
        ZyanU64 target = 0;
        // ZydisCalcAbsoluteAddress turns a relative immediate into an absolute target; 32-bit code
        // wraps it to 32 bits.
        if (first.type == ZYDIS_OPERAND_TYPE_IMMEDIATE &&
            ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&instruction, &first, address, &target))) {
            flow.target = code_is_32_bit ? target & 0xFFFFFFFFu : target;
        } else if (first.type == ZYDIS_OPERAND_TYPE_MEMORY) {
            flow.slot = memory_address(instruction, first, address, code_is_32_bit, plt_got);
        }
        // A jump the code does not show ends this path; a call to one goes on after it.
        if (flow.target == 0 && flow.slot == 0 && !is_call) flow.kind = Flow::Kind::stop;
        return flow;
    }
    // Returns, interrupts and system instructions end the path, except SYSCALL and CPUID, which go
    // on to the next instruction.
    case ZYDIS_CATEGORY_RET:
    case ZYDIS_CATEGORY_INTERRUPT:
    case ZYDIS_CATEGORY_SYSTEM:
        if (instruction.mnemonic != ZYDIS_MNEMONIC_SYSCALL && instruction.mnemonic != ZYDIS_MNEMONIC_CPUID) {
            flow.kind = Flow::Kind::stop;
        }
        return flow;
    default:
        break;
    }
    // Reached only by instructions that are not branches, returns, interrupts or system
    // instructions, so padding is never set on those.
    flow.padding = instruction.mnemonic == ZYDIS_MNEMONIC_NOP || instruction.mnemonic == ZYDIS_MNEMONIC_INT3;
    if (instruction.mnemonic == ZYDIS_MNEMONIC_UD2 || instruction.mnemonic == ZYDIS_MNEMONIC_HLT) {
        flow.kind = Flow::Kind::stop;
    } else if (instruction.mnemonic == ZYDIS_MNEMONIC_LEA && operands[1].type == ZYDIS_OPERAND_TYPE_MEMORY &&
               operands[1].mem.base == ZYDIS_REGISTER_RIP) {
        // LEA is taken only with a RIP base, so the %ebx rule cannot apply and plt_got is passed
        // as 0.
        flow.address_taken = memory_address(instruction, operands[1], address, code_is_32_bit, 0);
    }
    return flow;
}
