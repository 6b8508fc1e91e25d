// Finding and emulating the instructions that write the mode register, for
// a tracer that watches them in another process. One source per processor
// family; x86 only so far (LDMXCSR and VLDMXCSR, whose operand is in memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Where in a block of code the writers of the mode may stand: a fast byte
// filter, to be confirmed by decoding (offsets into the block).
std::vector<std::size_t> mode_write_candidates(const std::uint8_t* code, std::size_t size);

// The writers of the mode in a block of code, decoded from its first byte
// on as a disassembler does: padding (INT3, zeros) skipped, and a byte that
// decodes to nothing skipped. Each writer comes with the offset the decode
// last started afresh from, from which decoding finds it again.
struct SweptWrite {
    std::size_t offset;
    std::size_t restart;
};
std::vector<SweptWrite> mode_writes_swept(const std::uint8_t* code, std::size_t size, bool code_is_32_bit);

// The writers of the mode in one function's code, found by decoding it from
// its first instruction, as offsets into it. Code is 32- or 64-bit x86.
std::vector<std::size_t> mode_writes_in_function(const std::uint8_t* code, std::size_t size, bool code_is_32_bit);

// The target of the first direct call in a program's entry code (at entry,
// in the code given, which starts at address), skipping calls that only read
// their own address (to the next instruction, or to a "mov (%esp), reg; ret"
// thunk): with glibc, the C library's start, which is handed main. For a
// stripped static program, where no symbol names either.
bool entry_call_target(const std::uint8_t* code, std::size_t size, std::uint64_t address, std::uint64_t entry,
                       bool code_is_32_bit, std::uint64_t* target);

// The longest instruction, and so the most bytes kept of a writer.
inline constexpr std::size_t kLongestInstruction = 15;

// The registers a writer's operand address may use: the general registers
// in encoding order (rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8..r15), and
// the FS and GS segment bases.
struct OperandRegisters {
    std::uint64_t general[16];
    std::uint64_t fs_base;
    std::uint64_t gs_base;
};

// A writer decoded for emulation: its length and how to find the new
// register value it loads.
struct ModeWrite {
    bool valid = false;
    std::size_t length = 0;
    bool code_is_32_bit = false;
    unsigned char bytes[kLongestInstruction] = {};
};

ModeWrite decode_mode_write(const std::uint8_t* bytes, std::size_t size, bool code_is_32_bit);

// The address of the 32-bit value the writer at `address` loads, given the
// thread's registers; false where it cannot be worked out.
bool mode_write_operand(const ModeWrite& write, std::uint64_t address, const OperandRegisters& registers,
                        std::uint64_t* operand_address);
