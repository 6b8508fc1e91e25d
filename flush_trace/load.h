// Loading libraries into fresh processes, watching the mode register around
// each, and naming the object whose own initializer switched it.
#pragma once

#include <string>
#include <vector>

#include "fp_mode.h"

// A register as bare hexadecimal digits, as the loading process's answers
// carry it; and back.
std::string register_digits(FpModeBits value);
FpModeBits register_from_digits(const std::string& digits);

// What loading one library in a fresh process did, and which object switched the mode.
struct LoadReport {
    std::string library;            // as given
    bool loaded = false;
    std::string error;              // why it did not load
    long pid = 0;                   // the process it was loaded in (0 where not known)
    FpModeBits before = 0, after = 0;
    std::string object;             // the object whose own initializer changed the mode (absolute); "" where none or not known
    std::string function;           // the function in it that writes the mode, where one alone does; "" otherwise
    std::string note;               // why the object could not be named, where it could not
};

// Loads each library into a fresh process of its own, its output going to
// standard error. Where the mode changed and the library brought others in,
// each new object is loaded again alone, silently, in a fresh process: the
// one that switches the mode without bringing in another that does is named.
std::vector<LoadReport> load_libraries(const std::vector<std::string>& libraries);

#if defined(_WIN32)
// The option a started copy of flush_trace is given to load one object in
// itself and write what it saw to a file.
inline constexpr const char* kLoadAloneOption = "--load-alone";
int load_here(const char* object, const char* result_file);
#endif
