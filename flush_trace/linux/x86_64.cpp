// The watcher's processor side on x86-64, which also runs 32-bit x86
// programs (processor.h).
#include "processor.h"

#include <cstring>

#include <signal.h>
#include <sys/ptrace.h>

#include "proc_files.h"

namespace ptrace_watch {

constexpr std::uint16_t kUserCode32 = 0x23; // the code segment of 32-bit programs on x86-64 Linux

bool get_registers(pid_t tid, Registers* registers) { return ptrace(PTRACE_GETREGS, tid, nullptr, registers) == 0; }
bool set_registers(pid_t tid, const Registers& registers) { return ptrace(PTRACE_SETREGS, tid, nullptr, &registers) == 0; }
bool get_fp_registers(pid_t tid, FpRegisters* fp) { return ptrace(PTRACE_GETFPREGS, tid, nullptr, fp) == 0; }
bool set_fp_registers(pid_t tid, const FpRegisters& fp) { return ptrace(PTRACE_SETFPREGS, tid, nullptr, &fp) == 0; }
FpModeBits mode_of(const FpRegisters& fp) { return fp.mxcsr; }
void set_mode(FpRegisters& fp, FpModeBits mode) { fp.mxcsr = mode; }
unsigned long long& program_counter(Registers& registers) { return registers.rip; }
bool is_32_bit_task(const Registers& registers) { return registers.cs == kUserCode32; }

unsigned long long& clone_flags(Registers& registers, bool is_32_bit) { return is_32_bit ? registers.rbx : registers.rdi; }

long system_call_number(const Registers& registers) { return static_cast<long>(registers.orig_rax); }

// (The loader's mapping calls are hooked in 64-bit programs alone.)
std::uint64_t third_call_argument(const Registers& registers) { return registers.rdx; }

std::uint64_t first_argument(pid_t tid, const Registers& registers, bool is_32_bit) {
    if (!is_32_bit) return registers.rdi;
    std::uint32_t argument = 0;
    read_memory(tid, registers.rsp + 4, &argument, sizeof argument);
    return argument;
}

void return_from_function(pid_t tid, Registers& registers, bool is_32_bit) {
    std::uint64_t return_address = 0;
    const std::size_t word = is_32_bit ? 4 : 8;
    read_memory(tid, registers.rsp, &return_address, word);
    registers.rip = return_address;
    registers.rsp += word;
}

bool is_empty_function(const unsigned char (&code)[8]) {
    return code[0] == 0xC3 ||
           (code[0] == 0xF3 && code[1] == 0x0F && code[2] == 0x1E && (code[3] == 0xFA || code[3] == 0xFB) && code[4] == 0xC3);
}

// "mov disp32(%rip), %r64" (glibc's _exit starts so, loading errno's
// place): REX.W, 8B, and a ModRM of no register base.
static bool is_rip_relative_load(const unsigned char (&code)[8], bool is_32_bit) {
    return !is_32_bit && (code[0] & 0xFB) == 0x48 && code[1] == 0x8B && (code[2] & 0xC7) == 0x05;
}

// The length of an instruction a hook carries out in place: an endbr (a
// no-op here), "mov $imm32, %eax" (glibc's execve starts so), or a 64-bit
// load relative to the instruction; 0 for any other.
std::size_t in_place_length(const unsigned char (&code)[8], bool is_32_bit) {
    if (code[0] == 0xF3 && code[1] == 0x0F && code[2] == 0x1E && (code[3] == 0xFA || code[3] == 0xFB)) return 4;
    if (code[0] == 0xB8) return 5;
    if (is_rip_relative_load(code, is_32_bit)) return 7;
    return 0;
}

bool carry_out_in_place(pid_t tid, const unsigned char (&code)[8], std::uint64_t address, bool is_32_bit,
                        Registers& registers) {
    if (code[0] == 0xB8) {
        std::uint32_t immediate = 0;
        std::memcpy(&immediate, code + 1, sizeof immediate);
        registers.rax = immediate; // a 32-bit move clears the upper half
    } else if (is_rip_relative_load(code, is_32_bit)) {
        std::int32_t displacement = 0;
        std::memcpy(&displacement, code + 3, sizeof displacement);
        std::uint64_t value = 0;
        if (!read_memory(tid, address + 7 + static_cast<std::int64_t>(displacement), &value, sizeof value)) return false;
        unsigned long long* const general[16] = {&registers.rax, &registers.rcx, &registers.rdx, &registers.rbx,
                                                 &registers.rsp, &registers.rbp, &registers.rsi, &registers.rdi,
                                                 &registers.r8,  &registers.r9,  &registers.r10, &registers.r11,
                                                 &registers.r12, &registers.r13, &registers.r14, &registers.r15};
        *general[((code[0] & 0x04) << 1) | ((code[2] >> 3) & 7)] = value;
    }
    return true;
}

StackStart stack_start(pid_t tid, bool is_32_bit, const Registers& r, std::uint64_t pc) {
    StackStart start{};
    start.tid = tid;
    start.is_32_bit = is_32_bit;
    const std::uint64_t general[16] = {r.rax, r.rdx, r.rcx, r.rbx, r.rsi, r.rdi, r.rbp, r.rsp,
                                       r.r8,  r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15};
    std::memcpy(start.general, general, sizeof general);
    start.pc = pc;
    return start;
}

static OperandRegisters operand_registers(const Registers& r) {
    return OperandRegisters{{r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi, r.r8, r.r9, r.r10, r.r11, r.r12,
                             r.r13, r.r14, r.r15},
                            r.fs_base,
                            r.gs_base};
}

WrittenValue value_written(pid_t tid, const Registers& registers, std::uint64_t address, const ModeWrite& write,
                           const FpRegisters& fp) {
    WrittenValue written;
    const auto fault = [&](int code, std::uint64_t at) {
        written.faults = true;
        written.fault_code = code;
        written.fault_address = at;
        return written;
    };
    std::uint64_t operand = 0;
    std::uint32_t value = 0;
    if (!mode_write_operand(write, address, operand_registers(registers), &operand)) return fault(SI_KERNEL, 0);
    if (!read_memory(tid, operand, &value, sizeof value)) {
        // As the processor reports it: the first byte it could not read, and
        // whether anything is mapped there at all.
        std::uint64_t first_unread = operand;
        unsigned char byte = 0;
        while (first_unread + 1 < operand + sizeof value && read_memory(tid, first_unread, &byte, 1)) ++first_unread;
        bool mapped = false;
        for (const Mapping& mapping : read_mappings(tid)) {
            mapped = mapped || (first_unread >= mapping.start && first_unread < mapping.end);
        }
        return fault(mapped ? SEGV_ACCERR : SEGV_MAPERR, first_unread);
    }
    const std::uint32_t mask = fp.mxcr_mask != 0 ? fp.mxcr_mask : kDefaultMxcsrMask;
    if (value & ~mask) return fault(SI_KERNEL, 0); // reserved bits: a general-protection fault
    written.value = value;
    return written;
}

} // namespace ptrace_watch
