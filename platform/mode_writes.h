// Finding and emulating the instructions that write the mode register, for
// a tracer that watches them in another process. One source per processor
// family: x86 (LDMXCSR and VLDMXCSR, whose operand is in memory), and ARM:
// AArch64 (MSR FPCR, Xt) and 32-bit ARM (VMSR FPSCR, Rt), whose operand is a
// general register.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "arch.h"

// The families of code whose writers are found, whatever machine this runs
// on: a file of another family is read as well as one of this machine's.
// 32-bit ARM objects mix two instruction sets, told apart function by
// function (bit 0 of a function's address, `$a` and `$t` mapping symbols):
// an object's family is arm32, and a function's own code arm32 (A32) or
// thumb32 (T32). Only the candidates' filter takes arm32 for both.
enum class CodeFamily { x86_64, x86_32, aarch64, arm32, thumb32 };

inline bool is_x86(CodeFamily family) { return family == CodeFamily::x86_64 || family == CodeFamily::x86_32; }
inline bool is_arm32(CodeFamily family) { return family == CodeFamily::arm32 || family == CodeFamily::thumb32; }
// The size of a pointer in the family's objects.
inline std::size_t pointer_size(CodeFamily family) {
    return family == CodeFamily::x86_32 || is_arm32(family) ? 4 : 8;
}

// The family of a traced program's code on this machine: 32-bit code is x86's
// (AArch64 Linux runs no 32-bit ARM program here).
#if defined(FLUSH_CHECK_ARCH_AARCH64)
inline CodeFamily traced_code_family(bool) { return CodeFamily::aarch64; }
#else
inline CodeFamily traced_code_family(bool code_is_32_bit) {
    return code_is_32_bit ? CodeFamily::x86_32 : CodeFamily::x86_64;
}
#endif

// Where in a block of code the writers of the mode may stand: a fast filter,
// to be confirmed by decoding (offsets into the block). On AArch64 the words
// at offsets that are multiples of 4 (the block starts at an instruction)
// that are MSR FPCR: there a data word can look the same, so only a
// function's known range confirms one. In 32-bit ARM code (arm32), the
// words at multiples of 4 that are A32's VMSR FPSCR and the halfword pairs
// at multiples of 2 that are T32's (thumb32: T32's alone), confirmed as
// AArch64's are.
std::vector<std::size_t> mode_write_candidates(CodeFamily family, const std::uint8_t* code, std::size_t size);
// Whether there is any: the filter stopped at the first.
bool any_mode_write_candidate(CodeFamily family, const std::uint8_t* code, std::size_t size);

// The writers of the mode in a block of code, decoded from its first byte
// on as a disassembler does: padding (INT3, zeros) skipped, and a byte that
// decodes to nothing skipped. Each writer comes with the offset the decode
// last started afresh from, from which decoding finds it again. None on
// ARM: with nothing to tell code from data there, a sweep confirms
// nothing, and such candidates stay unconfirmed.
struct SweptWrite {
    std::size_t offset;
    std::size_t restart;
};
std::vector<SweptWrite> mode_writes_swept(CodeFamily family, const std::uint8_t* code, std::size_t size);

// Parts of a function's code that hold data, not instructions, as offsets
// [begin, end) into it: on ARM, from a `$d` mapping symbol to the next
// `$x`, `$a` or `$t` (or the function's end).
struct DataRange {
    std::size_t begin;
    std::size_t end;
};

// The writers of the mode in one function's code, found by decoding it from
// its first instruction, as offsets into it, none inside `data`.
std::vector<std::size_t> mode_writes_in_function(CodeFamily family, const std::uint8_t* code, std::size_t size,
                                                 const std::vector<DataRange>& data = {});

// The target of the first direct call in a program's entry code (at entry,
// in the code given, which starts at address), skipping calls that only read
// their own address (on x86, to the next instruction, or to a
// "mov (%esp), reg; ret" thunk): with glibc, the C library's start, which is
// handed main. For a stripped static program, where no symbol names either.
// None in 32-bit ARM code, which no tracer here runs.
bool entry_call_target(CodeFamily family, const std::uint8_t* code, std::size_t size, std::uint64_t address,
                       std::uint64_t entry, std::uint64_t* target);

