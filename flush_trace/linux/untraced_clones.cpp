// CLONE_UNTRACED: a child made with it would run its copy of our
// breakpoints with no one to carry them out. Run as root, a seccomp filter
// stops such clones and every clone3; otherwise every system call of a
// process with breakpoints stops. Either way the flag is cleared at the
// call's entry and put back at its exit, and in the child.
#include "watcher.h"

#include <cerrno>

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cstddef>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>

namespace ptrace_watch {

// Stops clone with CLONE_UNTRACED and every clone3 (its flags are in
// memory) for the tracer (SECCOMP_RET_TRACE), in both conventions the
// kernel runs, the 64-bit one and the 32-bit one (told by their audit
// architectures); allows everything else, x32 calls included.
constexpr sock_filter kCloneFilter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 2, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch32, 4, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)), // 64-bit
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kCalls64.clone3, 7, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kCalls64.clone, 3, 5),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)), // 32-bit
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kCalls32.clone3, 4, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kCalls32.clone, 0, 2),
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

// A child made with CLONE_UNTRACED would run its copy of our breakpoints
// with no one to carry them out, and die of SIGTRAP: the flag is cleared at
// the call's entry, so that the child is traced like any other, and put
// back at its exit (and in the child) as the program left it.
void keep_child_traced(Proc& proc, Thread& thread, long number, std::uint64_t first) {
    const bool is_32_bit = proc.space->is_32_bit;
    if (number == calls_of(is_32_bit).clone) {
        if ((first & CLONE_UNTRACED) == 0) return;
        Registers registers;
        if (!get_registers(thread.tid, &registers)) return;
        auto& flags = clone_flags(registers, is_32_bit);
        thread.flags_given = flags;
        flags &= ~std::uint64_t{CLONE_UNTRACED};
        thread.untraced_cleared = set_registers(thread.tid, registers);
        thread.clone_args = 0;
    } else if (number == calls_of(is_32_bit).clone3 && first != 0) {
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

// At the command's first exec: whether the filter is in. Without it, a
// program's own SECCOMP_RET_TRACE fails with ENOSYS, as with no tracer.
void settle_clone_filter(Watcher& w, pid_t tid) {
    if (w.filter_word_read) return;
    read_filter_word(w);
    if (!w.clone_filter) {
        ptrace(PTRACE_SETOPTIONS, tid, nullptr,
               reinterpret_cast<void*>(static_cast<unsigned long>(kTraceOptions & ~PTRACE_O_TRACESECCOMP)));
    }
}

// A clone the filter stopped, at its entry: on to the call's exit, where the
// flag is put back.
void on_seccomp_clone(Watcher& w, Proc* proc, Thread& thread) {
    __ptrace_syscall_info call{};
    if (proc != nullptr && ptrace(PTRACE_GET_SYSCALL_INFO, thread.tid, reinterpret_cast<void*>(sizeof call), &call) > 0 &&
        call.op == PTRACE_SYSCALL_INFO_SECCOMP) {
        keep_child_traced(*proc, thread, static_cast<long>(call.seccomp.nr), call.seccomp.args[0]);
    }
    resume(w, thread);
}

} // namespace ptrace_watch
