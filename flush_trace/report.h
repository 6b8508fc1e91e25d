// flush_trace's report: lines for people, or one JSON document.
#pragma once

#include <cstdio>
#include <vector>

#include "trace.h"

// One line per change, then one per untraced or still running process, and
// a last line on the whole; with verbose, every process's start and exit.
void write_lines(std::FILE* out, const std::vector<Process>& processes, bool verbose);
void write_json(std::FILE* out, const std::vector<Process>& processes);
