// Where no watcher exists (32-bit x86, ARMv7, 32-bit Windows): --load only.
#include "watch.h"

bool can_watch_commands() { return false; }

WatchOutcome watch_command(const std::string&, const std::vector<std::string>&, std::vector<Process>*) {
    WatchOutcome outcome;
    outcome.status = -1;
    outcome.error = "running a command is for Linux on x86-64 and AArch64 and Windows on x86-64";
    return outcome;
}

#if !defined(_WIN32)
void let_in_held_signals() {} // nothing is held where nothing is watched
#endif
