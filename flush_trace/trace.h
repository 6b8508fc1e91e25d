// What flush_trace learns of a traced command: its processes, and each
// change of the floating-point mode made in them, where and by what.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fp_mode.h"

// A place in code: the object (an absolute path, "" where no file holds
// it), the function ("" where no name is known), and the offset into the
// function, or into the object where no function is known.
struct CodePlace {
    std::string object;
    std::string function;
    std::uint64_t offset = 0;
    bool known = false; // false: no place at all (--load)
    std::string initializer; // code with no name that the loader runs: from where (".init_array")
};

struct Change {
    long thread = 0;         // the thread's id; the main thread's is the process's (Linux)
    CodePlace place;         // the instruction that wrote it, or where the thread was
    std::string when;        // "start-up", "dlopen" or "run time"
    std::string loaded_by;   // with "dlopen": the object that called it
    FpModeBits before = 0;
    FpModeBits after = 0;
    std::uint64_t count = 1; // the same change at the same place in the same thread
    bool watched = true;     // false: seen in the register, not at a watched write
    std::vector<CodePlace> backtrace; // innermost first
    std::string note;
};

struct Process {
    long pid = 0;
    long main_thread = 0;    // its first thread's id where that is not the pid (Windows); else 0
    std::string command;
    bool traced = true;
    bool ran = true;         // false: the command never ran (its exec failed); not traced either
    std::string reason;      // why not traced, or what else the reader must know of it
    bool start_known = false;
    FpModeBits mode_at_start = 0;
    bool exit_known = false;
    FpModeBits mode_at_exit = 0;
    bool still_running = false;
    std::size_t unread_threads = 0; // threads that ended with their register unread
    // Places in an object that may write the mode but lie in no function
    // whose bounds are known: not confirmed, so not watched. By object.
    std::map<std::string, std::size_t> unconfirmed_writes;
    // Executable mappings no scan covered, as read at the process's end or
    // when let go, by file ("" for anonymous memory): a JIT's code, or a
    // file mapped outside the loader. Watched nowhere.
    std::map<std::string, std::size_t> unscanned_code;
    // perf lost records of executable mappings while it ran (which process
    // made them is not told): code mapped then is not vouched for.
    bool mappings_lost = false;
    // Processes it started with debug flags, debugged by it and not watched
    // (a debugger, or flush_trace itself, run under flush_trace).
    std::size_t debugged_children = 0;
    // Let go so that the command's own debugger could attach to it: watched
    // only until then.
    bool debugged_by_command = false;
    std::vector<Change> changes;
};

// The flushing and other mode bits a change switched on and off, by name.
std::vector<std::string> bits_switched_on(FpModeBits before, FpModeBits after);
std::vector<std::string> bits_switched_off(FpModeBits before, FpModeBits after);

// Whether a change of mode bits (not status flags) happened.
inline bool mode_changed(FpModeBits before, FpModeBits after) { return mode_bits_of(before) != mode_bits_of(after); }

bool any_change(const std::vector<Process>& processes);

// The command's one process where it never ran (not found, its exec
// refused): untraced, with the reason a shell or the system gives.
Process never_ran_process(long pid, const std::string& command, const std::string& reason);

// The first named frame of a change's backtrace outside the C, math and
// loader libraries (and the C library's environment functions, linked into
// a static program), or the first such frame where none has a name: who
// called the function that wrote it; null where there is none.
const CodePlace* first_outside_system_libraries(const Change& change);
