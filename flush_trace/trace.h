// What flush_trace learns of a traced command: its processes, each with
// the changes of the floating-point mode made in it, and who made them.
#pragma once

#include <string>
#include <vector>

#include "fp_mode.h"
#include "load.h"

struct Change {
    std::string object;                  // the one object whose initializer made it; "" where not known
    std::string loaded_by;               // the object or program that had it loaded
    std::string when;                    // "start-up", "dlopen" or "run time"
    FpModeBits before = 0;
    FpModeBits after = 0;
    std::vector<std::string> candidates; // the objects new at that moment, in load order
    std::string note;                    // why the object could not be named
};

struct Process {
    long pid = 0;
    std::string command;
    bool traced = true;
    std::string reason;                  // why not traced
    FpModeBits mode_at_start = 0;
    std::vector<Change> changes;
    bool exit_known = false;
    FpModeBits mode_at_exit = 0;
};

// The processes the preload's event lines describe, in order of appearance.
std::vector<Process> read_events(const std::string& text);

// The flushing and other mode bits a change switched on and off, by name.
std::vector<std::string> bits_switched_on(FpModeBits before, FpModeBits after);
std::vector<std::string> bits_switched_off(FpModeBits before, FpModeBits after);

// Whether a change of mode bits (not status flags) happened.
inline bool mode_changed(FpModeBits before, FpModeBits after) { return mode_bits_of(before) != mode_bits_of(after); }

// Names the object of each change that had several candidates: they are
// loaded again one at a time, dependencies first, in a fresh process.
void attribute_changes(std::vector<Process>& processes);

bool any_change(const std::vector<Process>& processes);
