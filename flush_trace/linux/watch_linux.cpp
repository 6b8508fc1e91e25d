// The watcher on Linux, through ptrace: the one loop, where every wait of
// the watcher lives. Around it, one file per concern (watcher.h says which);
// the processor's side in one file per family.
//
// Every executable mapping of every traced process is scanned for the
// instructions that write the mode; each one gets a breakpoint. A thread
// that reaches one stops, and the watcher carries the instruction out for
// it (reads its operand, sets the register, moves past it) instead of
// stepping over the original: no other thread ever runs the code without
// its breakpoint. New mappings are caught at the loader's debugger hook
// (_dl_debug_state), and, until the program's start, at the loader's own
// mmap and mprotect calls (or, where those are not found, at every system
// call). Any other executable mapping is told by perf's mmap records,
// settled at its thread's next stop (or, where perf is refused, at every
// system call). Every thread's register is also read at each of its other
// stops and at its exit: a change no watched write explains is still
// reported.
#include "watch.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "watcher.h"

bool can_watch_commands() { return true; }

namespace ptrace_watch {

// Whether a thread is let go of with the others: held, or held in the kernel
// by a vfork child that is.
bool ready_to_let_go(const Watcher& w, const Thread& thread) {
    // (One past its exit stop never stops again: a main thread that ended
    // before the others waits as a zombie for them.)
    if (thread.parked || thread.exiting) return true;
    const auto child = w.threads.find(thread.vfork_child);
    return thread.vfork_child != 0 && (child == w.threads.end() || child->second.parked);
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

} // namespace ptrace_watch

using namespace ptrace_watch;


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
