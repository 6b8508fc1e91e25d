// The tracer's own signals: their dispositions as the tracer was given them
// (the command inherits those), a request to let go of the command, a stop
// from the terminal taken with the command, and the timer that bounds how
// long what the command leaves behind is watched. What a handler sets is
// all that is global in the watcher.
#include "watcher.h"

#include <utility>

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace ptrace_watch {

volatile sig_atomic_t let_go_signal = 0;
volatile sig_atomic_t left_behind_time_up = 0;

namespace {

pid_t command_pid = 0; // woken from its wait when the tracer is asked to let go

void on_let_go(int signal_number, siginfo_t* info, void*) {
    // Ctrl-C and Ctrl-\ at the terminal reach the command itself; only a
    // signal sent to the tracer alone is passed on.
    if ((signal_number == SIGINT || signal_number == SIGQUIT) && info != nullptr && info->si_code == SI_KERNEL) return;
    let_go_signal = signal_number;
    if (command_pid > 0) syscall(SYS_ptrace, PTRACE_INTERRUPT, command_pid, 0, 0); // wake the wait
}

// The tracer stops with the command instead (stops.cpp), so that the shell
// sees the job stopped only once the command is.
void on_terminal_stop(int) {}

// Processes the command leaves behind are watched this long after it ends,
// so that one ending just after it (Python's resource tracker, a shell's
// last pipeline stage) is watched to its end; a daemon is let go of then.
constexpr long kWatchLeftBehindMs = 500;
void on_left_behind_time_up(int) { left_behind_time_up = 1; }

} // namespace

// What the command inherits is what we were given: the dispositions are put
// back in the child before it execs, and in the tracer once it is done.
// Until then SIGCHLD is the default: an ignored one would reap our own
// children.
SavedDispositions save_dispositions() {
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
    sigaction(SIGCHLD, &default_action, nullptr);
    return saved;
}

// Only once the command is forked: the tracer's own signals. One it was
// given ignored stays ignored.
void take_tracer_signals(const SavedDispositions& saved, pid_t command) {
    struct sigaction let_go {}, stop {}, ignore {};
    let_go.sa_sigaction = on_let_go;
    let_go.sa_flags = SA_SIGINFO; // no SA_RESTART: the wait must end
    stop.sa_handler = on_terminal_stop;
    ignore.sa_handler = SIG_IGN;
    command_pid = command;
    for (const auto& [number, disposition] : {std::pair{SIGINT, &saved.interrupt}, std::pair{SIGQUIT, &saved.quit},
                                              std::pair{SIGTERM, &saved.terminate}, std::pair{SIGHUP, &saved.hang_up}}) {
        if (disposition->sa_handler != SIG_IGN) sigaction(number, &let_go, nullptr);
    }
    if (saved.terminal_stop.sa_handler != SIG_IGN) sigaction(SIGTSTP, &stop, nullptr);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

namespace {

sigset_t let_go_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&set, number);
    return set;
}

} // namespace

// Once the watch is over, a signal asking to let go is held until the
// report is written (let_in_held_signals): it then ends the tracer as it
// would have, but never cuts the report short.
void hold_let_go_signals() {
    const sigset_t set = let_go_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void restore_dispositions(const SavedDispositions& saved) {
    command_pid = 0;
    for (const auto& [number, disposition] : {std::pair{SIGINT, &saved.interrupt}, std::pair{SIGQUIT, &saved.quit},
                                              std::pair{SIGTERM, &saved.terminate}, std::pair{SIGHUP, &saved.hang_up},
                                              std::pair{SIGTSTP, &saved.terminal_stop},
                                              std::pair{SIGCHLD, &saved.child}}) {
        sigaction(number, disposition, nullptr);
    }
}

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

} // namespace ptrace_watch

void let_in_held_signals() {
    const sigset_t set = ptrace_watch::let_go_signals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
