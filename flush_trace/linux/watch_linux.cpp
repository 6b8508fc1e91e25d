// The watcher on Linux, through ptrace: the one loop, where every wait of
// the watcher lives, and watch_command's steps. Around it, one file per
// concern (watcher.h lists them); the processor's side in one file per
// family (processor.h).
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

#include <sys/wait.h>
#include <unistd.h>

#include "watcher.h"

bool can_watch_commands() { return true; }

namespace ptrace_watch {

namespace {

// Each stop: perf's records read first, so that a scan at this stop settles
// what it covers; what the stopped thread mapped that this stop did not
// scan is settled after it.
void take_stop(Watcher& w, pid_t tid, int status) {
    read_records(w);
    handle_stop(w, tid, status);
    const auto thread = w.threads.find(tid);
    if (thread == w.threads.end() || thread->second.loader_adding) return;
    if (Proc* proc = proc_of(w, thread->second)) settle_new_code(w, *proc, tid, false);
}

// The next stop or end of any traced task: one collected already, else the
// next to come; false where there is nothing left to wait for. A thread at
// _exit goes on once this has held the last of its process's others.
bool take_next(Watcher& w) {
    int status = 0;
    pid_t tid = 0;
    if (!w.stops_collected.empty()) {
        std::tie(tid, status) = w.stops_collected.front();
        w.stops_collected.pop_front();
    } else if ((tid = waitpid(-1, &status, __WALL)) < 0) {
        return errno == EINTR;
    }
    if (WIFSTOPPED(status)) {
        take_stop(w, tid, status);
    } else if (WIFEXITED(status) || WIFSIGNALED(status)) {
        on_task_end(w, tid, status);
    }
    if (!w.holding.empty()) go_on_where_held(w);
    return true;
}

// Every stop waiting now, each taken once before any thread is taken again:
// the kernel hands out its newest tracee's stop first, and a thread writing
// in a loop would otherwise starve the others. False where there is nothing
// left to wait for.
bool take_waiting_stops(Watcher& w) {
    int status = 0;
    pid_t tid = waitpid(-1, &status, __WALL);
    if (tid < 0) return errno == EINTR;
    // (With one task, no other stop can be waiting: one call fewer each.)
    do {
        w.stops_collected.emplace_back(tid, status);
    } while (w.threads.size() > 1 && (tid = waitpid(-1, &status, __WALL | WNOHANG)) > 0);
    while (!w.stops_collected.empty()) take_next(w);
    return true;
}

// Until the command has ended and what it left behind has ended too, or
// been watched long enough; or until the tracer is asked to let go.
void watch_until_done(Watcher& w) {
    bool timing_left_behind = false;
    while (!w.command_ended || (!w.threads.empty() && !left_behind_time_up)) {
        if (let_go_signal != 0) break;
        if (w.command_ended && !timing_left_behind) {
            time_left_behind();
            timing_left_behind = true;
        }
        if (w.stop_with_command) {
            w.stop_with_command = false;
            raise(SIGSTOP);
        }
        if (!take_waiting_stops(w)) break;
    }
    if (timing_left_behind) stop_timing_left_behind();
}

// Every remaining thread stopped and held, then each let go (let_go.cpp):
// what outlives the command runs on as it would have without the watcher.
void let_go_of_everything(Watcher& w) {
    begin_letting_go(w);
    while (!all_ready_to_let_go(w) && take_next(w)) {}
    read_what_is_let_go(w);
    while (let_go_of_parked(w) && take_next(w)) {}
    w.threads.clear();
    w.procs.clear();
}

// The command's first task known, perf's records opened on it before its
// exec, and the gate opened.
bool begin_watching(Watcher& w, Launch& launch, std::string* error) {
    w.command = launch.child;
    w.launch_fd = launch.report;
    open_mapping_records(w.records, launch.child);
    Thread& first = w.threads[launch.child];
    first.tid = launch.child;
    first.first_stop_seen = true;
    if (open_gate(launch, error)) return true;
    close(launch.report);
    close_mapping_records(w.records);
    return false;
}

// What became of the command: never started (the shell's reason and status),
// let go of at a signal (passed on to it), lost, or ended.
WatchOutcome outcome_of(Watcher& w, const std::string& file, const Launch& launch, int received) {
    WatchOutcome outcome;
    LaunchFailure failure{};
    bool launch_failed = false;
    if (w.command_ended) {
        read_filter_word(w);
        launch_failed = read_launch_failure(launch.report, &failure);
    }
    close(launch.report);
    outcome.clone_stops = w.clone_filter ? "seccomp filter" : "every system call stops";
    outcome.code_seen = w.records.refused.empty() ? "perf's mmap records"
                                                  : "every system call stops (" + w.records.refused + ")";
    close_mapping_records(w.records);
    if (launch_failed) {
        w.processes->push_back(never_ran_process(launch.child, file, launch_reason(file, failure)));
        outcome.status = launch_status(failure);
    } else if (received != 0) {
        kill(launch.child, received); // the command runs on its own now
        outcome.signal_number = received;
        outcome.status = 128 + received;
    } else if (!w.command_ended) {
        outcome.error = "lost the command: no traced process is left, yet it did not end";
        outcome.status = -1;
    } else if (WIFEXITED(w.command_status)) {
        outcome.status = WEXITSTATUS(w.command_status);
    } else {
        outcome.signal_number = WTERMSIG(w.command_status);
        outcome.status = 128 + outcome.signal_number;
    }
    return outcome;
}

} // namespace

} // namespace ptrace_watch

using namespace ptrace_watch;

WatchOutcome watch_command(const std::string& file, const std::vector<std::string>& arguments,
                           std::vector<Process>* processes) {
    const SavedDispositions saved = save_dispositions();
    Launch launch;
    WatchOutcome failed;
    failed.status = -1;
    if (!start_command(file, arguments, saved, &launch, &failed.error)) {
        if (launch.child > 0) waitpid(launch.child, nullptr, 0);
        restore_dispositions(saved);
        return failed;
    }
    take_tracer_signals(saved, launch.child);
    Watcher w;
    w.processes = processes;
    if (!begin_watching(w, launch, &failed.error)) {
        restore_dispositions(saved);
        return failed;
    }
    watch_until_done(w);
    const int received = let_go_signal;
    if (!w.threads.empty()) let_go_of_everything(w);
    hold_let_go_signals();
    restore_dispositions(saved);
    return outcome_of(w, file, launch, received);
}
