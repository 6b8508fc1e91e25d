// Tasks: processes and threads as they come (fork, vfork, clone: each new
// task starts with its creator's mode, its creator held until its first
// stop), exec, are resumed, held as their process ends, and end (each
// thread's register read at its end).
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
#include <linux/kcmp.h>
#include <sched.h>

namespace ptrace_watch {

// A thread that ended without its register read: a change it made may be
// unseen, and its process is never reported as unchanged.
void count_unread(Watcher& w, const Thread& thread) {
    const auto proc = w.procs.find(thread.proc);
    if (!thread.end_read && proc != w.procs.end()) ++record_of(w, proc->second).unread_threads;
}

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

void resume(Watcher& w, Thread& thread, int signal_number) {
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

} // namespace ptrace_watch
