// x86: MXCSR is written by LDMXCSR (0F AE /2) and VLDMXCSR (VEX 0F AE /2),
// each loading a 32-bit value from memory. Decoding is Zydis's.
#include "mode_writes.h"

#include <algorithm>
#include <cstring>

#include <Zydis/Zydis.h>

namespace {

ZydisDecoder decoder_for(bool code_is_32_bit) {
    ZydisDecoder decoder;
    if (code_is_32_bit) {
        ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_COMPAT_32, ZYDIS_STACK_WIDTH_32);
    } else {
        ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    }
    return decoder;
}

bool decode(const std::uint8_t* bytes, std::size_t size, bool code_is_32_bit, ZydisDecodedInstruction* instruction,
            ZydisDecodedOperand* operands) {
    const ZydisDecoder decoder = decoder_for(code_is_32_bit);
    return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, bytes, size, instruction, operands));
}

bool writes_mode(const ZydisDecodedInstruction& instruction) {
    return instruction.mnemonic == ZYDIS_MNEMONIC_LDMXCSR || instruction.mnemonic == ZYDIS_MNEMONIC_VLDMXCSR;
}

} // namespace

std::vector<std::size_t> x86_writes::candidates(const std::uint8_t* code, std::size_t size, bool first_only) {
    // Both forms have the opcode byte AE and a ModRM byte whose reg field is
    // 2 and whose operand is in memory (mod is not 3). Before AE stands the
    // escape byte 0F (LDMXCSR), or a VEX prefix selecting the 0F map: C5 and
    // one byte, or C4 and two, the first with map bits 00001 (VLDMXCSR). The
    // VEX byte before AE must have vvvv 1111, L 0 and no pp prefix: any other
    // is an instruction the processor refuses, which writes nothing.
    std::vector<std::size_t> candidates;
    if (size < 2) return candidates;
    const std::uint8_t* end = code + size - 1;
    for (const std::uint8_t* p = code; (p = static_cast<const std::uint8_t*>(std::memchr(p, 0xAE, end - p))) != nullptr;
         ++p) {
        const std::uint8_t modrm = p[1];
        if ((modrm & 0x38) != 0x10 || (modrm & 0xC0) == 0xC0) continue;
        const std::size_t at = static_cast<std::size_t>(p - code);
        const bool legacy = at >= 1 && p[-1] == 0x0F;
        const bool vex_fields = at >= 1 && (p[-1] & 0x7F) == 0x78;
        const bool vex2 = at >= 2 && p[-2] == 0xC5 && vex_fields;
        const bool vex3 = at >= 3 && p[-3] == 0xC4 && (p[-2] & 0x1F) == 0x01 && vex_fields;
        if (legacy || vex2 || vex3) candidates.push_back(at);
        if (first_only && !candidates.empty()) break;
    }
    return candidates;
}

namespace {

// Bytes compilers and linkers pad code with: INT3 and zeros. A run of them
// is skipped whole, so that the decode starts afresh at what follows (an
// odd run of zeros would otherwise take the next instruction's first byte).
bool is_padding(const std::uint8_t* code, std::size_t size, std::size_t offset) {
    if (code[offset] == 0xCC) return true;
    return code[offset] == 0x00 && offset + 1 < size && code[offset + 1] == 0x00;
}

} // namespace

std::vector<SweptWrite> x86_writes::swept(const std::uint8_t* code, std::size_t size, bool code_is_32_bit) {
    std::vector<SweptWrite> writes;
    ZydisDecoder decoder = decoder_for(code_is_32_bit);
    ZydisDecoderEnableMode(&decoder, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE); // lengths and mnemonics are enough
    ZydisDecodedInstruction instruction;
    std::size_t restart = 0;
    for (std::size_t offset = 0; offset < size;) {
        if (is_padding(code, size, offset)) {
            while (offset < size && (code[offset] == 0xCC || code[offset] == 0x00)) ++offset;
            restart = offset;
            continue;
        }
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, code + offset, size - offset, &instruction))) {
            restart = ++offset; // data: resynchronise on the next byte
            continue;
        }
        if (writes_mode(instruction)) writes.push_back(SweptWrite{offset, restart});
        offset += instruction.length;
    }
    return writes;
}

std::vector<std::size_t> x86_writes::mapping_calls(const std::uint8_t* code, std::size_t size) {
    std::vector<std::size_t> calls;
    ZydisDecoder decoder = decoder_for(false);
    ZydisDecoderEnableMode(&decoder, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
    ZydisDecodedInstruction instruction;
    for (std::size_t offset = 0; offset < size;) {
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, code + offset, size - offset, &instruction))) {
            ++offset;
            continue;
        }
        // b8 imm32 (mov eax, imm32), then 0f 05 (syscall)
        if (instruction.length == 5 && code[offset] == 0xB8 && offset + 7 <= size && code[offset + 5] == 0x0F &&
            code[offset + 6] == 0x05) {
            std::uint32_t number = 0;
            std::memcpy(&number, code + offset + 1, sizeof number);
            if (number == 9 || number == 10 || number == 329) calls.push_back(offset); // mmap, mprotect, pkey_mprotect
        }
        offset += instruction.length;
    }
    return calls;
}

