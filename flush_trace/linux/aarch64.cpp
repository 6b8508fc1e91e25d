// The watcher's processor side on AArch64 (processor.h).
#include "processor.h"

#include <cstring>

#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>

namespace ptrace_watch {

// Reads one register set named by `which` into `*set` through an iovec sized to Set. The set
// number travels in ptrace's address argument. Returns true only when ptrace returns 0.
template <typename Set>
static bool get_register_set(pid_t tid, int which, Set* set) {
    iovec vector{set, sizeof *set};
    return ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(static_cast<long>(which)), &vector) == 0;
}
template <typename Set>
static bool set_register_set(pid_t tid, int which, const Set& set) {
    iovec vector{const_cast<Set*>(&set), sizeof set};
    return ptrace(PTRACE_SETREGSET, tid, reinterpret_cast<void*>(static_cast<long>(which)), &vector) == 0;
}
// NT_PRSTATUS carries the general registers, pc and sp. NT_PRFPREG carries the floating-point set,
// whose fpcr field is the mode the watcher tracks.
bool get_registers(pid_t tid, Registers* registers) { return get_register_set(tid, NT_PRSTATUS, registers); }
bool set_registers(pid_t tid, const Registers& registers) { return set_register_set(tid, NT_PRSTATUS, registers); }
bool get_fp_registers(pid_t tid, FpRegisters* fp) { return get_register_set(tid, NT_PRFPREG, fp); }
bool set_fp_registers(pid_t tid, const FpRegisters& fp) { return set_register_set(tid, NT_PRFPREG, fp); }
FpModeBits mode_of(const FpRegisters& fp) { return fp.fpcr; }
void set_mode(FpRegisters& fp, FpModeBits mode) { fp.fpcr = static_cast<std::uint32_t>(mode); }
unsigned long long& program_counter(Registers& registers) { return registers.pc; }
// Every task is treated as 64-bit here, so callers' 32-bit branches never run on this processor.
bool is_32_bit_task(const Registers&) { return false; }

// The bits of FPCR this processor keeps, measured once here, on the
// processor the traced threads run on: the rest read back as zero whatever
// is written.
static FpModeBits writable_mode_bits() {
    // The lambda runs once, at the first call. It reads FPCR first and writes all ones, and
    // whatever reads back is the kept bits. It then restores the saved value, so this process's
    // own mode is unchanged afterwards.
    static const FpModeBits kept = [] {
        const FpModeBits saved = read_fp_mode();
        write_fp_mode(0xFFFFFFFF);
        const FpModeBits bits = read_fp_mode();
        write_fp_mode(saved);
        return bits;
    }();
    return kept;
}

// The clone flags are in x0, the first argument register.
unsigned long long& clone_flags(Registers& registers, bool) { return registers.regs[0]; }

// The system call number is in x8.
long system_call_number(const Registers& registers) { return static_cast<long>(registers.regs[8]); }

std::uint64_t first_argument(pid_t, const Registers& registers, bool) { return registers.regs[0]; }

std::uint64_t third_call_argument(const Registers& registers) { return registers.regs[2]; }

// Carries out a bare `ret` by hand: the pc becomes the link register x30.
void return_from_function(pid_t, Registers& registers, bool) { registers.pc = registers.regs[30]; }

static std::uint32_t instruction_at(const unsigned char* code) {
    std::uint32_t word = 0;
    std::memcpy(&word, code, sizeof word);
    return word;
}
constexpr std::uint32_t kReturn = 0xD65F03C0;        // ret (to x30)
constexpr std::uint32_t kBranchTargetCall = 0xD503245F; // bti c
constexpr std::uint32_t kNoOperation = 0xD503201F;   // nop

// Counts as empty only when the first word is `ret`, or `bti c` immediately followed by `ret`.
bool is_empty_function(const unsigned char (&code)[8]) {
    return instruction_at(code) == kReturn ||
           (instruction_at(code) == kBranchTargetCall && instruction_at(code + 4) == kReturn);
}

// A "movz xN, #imm" (glibc's execve sets x8 so).
static bool is_move_wide_immediate(std::uint32_t word) { return (word & 0xFFE00000u) == 0xD2800000u; }

// A return of 4 means the first instruction can be carried out in place. A return of 0 makes
// add_hook refuse the hook.
std::size_t in_place_length(const unsigned char (&code)[8], bool) {
    const std::uint32_t word = instruction_at(code);
    return is_move_wide_immediate(word) || word == kBranchTargetCall || word == kNoOperation ? 4 : 0;
}

bool carry_out_in_place(pid_t, const unsigned char (&code)[8], std::uint64_t, bool, Registers& registers) {
    const std::uint32_t word = instruction_at(code);
    // Rd is the low 5 bits and imm16 is bits 5–20. For example, 0xD2801BA8 sets x8 to 221. Rd 31
    // names xzr, so nothing is written for it.
    if (is_move_wide_immediate(word) && (word & 31) != 31) registers.regs[word & 31] = (word >> 5) & 0xFFFF;
    return true;
}

StackStart stack_start(pid_t tid, bool, const Registers& r, std::uint64_t pc) {
    StackStart start{};
    start.tid = tid;
    // x0–x30 are copied as they are, and sp then fills slot 31.
    std::memcpy(start.general, r.regs, sizeof r.regs);
    start.general[31] = r.sp;
    start.pc = pc;
    return start;
}

// Bits the processor does not implement read back as zero: what it keeps
// is what the report says, not what was asked.
WrittenValue value_written(pid_t, const Registers& registers, std::uint64_t, const ModeWrite& write, const FpRegisters&) {
    WriterRegisters writer{};
    // The memcpy below relies on the two layouts matching byte for byte.
    static_assert(sizeof writer == sizeof registers, "ptrace's NT_PRSTATUS layout");
    std::memcpy(&writer, &registers, sizeof writer);
    WrittenValue written;
    // A requested bit the processor does not keep comes out as 0, the same as a real read of FPCR
    // would show.
    written.value = emulate_mode_write(write, &writer) & writable_mode_bits();
    return written;
}

} // namespace ptrace_watch
