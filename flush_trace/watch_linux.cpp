// The watcher on Linux x86-64, through ptrace, around the core all watchers
// share (watch_core.h).
//
// Every executable mapping of every traced process is scanned for LDMXCSR
// and VLDMXCSR; each one gets a breakpoint byte. A thread that reaches one
// stops, and the watcher carries the instruction out for it (reads its
// operand, sets the register, moves past it) instead of stepping over the
// original: no other thread ever runs the code without its breakpoint.
// New mappings are caught at the loader's debugger hook (_dl_debug_state),
// and, until the program's start, at the loader's own mmap and mprotect
// calls (or, where those are not found, at every system call). Any other
// executable mapping is told by perf's mmap records, settled at its
// thread's next stop (or, where perf is refused, at every system call).
// Every thread's register is also read at each of its other stops and at
// its exit: a change no watched write explains is still reported.
#include "watch.h"

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include <elf.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/kcmp.h>
#include <linux/perf_event.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include "arch.h"
#include "mode_writes.h"
#include "objects.h"
#include "symbols.h"
#include "watch_core.h"

bool can_watch_commands() { return true; }

namespace {

constexpr std::uint64_t kPage = 4096;
constexpr std::size_t kStackLimit = 1024;     // frames looked through for a dlopen
constexpr unsigned kTraceOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                                   PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT |
                                   PTRACE_O_TRACESECCOMP;
constexpr int kRtConsistent = 0;            // r_debug.r_state once the loader's lists are complete
constexpr long kClone32 = 120;              // clone's number for 32-bit programs
constexpr long kClone3 = 435;               // clone3's, for both
constexpr long kPkeyMprotect32 = 380;       // pkey_mprotect's for 32-bit programs

struct Mapping {
    std::uint64_t start = 0, end = 0, offset = 0, device = 0, inode = 0;
    bool executable = false;
    std::string path; // "" for anonymous memory; "[vdso]" and the like as the kernel names them
};

enum class HookKind { debug_state, libc_start_main, main, exec, mapping_call, exit };
struct Hook {
    HookKind kind;
    unsigned char original[4]; // as many bytes as the breakpoint takes
    std::uint64_t r_debug = 0; // with debug_state
    unsigned char first[8] = {}; // with exec, mapping_call and exit: the instruction carried out in place
};

// An address space: shared by a process's threads, and by a vfork child
// with its parent until it execs.
struct Space {
    bool is_32_bit = false;
    std::vector<Mapping> mappings;
    std::map<std::uint64_t, Site> sites;
    std::map<std::uint64_t, Hook> hooks;
    std::set<std::uint64_t> retired_hooks; // a thread may still trap on one
    // Each executable file mapping looked at (start, end, inode), and
    // whether the scan covers it: its segment found, its writers watched.
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, bool> scanned;
    unsigned generation = 0; // of the mappings, for the symbols
};

struct Proc {
    pid_t pid = 0;
    ChangeBook book; // its Process in the report, and the changes seen
    std::shared_ptr<Space> space;
    bool watch_system_calls = false; // until the program's start, where the loader's calls are not hooked
    pid_t ending = 0;                // a thread at _exit: the others are held, read, until it goes on
    bool started = false;            // the C library's start reached: start-up's mapping done
    // An exec the kernel would not let be dumped (set-user-ID, set-group-ID
    // taking effect, an unreadable program) takes the task's perf events
    // away, for it and what it starts: its new code is seen at its calls.
    bool unrecorded = false;
    bool main_found = false;
    ProcessSymbolsHandle symbols;
    unsigned symbols_generation = 0;
    FpModeBits main_thread_mode = 0;
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, std::string> unscanned; // start, end, inode
};

struct Thread {
    pid_t tid = 0;
    pid_t proc = 0;          // 0: the command before its first exec
    bool started = false;    // its first stop seen
    ThreadMode seen;         // as the watched writes left it, or as read at a stop
    bool mapping_code = false; // in a call that maps code, while start-up's calls stop
    // In a munmap, or an mmap over what is there (MAP_FIXED), while calls
    // stop: the range whose code goes, forgotten at the call's exit.
    std::uint64_t replaced_start = 0, replaced_length = 0;
    bool loader_adding = false; // between the loader's RT_ADD and its RT_CONSISTENT
    std::uint64_t stepping_to = 0; // where a step over the loader's call that maps code ends
    bool end_read = false;   // its register read at its end
    bool exiting = false;    // at or past its exit stop
    bool held_at_end = false; // read and held, as another thread ends the process
    bool parked = false;     // stopped and held, while detaching
    int pending_signal = 0;  // to deliver when it is let go
    // A new task starts with its creator's mode, as read at its creation;
    // the creator is held there until the new task's first stop.
    pid_t creator = 0;
    bool inherited_known = false;
    FpModeBits inherited = 0;
    pid_t held_for = 0;      // the new task this one waits for
    // A vfork child holds its parent in the kernel until it execs or ends:
    // the parent cannot stop before that.
    pid_t vfork_child = 0;
    // CLONE_UNTRACED, cleared from a clone for its call: what to put back
    // after it, in the register or (clone3) in the argument struct.
    bool untraced_cleared = false;
    std::uint64_t clone_args = 0; // 0: the flags were in the register
    std::uint64_t flags_given = 0;
};

// Signals the tracer takes as a request to let go of the command.
volatile sig_atomic_t let_go_signal = 0;
bool stop_with_command = false; // the command was stopped from the terminal
pid_t command_pid = 0;

void on_let_go(int signal_number, siginfo_t* info, void*) {
    // Ctrl-C and Ctrl-\ at the terminal reach the command itself; only a
    // signal sent to the tracer alone is passed on.
    if ((signal_number == SIGINT || signal_number == SIGQUIT) && info != nullptr && info->si_code == SI_KERNEL) return;
    let_go_signal = signal_number;
    if (command_pid > 0) syscall(SYS_ptrace, PTRACE_INTERRUPT, command_pid, 0, 0); // wake the wait
}

// The tracer stops with the command instead (see handle_stop), so that the
// shell sees the job stopped only once the command is.
void on_terminal_stop(int) {}

// Processes the command leaves behind are watched this long after it ends,
// so that one ending just after it (Python's resource tracker, a shell's
// last pipeline stage) is watched to its end; a daemon is let go of then.
constexpr long kWatchLeftBehindMs = 500;
volatile sig_atomic_t left_behind_time_up = 0;
void on_left_behind_time_up(int) { left_behind_time_up = 1; }

// SIGALRM once the time is up, then every 50 ms (a wait begun just after
// the first is ended by the next).
void time_left_behind() {
    struct sigaction time_up {};
    time_up.sa_handler = on_left_behind_time_up; // no SA_RESTART: the wait must end
    sigaction(SIGALRM, &time_up, nullptr);
    itimerval timer{};
    timer.it_value.tv_usec = kWatchLeftBehindMs * 1000;
    timer.it_interval.tv_usec = 50000;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void stop_timing_left_behind() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    signal(SIGALRM, SIG_DFL);
}

// --- Reading a traced process -------------------------------------------

std::string read_link(const std::string& path) {
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
}

// A file whole, "" where it cannot be read.
std::string read_text(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// What follows "Field:" on its line of a /proc status file's text.
std::string status_field(const std::string& status, const char* field) {
    const std::string lines = "\n" + status;
    const std::size_t at = lines.find("\n" + std::string(field));
    if (at == std::string::npos) return "";
    const std::size_t from = at + 1 + std::strlen(field);
    return lines.substr(from, lines.find('\n', from) - from);
}

// A process's name as its /proc comm gives it.
std::string command_name(pid_t pid) {
    const std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
    return name.substr(0, name.find('\n'));
}

std::vector<Mapping> read_mappings(pid_t pid) {
    std::vector<Mapping> mappings;
    const std::string text = read_text("/proc/" + std::to_string(pid) + "/maps");
    // Each line: start-end perms offset dev inode [path]
    for (std::size_t at = 0; at < text.size();) {
        std::size_t line_end = text.find('\n', at);
        if (line_end == std::string::npos) line_end = text.size();
        const char* p = text.c_str() + at;
        char* next = nullptr;
        Mapping mapping;
        mapping.start = std::strtoull(p, &next, 16);
        mapping.end = std::strtoull(next + 1, &next, 16);
        mapping.executable = next[1] != '\0' && next[2] != '\0' && next[3] == 'x';
        mapping.offset = std::strtoull(next + 5, &next, 16);
        const std::uint64_t major = std::strtoull(next + 1, &next, 16);
        mapping.device = major << 32 | std::strtoull(next + 1, &next, 16); // "major:minor"
        if (next != nullptr && next < text.c_str() + line_end) {
            mapping.inode = std::strtoull(next + 1, &next, 10);
            while (*next == ' ') ++next;
            if (next < text.c_str() + line_end) {
                const std::string written(static_cast<const char*>(next), text.c_str() + line_end);
                mapping.path = path_from_maps(written);
                // "\012" may be a newline or those four characters: the
                // mapping's own link says which, where we may read it.
                if (written.find("\\012") != std::string::npos) {
                    char link[64];
                    std::snprintf(link, sizeof link, "/proc/%d/map_files/%llx-%llx", pid,
                                  static_cast<unsigned long long>(mapping.start),
                                  static_cast<unsigned long long>(mapping.end));
                    const std::string exact = read_link(link);
                    if (!exact.empty()) mapping.path = exact;
                }
            }
            mappings.push_back(mapping);
        }
        at = line_end + 1;
    }
    return mappings;
}

bool read_memory(pid_t pid, std::uint64_t address, void* out, std::size_t size) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// The memory of a process with a thread stopped under us, as a file: one
// pwrite a breakpoint, where ptrace takes a PEEKDATA and a POKEDATA, and one
// read a page of code. Opened for a rescan or a let-go and closed after it:
// no descriptor kept for each of what may be thousands of processes. -1
// where it cannot be opened.
int open_memory(pid_t tid) {
    char name[64];
    std::snprintf(name, sizeof name, "/proc/%d/mem", tid);
    return open(name, O_RDWR | O_CLOEXEC);
}

// Like POKEDATA, a write through /proc/PID/mem reaches read-only code (in a
// private copy of its page); where it cannot, a word at a time by ptrace.
// The bytes lie in one aligned word (a breakpoint is one byte, or four
// aligned ones).
bool write_code(int memory, pid_t tid, std::uint64_t address, const unsigned char* bytes, std::size_t size) {
    if (memory >= 0 && pwrite(memory, bytes, size, static_cast<off_t>(address)) == static_cast<ssize_t>(size)) return true;
    const std::uint64_t word_address = address & ~std::uint64_t{7};
    errno = 0;
    long word = ptrace(PTRACE_PEEKDATA, tid, reinterpret_cast<void*>(word_address), nullptr);
    if (errno != 0) return false;
    std::memcpy(reinterpret_cast<unsigned char*>(&word) + (address - word_address), bytes, size);
    return ptrace(PTRACE_POKEDATA, tid, reinterpret_cast<void*>(word_address), reinterpret_cast<void*>(word)) == 0;
}

// --- The processor's side ---------------------------------------------------
// Registers, the breakpoint, and how a thread is moved on: x86-64 (which
// also runs 32-bit x86 programs) or AArch64.

#if defined(FLUSH_CHECK_ARCH_X86)

constexpr std::uint16_t kUserCode32 = 0x23; // the code segment of 32-bit programs on x86-64 Linux
using Registers = user_regs_struct;
using FpRegisters = user_fpregs_struct;
constexpr unsigned char kBreakpoint[] = {0xCC}; // int3; the thread stops one past it
constexpr std::uint64_t kTrapPastBreakpoint = 1;

bool get_registers(pid_t tid, Registers* registers) { return ptrace(PTRACE_GETREGS, tid, nullptr, registers) == 0; }
bool set_registers(pid_t tid, const Registers& registers) { return ptrace(PTRACE_SETREGS, tid, nullptr, &registers) == 0; }
bool get_fp_registers(pid_t tid, FpRegisters* fp) { return ptrace(PTRACE_GETFPREGS, tid, nullptr, fp) == 0; }
bool set_fp_registers(pid_t tid, const FpRegisters& fp) { return ptrace(PTRACE_SETFPREGS, tid, nullptr, &fp) == 0; }
FpModeBits mode_of(const FpRegisters& fp) { return fp.mxcsr; }
void set_mode(FpRegisters& fp, FpModeBits mode) { fp.mxcsr = mode; }
auto& program_counter(Registers& registers) { return registers.rip; }
bool is_32_bit_task(const Registers& registers) { return registers.cs == kUserCode32; }

// Where clone's flags are: the first argument's register.
auto& clone_flags(Registers& registers, bool is_32_bit) { return is_32_bit ? registers.rbx : registers.rdi; }
// clone's result comes in another register: the flags may be put back after it.
constexpr bool kFlagsOutliveTheCall = true;

// A function's first argument, at its first instruction.
// A 64-bit system call's third argument: a mapping's protection.
std::uint64_t third_call_argument(const Registers& registers) { return registers.rdx; }

// Whether a thread at its exit stop ends its whole process (exit_group),
// not itself alone (exit).
bool in_exit_group(const Registers& registers, bool is_32_bit) { return registers.orig_rax == (is_32_bit ? 252 : 231); }

std::uint64_t first_argument(pid_t tid, const Registers& registers, bool is_32_bit) {
    if (!is_32_bit) return registers.rdi;
    std::uint32_t argument = 0;
    read_memory(tid, registers.rsp + 4, &argument, sizeof argument);
    return argument;
}

// Carries out a "ret" for a thread at its first instruction.
void return_from_function(pid_t tid, Registers& registers, bool is_32_bit) {
    std::uint64_t return_address = 0;
    const std::size_t word = is_32_bit ? 4 : 8;
    read_memory(tid, registers.rsp, &return_address, word);
    registers.rip = return_address;
    registers.rsp += word;
}

// Whether a function is empty: "ret", perhaps after an endbr.
bool is_empty_function(const unsigned char (&code)[8]) {
    return code[0] == 0xC3 ||
           (code[0] == 0xF3 && code[1] == 0x0F && code[2] == 0x1E && (code[3] == 0xFA || code[3] == 0xFB) && code[4] == 0xC3);
}

// "mov disp32(%rip), %r64" (glibc's _exit starts so, loading errno's
// place): REX.W, 8B, and a ModRM of no register base.
bool is_rip_relative_load(const unsigned char (&code)[8], bool is_32_bit) {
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

// Carries out the instruction at address; false where its operand cannot be read.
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

OperandRegisters operand_registers(const Registers& r) {
    return OperandRegisters{{r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi, r.r8, r.r9, r.r10, r.r11, r.r12,
                             r.r13, r.r14, r.r15},
                            r.fs_base,
                            r.gs_base};
}

#elif defined(FLUSH_CHECK_ARCH_AARCH64)

using Registers = user_regs_struct;
using FpRegisters = user_fpsimd_struct;
constexpr unsigned char kBreakpoint[] = {0x00, 0x00, 0x20, 0xD4}; // BRK #0; the thread stops at it
constexpr std::uint64_t kTrapPastBreakpoint = 0;

template <typename Set>
bool get_register_set(pid_t tid, int which, Set* set) {
    iovec vector{set, sizeof *set};
    return ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(static_cast<long>(which)), &vector) == 0;
}
template <typename Set>
bool set_register_set(pid_t tid, int which, const Set& set) {
    iovec vector{const_cast<Set*>(&set), sizeof set};
    return ptrace(PTRACE_SETREGSET, tid, reinterpret_cast<void*>(static_cast<long>(which)), &vector) == 0;
}
bool get_registers(pid_t tid, Registers* registers) { return get_register_set(tid, NT_PRSTATUS, registers); }
bool set_registers(pid_t tid, const Registers& registers) { return set_register_set(tid, NT_PRSTATUS, registers); }
bool get_fp_registers(pid_t tid, FpRegisters* fp) { return get_register_set(tid, NT_PRFPREG, fp); }
bool set_fp_registers(pid_t tid, const FpRegisters& fp) { return set_register_set(tid, NT_PRFPREG, fp); }
FpModeBits mode_of(const FpRegisters& fp) { return fp.fpcr; }
void set_mode(FpRegisters& fp, FpModeBits mode) { fp.fpcr = static_cast<std::uint32_t>(mode); }
auto& program_counter(Registers& registers) { return registers.pc; }
bool is_32_bit_task(const Registers&) { return false; }

// The bits of FPCR this processor keeps, measured once here, on the
// processor the traced threads run on: the rest read back as zero whatever
// is written.
FpModeBits writable_mode_bits() {
    static const FpModeBits kept = [] {
        const FpModeBits saved = read_fp_mode();
        write_fp_mode(0xFFFFFFFF);
        const FpModeBits bits = read_fp_mode();
        write_fp_mode(saved);
        return bits;
    }();
    return kept;
}

auto& clone_flags(Registers& registers, bool) { return registers.regs[0]; }
// x0 brings clone's result back: the flags are not put back over it.
constexpr bool kFlagsOutliveTheCall = false;

std::uint64_t first_argument(pid_t, const Registers& registers, bool) { return registers.regs[0]; }

std::uint64_t third_call_argument(const Registers& registers) { return registers.regs[2]; }

bool in_exit_group(const Registers& registers, bool) { return registers.regs[8] == 94; }

void return_from_function(pid_t, Registers& registers, bool) { registers.pc = registers.regs[30]; }

std::uint32_t instruction_at(const unsigned char* code) {
    std::uint32_t word = 0;
    std::memcpy(&word, code, sizeof word);
    return word;
}
constexpr std::uint32_t kReturn = 0xD65F03C0;        // ret (to x30)
constexpr std::uint32_t kBranchTargetCall = 0xD503245F; // bti c
constexpr std::uint32_t kNoOperation = 0xD503201F;   // nop

bool is_empty_function(const unsigned char (&code)[8]) {
    return instruction_at(code) == kReturn ||
           (instruction_at(code) == kBranchTargetCall && instruction_at(code + 4) == kReturn);
}

// A "movz xN, #imm" (glibc's execve sets x8 so), a bti or a nop.
bool is_move_wide_immediate(std::uint32_t word) { return (word & 0xFFE00000u) == 0xD2800000u; }

std::size_t in_place_length(const unsigned char (&code)[8], bool) {
    const std::uint32_t word = instruction_at(code);
    return is_move_wide_immediate(word) || word == kBranchTargetCall || word == kNoOperation ? 4 : 0;
}

bool carry_out_in_place(pid_t, const unsigned char (&code)[8], std::uint64_t, bool, Registers& registers) {
    const std::uint32_t word = instruction_at(code);
    if (is_move_wide_immediate(word) && (word & 31) != 31) registers.regs[word & 31] = (word >> 5) & 0xFFFF;
    return true;
}

StackStart stack_start(pid_t tid, bool, const Registers& r, std::uint64_t pc) {
    StackStart start{};
    start.tid = tid;
    std::memcpy(start.general, r.regs, sizeof r.regs);
    start.general[31] = r.sp;
    start.pc = pc;
    return start;
}

#endif

bool read_mode(pid_t tid, FpModeBits* mode) {
    FpRegisters fp;
    if (!get_fp_registers(tid, &fp)) return false;
    *mode = mode_of(fp);
    return true;
}

// --- The watcher's state ------------------------------------------------

// Code a process maps, runs and unmaps between two of its stops is in no
// read of its mappings: a JIT's, or a file mapped outside the loader. perf
// tells each executable mapping as it is made (its mmap records, from an
// event on each processor that every task of the command inherits), and
// each is settled at its process's next stop. Where perf is refused, every
// system call stops instead, and each new mapping is read at its call's
// exit.
struct MappingRecords {
    std::vector<int> events;
    std::vector<unsigned char*> rings;
    // By process and thread, until that thread stops: another thread's stop
    // cannot tell whether a scan came before the code ran.
    std::map<std::pair<pid_t, pid_t>, std::vector<Mapping>> waiting;
    bool lost = false;                              // perf dropped some
    std::string refused;                            // why perf is not used; "" where it is
};

struct Watcher {
    std::vector<Process>* processes = nullptr;
    std::map<pid_t, Proc> procs;
    std::map<pid_t, Thread> threads;
    std::deque<std::pair<pid_t, int>> waiting; // stops and ends waited for, not yet taken
    std::map<pid_t, int> early_stops; // new tasks that stopped before their creator's event
    pid_t command = 0;
    bool command_ended = false;
    int command_status = 0;
    bool letting_go = false;
    // The command's seccomp filter stops the clones that ask to be left
    // untraced; without it, every system call of a process with
    // breakpoints stops. Told by the child over `launch` before its exec.
    bool clone_filter = false;
    bool filter_word_read = false;
    int launch_fd = -1;
    MappingRecords records;
};

Process& record_of(Watcher& w, const Proc& proc) { return (*w.processes)[proc.book.record]; }

// Whether perf tells of the process's new code: else its calls that map code stop.
bool perf_tells_new_code(const Watcher& w, const Proc& proc) { return w.records.refused.empty() && !proc.unrecorded; }

constexpr std::size_t kRingPages = 16; // a power of two, and within an unprivileged user's share

void close_mapping_records(MappingRecords& records) {
    for (unsigned char* ring : records.rings) munmap(ring, (kRingPages + 1) * kPage);
    for (const int event : records.events) close(event);
    records.rings.clear();
    records.events.clear();
    records.waiting.clear();
}

// Opens the events on the command's first task, before its exec: what it
// and every task it starts map executable from then on is recorded.
void open_mapping_records(MappingRecords& records, pid_t pid) {
    const long processors = sysconf(_SC_NPROCESSORS_CONF);
    for (long processor = 0; processor < processors && records.refused.empty(); ++processor) {
        perf_event_attr attributes{};
        attributes.size = sizeof attributes;
        attributes.type = PERF_TYPE_SOFTWARE;
        attributes.config = PERF_COUNT_SW_DUMMY; // counts nothing: its records alone
        attributes.mmap = 1;
        attributes.mmap2 = 1;
        attributes.inherit = 1;
        attributes.exclude_kernel = 1; // all an unprivileged user may ask for
        attributes.exclude_hv = 1;
        // Inherited events can only be mapped one processor each.
        const int event = static_cast<int>(syscall(SYS_perf_event_open, &attributes, pid, processor, -1, PERF_FLAG_FD_CLOEXEC));
        if (event < 0 && errno == ENODEV) continue; // a processor not online
        if (event < 0) {
            records.refused = std::string("perf_event_open: ") + std::strerror(errno);
            break;
        }
        records.events.push_back(event);
        void* ring = mmap(nullptr, (kRingPages + 1) * kPage, PROT_READ | PROT_WRITE, MAP_SHARED, event, 0);
        if (ring == MAP_FAILED) {
            records.refused = std::string("perf's ring: ") + std::strerror(errno);
            break;
        }
        records.rings.push_back(static_cast<unsigned char*>(ring));
    }
    if (records.events.empty() && records.refused.empty()) records.refused = "perf_event_open: no processor";
    if (!records.refused.empty()) close_mapping_records(records);
}

// Moves what the rings hold to the processes' waiting lists.
void read_mapping_records(MappingRecords& records) {
    for (unsigned char* ring : records.rings) {
        auto* control = reinterpret_cast<perf_event_mmap_page*>(ring);
        const std::uint64_t head = __atomic_load_n(&control->data_head, __ATOMIC_ACQUIRE);
        std::uint64_t tail = control->data_tail;
        if (tail == head) continue;
        const unsigned char* data = ring + kPage;
        const std::uint64_t size = kRingPages * kPage;
        // With less room left than the longest record (a path's worth), the
        // kernel may have dropped one; it tells so only once there is room
        // again, and nothing may come after.
        if (head - tail > size - (kPage + 256)) records.lost = true;
        std::vector<unsigned char> record;
        while (tail < head) {
            perf_event_header header{};
            for (std::size_t i = 0; i < sizeof header; ++i) {
                reinterpret_cast<unsigned char*>(&header)[i] = data[(tail + i) % size];
            }
            if (header.size < sizeof header) break;
            record.resize(header.size);
            for (std::size_t i = 0; i < header.size; ++i) record[i] = data[(tail + i) % size];
            tail += header.size;
            if (header.type == PERF_RECORD_LOST) records.lost = true;
            if (header.type != PERF_RECORD_MMAP2) continue;
            // pid, tid; addr, len, pgoff; maj, min; ino, ino_generation; prot, flags; the file's name
            struct Fixed {
                std::uint32_t pid, tid;
                std::uint64_t address, length, offset;
                std::uint32_t major, minor;
                std::uint64_t inode, generation;
                std::uint32_t protection, flags;
            } fixed{};
            const std::size_t at = sizeof header;
            if (record.size() < at + sizeof fixed) continue;
            std::memcpy(&fixed, record.data() + at, sizeof fixed);
            Mapping mapping;
            mapping.start = fixed.address;
            mapping.end = fixed.address + fixed.length;
            mapping.offset = fixed.offset;
            mapping.inode = fixed.inode;
            mapping.executable = true;
            const char* name = reinterpret_cast<const char*>(record.data() + at + sizeof fixed);
            mapping.path.assign(name, strnlen(name, record.size() - at - sizeof fixed));
            if (mapping.path == "//anon") mapping.path.clear();
            records.waiting[{static_cast<pid_t>(fixed.pid), static_cast<pid_t>(fixed.tid)}].push_back(mapping);
        }
        __atomic_store_n(&control->data_tail, head, __ATOMIC_RELEASE);
    }
}

// A thread that ended without its register read: a change it made may be
// unseen, and its process is never reported as unchanged.
void count_unread(Watcher& w, const Thread& thread) {
    const auto proc = w.procs.find(thread.proc);
    if (!thread.end_read && proc != w.procs.end()) ++record_of(w, proc->second).unread_threads;
}


Mapping* mapping_at(Space& space, std::uint64_t address) {
    for (Mapping& mapping : space.mappings) {
        if (address >= mapping.start && address < mapping.end) return &mapping;
    }
    return nullptr;
}

void add_hook(Space& space, pid_t tid, std::uint64_t address, HookKind kind, std::uint64_t r_debug = 0) {
    if (space.hooks.count(address) || space.sites.count(address)) return;
    Hook hook{kind, {}, r_debug, {}};
    if (!read_memory(tid, address, hook.first, sizeof hook.first)) return;
    std::memcpy(hook.original, hook.first, sizeof kBreakpoint);
    // The loader's hook is an empty function, carried out as a return; exec's
    // first instruction is carried out in place.
    if (kind == HookKind::debug_state && !is_empty_function(hook.first)) return;
    if ((kind == HookKind::exec || kind == HookKind::mapping_call || kind == HookKind::exit) &&
        in_place_length(hook.first, space.is_32_bit) == 0) {
        return;
    }
    if (!write_code(-1, tid, address, kBreakpoint, sizeof kBreakpoint)) return;
    space.hooks[address] = hook;
    space.retired_hooks.erase(address);
}

void retire_hook(Space& space, pid_t tid, std::uint64_t address) {
    const auto hook = space.hooks.find(address);
    if (hook == space.hooks.end()) return;
    write_code(-1, tid, address, hook->second.original, sizeof kBreakpoint);
    space.hooks.erase(hook);
    space.retired_hooks.insert(address);
}

int open_mapped_file(pid_t pid, const Mapping& mapping) {
    int fd = open(mapping.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat info {};
        if (fstat(fd, &info) == 0 && info.st_ino == mapping.inode) return fd;
        close(fd);
    }
    // Deleted, replaced, or in another mount namespace: the mapping's own file.
    char name[128];
    std::snprintf(name, sizeof name, "/proc/%d/map_files/%llx-%llx", pid, static_cast<unsigned long long>(mapping.start),
                  static_cast<unsigned long long>(mapping.end));
    return open(name, O_RDONLY | O_CLOEXEC);
}

void settle_new_code(Watcher& w, Proc& proc, pid_t tid, bool scanned_now, bool every_thread = false,
                     bool loader_report = false);

// Reads the mappings again, through the stopped thread tid (the main thread
// may have ended): breakpoints on every writer in new executable mappings,
// and none kept for code that is gone.
// Code gone from [start, end) (unmapped, or mapped over): its breakpoints
// are not there any more, and what comes there is scanned as new.
void forget_code_in(Space& space, std::uint64_t start, std::uint64_t end) {
    space.sites.erase(space.sites.lower_bound(start), space.sites.lower_bound(end));
    space.hooks.erase(space.hooks.lower_bound(start), space.hooks.lower_bound(end));
    for (auto it = space.scanned.begin(); it != space.scanned.end();) {
        const bool overlaps = std::get<0>(it->first) < end && std::get<1>(it->first) > start;
        it = overlaps ? space.scanned.erase(it) : std::next(it);
    }
}

// Reads the mappings again: a breakpoint stays known while its file is
// mapped there, executable or not for the moment (its byte stays in the
// page); gone with the code, or where other memory was mapped over it.
bool forget_code_gone(Space& space, pid_t tid) {
    space.mappings = read_mappings(tid);
    if (space.mappings.empty()) return false;
    ++space.generation;
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> present;
    for (const Mapping& mapping : space.mappings) {
        if (mapping.executable) present.emplace(mapping.start, mapping.end, mapping.inode);
    }
    const auto still_mapped = [&](std::uint64_t address, std::uint64_t inode) {
        const Mapping* mapping = mapping_at(space, address);
        return mapping != nullptr && (inode == 0 ? mapping->executable && mapping->inode != 0 : mapping->inode == inode);
    };
    for (auto it = space.sites.begin(); it != space.sites.end();) {
        it = still_mapped(it->first, it->second.file) ? std::next(it) : space.sites.erase(it);
    }
    for (auto it = space.hooks.begin(); it != space.hooks.end();) {
        it = still_mapped(it->first, 0) ? std::next(it) : space.hooks.erase(it);
    }
    for (auto it = space.scanned.begin(); it != space.scanned.end();) {
        it = present.count(it->first) ? std::next(it) : space.scanned.erase(it);
    }
    return true;
}

void rescan(Watcher& w, Proc& proc, pid_t tid, bool loader_report = false) {
    Space& space = *proc.space;
    if (!forget_code_gone(space, tid)) return;

    int memory = -1;
    bool memory_opened = false;
    // The page of code last read through `memory`, and the start of the
    // next, for an instruction that runs over the page's end.
    std::uint64_t page_at = 0;
    std::size_t page_length = 0;
    unsigned char page[kPage + kLongestInstruction];
    const auto code_matches = [&](std::uint64_t address, const ModeWrite& write) {
        unsigned char in_memory[kLongestInstruction] = {};
        if (!memory_opened) {
            memory = open_memory(tid);
            memory_opened = true;
        }
        if (memory >= 0 && (address & ~(kPage - 1)) != page_at) {
            page_at = address & ~(kPage - 1);
            const ssize_t got = pread(memory, page, sizeof page, static_cast<off_t>(page_at));
            page_length = got > 0 ? static_cast<std::size_t>(got) : 0;
        }
        if (memory >= 0 && address - page_at + write.length <= page_length) {
            return std::memcmp(page + (address - page_at), write.bytes, write.length) == 0;
        }
        return read_memory(tid, address, in_memory, write.length) && std::memcmp(in_memory, write.bytes, write.length) == 0;
    };
    for (const Mapping& mapping : space.mappings) {
        if (!mapping.executable || mapping.inode == 0 || mapping.path.empty() || mapping.path[0] != '/') continue;
        const auto [looked_at, first_look] = space.scanned.try_emplace({mapping.start, mapping.end, mapping.inode}, false);
        if (!first_look) continue;
        const int fd = open_mapped_file(tid, mapping);
        if (fd < 0) continue;
        const ObjectFacts& facts = object_facts(fd);
        close(fd);
        if (!facts.readable) continue;
        if (facts.unconfirmed != 0) record_of(w, proc).unconfirmed_writes[mapping.path] = facts.unconfirmed;
        // The load bias of this mapping's segment.
        std::uint64_t bias = 0;
        bool found = false;
        for (const CodeSegment& segment : facts.code_segments) {
            if ((segment.offset & ~(kPage - 1)) == mapping.offset) {
                bias = mapping.start - (segment.vaddr & ~(kPage - 1));
                found = true;
            }
        }
        if (!found) continue;
        looked_at->second = true;
        const auto here = [&](std::uint64_t vaddr) { return vaddr != 0 && bias + vaddr >= mapping.start && bias + vaddr < mapping.end; };
        const auto place_breakpoint = [&](std::uint64_t address, const ModeWrite& write, unsigned char* original) {
            // The code in memory must be what the file holds there.
            if (space.hooks.count(address) || !code_matches(address, write)) return false;
            *original = write.bytes[0];
            return write_code(memory, tid, address, kBreakpoint, sizeof kBreakpoint);
        };
        if (const std::size_t unwatched =
                watch_writes(space.sites, facts.writes, bias, mapping.start, mapping.end, mapping.inode, place_breakpoint)) {
            record_of(w, proc).unconfirmed_writes[mapping.path] += unwatched;
        }
        if (here(facts.debug_state) && facts.r_debug != 0) {
            add_hook(space, tid, bias + facts.debug_state, HookKind::debug_state, bias + facts.r_debug);
        }
        if (here(facts.execve)) add_hook(space, tid, bias + facts.execve, HookKind::exec);
        if (here(facts.exit)) add_hook(space, tid, bias + facts.exit, HookKind::exit);
        // Until the program's start, the loader's calls that may map code
        // stop, so that what it maps is scanned before it runs (an IFUNC
        // resolver runs as the loader relocates, before it reports its lists
        // consistent; and an audit library's namespace is reported consistent
        // before the program's own objects are even mapped).
        for (const auto& call : facts.mapping_calls) {
            if (here(call.first) && !proc.started) add_hook(space, tid, bias + call.first, HookKind::mapping_call);
        }
        if (here(facts.libc_start_main) && !proc.main_found) {
            add_hook(space, tid, bias + facts.libc_start_main, HookKind::libc_start_main);
        } else if (here(facts.entry_call) && !proc.main_found && facts.libc_start_main == 0 && facts.debug_state == 0 &&
                   mapping.path == record_of(w, proc).command) {
            // (Not the loader run as the command: its entry calls its own start.)
            // A program with no symbol for it: what its entry code calls.
            add_hook(space, tid, bias + facts.entry_call, HookKind::libc_start_main);
        }
    }
    if (memory >= 0) close(memory);
    settle_new_code(w, proc, tid, true, false, loader_report);
}

// Whether no writer can run unwatched in an executable mapping: one a scan
// put breakpoints in before its code could run (`in_time`), or a file's
// code the scan of that file found no candidate in (libffi maps its own
// trampolines again, for one). Anonymous memory and a file that is no
// object could hold anything.
bool scan_covers(const Space& space, pid_t tid, const Mapping& mapping, bool in_time = true) {
    if (mapping.inode == 0) return mapping.path == "[vdso]" || mapping.path == "[vsyscall]" || mapping.path == "[uprobes]";
    if (const auto scanned = space.scanned.find({mapping.start, mapping.end, mapping.inode});
        in_time && scanned != space.scanned.end() && scanned->second) {
        return true;
    }
    // Another mapping of a file's code: read the file to see what it holds.
    const int fd = open_mapped_file(tid, mapping);
    if (fd < 0) return false;
    struct stat info {};
    if (fstat(fd, &info) != 0 || info.st_ino != mapping.inode) { // another file there now
        close(fd);
        return false;
    }
    const ObjectFacts& facts = object_facts(fd);
    close(fd);
    if (!facts.readable) return false;
    const std::uint64_t end = mapping.offset + (mapping.end - mapping.start);
    bool in_code = false;
    for (const CodeSegment& segment : facts.code_segments) {
        in_code = in_code || ((segment.offset & ~(kPage - 1)) <= mapping.offset && end <= segment.offset + segment.size + kPage - 1);
    }
    if (!in_code || facts.unconfirmed != 0) return false; // bytes no scan looked at, or writes of unknown place
    for (const FoundWrite& found : facts.writes) {
        for (const CodeSegment& segment : facts.code_segments) {
            if (found.vaddr < segment.vaddr || found.vaddr >= segment.vaddr + segment.size) continue;
            const std::uint64_t at = segment.offset + (found.vaddr - segment.vaddr);
            if (at + found.write.length > mapping.offset && at < end) return false;
        }
    }
    return true;
}

// Reads the executable mappings at a process's end or when it is let go:
// code that no scan covered (a JIT's, written after any scan could see it,
// or a file mapped outside the loader) ran unwatched, and the report cannot
// vouch for it.
void count_unscanned(Watcher& w, Proc& proc) {
    std::map<std::string, std::size_t>& counts = record_of(w, proc).unscanned_code;
    counts.clear();
    for (const auto& entry : proc.unscanned) ++counts[entry.second];
}

// Whether a file's mapping stands where the loader maps that object's
// segment: at the object's first page (a mapping of the file's offset 0)
// plus the segment's address. A file mapped by the program itself before it
// called dlopen is not where the loader put anything.
bool where_loader_maps(const Space& space, pid_t tid, const Mapping& record) {
    if (record.inode == 0) return false;
    const int fd = open_mapped_file(tid, record);
    if (fd < 0) return false;
    const ObjectFacts& facts = object_facts(fd);
    close(fd);
    for (const Mapping& first : space.mappings) {
        if (first.inode != record.inode || first.offset != 0 || first.start > record.start) continue;
        for (const CodeSegment& segment : facts.code_segments) {
            if ((segment.offset & ~(kPage - 1)) == record.offset &&
                first.start + (segment.vaddr & ~(kPage - 1)) == record.start) {
                return true;
            }
        }
    }
    return false;
}

// The executable mappings thread tid made since its last stop (with
// `every_thread`, any thread of its process), told by perf: settled at a
// stop that scanned them (`scanned_now`) where the scan covers them, else
// only where their file holds no writer at all. What is gone was never
// scanned. At the loader's report of a dlopen (`loader_report`) the thread
// may have mapped code of its own before it called dlopen: only what stands
// where the loader maps an object is the loader's.
void settle_new_code(Watcher& w, Proc& proc, pid_t tid, bool scanned_now, bool every_thread, bool loader_report) {
    std::vector<Mapping> made;
    for (auto it = w.records.waiting.lower_bound({proc.pid, 0}); it != w.records.waiting.end() && it->first.first == proc.pid;) {
        if (!every_thread && it->first.second != tid) {
            ++it;
            continue;
        }
        made.insert(made.end(), it->second.begin(), it->second.end());
        it = w.records.waiting.erase(it);
    }
    if (made.empty()) return;
    Space& space = *proc.space;
    for (const Mapping& record : made) {
        // What of it is still the file's and executable now must be covered
        // (the kernel and the loader map an object whole, then its segments
        // over it, and the kernel may put the vDSO in a hole left between).
        // At the loader's report, other memory there now may have replaced
        // code that ran; at a stop right after the call that mapped it
        // (`scanned_now` alone) nothing ran since.
        bool covered = false;
        if (scanned_now) {
            covered = !loader_report;
            for (const Mapping& now : space.mappings) {
                if (!now.executable || now.end <= record.start || now.start >= record.end) continue;
                if (now.inode != record.inode && !loader_report) continue;
                if (now.inode != record.inode || !scan_covers(space, tid, now)) {
                    covered = false;
                    break;
                }
                covered = true;
            }
            covered = covered && (!loader_report || where_loader_maps(space, tid, record));
        }
        if (!covered && !scan_covers(space, tid, record, false)) {
            proc.unscanned[{record.start, record.end, record.inode}] = record.inode == 0 ? "" : record.path;
        }
    }
    count_unscanned(w, proc);
}

void note_unscanned_code(Watcher& w, Proc& proc, pid_t tid) {
    settle_new_code(w, proc, tid, false, true);
    for (const Mapping& mapping : read_mappings(tid)) {
        if (!mapping.executable || scan_covers(*proc.space, tid, mapping)) continue;
        proc.unscanned[{mapping.start, mapping.end, mapping.inode}] = mapping.inode == 0 ? "" : mapping.path;
    }
    count_unscanned(w, proc);
}

// --- Naming places ------------------------------------------------------

ProcessSymbols* symbols_of(Proc& proc, pid_t tid) {
    if (!proc.symbols || proc.symbols_generation != proc.space->generation) {
        proc.symbols = open_process_symbols(tid);
        proc.symbols_generation = proc.space->generation;
    }
    return proc.symbols.get();
}

CodePlace place_of(Proc& proc, pid_t tid, std::uint64_t pc) {
    CodePlace place;
    place.known = true;
    if (const Mapping* mapping = mapping_at(*proc.space, pc)) {
        if (!mapping->path.empty() && mapping->path[0] == '/') place.object = mapping->path;
        place.offset = pc - mapping->start + mapping->offset; // into the file
    }
    std::string function;
    std::uint64_t offset = 0;
    if (function_at(symbols_of(proc, tid), pc, &function, &offset)) {
        place.function = function.substr(0, function.find('@')); // "dlopen@GLIBC_2.2.5": the version apart
        place.offset = offset;
    }
    return place;
}

// The same change at the same instruction of the same file is counted, not
// listed again: a library loaded anew, or elsewhere, is the same place.
void record_change(Watcher& w, Proc& proc, Thread& thread, const Registers& registers, std::uint64_t pc,
                   FpModeBits before, FpModeBits after, bool watched) {
    CodeSpot spot{0, 0, pc};
    if (const Mapping* mapping = mapping_at(*proc.space, pc); mapping != nullptr && mapping->inode != 0) {
        spot = CodeSpot{mapping->device, mapping->inode, pc - mapping->start + mapping->offset};
    }
    const auto stack = [&] {
        const StackStart start = stack_start(thread.tid, proc.space->is_32_bit, registers, pc);
        std::vector<CodePlace> places{place_of(proc, thread.tid, pc)};
        for (const std::uint64_t frame_pc : stack_of(symbols_of(proc, thread.tid), start, kStackLimit)) {
            if (frame_pc != pc) places.push_back(place_of(proc, thread.tid, frame_pc));
        }
        return places;
    };
    record_change(*w.processes, proc.book, thread.tid, spot, before, after, watched, stack);
}

// The register as read at a stop, against what the watched writes left it
// at: a difference is a change nothing watched explains.
void check_mode(Watcher& w, Proc* proc, Thread& thread, FpModeBits now) {
    const FpModeBits before = thread.seen.mode;
    if (seen_mode_differs(thread.seen, now) && proc != nullptr) {
        Registers registers;
        if (get_registers(thread.tid, &registers)) {
            record_change(w, *proc, thread, registers, program_counter(registers), before, now, false);
        }
    }
}

// Whether the thread's own queue holds the SIGTRAP of a breakpoint.
bool breakpoint_trap_queued(pid_t tid) {
    __ptrace_peeksiginfo_args which{0, 0, 8};
    siginfo_t queued[8];
    const long count = ptrace(PTRACE_PEEKSIGINFO, tid, &which, queued);
    for (long i = 0; i < count; ++i) {
        if (queued[i].si_signo == SIGTRAP && queued[i].si_code == SI_KERNEL) return true;
    }
    return false;
}

// The child's first byte over `launch`, written before its exec: whether
// its seccomp filter is in.
void read_filter_word(Watcher& w) {
    if (w.filter_word_read) return;
    w.filter_word_read = true;
    char word = 0;
    ssize_t n;
    while ((n = read(w.launch_fd, &word, 1)) < 0 && errno == EINTR) {}
    w.clone_filter = n == 1 && word == 1;
}

// --- Resuming -------------------------------------------------------------

// A thread's register read at its end: its exit stop, or held as another
// thread ends its process.
void read_at_end(Watcher& w, Proc* proc, Thread& thread) {
    FpModeBits mode = 0;
    if (read_mode(thread.tid, &mode)) {
        check_mode(w, proc, thread, mode);
        thread.end_read = true;
        if (proc != nullptr && thread.tid == proc->pid) {
            record_of(w, *proc).exit_known = true;
            record_of(w, *proc).mode_at_exit = mode;
        }
    } else if (proc != nullptr && thread.tid == proc->pid) {
        record_of(w, *proc).exit_known = false;
    }
}

void resume(Watcher& w, Thread& thread, int signal_number = 0) {
    if (w.letting_go) {
        thread.parked = true;
        thread.pending_signal = signal_number;
        return;
    }
    const auto proc = w.procs.find(thread.proc);
    // Its process is ending: it runs no more of its code.
    if (proc != w.procs.end() && proc->second.ending != 0 && proc->second.ending != thread.tid && !thread.exiting) {
        if (!thread.held_at_end) read_at_end(w, &proc->second, thread);
        thread.held_at_end = true;
        thread.pending_signal = signal_number; // for a process that goes on after all
        return;
    }
    // Where breakpoints are, every clone is seen at its entry (see
    // keep_child_traced).
    const bool system_calls =
        proc != w.procs.end() &&
        (proc->second.watch_system_calls || thread.untraced_cleared ||
         (!w.clone_filter && (!proc->second.space->sites.empty() || !proc->second.space->hooks.empty())));
    ptrace(system_calls ? PTRACE_SYSCALL : PTRACE_CONT, thread.tid, nullptr,
           reinterpret_cast<void*>(static_cast<long>(signal_number)));
}

// A child made with CLONE_UNTRACED would run its copy of our breakpoints
// with no one to carry them out, and die of SIGTRAP: the flag is cleared at
// the call's entry, so that the child is traced like any other, and put
// back at its exit (and in the child) as the program left it.
void keep_child_traced(Proc& proc, Thread& thread, long number, std::uint64_t first) {
    const bool is_32_bit = proc.space->is_32_bit;
    if (number == (is_32_bit ? kClone32 : long{SYS_clone})) {
        if ((first & CLONE_UNTRACED) == 0) return;
        Registers registers;
        if (!get_registers(thread.tid, &registers)) return;
        auto& flags = clone_flags(registers, is_32_bit);
        thread.flags_given = flags;
        flags &= ~std::uint64_t{CLONE_UNTRACED};
        thread.untraced_cleared = set_registers(thread.tid, registers);
        thread.clone_args = 0;
    } else if (number == kClone3 && first != 0) {
        std::uint64_t flags = 0; // the struct's first member
        if (!read_memory(thread.tid, first, &flags, sizeof flags) || (flags & CLONE_UNTRACED) == 0) return;
        const std::uint64_t cleared = flags & ~std::uint64_t{CLONE_UNTRACED};
        iovec local{const_cast<std::uint64_t*>(&cleared), sizeof cleared};
        iovec remote{reinterpret_cast<void*>(first), sizeof cleared};
        if (process_vm_writev(thread.tid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof cleared)) return;
        thread.flags_given = flags;
        thread.clone_args = first;
        thread.untraced_cleared = true;
    }
}

// Puts back what keep_child_traced cleared, in a thread that left the call
// or in the child that came of it.
void put_back_untraced(Thread& thread, bool is_32_bit, bool in_memory) {
    if (!thread.untraced_cleared) return;
    thread.untraced_cleared = false;
    if (thread.clone_args != 0) {
        if (!in_memory) return;
        iovec local{&thread.flags_given, sizeof thread.flags_given};
        iovec remote{reinterpret_cast<void*>(thread.clone_args), sizeof thread.flags_given};
        process_vm_writev(thread.tid, &local, 1, &remote, 1, 0);
        return;
    }
    Registers registers;
    if (!kFlagsOutliveTheCall || !get_registers(thread.tid, &registers)) return;
    clone_flags(registers, is_32_bit) = thread.flags_given;
    set_registers(thread.tid, registers);
}

// A fault the real instruction would have raised, raised as it would.
void raise_fault(Watcher& w, Thread& thread, Registers& registers, std::uint64_t address, int code,
                 std::uint64_t fault_address) {
    program_counter(registers) = address;
    set_registers(thread.tid, registers);
    siginfo_t info{};
    info.si_signo = SIGSEGV;
    info.si_code = code;
    info.si_addr = reinterpret_cast<void*>(fault_address);
    ptrace(PTRACE_SETSIGINFO, thread.tid, nullptr, &info);
    resume(w, thread, SIGSEGV);
}

// The value a writer loads, as the processor would load it: false where the
// instruction would fault instead, which is then raised.
bool value_written(Watcher& w, Thread& thread, Registers& registers, std::uint64_t address, const Site& site,
                   const FpRegisters& fp, FpModeBits* written) {
#if defined(FLUSH_CHECK_ARCH_X86)
    std::uint64_t operand = 0;
    std::uint32_t value = 0;
    if (!mode_write_operand(site.write, address, operand_registers(registers), &operand)) {
        raise_fault(w, thread, registers, address, SI_KERNEL, 0);
        return false;
    }
    if (!read_memory(thread.tid, operand, &value, sizeof value)) {
        // As the processor reports it: the first byte it could not read, and
        // whether anything is mapped there at all.
        std::uint64_t fault = operand;
        unsigned char byte = 0;
        while (fault + 1 < operand + sizeof value && read_memory(thread.tid, fault, &byte, 1)) ++fault;
        bool mapped = false;
        for (const Mapping& mapping : read_mappings(thread.tid)) mapped = mapped || (fault >= mapping.start && fault < mapping.end);
        raise_fault(w, thread, registers, address, mapped ? SEGV_ACCERR : SEGV_MAPERR, fault);
        return false;
    }
    const std::uint32_t mask = fp.mxcr_mask != 0 ? fp.mxcr_mask : kDefaultMxcsrMask;
    if (value & ~mask) { // reserved bits: a general-protection fault
        raise_fault(w, thread, registers, address, SI_KERNEL, 0);
        return false;
    }
    *written = value;
#elif defined(FLUSH_CHECK_ARCH_AARCH64)
    (void)w;
    (void)thread;
    (void)address;
    (void)fp;
    // Bits the processor does not implement read back as zero: what it keeps
    // is what the report says, not what was asked.
    WriterRegisters writer{};
    static_assert(sizeof writer == sizeof registers, "ptrace's NT_PRSTATUS layout");
    std::memcpy(&writer, &registers, sizeof writer);
    *written = emulate_mode_write(site.write, &writer) & writable_mode_bits();
#endif
    return true;
}

// A thread at one of our breakpoints: carry out the write it stands on.
void carry_out_write(Watcher& w, Proc& proc, Thread& thread, Registers& registers, std::uint64_t address,
                     const Site& site) {
    FpRegisters fp;
    if (!get_fp_registers(thread.tid, &fp)) {
        raise_fault(w, thread, registers, address, SI_KERNEL, 0);
        return;
    }
    FpModeBits value = 0;
    if (!value_written(w, thread, registers, address, site, fp, &value)) return;
    check_mode(w, &proc, thread, mode_of(fp));
    const FpModeBits before = mode_of(fp);
    set_mode(fp, value);
    program_counter(registers) = address;
    if (mode_changed(before, value)) record_change(w, proc, thread, registers, address, before, value, true);
    program_counter(registers) = address + site.write.length;
    // The same value again (fesetenv of the environment in force, say): the
    // register is left as it is, one call fewer.
    if ((value != before && !set_fp_registers(thread.tid, fp)) || !set_registers(thread.tid, registers)) return; // gone
    thread.seen = {true, value};
    resume(w, thread);
}

void hold_other_threads(Watcher& w, Proc& proc, pid_t ending);
void release_held_threads(Watcher& w, Proc& proc);

// A hook's instruction carried out in place and the thread moved past it;
// false where its operand cannot be read.
bool step_past_in_place(pid_t tid, const Hook& hook, std::uint64_t address, bool is_32_bit, Registers& registers) {
    if (!carry_out_in_place(tid, hook.first, address, is_32_bit, registers)) return false;
    program_counter(registers) = address + in_place_length(hook.first, is_32_bit);
    return true;
}

void reach_hook(Watcher& w, Proc& proc, Thread& thread, Registers& registers, std::uint64_t address,
                const Hook hook) {
    Space& space = *proc.space;
    switch (hook.kind) {
    case HookKind::debug_state: {
        // Carried out as the return it is, then the mappings read again.
        return_from_function(thread.tid, registers, space.is_32_bit);
        set_registers(thread.tid, registers);
        // Called before objects are mapped or unmapped (RT_ADD, RT_DELETE)
        // and once they are (RT_CONSISTENT), before their initializers run.
        int state = -1;
        read_memory(thread.tid, hook.r_debug + (space.is_32_bit ? 12 : 24), &state, sizeof state);
        // The loader tells of new objects once it has mapped them, before it
        // runs any of their code: what this thread mapped is settled then.
        thread.loader_adding = state != kRtConsistent;
        if (state == kRtConsistent) rescan(w, proc, thread.tid, true);
        break;
    }
    case HookKind::libc_start_main: {
        // Its first argument is main.
        const std::uint64_t main_address = first_argument(thread.tid, registers, space.is_32_bit);
        retire_hook(space, thread.tid, address);
        proc.main_found = true;
        // Start-up's objects are mapped and relocated: from here perf tells
        // of new code, where it may, and the loader's own calls go on
        // unstopped (a dlopen is caught at the loader's hook).
        proc.started = true;
        proc.watch_system_calls = !perf_tells_new_code(w, proc);
        std::vector<std::uint64_t> calls;
        for (const auto& entry : space.hooks) {
            if (entry.second.kind == HookKind::mapping_call) calls.push_back(entry.first);
        }
        for (const std::uint64_t call : calls) retire_hook(space, thread.tid, call);
        add_hook(space, thread.tid, main_address, HookKind::main);
        program_counter(registers) = address;
        set_registers(thread.tid, registers);
        break;
    }
    case HookKind::main:
        retire_hook(space, thread.tid, address);
        proc.book.in_main = true;
        program_counter(registers) = address;
        set_registers(thread.tid, registers);
        break;
    case HookKind::exec: {
        // The last look at the register before exec resets it: a change no
        // watched write made is reported, and the old program's mode at its
        // end is measured. Then the instruction is carried out in place.
        FpModeBits mode = 0;
        if (read_mode(thread.tid, &mode)) check_mode(w, &proc, thread, mode);
        note_unscanned_code(w, proc, thread.tid);
        step_past_in_place(thread.tid, hook, address, space.is_32_bit, registers);
        set_registers(thread.tid, registers);
        break;
    }
    case HookKind::exit:
        // The process ends at this call, and the kernel kills its other
        // threads, at times before they can stop at their exit: each is
        // stopped and read first, and held until then. (Another thread at
        // _exit meanwhile is held as one of them.)
        if (!step_past_in_place(thread.tid, hook, address, space.is_32_bit, registers)) {
            // Its operand unreadable: the instruction itself runs, and faults.
            retire_hook(space, thread.tid, address);
            program_counter(registers) = address;
        }
        set_registers(thread.tid, registers);
        if (proc.ending == 0 && !w.letting_go) {
            const pid_t tid = thread.tid;
            hold_other_threads(w, proc, tid);
            // On to the call with every signal blocked: a handler run first
            // could wait for a thread that is held.
            std::uint64_t every_signal = ~std::uint64_t{0};
            ptrace(PTRACE_SETSIGMASK, tid, reinterpret_cast<void*>(sizeof every_signal), &every_signal);
            if (const auto still = w.threads.find(tid); still != w.threads.end()) resume(w, still->second);
            return;
        }
        break;
    case HookKind::mapping_call:
        // The number's move carried out in place; a call that makes memory
        // executable is stepped over, and the mappings read after it.
        step_past_in_place(thread.tid, hook, address, space.is_32_bit, registers);
        set_registers(thread.tid, registers);
        if ((third_call_argument(registers) & PROT_EXEC) != 0 && !w.letting_go) {
            thread.stepping_to = address + mapping_call_length();
            ptrace(PTRACE_SINGLESTEP, thread.tid, nullptr, nullptr);
            return;
        }
        break;
    }
    resume(w, thread);
}

// --- Processes coming and going -------------------------------------------

std::size_t add_record(Watcher& w, pid_t pid, const std::string& command) {
    Process process;
    process.pid = pid;
    process.command = command;
    w.processes->push_back(process);
    return w.processes->size() - 1;
}

// Whether the task keeps its perf events through the exec it just made: the
// kernel takes them away where it will not let the new image be dumped, as
// after an exec that changed its credentials (set-user-ID or set-group-ID
// taking effect, file capabilities gained; unless fs.suid_dumpable is 1), or
// of a program it may not read.
bool perf_kept_at_exec(pid_t pid, const std::string& program) {
    if (access(program.c_str(), R_OK) != 0) return false;
    const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
    if (status.empty()) return true;
    long uid[4] = {}, gid[4] = {};
    unsigned long long permitted = 0;
    std::sscanf(status_field(status, "Uid:").c_str(), "%ld %ld %ld %ld", &uid[0], &uid[1], &uid[2], &uid[3]);
    std::sscanf(status_field(status, "Gid:").c_str(), "%ld %ld %ld %ld", &gid[0], &gid[1], &gid[2], &gid[3]);
    std::sscanf(status_field(status, "CapPrm:").c_str(), "%llx", &permitted);
    const bool changed = uid[1] != uid[0] || uid[3] != uid[0] || gid[1] != gid[0] || gid[3] != gid[0] ||
                         (uid[0] != 0 && permitted != 0);
    return !changed || read_text("/proc/sys/fs/suid_dumpable").compare(0, 1, "1") == 0;
}

void on_exec(Watcher& w, Thread& thread, pid_t pid) {
    for (auto& entry : w.threads) { // a vfork parent goes on once its child execs
        if (entry.second.vfork_child == thread.tid || entry.second.vfork_child == pid) entry.second.vfork_child = 0;
    }
    if (thread.tid != pid) { // a thread other than the main one ran exec: it takes the process's id
        Thread moved = thread;
        w.threads.erase(thread.tid);
        moved.tid = pid;
        w.threads[pid] = moved;
    }
    for (auto it = w.threads.begin(); it != w.threads.end();) { // exec ended every other thread
        if (it->second.proc != pid || it->first == pid) {
            ++it;
            continue;
        }
        count_unread(w, it->second);
        it = w.threads.erase(it);
    }
    Thread& main_thread = w.threads[pid];
    bool unrecorded = false;
    if (const auto old = w.procs.find(pid); old != w.procs.end()) {
        unrecorded = old->second.unrecorded;
        // The old image ends here with the mode its writes left.
        Process& ended = record_of(w, old->second);
        ended.exit_known = main_thread.seen.known;
        ended.mode_at_exit = main_thread.seen.mode;
        w.procs.erase(old);
    }
    Proc& proc = w.procs[pid];
    proc.pid = pid;
    const std::string program = read_link("/proc/" + std::to_string(pid) + "/exe");
    proc.unrecorded = unrecorded || !perf_kept_at_exec(pid, program);
    proc.book.record = add_record(w, pid, program);
    proc.space = std::make_shared<Space>();
    Registers registers;
    if (get_registers(pid, &registers)) proc.space->is_32_bit = is_32_bit_task(registers);
    main_thread.proc = pid;
    main_thread.seen.known = false;
    FpModeBits mode = 0;
    if (read_mode(pid, &mode)) {
        main_thread.seen = {true, mode};
        record_of(w, proc).start_known = true;
        record_of(w, proc).mode_at_start = mode;
    }
    struct stat info {};
    if (stat(program.c_str(), &info) == 0 && (info.st_mode & (S_ISUID | S_ISGID)) && geteuid() != 0) {
        record_of(w, proc).reason = "set-user-ID or set-group-ID: runs without its privileges, as under any tracer";
    }
    rescan(w, proc, pid);
    if (proc.space->mappings.empty()) {
        // A program its user may not read (execute-only), run without the
        // privilege to trace it: its memory and mappings are closed to us,
        // its registers are not. Nothing in it is scanned, and it says so.
        Process& record = record_of(w, proc);
        if (record.command.empty()) record.command = command_name(pid);
        record.reason = "its program may not be read, nor its memory: nothing in it is watched";
        proc.unscanned[{0, 0, 0}] = record.command;
        count_unscanned(w, proc);
    }
    // Until the loader says its lists are complete, each new mapping is
    // caught as it is made; for good where a loader has no hook we know (a
    // program with a loader maps code from more than one file).
    std::set<std::uint64_t> code_files;
    for (const Mapping& mapping : proc.space->mappings) {
        if (mapping.executable && mapping.inode != 0) code_files.insert(mapping.inode);
    }
    bool hooked = false, calls_hooked = false;
    for (const auto& hook : proc.space->hooks) {
        hooked = hooked || hook.second.kind == HookKind::debug_state;
        calls_hooked = calls_hooked || hook.second.kind == HookKind::mapping_call;
    }
    // The loader's own calls hooked, and perf to tell of any other mapping:
    // no system call need stop.
    proc.watch_system_calls = !perf_tells_new_code(w, proc) || (!(hooked && calls_hooked) && (hooked || code_files.size() > 1));
}

// Lets the creator of a new task go on. A new task that does not start with
// the mode its creator had is a change nothing watched explains, reported
// where the creator stands.
void release_creator(Watcher& w, const Thread& task, bool mode_known, FpModeBits mode) {
    const auto creator = w.threads.find(task.creator);
    if (creator == w.threads.end() || creator->second.held_for != task.tid) return;
    Thread& held = creator->second;
    held.held_for = 0;
    const auto proc = w.procs.find(held.proc);
    Registers registers;
    if (mode_known && task.inherited_known && mode_changed(task.inherited, mode) && proc != w.procs.end() &&
        get_registers(held.tid, &registers)) {
        record_change(w, proc->second, held, registers, program_counter(registers), task.inherited, mode, false);
    }
    resume(w, held);
}

// A new task from fork, vfork or clone, once both its creator's event and its
// own first stop have come.
void start_task(Watcher& w, pid_t tid) {
    Thread& thread = w.threads[tid];
    thread.started = true;
    const auto proc = w.procs.find(thread.proc);
    FpModeBits mode = 0;
    const bool known = read_mode(tid, &mode);
    if (known) {
        thread.seen = {true, mode};
        if (proc != w.procs.end() && proc->second.pid == tid) {
            record_of(w, proc->second).start_known = true;
            record_of(w, proc->second).mode_at_start = mode;
        }
    }
    if (proc != w.procs.end()) {
        // A copy of the memory holds the cleared flags too; shared memory
        // has them back from the creator.
        const auto creator = w.threads.find(thread.creator);
        const auto creator_proc = creator != w.threads.end() ? w.procs.find(creator->second.proc) : w.procs.end();
        const bool own_memory = creator_proc == w.procs.end() || creator_proc->second.space != proc->second.space;
        put_back_untraced(thread, proc->second.space->is_32_bit, own_memory);
    }
    // The new task goes on before its creator: a creator that ends the
    // process at once (exit_group) would otherwise kill it in its first
    // stop, where the kernel gives no exit stop to read its register at.
    resume(w, thread);
    release_creator(w, thread, known, mode);
}

// A process id the task's /proc status names ("Tgid:", "TracerPid:"); 0
// where there is none.
pid_t status_pid(pid_t tid, const char* field) {
    const std::string value = status_field(read_text("/proc/" + std::to_string(tid) + "/status"), field);
    return static_cast<pid_t>(std::strtol(value.c_str(), nullptr, 10));
}

pid_t thread_group_of(pid_t tid) { return status_pid(tid, "Tgid:"); }

// Why PTRACE_SEIZE was refused: another tracer holds the child (strace -f,
// or flush_trace under flush_trace, follow children from birth), or
// something forbids tracing.
std::string why_refused(pid_t child, int cause) {
    // An emulator of user programs (qemu-user) runs a program without ptrace.
    if (cause == ENOSYS) return std::string("ptrace is not implemented here (") + std::strerror(cause) + "): under an emulator?";
    std::string why = std::string("ptrace was refused (") + std::strerror(cause) + ")";
    const pid_t tracer = status_pid(child, "TracerPid:");
    if (tracer <= 0 || tracer == getpid()) return why + "; a container or security module may forbid it";
    why = "ptrace was refused: it is traced already, by PID " + std::to_string(tracer);
    const std::string name = command_name(tracer);
    return name.empty() ? why : why + " (" + name + ")";
}

void on_new_task(Watcher& w, Thread& creator, int event) {
    unsigned long message = 0;
    ptrace(PTRACE_GETEVENTMSG, creator.tid, nullptr, &message);
    const pid_t tid = static_cast<pid_t>(message);
    Proc& parent = w.procs.at(creator.proc);
    Thread& thread = w.threads[tid];
    thread.tid = tid;
    const bool is_thread = event == PTRACE_EVENT_CLONE && thread_group_of(tid) == parent.pid;
    if (is_thread) {
        thread.proc = parent.pid;
    } else {
        Proc& child = w.procs[tid];
        child.pid = tid;
        child.book.record = add_record(w, tid, record_of(w, parent).command);
        child.book.in_main = parent.book.in_main;
        child.main_found = parent.main_found;
        child.watch_system_calls = parent.watch_system_calls;
        child.started = parent.started;
        child.unrecorded = parent.unrecorded;
        // vfork, or a clone with CLONE_VM: the same memory, until it execs.
        if (event == PTRACE_EVENT_VFORK) creator.vfork_child = tid;
        if (event == PTRACE_EVENT_VFORK || syscall(SYS_kcmp, parent.pid, tid, KCMP_VM, 0, 0) == 0) {
            child.space = parent.space;
        } else {
            // A copy of the memory: the breakpoints came along.
            child.space = std::make_shared<Space>();
            Space& copy = *child.space;
            const Space& original = *parent.space;
            copy.is_32_bit = original.is_32_bit;
            copy.mappings = original.mappings;
            copy.sites = original.sites;
            copy.hooks = original.hooks;
            copy.retired_hooks = original.retired_hooks;
            copy.scanned = original.scanned;
        }
        thread.proc = tid;
    }
    // The new task has the mode the creator has now: a change since the
    // creator's last stop is seen here, before anything else runs with it.
    FpModeBits mode = 0;
    thread.inherited_known = read_mode(creator.tid, &mode);
    if (thread.inherited_known) check_mode(w, &parent, creator, mode);
    thread.inherited = mode;
    thread.creator = creator.tid;
    thread.untraced_cleared = creator.untraced_cleared;
    thread.clone_args = creator.clone_args;
    thread.flags_given = creator.flags_given;
    creator.held_for = tid;
    if (const auto early = w.early_stops.find(tid); early != w.early_stops.end()) {
        w.early_stops.erase(early);
        start_task(w, tid);
    }
}

// --- Letting go -------------------------------------------------------------

// Every remaining thread is stopped and held, every breakpoint byte is put
// back, and every thread let go: processes that outlive the command run on
// as they would have without the watcher.
void handle_stop(Watcher& w, pid_t tid, int status);
void handle_end(Watcher& w, pid_t tid, int status);

// Whether a thread is let go of with the others: held, or held in the kernel
// by a vfork child that is.
bool ready_to_let_go(const Watcher& w, const Thread& thread) {
    // (One past its exit stop never stops again: a main thread that ended
    // before the others waits as a zombie for them.)
    if (thread.parked || thread.exiting) return true;
    const auto child = w.threads.find(thread.vfork_child);
    return thread.vfork_child != 0 && (child == w.threads.end() || child->second.parked);
}

// Each stop: perf's records read first, so that a scan at this stop settles
// what it covers; what the stopped thread mapped that this stop did not
// scan is settled after it.
// perf's records read; a loss is held against every process there is now.
void read_records(Watcher& w) {
    read_mapping_records(w.records);
    if (!w.records.lost) return;
    w.records.lost = false;
    for (auto& entry : w.procs) record_of(w, entry.second).mappings_lost = true;
}

void take_stop(Watcher& w, pid_t tid, int status) {
    read_records(w);
    handle_stop(w, tid, status);
    const auto thread = w.threads.find(tid);
    if (thread == w.threads.end() || thread->second.loader_adding) return;
    const auto proc = w.procs.find(thread->second.proc);
    if (proc != w.procs.end()) settle_new_code(w, proc->second, tid, false);
}

// The next stop or end of any traced task: one waited for already, else the
// next to come; false where there is nothing left to wait for.
bool take_next(Watcher& w) {
    int status = 0;
    pid_t tid = 0;
    if (!w.waiting.empty()) {
        std::tie(tid, status) = w.waiting.front();
        w.waiting.pop_front();
    } else if ((tid = waitpid(-1, &status, __WALL)) < 0) {
        return errno == EINTR;
    }
    if (WIFSTOPPED(status)) {
        take_stop(w, tid, status);
    } else if (WIFEXITED(status) || WIFSIGNALED(status)) {
        handle_end(w, tid, status);
    }
    return true;
}

// The threads held for a process that did not end after all: on they go, to
// be read at their own end. (One held as a creator waits for its new task.)
void release_held_threads(Watcher& w, Proc& proc) {
    proc.ending = 0;
    for (auto& entry : w.threads) {
        Thread& held = entry.second;
        if (held.proc != proc.pid || !held.held_at_end) continue;
        held.held_at_end = false;
        held.end_read = false;
        if (held.held_for == 0) resume(w, held, held.pending_signal);
        held.pending_signal = 0;
    }
}

// Every other thread of the process stopped (interrupted where it runs),
// read, and held until the thread at _exit ends them all. A thread in vfork
// cannot stop until its child execs or ends: it is left to its exit stop.
void hold_other_threads(Watcher& w, Proc& proc, pid_t ending) {
    proc.ending = ending;
    for (auto& entry : w.threads) {
        Thread& other = entry.second;
        if (other.proc != proc.pid || other.tid == ending || other.exiting) continue;
        if (other.held_for != 0) { // stopped already, at its event
            read_at_end(w, &proc, other);
            other.held_at_end = true;
        } else if (other.vfork_child == 0) {
            ptrace(PTRACE_INTERRUPT, other.tid, nullptr, nullptr);
        }
    }
    const pid_t pid = proc.pid;
    const auto all_held = [&] {
        for (const auto& entry : w.threads) {
            const Thread& other = entry.second;
            if (other.proc != pid || other.tid == ending) continue;
            if (!other.held_at_end && !other.exiting && other.vfork_child == 0) return false;
        }
        return true;
    };
    while (w.procs.count(pid) != 0 && !all_held() && take_next(w)) {}
}

void let_go_of_everything(Watcher& w) {
    w.letting_go = true;
    for (auto& entry : w.threads) {
        // Stopped already: at its event, or held as its process ends.
        if (entry.second.held_for != 0 || entry.second.held_at_end) entry.second.parked = true;
        if (!entry.second.parked) ptrace(PTRACE_INTERRUPT, entry.first, nullptr, nullptr);
    }
    for (;;) {
        bool all_ready = true;
        for (const auto& entry : w.threads) all_ready = all_ready && ready_to_let_go(w, entry.second);
        if (all_ready || !take_next(w)) break;
    }
    // What each thread holds as it is let go, against what was seen.
    for (auto& entry : w.threads) {
        FpModeBits mode = 0;
        const auto proc = w.procs.find(entry.second.proc);
        if (entry.second.parked && read_mode(entry.first, &mode)) {
            check_mode(w, proc != w.procs.end() ? &proc->second : nullptr, entry.second, mode);
        }
    }
    // A clone's flag as the program gave it: no one stops at its exit now.
    for (auto& entry : w.threads) {
        const auto proc = w.procs.find(entry.second.proc);
        if (proc != w.procs.end() && entry.second.parked) put_back_untraced(entry.second, proc->second.space->is_32_bit, true);
    }
    std::set<Proc*> read;
    for (const auto& entry : w.threads) {
        const auto proc = w.procs.find(entry.second.proc);
        if (proc != w.procs.end() && read.insert(&proc->second).second) note_unscanned_code(w, proc->second, entry.first);
    }
    for (auto& entry : w.procs) record_of(w, entry.second).still_running = true;
    // Each address space's code put back once, through one of its held
    // threads, then the held threads let go. A vfork child let go of lets
    // its parent stop at our interrupt, and be let go of in turn.
    std::set<Space*> restored;
    for (;;) {
        for (auto it = w.threads.begin(); it != w.threads.end();) {
            if (!it->second.parked) {
                // Past its exit stop: nothing to let go of, and its end may
                // wait for the threads let go.
                it = it->second.exiting ? w.threads.erase(it) : std::next(it);
                continue;
            }
            const auto proc = w.procs.find(it->second.proc);
            if (proc != w.procs.end() && restored.insert(proc->second.space.get()).second) {
                // Only where the code is still the file's, and still holds our
                // byte: memory mapped over a library since is the program's.
                Space& space = *proc->second.space;
                forget_code_gone(space, it->first);
                const int memory = open_memory(it->first);
                const auto put_back = [&](std::uint64_t address, const unsigned char* original) {
                    unsigned char now[sizeof kBreakpoint] = {};
                    if (read_memory(it->first, address, now, sizeof now) && std::memcmp(now, kBreakpoint, sizeof now) == 0) {
                        write_code(memory, it->first, address, original, sizeof kBreakpoint);
                    }
                };
                for (const auto& site : space.sites) put_back(site.first, site.second.write.bytes);
                for (const auto& hook : space.hooks) put_back(hook.first, hook.second.original);
                if (memory >= 0) close(memory);
            }
            ptrace(PTRACE_DETACH, it->first, nullptr, reinterpret_cast<void*>(static_cast<long>(it->second.pending_signal)));
            it = w.threads.erase(it);
        }
        if (w.threads.empty() || !take_next(w)) break;
    }
    w.threads.clear();
    w.procs.clear();
}

// --- Stops and ends ---------------------------------------------------------

void handle_end(Watcher& w, pid_t tid, int status) {
    for (auto& entry : w.threads) {
        if (entry.second.vfork_child == tid) entry.second.vfork_child = 0;
    }
    const auto thread = w.threads.find(tid);
    if (thread != w.threads.end()) {
        count_unread(w, thread->second);
        const Thread ended = thread->second;
        w.threads.erase(thread);
        if (!ended.started) release_creator(w, ended, false, 0); // gone before its first stop
    }
    if (const auto proc = w.procs.find(tid); proc != w.procs.end()) {
        bool others = false;
        for (const auto& entry : w.threads) others = others || entry.second.proc == tid;
        if (!others) {
            // Gone without an exit stop (SIGKILL): what it mapped since is settled now.
            read_records(w);
            settle_new_code(w, proc->second, tid, false, true);
            w.procs.erase(proc);
        }
    }
    if (tid == w.command) {
        w.command_ended = true;
        w.command_status = status;
    }
}

void handle_stop(Watcher& w, pid_t tid, int status) {
    const int signal_number = WSTOPSIG(status);
    const int event = status >> 16;
    const auto found = w.threads.find(tid);
    if (found == w.threads.end()) {
        // A new task that stopped before its creator's event: wait for it.
        w.early_stops[tid] = status;
        return;
    }
    Thread& thread = found->second;
    if (!thread.started && event == PTRACE_EVENT_STOP) {
        start_task(w, tid);
        return;
    }
    const auto proc_entry = w.procs.find(thread.proc);
    Proc* proc = proc_entry != w.procs.end() ? &proc_entry->second : nullptr;

    // Past the loader's call that maps code: its mappings read now. Another
    // stop instead (a signal came first) ends the step all the same.
    if (thread.stepping_to != 0) {
        const std::uint64_t end = thread.stepping_to;
        thread.stepping_to = 0;
        if (proc != nullptr) rescan(w, *proc, tid);
        Registers registers;
        if (event == 0 && signal_number == SIGTRAP && get_registers(tid, &registers) && program_counter(registers) == end) {
            resume(w, thread);
            return;
        }
    }

    if (event == PTRACE_EVENT_STOP) {
        if (signal_number == SIGSTOP || signal_number == SIGTSTP || signal_number == SIGTTIN ||
            signal_number == SIGTTOU) {
            // A group stop: held as without a tracer, until SIGCONT.
            if (w.letting_go) {
                thread.parked = true;
                return;
            }
            if (proc != nullptr && proc->ending != 0 && proc->ending != tid) { // held, read, as its process ends
                resume(w, thread);
                return;
            }
            ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);
            // Stopped from the terminal, the command's own process stops its
            // tracer too, so that the shell sees the job stopped.
            if (tid == w.command && signal_number != SIGSTOP) stop_with_command = true;
            return;
        }
        // Our own interrupt. A thread that reached a breakpoint just before it
        // still has that SIGTRAP queued: let it take it (and have the write
        // carried out) before it is held, or it would die of it once let go.
        if (w.letting_go && breakpoint_trap_queued(tid)) {
            ptrace(PTRACE_CONT, tid, nullptr, nullptr);
            return;
        }
        resume(w, thread);
        return;
    }
    if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
        if (proc != nullptr) {
            on_new_task(w, thread, event);
        } else {
            resume(w, thread);
        }
        return;
    }
    if (event == PTRACE_EVENT_SECCOMP) { // a clone the filter stopped, at its entry
        __ptrace_syscall_info call{};
        if (proc != nullptr && ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof call), &call) > 0 &&
            call.op == PTRACE_SYSCALL_INFO_SECCOMP) {
            keep_child_traced(*proc, thread, static_cast<long>(call.seccomp.nr), call.seccomp.args[0]);
        }
        resume(w, thread); // to the call's exit where the flag is to be put back
        return;
    }
    if (event == PTRACE_EVENT_EXEC) {
        if (!w.filter_word_read) {
            read_filter_word(w);
            // Without our filter a program's own SECCOMP_RET_TRACE fails
            // with ENOSYS, as with no tracer.
            if (!w.clone_filter) {
                ptrace(PTRACE_SETOPTIONS, tid, nullptr,
                       reinterpret_cast<void*>(static_cast<unsigned long>(kTraceOptions & ~PTRACE_O_TRACESECCOMP)));
            }
        }
        unsigned long former = 0;
        ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &former);
        const pid_t pid = thread_group_of(tid) != 0 ? thread_group_of(tid) : tid;
        auto former_thread = w.threads.find(static_cast<pid_t>(former));
        Thread& execing = former_thread != w.threads.end() ? former_thread->second : thread;
        on_exec(w, execing, pid);
        resume(w, w.threads[pid]);
        return;
    }
    if (event == PTRACE_EVENT_EXIT) {
        // Held as another thread ends the process, it was read then, and ran
        // nothing since.
        if (!thread.held_at_end) read_at_end(w, proc, thread);
        thread.exiting = true;
        // The thread at _exit ending alone (the program's own filter refused
        // exit_group, and the C library fell back to exit): the others go on.
        Registers registers;
        unsigned long how = 0;
        if (proc != nullptr && proc->ending == tid && get_registers(tid, &registers) &&
            !in_exit_group(registers, proc->space->is_32_bit) &&
            (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &how) != 0 || !WIFSIGNALED(static_cast<int>(how)))) {
            release_held_threads(w, *proc);
        }
        // The last thread to end reads the mappings, still there at this stop.
        bool last = proc != nullptr;
        for (const auto& entry : w.threads) {
            last = last && (entry.second.proc != thread.proc || entry.first == tid || entry.second.end_read);
        }
        if (last) note_unscanned_code(w, *proc, tid);
        resume(w, thread);
        return;
    }
    if (signal_number == (SIGTRAP | 0x80)) { // a system call: while the loader maps, or a clone
        __ptrace_syscall_info call{};
        const bool entering = ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof call), &call) > 0 &&
                              call.op == PTRACE_SYSCALL_INFO_ENTRY;
        if (proc != nullptr && entering) {
            const long number = static_cast<long>(call.entry.nr);
            keep_child_traced(*proc, thread, number, call.entry.args[0]);
            // mmap, mprotect and pkey_mprotect (mmap2 and the old mmap for
            // 32-bit programs) that make code executable: the protection is
            // the third argument. Told at the entry, acted on at the exit.
            const bool executable = (call.entry.args[2] & PROT_EXEC) != 0;
            thread.mapping_code =
                proc->watch_system_calls &&
                (proc->space->is_32_bit
                     ? number == 90 || ((number == 192 || number == 125 || number == kPkeyMprotect32) && executable)
                     : (number == SYS_mmap || number == SYS_mprotect || number == SYS_pkey_mprotect) && executable);
            // Code unmapped, or mapped over, is gone: the same file mapped
            // there again later is new code, to be scanned afresh.
            const bool replaces = proc->space->is_32_bit
                                      ? number == 91 || (number == 192 && (call.entry.args[3] & MAP_FIXED) != 0)
                                      : number == SYS_munmap || (number == SYS_mmap && (call.entry.args[3] & MAP_FIXED) != 0);
            thread.replaced_start = proc->watch_system_calls && replaces ? call.entry.args[0] : 0;
            thread.replaced_length = call.entry.args[1];
        } else if (proc != nullptr) {
            put_back_untraced(thread, proc->space->is_32_bit, true);
            if (thread.replaced_start != 0 && proc->watch_system_calls) {
                forget_code_in(*proc->space, thread.replaced_start, thread.replaced_start + thread.replaced_length);
                thread.mapping_code = true; // read again: mmap's new code, or nothing in its place
            }
            thread.replaced_start = 0;
            if (thread.mapping_code && proc->watch_system_calls) {
                rescan(w, *proc, tid);
                // Without perf's records, code that may be gone by the next
                // stop is noted as it is mapped.
                if (!perf_tells_new_code(w, *proc)) note_unscanned_code(w, *proc, tid);
            }
            thread.mapping_code = false;
        }
        // Past start-up these stops are for clones alone: the register is
        // left to the other stops, one ptrace call fewer for each call.
        FpModeBits mode = 0;
        if ((proc == nullptr || proc->watch_system_calls) && read_mode(tid, &mode)) check_mode(w, proc, thread, mode);
        resume(w, thread);
        return;
    }
    if (signal_number == SIGTRAP && proc != nullptr) {
        Registers registers;
        if (get_registers(tid, &registers)) {
            const std::uint64_t address = program_counter(registers) - kTrapPastBreakpoint;
            Space& space = *proc->space;
            if (const auto site = space.sites.find(address); site != space.sites.end()) {
                carry_out_write(w, *proc, thread, registers, address, site->second);
                return;
            }
            if (const auto hook = space.hooks.find(address); hook != space.hooks.end()) {
                reach_hook(w, *proc, thread, registers, address, hook->second);
                return;
            }
            if (space.retired_hooks.count(address)) { // trapped just before the hook went
                program_counter(registers) = address;
                set_registers(tid, registers);
                resume(w, thread);
                return;
            }
        }
    }
    // A signal for the program: checked against the register, and delivered.
    FpModeBits mode = 0;
    if (read_mode(tid, &mode)) check_mode(w, proc, thread, mode);
    resume(w, thread, signal_number);
}

