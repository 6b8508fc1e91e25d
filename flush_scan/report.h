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
    std::size_t damaged = 0;      // objects read with a problem (truncated, a section past the end)
    WalkCounts walk;

    ScanTotals& operator+=(const ScanTotals& more) {
        objects += more.objects;
        not_objects += more.not_objects;
        damaged += more.damaged;
        walk += more.walk;
        return *this;
    }
};

void write_scan_text(std::FILE* out, const std::vector<ObjectFinding>& findings, const ScanTotals& totals, bool verbose);
void write_scan_json(std::FILE* out, const std::vector<ObjectFinding>& findings, const ScanTotals& totals);

// The libraries and object files (not programs: a program that does
// chooses its own mode) that switch flushing on at load or import, or write
// there a value the code does not show: what --error-exitcode is for.
std::size_t objects_tripping_the_gate(const std::vector<ObjectFinding>& findings);
