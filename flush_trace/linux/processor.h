// The processor's side of the watcher, one source per family (x86_64.cpp,
// which also runs 32-bit x86 programs; aarch64.cpp): registers as ptrace
// gives them, the breakpoint instruction, system-call numbers by name, the
// few instructions a hook carries out in place, and the value a writer of
// the mode loads.
#pragma once

#include <linux/audit.h>
#include <sys/types.h>
#include <sys/user.h>

#include <cstddef>
#include <cstdint>

#include "arch.h"
#include "fp_mode.h"
#include "mode_writes.h"
#include "symbols.h"

namespace ptrace_watch {

// The system calls the watcher tells apart, by their numbers in one calling
// convention (-1: none such). `mmap_old` takes its arguments in memory.
struct CallNumbers {
    long mmap, mmap_old, mprotect, pkey_mprotect, munmap, clone, clone3, exit_group;
};

#if defined(FLUSH_CHECK_ARCH_X86)
using Registers = user_regs_struct;
using FpRegisters = user_fpregs_struct;
inline constexpr unsigned char kBreakpoint[] = {0xCC}; // int3; the thread stops one past it
inline constexpr std::uint64_t kTrapPastBreakpoint = 1;
// clone's result comes in another register: the flags may be put back after it.
inline constexpr bool kFlagsOutliveTheCall = true;
inline constexpr CallNumbers kCalls64{9, -1, 10, 329, 11, 56, 435, 231};
inline constexpr CallNumbers kCalls32{192, 90, 125, 380, 91, 120, 435, 252}; // i386's, on the same kernel
// The two conventions' audit architectures, as a seccomp filter sees them.
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64, kAuditArch32 = AUDIT_ARCH_I386;
#elif defined(FLUSH_CHECK_ARCH_AARCH64)
using Registers = user_regs_struct;
using FpRegisters = user_fpsimd_struct;
inline constexpr unsigned char kBreakpoint[] = {0x00, 0x00, 0x20, 0xD4}; // BRK #0; the thread stops at it
inline constexpr std::uint64_t kTrapPastBreakpoint = 0;
// x0 brings clone's result back: the flags are not put back over it.
inline constexpr bool kFlagsOutliveTheCall = false;
inline constexpr CallNumbers kCalls64{222, -1, 226, 288, 215, 220, 435, 94};
inline constexpr CallNumbers kCalls32{192, -1, 125, 394, 91, 120, 435, 248}; // 32-bit ARM's, on the same kernel
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64, kAuditArch32 = AUDIT_ARCH_ARM;
#endif

inline const CallNumbers& calls_of(bool is_32_bit) { return is_32_bit ? kCalls32 : kCalls64; }

bool get_registers(pid_t tid, Registers* registers);
bool set_registers(pid_t tid, const Registers& registers);
bool get_fp_registers(pid_t tid, FpRegisters* fp);
bool set_fp_registers(pid_t tid, const FpRegisters& fp);
FpModeBits mode_of(const FpRegisters& fp);
void set_mode(FpRegisters& fp, FpModeBits mode);

inline bool read_mode(pid_t tid, FpModeBits* mode) {
    FpRegisters fp;
    if (!get_fp_registers(tid, &fp)) return false;
    *mode = mode_of(fp);
    return true;
}

unsigned long long& program_counter(Registers& registers);
bool is_32_bit_task(const Registers& registers);

// The number of the system call a thread is in, at its exit stop.
long system_call_number(const Registers& registers);
// Where clone's flags are: its first argument's register.
unsigned long long& clone_flags(Registers& registers, bool is_32_bit);
// A mapping call's protection, its third argument, at the call's instruction.
std::uint64_t third_call_argument(const Registers& registers);
// A function's first argument, at its first instruction.
std::uint64_t first_argument(pid_t tid, const Registers& registers, bool is_32_bit);
// Carries out a "ret" for a thread at its first instruction.
void return_from_function(pid_t tid, Registers& registers, bool is_32_bit);

// Whether a function is empty: its return alone, perhaps after a landing pad.
bool is_empty_function(const unsigned char (&code)[8]);
// The length of an instruction a hook carries out in place, 0 for one it
// cannot: x86 an endbr, "mov $imm32, %eax" or "mov disp32(%rip), %r64";
// AArch64 a bti, a nop or a "movz".
std::size_t in_place_length(const unsigned char (&code)[8], bool is_32_bit);
// Carries out that instruction at address; false where its operand cannot be read.
bool carry_out_in_place(pid_t tid, const unsigned char (&code)[8], std::uint64_t address, bool is_32_bit,
                        Registers& registers);

StackStart stack_start(pid_t tid, bool is_32_bit, const Registers& registers, std::uint64_t pc);

// What a writer of the mode at `address` loads, as the processor would load
// it; or the SIGSEGV it would raise instead (si_code SI_KERNEL for a
// general-protection fault, SEGV_MAPERR or SEGV_ACCERR at fault_address).
struct WrittenValue {
    bool faults = false;
    int fault_code = 0;
    std::uint64_t fault_address = 0;
    FpModeBits value = 0;
};
WrittenValue value_written(pid_t tid, const Registers& registers, std::uint64_t address, const ModeWrite& write,
                           const FpRegisters& fp);

} // namespace ptrace_watch
