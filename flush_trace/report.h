// flush_trace's report: lines for people, or one JSON document.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "trace.h"

// One line per change, then one per untraced or still running process, and
// a last line on the whole; with verbose, every process's start and exit. A
// command that never ran gets the one line a shell would give, and no last
// line: no process ran to be reported on.
void write_lines(std::FILE* out, const std::vector<Process>& processes, bool verbose);
// "flush_trace: FILE: REASON" for a command that never ran.
std::string never_ran_line(const Process& process);
void write_json(std::FILE* out, const std::vector<Process>& processes);
// What went unwatched, in all processes: possible writes of the mode that
// could not be watched, executable mappings no scan covered, processes perf
// lost records of, and processes let go of (still running when the watcher
// ended, or to the command's own debugger) or started debugged by the
// command. Where there is any, the report cannot vouch that nothing changed.
std::size_t unwatched_writes(const std::vector<Process>& processes);
