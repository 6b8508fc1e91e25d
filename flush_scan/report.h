// flush_scan's report: one line per object that switches the mode at load
// or import (with -v, every writer), a summary line; or one JSON document.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "judge.h"
#include "walk.h"

struct ScanTotals {
    std::size_t objects = 0;      // object files read
    std::size_t not_objects = 0;  // files that are no object of a family known here
    WalkCounts walk;
};

void write_scan_text(std::FILE* out, const std::vector<ObjectFinding>& findings, const ScanTotals& totals, bool verbose);
void write_scan_json(std::FILE* out, const std::vector<ObjectFinding>& findings, const ScanTotals& totals);

// The objects that switch the mode at load or import: libraries and object
// files (a program that does chooses its own mode).
std::size_t objects_switching_at_load(const std::vector<ObjectFinding>& findings);