ModeWrite x86_writes::decoded(const std::uint8_t* bytes, std::size_t size, bool code_is_32_bit) {
    ModeWrite write;
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    if (!decode(bytes, size, code_is_32_bit, &instruction, operands) || !writes_mode(instruction)) return write;
    write.valid = true;
    write.length = instruction.length;
    write.code_is_32_bit = code_is_32_bit;
    std::memcpy(write.bytes, bytes, instruction.length);
    return write;
}

#if defined(FLUSH_CHECK_ARCH_X86)
bool mode_write_operand(const ModeWrite& write, std::uint64_t address, const OperandRegisters& registers,
                        std::uint64_t* operand_address) {
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    if (!write.valid || !decode(write.bytes, write.length, write.code_is_32_bit, &instruction, operands)) return false;
    const ZydisDecodedOperand* memory = nullptr;
    for (unsigned i = 0; i < instruction.operand_count; ++i) {
        if (operands[i].type == ZYDIS_OPERAND_TYPE_MEMORY) memory = &operands[i];
    }
    if (memory == nullptr) return false;
    ZydisRegisterContext context;
    std::memset(&context, 0, sizeof context);
    for (ZyanU8 id = 0; id < 16; ++id) {
        const std::uint64_t value = registers.general[id];
        context.values[ZydisRegisterEncode(ZYDIS_REGCLASS_GPR64, id)] = value;
        context.values[ZydisRegisterEncode(ZYDIS_REGCLASS_GPR32, id)] = value & 0xFFFFFFFFu;
        context.values[ZydisRegisterEncode(ZYDIS_REGCLASS_GPR16, id)] = value & 0xFFFFu;
    }
    ZyanU64 result = 0;
    if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddressEx(&instruction, memory, address, &context, &result))) return false;
    // Zydis leaves segment bases out: FS and GS are the only ones not zero.
    if (memory->mem.segment == ZYDIS_REGISTER_FS) result += registers.fs_base;
    if (memory->mem.segment == ZYDIS_REGISTER_GS) result += registers.gs_base;
    if (write.code_is_32_bit) result &= 0xFFFFFFFFu;
    *operand_address = result;
    return true;
}
#endif

namespace {

// Whether the code at offset is a thunk that returns its own return address.
bool reads_own_address(const ZydisDecoder& decoder, const std::uint8_t* code, std::size_t size, std::size_t offset) {
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    if (offset >= size ||
        !ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code + offset, size - offset, &instruction, operands)) ||
        instruction.mnemonic != ZYDIS_MNEMONIC_MOV || operands[1].type != ZYDIS_OPERAND_TYPE_MEMORY ||
        (operands[1].mem.base != ZYDIS_REGISTER_ESP && operands[1].mem.base != ZYDIS_REGISTER_RSP) ||
        operands[1].mem.index != ZYDIS_REGISTER_NONE || operands[1].mem.disp.value != 0) {
        return false;
    }
    offset += instruction.length;
    return offset < size &&
           ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, code + offset, size - offset, &instruction)) &&
           instruction.mnemonic == ZYDIS_MNEMONIC_RET;
}

} // namespace

bool x86_writes::entry_call_target(const std::uint8_t* code, std::size_t size, std::uint64_t address,
                                   std::uint64_t entry, bool code_is_32_bit, std::uint64_t* target) {
    const ZydisDecoder decoder = decoder_for(code_is_32_bit);
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    constexpr std::size_t kEntryCode = 256; // glibc's _start is a few dozen bytes
    if (entry < address || entry - address >= size) return false;
    const std::size_t end = std::min<std::size_t>(size, entry - address + kEntryCode);
    for (std::size_t offset = entry - address; offset < end;) {
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code + offset, end - offset, &instruction, operands))) {
            return false;
        }
        const std::uint64_t here = address + offset;
        offset += instruction.length;
        if (instruction.mnemonic == ZYDIS_MNEMONIC_HLT || instruction.mnemonic == ZYDIS_MNEMONIC_RET) return false;
        if (instruction.mnemonic != ZYDIS_MNEMONIC_CALL || operands[0].type != ZYDIS_OPERAND_TYPE_IMMEDIATE) continue;
        ZyanU64 called = 0;
        if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&instruction, &operands[0], here, &called))) return false;
        if (called == address + offset) continue; // to the next instruction: reading its own address
        if (called >= address && called - address < size && reads_own_address(decoder, code, size, called - address)) {
            continue;
        }
        *target = called;
        return true;
    }
    return false;
}