struct SavedDispositions {
    struct sigaction interrupt, quit, terminate, hang_up, terminal_stop, child, pipe, file_size;
};

// --- Starting the command -------------------------------------------------

// Why the command did not start, as the child tells it over a close-on-exec
// pipe before it ends; nothing comes (end of file) once an exec succeeded.
enum class LaunchStage : int { exec, binary, shell };
struct LaunchFailure {
    LaunchStage stage;
    int error;
};

// The first bytes of a file, at most `size`; 0 where it cannot be read.
// Async-signal-safe: the forked child calls it.
std::size_t read_start(const char* file, char* out, std::size_t size) {
    const int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0;
    std::size_t length = 0;
    while (length < size) {
        const ssize_t n = read(fd, out + length, size - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<std::size_t>(n);
    }
    close(fd);
    return length;
}

// Whether a file the kernel refused (ENOEXEC) is a program and not a script
// without a #! line, as shells tell: ELF's magic, or a NUL byte in its first
// line. Async-signal-safe.
bool is_binary_file(const char* file) {
    char start[256];
    const std::size_t length = read_start(file, start, sizeof start);
    if (length >= 4 && std::memcmp(start, ELFMAG, SELFMAG) == 0) return true;
    for (std::size_t i = 0; i < length && start[i] != '\n'; ++i) {
        if (start[i] == '\0') return true;
    }
    return false;
}

// The interpreter a file names: a script's #! line, or an ELF program's
// loader (PT_INTERP); "" for none.
std::string interpreter_of(const std::string& file) {
    char start[4096];
    const std::size_t length = read_start(file.c_str(), start, sizeof start);
    if (length > 2 && start[0] == '#' && start[1] == '!') {
        std::size_t at = 2;
        while (at < length && (start[at] == ' ' || start[at] == '\t')) ++at;
        std::size_t end = at;
        while (end < length && start[end] != ' ' && start[end] != '\t' && start[end] != '\n' && start[end] != '\0') ++end;
        return std::string(start + at, end - at);
    }
    if (length < EI_NIDENT || std::memcmp(start, ELFMAG, SELFMAG) != 0 || start[EI_DATA] != ELFDATA2LSB) return "";
    // The program headers, and the loader's name they point at.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return "";
    std::string interpreter;
    const auto find = [&](auto header, auto program_header) {
        using Header = decltype(header);
        using ProgramHeader = decltype(program_header);
        if (length < sizeof(Header)) return;
        std::memcpy(&header, start, sizeof header);
        if (header.e_phentsize != sizeof(ProgramHeader)) return;
        for (unsigned i = 0; i < header.e_phnum; ++i) {
            ProgramHeader entry{};
            if (pread(fd, &entry, sizeof entry, static_cast<off_t>(header.e_phoff + i * sizeof entry)) !=
                static_cast<ssize_t>(sizeof entry)) {
                return;
            }
            if (entry.p_type != PT_INTERP || entry.p_filesz == 0 || entry.p_filesz > 4096) continue;
            std::string name(entry.p_filesz, '\0');
            if (pread(fd, name.data(), name.size(), static_cast<off_t>(entry.p_offset)) != static_cast<ssize_t>(name.size())) {
                return;
            }
            interpreter = name.substr(0, name.find('\0'));
            return;
        }
    };
    if (start[EI_CLASS] == ELFCLASS64) find(Elf64_Ehdr{}, Elf64_Phdr{});
    if (start[EI_CLASS] == ELFCLASS32) find(Elf32_Ehdr{}, Elf32_Phdr{});
    close(fd);
    return interpreter;
}

// The system call conventions the filter tells apart: the 64-bit one, and
// the 32-bit one the same kernel runs (where clone is 120 and clone3 435 on
// x86 and ARM alike).
#if defined(FLUSH_CHECK_ARCH_AARCH64)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t kAuditArch32 = AUDIT_ARCH_ARM;
#else
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
constexpr std::uint32_t kAuditArch32 = AUDIT_ARCH_I386;
#endif

// Stops clone with CLONE_UNTRACED and every clone3 (its flags are in
// memory) for the tracer (SECCOMP_RET_TRACE), 64-bit and 32-bit; allows
// everything else, x32 calls included.
constexpr sock_filter kCloneFilter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 2, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch32, 4, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)), // 64-bit
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kClone3, 7, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 3, 5),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)), // 32-bit
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kClone3, 4, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kClone32, 0, 2),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)), // the flags' low half
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_UNTRACED, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
};

