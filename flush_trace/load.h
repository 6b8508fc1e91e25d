// Loading objects into a fresh process, watching the mode register around each.
#pragma once

#include <string>
#include <vector>

#include "fp_mode.h"

// A register as bare hexadecimal digits, as the preload's event lines, the
// loading process's answers and FLUSH_TRACE_START_MODE carry it; and back.
std::string register_digits(FpModeBits value);
FpModeBits register_from_digits(const std::string& digits);

// What loading one object did.
struct LoadResult {
    std::string object;
    bool loaded = false;
    std::string error;      // where it did not load
    FpModeBits before = 0;
    FpModeBits after = 0;
    long pid = 0;                       // of the process it was loaded in (0: not known)
    std::vector<std::string> new_objects; // what the load brought in, in load order (POSIX)
};

// Loads the objects one after another, in the order given, in one fresh
// process (on Windows, one process each), watching the register around each.
std::vector<LoadResult> load_in_fresh_process(const std::vector<std::string>& objects);

#if defined(_WIN32)
// The option a started copy of flush_trace is given to load one object in
// itself and write what it saw to a file.
inline constexpr const char* kLoadAloneOption = "--load-alone";
int load_here(const char* object, const char* result_file);
#endif
