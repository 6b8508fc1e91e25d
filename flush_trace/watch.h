// Running a command under the watcher: every process and thread it starts is
// traced, and every instruction that writes the mode register is watched.
// Linux on x86-64 (ptrace); the seam another system's debugging interface
// would fill.
#pragma once

#include <string>
#include <vector>

#include "trace.h"

// Whether this build can watch a command at all.
bool can_watch_commands();

// Runs `file` with `arguments` (the first is its name) under the watcher and
// adds what was seen to `processes`. Returns its status as a shell gives it
// (128+N for signal N), or -1 where the watcher could not run it: `error`
// then says why, in one line. `signal_number` is N where the command ended
// by signal N, or where the tracer was sent N and let go of it; else 0.
int watch_command(const std::string& file, const std::vector<std::string>& arguments,
                  std::vector<Process>* processes, int* signal_number, std::string* error);

// How the last command's processes were stopped at their clones, for -v:
// "seccomp filter", "every system call stops", or "" where none ran.
const char* clone_stops();
// How code mapped after start-up was seen, for -v: "perf's mmap records", or
// "every system call stops (why perf could not be used)"; "" where none ran.
const char* code_mapping_seen();