// Installs the filter where the caller may without no_new_privs (which
// would disable set-user-ID programs for the command): with CAP_SYS_ADMIN.
// Async-signal-safe: the forked child calls it.
bool install_clone_filter() {
    sock_fprog program{static_cast<unsigned short>(sizeof kCloneFilter / sizeof kCloneFilter[0]),
                       const_cast<sock_filter*>(kCloneFilter)};
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// A shell's status for a command that did not start: 127 where a file is
// missing, else 126.
int launch_status(const LaunchFailure& failure) { return failure.error == ENOENT ? 127 : 126; }

// A shell's words for why the command did not start, after "FILE: ".
std::string launch_reason(const std::string& file, const LaunchFailure& failure) {
    switch (failure.stage) {
    case LaunchStage::binary:
        return std::string("cannot execute binary file: ") + std::strerror(ENOEXEC);
    case LaunchStage::shell:
        return std::string("cannot run it with /bin/sh: ") + std::strerror(failure.error);
    case LaunchStage::exec:
        break;
    }
    struct stat info {};
    if (stat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
    if (failure.error == ENOENT) {
        // The file is there (it was found), so what is missing is what runs it.
        const std::string interpreter = interpreter_of(file);
        if (!interpreter.empty()) return interpreter + ": bad interpreter: " + std::strerror(ENOENT);
    }
    return std::strerror(failure.error);
}

} // namespace

WatchOutcome watch_command(const std::string& file, const std::vector<std::string>& arguments,
                           std::vector<Process>* processes) {
    WatchOutcome outcome;
    std::string* const error = &outcome.error;
    int* const signal_number = &outcome.signal_number;
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // What the command inherits is what we were given: the dispositions are
    // put back in the child before it execs.
    SavedDispositions saved{};
    sigaction(SIGINT, nullptr, &saved.interrupt);
    sigaction(SIGQUIT, nullptr, &saved.quit);
    sigaction(SIGTERM, nullptr, &saved.terminate);
    sigaction(SIGHUP, nullptr, &saved.hang_up);
    sigaction(SIGTSTP, nullptr, &saved.terminal_stop);
    sigaction(SIGCHLD, nullptr, &saved.child);
    sigaction(SIGPIPE, nullptr, &saved.pipe);
    sigaction(SIGXFSZ, nullptr, &saved.file_size);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &default_action, nullptr); // an ignored SIGCHLD would reap our own children

    // The gate holds the child until it is traced; over `launch` it says why
    // its exec failed. Both close-on-exec: the command never sees them.
    int gate[2], launch[2];
    if (pipe2(gate, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        outcome.status = -1;
        return outcome;
    }
    if (pipe2(launch, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        close(gate[0]);
        close(gate[1]);
        outcome.status = -1;
        return outcome;
    }
    // Built before the fork: the child only calls what is safe there.
    std::vector<char*> shell_argv{const_cast<char*>("/bin/sh"), const_cast<char*>(file.c_str())};
    shell_argv.insert(shell_argv.end(), argv.begin() + 1, argv.end());
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        *error = std::string("cannot start the command: ") + std::strerror(errno);
        for (const int fd : {gate[0], gate[1], launch[0], launch[1]}) close(fd);
        outcome.status = -1;
        return outcome;
    }
    if (child == 0) {
        close(gate[1]);
        close(launch[0]);
        char go = 0;
        if (read(gate[0], &go, 1) != 1) _exit(125); // the tracer could not trace
        sigaction(SIGCHLD, &saved.child, nullptr);
        const char filtered = install_clone_filter() ? 1 : 0;
        while (write(launch[1], &filtered, 1) < 0 && errno == EINTR) {}
        execv(file.c_str(), argv.data());
        LaunchFailure failure{LaunchStage::exec, errno};
        if (failure.error == ENOEXEC) {
            if (is_binary_file(file.c_str())) {
                failure.stage = LaunchStage::binary; // a program this kernel cannot run
            } else { // no #! line: a shell script, as shells and env run it
                execv("/bin/sh", shell_argv.data());
                failure = LaunchFailure{LaunchStage::shell, errno};
            }
        }
        while (write(launch[1], &failure, sizeof failure) < 0 && errno == EINTR) {}
        _exit(launch_status(failure));
    }
    close(gate[0]);
    close(launch[1]);
    if (ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void*>(static_cast<unsigned long>(kTraceOptions))) != 0) {
        const int cause = errno;
        *error = "cannot trace the command: " + why_refused(child, cause); // read while the child waits at the gate
        close(gate[1]);
        close(launch[0]);
        waitpid(child, nullptr, 0);
        outcome.status = -1;
        return outcome;
    }
    // Only now, after the fork: the tracer's own signals.
    struct sigaction let_go {}, stop {}, ignore {};
    let_go.sa_sigaction = on_let_go;
    let_go.sa_flags = SA_SIGINFO; // no SA_RESTART: the wait must end
    stop.sa_handler = on_terminal_stop;
    ignore.sa_handler = SIG_IGN;
    command_pid = child;
    for (const auto& [number, disposition] : {std::pair{SIGINT, &saved.interrupt}, std::pair{SIGQUIT, &saved.quit},
                                              std::pair{SIGTERM, &saved.terminate}, std::pair{SIGHUP, &saved.hang_up}}) {
        if (disposition->sa_handler != SIG_IGN) sigaction(number, &let_go, nullptr);
    }
    if (saved.terminal_stop.sa_handler != SIG_IGN) sigaction(SIGTSTP, &stop, nullptr);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);

    Watcher w;
    w.processes = processes;
    w.command = child;
    w.launch_fd = launch[0];
    open_mapping_records(w.records, child); // before its exec
    Thread& first = w.threads[child];
    first.tid = child;
    first.started = true;
    const char go = 1;
    const bool released = write(gate[1], &go, 1) == 1; // the child may exec
    close(gate[1]);
    if (!released) {
        *error = std::string("cannot start the command: ") + std::strerror(errno);
        close(launch[0]);
        close_mapping_records(w.records);
        outcome.status = -1;
        return outcome;
    }

    bool timing_left_behind = false;
    while (!w.command_ended || (!w.threads.empty() && !left_behind_time_up)) {
        if (let_go_signal != 0) break;
        if (w.command_ended && !timing_left_behind) {
            time_left_behind();
            timing_left_behind = true;
        }
        if (stop_with_command) {
            stop_with_command = false;
            raise(SIGSTOP);
        }
        // Every stop waiting now, each taken once before any thread is taken
        // again: the kernel hands out its newest tracee's stop first, and a
        // thread writing in a loop would otherwise starve the others.
        // (A thread ending its process takes from them too, as it waits for
        // the others to stop.)
        int status = 0;
        pid_t tid = waitpid(-1, &status, __WALL);
        if (tid < 0) {
            if (errno == EINTR) continue;
            break; // nothing left to wait for
        }
        // (With one task, no other stop can be waiting: one call fewer each.)
        do {
            w.waiting.emplace_back(tid, status);
        } while (w.threads.size() > 1 && (tid = waitpid(-1, &status, __WALL | WNOHANG)) > 0);
        while (!w.waiting.empty()) take_next(w);
    }
    if (timing_left_behind) stop_timing_left_behind();
    const int received = let_go_signal;
    if (!w.threads.empty()) let_go_of_everything(w);
    command_pid = 0;
    for (const auto& [number, disposition] : {std::pair{SIGINT, &saved.interrupt}, std::pair{SIGQUIT, &saved.quit},
                                              std::pair{SIGTERM, &saved.terminate}, std::pair{SIGHUP, &saved.hang_up},
                                              std::pair{SIGTSTP, &saved.terminal_stop},
                                              std::pair{SIGCHLD, &saved.child}}) {
        sigaction(number, disposition, nullptr);
    }
    // The child's word on its exec: read once it has ended, when its end of
    // the pipe is closed (by an exec that succeeded, or by its end), so that
    // the read cannot wait. Nothing comes where the command started.
    LaunchFailure failure{};
    bool launch_failed = false;
    if (w.command_ended) {
        read_filter_word(w);
        ssize_t n;
        while ((n = read(launch[0], &failure, sizeof failure)) < 0 && errno == EINTR) {}
        launch_failed = n == static_cast<ssize_t>(sizeof failure);
    }
    close(launch[0]);
    outcome.clone_stops = w.clone_filter ? "seccomp filter" : "every system call stops";
    outcome.code_seen = w.records.refused.empty() ? "perf's mmap records"
                                                  : "every system call stops (" + w.records.refused + ")";
    close_mapping_records(w.records);
    if (launch_failed) {
        // No process of the command ever ran: it is reported untraced, with
        // the shell's reason and status.
        processes->push_back(never_ran_process(child, file, launch_reason(file, failure)));
        outcome.status = launch_status(failure);
        return outcome;
    }
    if (received != 0) {
        // Passed on to the command, which now runs on its own.
        kill(child, received);
        *signal_number = received;
        outcome.status = 128 + received;
        return outcome;
    }
    if (!w.command_ended) {
        *error = "lost the command: no traced process is left, yet it did not end";
        outcome.status = -1;
        return outcome;
    }
    if (WIFEXITED(w.command_status)) {
        outcome.status = WEXITSTATUS(w.command_status);
    } else {
        *signal_number = WTERMSIG(w.command_status);
        outcome.status = 128 + *signal_number;
    }
    return outcome;
}
