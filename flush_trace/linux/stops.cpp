// Stops: each stop of a traced task told apart (its first stop, the end of a
// step over a mapping call, a group stop or our interrupt, a new task, a
// seccomp clone, exec, exit, a system call, a breakpoint, a signal for the
// program) and handed to one function for its event, in the file of its
// concern; group stops, interrupts, system calls and signals are met here.
#include "watcher.h"

#include <csignal>

#include <sys/ptrace.h>
#include <sys/wait.h>

namespace ptrace_watch {

namespace {

// A stop at PTRACE_EVENT_STOP: a group stop, or our own interrupt.
void on_event_stop(Watcher& w, Proc* proc, Thread& thread, int signal_number) {
    if (signal_number == SIGSTOP || signal_number == SIGTSTP || signal_number == SIGTTIN || signal_number == SIGTTOU) {
        // A group stop: held as without a tracer, until SIGCONT.
        if (w.letting_go) {
            thread.parked = true;
            return;
        }
        if (proc != nullptr && proc->ending != 0 && proc->ending != thread.tid) { // held, read, as its process ends
            resume(w, thread);
            return;
        }
        ptrace(PTRACE_LISTEN, thread.tid, nullptr, nullptr);
        // Stopped from the terminal, the command's own process stops its
        // tracer too, so that the shell sees the job stopped.
        if (thread.tid == w.command && signal_number != SIGSTOP) w.stop_with_command = true;
        return;
    }
    // Our own interrupt. A thread that reached a breakpoint just before it
    // still has that SIGTRAP queued: let it take it (and have the write
    // carried out) before it is held, or it would die of it once let go.
    if (w.letting_go && breakpoint_trap_queued(thread.tid)) {
        ptrace(PTRACE_CONT, thread.tid, nullptr, nullptr);
        return;
    }
    resume(w, thread);
}

// A system call's entry or exit: a clone that may ask to be untraced, or,
// while they stop, a call that maps or unmaps code.
void on_system_call(Watcher& w, Proc* proc, Thread& thread) {
    __ptrace_syscall_info call{};
    const bool entering = ptrace(PTRACE_GET_SYSCALL_INFO, thread.tid, reinterpret_cast<void*>(sizeof call), &call) > 0 &&
                          call.op == PTRACE_SYSCALL_INFO_ENTRY;
    if (proc != nullptr && entering) {
        keep_child_traced(*proc, thread, static_cast<long>(call.entry.nr), call.entry.args[0]);
        note_mapping_call(*proc, thread, call);
    } else if (proc != nullptr) {
        put_back_untraced(thread, proc->space->is_32_bit, true);
        settle_mapping_call(w, *proc, thread);
    }
    // Past start-up these stops are for clones alone: the register is
    // left to the other stops, one ptrace call fewer for each call.
    FpModeBits mode = 0;
    if ((proc == nullptr || proc->watch_system_calls) && read_mode(thread.tid, &mode)) check_mode(w, proc, thread, mode);
    resume(w, thread);
}

// A signal for the program: checked against the register, and delivered.
void on_signal(Watcher& w, Proc* proc, Thread& thread, int signal_number) {
    FpModeBits mode = 0;
    if (read_mode(thread.tid, &mode)) check_mode(w, proc, thread, mode);
    resume(w, thread, signal_number);
}

} // namespace

void handle_stop(Watcher& w, pid_t tid, int status) {
    const int signal_number = WSTOPSIG(status);
    const int event = status >> 16;
    const auto found = w.threads.find(tid);
    if (found == w.threads.end()) return keep_early_stop(w, tid, status);
    Thread& thread = found->second;
    if (!thread.first_stop_seen && event == PTRACE_EVENT_STOP) return start_task(w, tid);
    Proc* const proc = proc_of(w, thread);
    if (thread.stepping_to != 0 && end_mapping_step(w, proc, thread, event, signal_number)) return;
    switch (event) {
    case PTRACE_EVENT_STOP:
        return on_event_stop(w, proc, thread, signal_number);
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE:
        return on_new_task(w, proc, thread, event);
    case PTRACE_EVENT_SECCOMP:
        return on_seccomp_clone(w, proc, thread);
    case PTRACE_EVENT_EXEC:
        return on_exec(w, thread);
    case PTRACE_EVENT_EXIT:
        return on_exit(w, proc, thread);
    default:
        break;
    }
    if (signal_number == (SIGTRAP | 0x80)) return on_system_call(w, proc, thread);
    if (signal_number == SIGTRAP && proc != nullptr && on_breakpoint(w, *proc, thread)) return;
    on_signal(w, proc, thread, signal_number);
}

} // namespace ptrace_watch
