// Where no watcher exists yet (32-bit x86, ARM, Windows): --load only.
#include "watch.h"

bool can_watch_commands() { return false; }

int watch_command(const std::string&, const std::vector<std::string>&, std::vector<Process>*, int*,
                  std::string* error) {
    *error = "running a command is for Linux on x86-64 and AArch64 and Windows on x86-64";
    return -1;
}

const char* clone_stops() { return ""; }
const char* code_mapping_seen() { return ""; }
