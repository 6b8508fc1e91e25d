// Running a command under the watcher: every process and thread it starts is
// traced, and every instruction that writes the mode register is watched.
// Linux on x86-64 and AArch64 (ptrace), Windows on x86-64 (its debugging
// interface); elsewhere only --load is offered (watch_none.cpp).
#pragma once

#include <string>
#include <vector>

#include "trace.h"

// Whether this build can watch a command at all.
bool can_watch_commands();

// What became of a watched command.
struct WatchOutcome {
    // Its status as a shell gives it (128+N for signal N), or -1 where the
    // watcher could not run it: `error` then says why, in one line.
    int status = 0;
    std::string error;
    // N where the command ended by signal N, or where the tracer was sent N
    // and let go of it; else 0.
    int signal_number = 0;
    // For -v, "" where nothing ran or the system has no such choice: how the
    // processes were stopped at their clones ("seccomp filter", "every system
    // call stops"), and how code mapped after start-up was seen ("perf's mmap
    // records", or "every system call stops (why perf could not be used)").
    std::string clone_stops;
    std::string code_seen;
};

// Runs `file` with `arguments` (the first is its name) under the watcher and
// adds what was seen to `processes`.
WatchOutcome watch_command(const std::string& file, const std::vector<std::string>& arguments,
                           std::vector<Process>* processes);

#if !defined(_WIN32)
// SIGINT, SIGQUIT, SIGTERM or SIGHUP sent once a watched command has been
// let go of is held, so that the report is whole: once it is written, let
// it in (it ends the tracer as the signal would have).
void let_in_held_signals();
#endif