// A loader's system calls that can make memory executable (mmap, mprotect,
// pkey_mprotect), where the call's number is set by the instruction just
// before the call (x86-64: mov eax, imm32; syscall. AArch64: movz x8, #imm;
// svc #0): the offsets of those moves in one function's code, decoded from
// its first instruction. None in 32-bit code (x86 or ARM). A tracer hooks
// the move, and carries it out in place.
std::vector<std::size_t> mapping_calls_in_function(CodeFamily family, const std::uint8_t* code, std::size_t size);
// The length of the move and of the call after it.
std::size_t mapping_call_length(CodeFamily family);

// The longest instruction of any family, and of this machine's: the most
// bytes kept of a writer.
inline constexpr std::size_t kLongestAnyInstruction = 15;
#if defined(FLUSH_CHECK_ARCH_AARCH64)
inline constexpr std::size_t kLongestInstruction = 4;
#else
inline constexpr std::size_t kLongestInstruction = 15;
#endif
// The longest instruction of a family.
inline std::size_t longest_instruction(CodeFamily family) { return is_x86(family) ? 15 : 4; }

// A writer decoded for emulation: its length (how far it moves the program
// counter) and its bytes.
struct ModeWrite {
    bool valid = false;
    std::size_t length = 0;
    bool code_is_32_bit = false;
    unsigned char bytes[kLongestAnyInstruction] = {};
};

ModeWrite decode_mode_write(CodeFamily family, const std::uint8_t* bytes, std::size_t size);

// Each family's own, which the functions above choose between.
namespace x86_writes {
std::vector<std::size_t> candidates(const std::uint8_t* code, std::size_t size, bool first_only = false);
std::vector<SweptWrite> swept(const std::uint8_t* code, std::size_t size, bool code_is_32_bit);
ModeWrite decoded(const std::uint8_t* bytes, std::size_t size, bool code_is_32_bit);
bool entry_call_target(const std::uint8_t* code, std::size_t size, std::uint64_t address, std::uint64_t entry,
                       bool code_is_32_bit, std::uint64_t* target);
std::vector<std::size_t> mapping_calls(const std::uint8_t* code, std::size_t size);
} // namespace x86_writes
namespace aarch64_writes {
std::vector<std::size_t> candidates(const std::uint8_t* code, std::size_t size);
ModeWrite decoded(const std::uint8_t* bytes, std::size_t size);
bool entry_call_target(const std::uint8_t* code, std::size_t size, std::uint64_t address, std::uint64_t entry,
                       std::uint64_t* target);
std::vector<std::size_t> mapping_calls(const std::uint8_t* code, std::size_t size);
} // namespace aarch64_writes
namespace arm32_writes {
std::vector<std::size_t> candidates(const std::uint8_t* code, std::size_t size, bool a32, bool t32);
std::vector<std::size_t> in_function(const std::uint8_t* code, std::size_t size, bool thumb,
                                     const std::vector<DataRange>& data);
ModeWrite decoded(const std::uint8_t* bytes, std::size_t size, bool thumb);
} // namespace arm32_writes

#if defined(FLUSH_CHECK_ARCH_AARCH64)
// A thread's general registers, laid out as ptrace's NT_PRSTATUS gives them
// (struct user_pt_regs).
struct WriterRegisters {
    std::uint64_t x[31];
    std::uint64_t sp;
    std::uint64_t pc;
    std::uint64_t pstate;
};

// Carries out the writer standing at registers->pc, as the processor would:
// returns the value it writes to FPCR (Xt's; zero for t = 31, which names
// XZR here, never SP) and moves the program counter past it. (The kernel's
// user_fpsimd_state holds FPCR in 32 bits; the bits above are reserved.)
std::uint64_t emulate_mode_write(const ModeWrite& write, WriterRegisters* registers);
#else
// The registers a writer's operand address may use: the general registers
// in encoding order (rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8..r15), and
// the FS and GS segment bases.
struct OperandRegisters {
    std::uint64_t general[16];
    std::uint64_t fs_base;
    std::uint64_t gs_base;
};

// The address of the 32-bit value the writer at `address` loads, given the
// thread's registers; false where it cannot be worked out.
bool mode_write_operand(const ModeWrite& write, std::uint64_t address, const OperandRegisters& registers,
                        std::uint64_t* operand_address);
#endif
