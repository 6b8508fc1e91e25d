// The tracer's own signals: a request to let go of the command, a stop from
// the terminal taken with the command, and the timer that bounds how long
// what the command leaves behind is watched.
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
#include <sys/time.h>

namespace ptrace_watch {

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


} // namespace ptrace_watch
