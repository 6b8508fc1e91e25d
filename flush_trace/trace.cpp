#include "trace.h"

namespace {

std::vector<std::string> names_of(FpModeBits bits) {
    std::vector<std::string> names;
    for (const ModeBitName& named : kModeBitNames) {
        if (bits & named.bit) names.emplace_back(named.name);
    }
    return names;
}

std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

bool is_system_library(const std::string& object) {
    const std::string name = base_name(object);
    for (const char* prefix : {"libc.so", "libm.so", "libmvec.so", "ld-linux", "libdl.so", "libpthread.so"}) {
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// The C library's functions that set the floating-point environment, under
// the names its symbols give them: in a static program they are linked into
// the program itself, but who called them is still what a person wants.
bool is_environment_function(std::string name) {
    while (name.rfind("__GI_", 0) == 0 || name.rfind('_', 0) == 0) name.erase(0, name.rfind("__GI_", 0) == 0 ? 5 : 1);
    for (const char* function : {"fesetround", "fesetenv", "feupdateenv", "feholdexcept", "fesetexceptflag",
                                 "feclearexcept", "feraiseexcept", "feenableexcept", "fedisableexcept", "fesetexcept",
                                 "fesetmode"}) {
        if (name == function) return true;
    }
    return false;
}

bool is_system_code(const CodePlace& place) {
    return is_system_library(place.object) || is_environment_function(place.function);
}

} // namespace

std::vector<std::string> bits_switched_on(FpModeBits before, FpModeBits after) { return names_of(after & ~before); }
std::vector<std::string> bits_switched_off(FpModeBits before, FpModeBits after) { return names_of(before & ~after); }

bool any_change(const std::vector<Process>& processes) {
    for (const Process& process : processes) {
        if (process.traced && !process.changes.empty()) return true;
    }
    return false;
}

Process never_ran_process(long pid, const std::string& command, const std::string& reason) {
    Process process;
    process.pid = pid;
    process.command = command;
    process.traced = false;
    process.ran = false;
    process.reason = reason;
    return process;
}

const CodePlace* first_outside_system_libraries(const Change& change) {
    if (change.backtrace.empty() || !is_system_code(change.place)) return nullptr;
    // The first with a name, as for a writer with none (code without one, a
    // trampoline such as libffi's, says little); else the first of all.
    const CodePlace* first = nullptr;
    for (const CodePlace& frame : change.backtrace) {
        if (frame.object.empty() || is_system_code(frame)) continue;
        if (!frame.function.empty()) return &frame;
        if (first == nullptr) first = &frame;
    }
    return first;
}
