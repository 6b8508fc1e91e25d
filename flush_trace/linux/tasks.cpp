// Tasks: processes and threads as they come (fork, vfork, clone: each new
// task starts with its creator's mode, its creator held until its first
// stop), exec, are resumed, held as their process ends, and end (each
// thread's register read at its end).
#include "watcher.h"

#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/kcmp.h>
#include <sched.h>

namespace ptrace_watch {

namespace {

// A thread that ended without its register read: a change it made may be
// unseen, and its process is never reported as unchanged.
void count_unread(Watcher& w, const Thread& thread) {
    const auto proc = w.procs.find(thread.proc);
    if (proc != w.procs.end()) count_unread_end(record_of(w, proc->second), thread.end_read);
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

// The thread that exec'd is the process's only one now, under the process's
// id (a thread other than the main one takes it); a vfork parent goes on.
Thread& sole_thread_after_exec(Watcher& w, Thread& thread, pid_t pid) {
    for (auto& entry : w.threads) {
        if (entry.second.vfork_child == thread.tid || entry.second.vfork_child == pid) entry.second.vfork_child = 0;
    }
    if (thread.tid != pid) {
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
    return w.threads[pid];
}

// The old image ends with the mode its writes left. Returns whether it had
// lost its perf events, which its new image keeps lost.
bool end_old_image(Watcher& w, pid_t pid, const Thread& main_thread) {
    const auto old = w.procs.find(pid);
    if (old == w.procs.end()) return false;
    const bool unrecorded = old->second.unrecorded;
    record_exit(record_of(w, old->second), main_thread.seen);
    w.procs.erase(old);
    return unrecorded;
}

// A program its user may not read (execute-only), run without the privilege
// to trace it: its memory and mappings are closed to us, its registers are
// not. Nothing in it is scanned, and it says so.
void note_unreadable_program(Watcher& w, Proc& proc) {
    Process& record = record_of(w, proc);
    if (record.command.empty()) record.command = command_name(proc.pid);
    record.reason = "its program may not be read, nor its memory: nothing in it is watched";
    proc.unscanned[{0, 0, 0}] = record.command;
    count_unscanned(w, proc);
}

// Until the loader says its lists are complete, each new mapping is caught as
// it is made; for good where a loader has no hook we know (a program with a
// loader maps code from more than one file). With the loader's own calls
// hooked, and perf to tell of any other mapping, no system call need stop.
bool system_calls_stop(const Watcher& w, const Proc& proc) {
    std::set<std::uint64_t> code_files;
    for (const Mapping& mapping : proc.space->mappings) {
        if (mapping.executable && mapping.inode != 0) code_files.insert(mapping.inode);
    }
    bool hooked = false, calls_hooked = false;
    for (const auto& hook : proc.space->hooks) {
        hooked = hooked || hook.second.kind == HookKind::debug_state;
        calls_hooked = calls_hooked || hook.second.kind == HookKind::mapping_call;
    }
    return !perf_tells_new_code(w, proc) || (!(hooked && calls_hooked) && (hooked || code_files.size() > 1));
}

// The process image that `thread` exec'd as process pid begins: a new
// record with the mode it starts with, a new address space, scanned, and
// its start-up watched.
void begin_image(Watcher& w, Thread& thread, pid_t pid) {
    Thread& main_thread = sole_thread_after_exec(w, thread, pid);
    const bool unrecorded = end_old_image(w, pid, main_thread);
    Proc& proc = w.procs[pid];
    proc.pid = pid;
    const std::string program = read_link("/proc/" + std::to_string(pid) + "/exe");
    proc.unrecorded = unrecorded || !perf_kept_at_exec(pid, program);
    proc.book.record = add_process_record(*w.processes, pid, program);
    proc.space = std::make_shared<Space>();
    Registers registers;
    if (get_registers(pid, &registers)) proc.space->is_32_bit = is_32_bit_task(registers);
    main_thread.proc = pid;
    main_thread.seen.known = false;
    FpModeBits mode = 0;
    if (read_mode(pid, &mode)) main_thread.seen = {true, mode};
    record_start(record_of(w, proc), main_thread.seen);
    struct stat info {};
    if (stat(program.c_str(), &info) == 0 && (info.st_mode & (S_ISUID | S_ISGID)) && geteuid() != 0) {
        record_of(w, proc).reason = "set-user-ID or set-group-ID: runs without its privileges, as under any tracer";
    }
    rescan(w, proc, pid);
    if (proc.space->mappings.empty()) note_unreadable_program(w, proc);
    proc.watch_system_calls = system_calls_stop(w, proc);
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

// A new process, from fork, vfork or a clone of another thread group: its
// record, its place in start-up as its parent's, and its address space
// (the parent's own for vfork or CLONE_VM, until it execs; else a copy,
// breakpoints and all).
void add_child_process(Watcher& w, Proc& parent, Thread& creator, pid_t tid, int event) {
    Proc& child = w.procs[tid];
    child.pid = tid;
    child.book.record = add_process_record(*w.processes, tid, record_of(w, parent).command);
    child.book.in_main = parent.book.in_main;
    child.watch_system_calls = parent.watch_system_calls;
    child.past_start_up = parent.past_start_up;
    child.unrecorded = parent.unrecorded;
    if (event == PTRACE_EVENT_VFORK) creator.vfork_child = tid;
    if (event == PTRACE_EVENT_VFORK || syscall(SYS_kcmp, parent.pid, tid, KCMP_VM, 0, 0) == 0) {
        child.space = parent.space;
    } else {
        child.space = std::make_shared<Space>(*parent.space);
        child.space->generation = 0;
    }
}

// A new task from fork, vfork or clone. It has the mode its creator has
// now: a change since the creator's last stop is seen here, before anything
// else runs with it. The creator is held until the task's first stop.
void add_new_task(Watcher& w, Thread& creator, int event) {
    unsigned long message = 0;
    ptrace(PTRACE_GETEVENTMSG, creator.tid, nullptr, &message);
    const pid_t tid = static_cast<pid_t>(message);
    Proc& parent = w.procs.at(creator.proc);
    Thread& thread = w.threads[tid];
    thread.tid = tid;
    if (event == PTRACE_EVENT_CLONE && thread_group_of(tid) == parent.pid) {
        thread.proc = parent.pid;
    } else {
        add_child_process(w, parent, creator, tid, event);
        thread.proc = tid;
    }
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

bool others_held(const Watcher& w, pid_t pid, pid_t ending) {
    for (const auto& entry : w.threads) {
        const Thread& other = entry.second;
        if (other.proc != pid || other.tid == ending) continue;
        if (!other.held_at_end && !other.exiting && other.vfork_child == 0) return false;
    }
    return true;
}

} // namespace

// A new task that stopped before its creator's event: kept until then.
void keep_early_stop(Watcher& w, pid_t tid, int status) { w.early_stops[tid] = status; }

// A new task from fork, vfork or clone, once both its creator's event and its
// own first stop have come.
void start_task(Watcher& w, pid_t tid) {
    Thread& thread = w.threads[tid];
    thread.first_stop_seen = true;
    const auto proc = w.procs.find(thread.proc);
    FpModeBits mode = 0;
    const bool known = read_mode(tid, &mode);
    if (known) {
        thread.seen = {true, mode};
        if (proc != w.procs.end() && proc->second.pid == tid) record_start(record_of(w, proc->second), thread.seen);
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

void on_new_task(Watcher& w, Proc* proc, Thread& creator, int event) {
    if (proc != nullptr) {
        add_new_task(w, creator, event);
    } else {
        resume(w, creator);
    }
}

void on_exec(Watcher& w, Thread& thread) {
    settle_clone_filter(w, thread.tid);
    unsigned long former = 0;
    ptrace(PTRACE_GETEVENTMSG, thread.tid, nullptr, &former);
    const pid_t group = thread_group_of(thread.tid);
    const pid_t pid = group != 0 ? group : thread.tid;
    auto former_thread = w.threads.find(static_cast<pid_t>(former));
    Thread& execing = former_thread != w.threads.end() ? former_thread->second : thread;
    begin_image(w, execing, pid);
    resume(w, w.threads[pid]);
}

// A thread at its exit stop: its register read, unless it was read as it was
// held; the last of its process reads the mappings, still there now.
void on_exit(Watcher& w, Proc* proc, Thread& thread) {
    if (!thread.held_at_end) read_at_end(w, proc, thread);
    thread.exiting = true;
    // The thread at _exit ending alone (the program's own filter refused
    // exit_group, and the C library fell back to exit): the others go on.
    Registers registers;
    unsigned long how = 0;
    if (proc != nullptr && proc->ending == thread.tid && get_registers(thread.tid, &registers) &&
        system_call_number(registers) != calls_of(proc->space->is_32_bit).exit_group &&
        (ptrace(PTRACE_GETEVENTMSG, thread.tid, nullptr, &how) != 0 || !WIFSIGNALED(static_cast<int>(how)))) {
        release_held_threads(w, *proc);
    }
    bool last = proc != nullptr;
    for (const auto& entry : w.threads) {
        last = last && (entry.second.proc != thread.proc || entry.first == thread.tid || entry.second.end_read);
    }
    if (last) note_unscanned_code(w, *proc, thread.tid);
    resume(w, thread);
}

// A task's end (exited, or killed).
void on_task_end(Watcher& w, pid_t tid, int status) {
    for (auto& entry : w.threads) {
        if (entry.second.vfork_child == tid) entry.second.vfork_child = 0;
    }
    const auto thread = w.threads.find(tid);
    if (thread != w.threads.end()) {
        count_unread(w, thread->second);
        const Thread ended = thread->second;
        w.threads.erase(thread);
        if (!ended.first_stop_seen) release_creator(w, ended, false, 0); // gone before its first stop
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

// A thread's register read at its end: its exit stop, or held as another
// thread ends its process.
void read_at_end(Watcher& w, Proc* proc, Thread& thread) {
    FpModeBits mode = 0;
    const bool read = read_mode(thread.tid, &mode);
    if (read) {
        check_mode(w, proc, thread, mode);
        thread.end_read = true;
    }
    if (proc != nullptr && thread.tid == proc->pid) record_exit(record_of(w, *proc), read ? ThreadMode{true, mode} : ThreadMode{});
}

// The process ends at the call `ending` stands at, and the kernel kills its
// other threads, at times before they can stop at their exit: each is
// stopped (interrupted where it runs), read, and held until then, and
// `ending` stays stopped until they are (go_on_where_held). A thread in vfork
// cannot stop until its child execs or ends: it is left to its exit stop.
void hold_other_threads(Watcher& w, Proc& proc, pid_t ending) {
    proc.ending = ending;
    w.holding[proc.pid] = ending;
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
}

// Each thread at _exit whose process's other threads are all held now (or
// whose process is gone) goes on to its call, with every signal blocked: a
// handler run first could wait for a thread that is held.
void go_on_where_held(Watcher& w) {
    for (auto it = w.holding.begin(); it != w.holding.end();) {
        const auto [pid, ending] = *it;
        if (w.procs.count(pid) != 0 && !others_held(w, pid, ending)) {
            ++it;
            continue;
        }
        it = w.holding.erase(it);
        std::uint64_t every_signal = ~std::uint64_t{0};
        ptrace(PTRACE_SETSIGMASK, ending, reinterpret_cast<void*>(sizeof every_signal), &every_signal);
        if (const auto thread = w.threads.find(ending); thread != w.threads.end() && !thread->second.exiting) {
            resume(w, thread->second);
        }
    }
}

} // namespace ptrace_watch
