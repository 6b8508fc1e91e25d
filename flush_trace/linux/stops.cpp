// Stops and ends: each stop of a traced task told apart (its first stop, a
// group stop, a new task, a seccomp clone, exec, exit, a system call, a
// breakpoint, a signal for the program) and handed on; each end of a task.
#include "watcher.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ptrace_watch {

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
            system_call_number(registers) != calls_of(proc->space->is_32_bit).exit_group &&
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
            const CallNumbers& calls = calls_of(proc->space->is_32_bit);
            thread.mapping_code =
                proc->watch_system_calls &&
                (number == calls.mmap_old ||
                 ((number == calls.mmap || number == calls.mprotect || number == calls.pkey_mprotect) && executable));
            // Code unmapped, or mapped over, is gone: the same file mapped
            // there again later is new code, to be scanned afresh.
            const bool replaces =
                number == calls.munmap || (number == calls.mmap && (call.entry.args[3] & MAP_FIXED) != 0);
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

} // namespace ptrace_watch
