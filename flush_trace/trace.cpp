#include "trace.h"

#include <cstdlib>
#include <sstream>

namespace {

std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\t') {
            fields.push_back(field);
            field.clear();
        } else if (line[i] == '%' && i + 2 < line.size()) {
            field += static_cast<char>(std::strtol(line.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            field += line[i];
        }
    }
    fields.push_back(field);
    return fields;
}

// The latest process of that pid (an exec keeps the pid).
Process* latest(std::vector<Process>& processes, long pid) {
    for (auto it = processes.rbegin(); it != processes.rend(); ++it) {
        if (it->pid == pid) return &*it;
    }
    return nullptr;
}

std::vector<std::string> names_of(FpModeBits bits) {
    std::vector<std::string> names;
    for (const ModeBitName& named : kModeBitNames) {
        if (bits & named.bit) names.emplace_back(named.name);
    }
    return names;
}

} // namespace

std::vector<std::string> bits_switched_on(FpModeBits before, FpModeBits after) { return names_of(after & ~before); }
std::vector<std::string> bits_switched_off(FpModeBits before, FpModeBits after) { return names_of(before & ~after); }

std::vector<Process> read_events(const std::string& text) {
    std::vector<Process> processes;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::vector<std::string> f = split_fields(line);
        if (f.size() < 3) continue;
        const std::string& event = f[0];
        const long pid = std::strtol(f[1].c_str(), nullptr, 10);
        Process* process = latest(processes, pid);
        if (event == "start" && f.size() >= 6) {
            Process started;
            started.pid = pid;
            started.command = f[5];
            started.mode_at_start = register_from_digits(f[3]);
            const FpModeBits now = register_from_digits(f[4]);
            if (mode_changed(started.mode_at_start, now)) {
                Change change;
                change.loaded_by = started.command;
                change.when = "start-up";
                change.before = started.mode_at_start;
                change.after = now;
                change.candidates.assign(f.begin() + 6, f.end());
                started.changes.push_back(change);
            }
            processes.push_back(started);
        } else if (event == "fork" && f.size() >= 4) {
            Process child;
            child.pid = pid;
            const Process* parent = latest(processes, std::strtol(f[2].c_str(), nullptr, 10));
            child.command = parent != nullptr ? parent->command : "";
            child.mode_at_start = register_from_digits(f[3]);
            processes.push_back(child);
        } else if (event == "untraced" && f.size() >= 4) {
            Process untraced;
            untraced.pid = pid;
            untraced.traced = false;
            untraced.reason = f[2];
            untraced.command = f[3];
            processes.push_back(untraced);
        } else if (process == nullptr) {
            continue;
        } else if ((event == "program_init" || event == "run_time") && f.size() >= 4) {
            Change change;
            change.when = event == "program_init" ? "start-up" : "run time";
            if (event == "program_init") change.object = process->command; // its own initializers
            change.before = register_from_digits(f[2]);
            change.after = register_from_digits(f[3]);
            process->changes.push_back(change);
        } else if (event == "dlopen" && f.size() >= 5) {
            Change change;
            change.when = "dlopen";
            change.before = register_from_digits(f[2]);
            change.after = register_from_digits(f[3]);
            change.candidates.assign(f.begin() + 5, f.end());
            // The requested object is the first one new; it is named as the
            // program asked for it where it was loaded already.
            change.loaded_by = change.candidates.empty() ? f[4] : change.candidates.front();
            process->changes.push_back(change);
        } else if ((event == "exit" || event == "exec") && f.size() >= 3) {
            process->exit_known = true;
            process->mode_at_exit = register_from_digits(f[2]);
        }
    }
    return processes;
}

void attribute_changes(std::vector<Process>& processes) {
    for (Process& process : processes) {
        for (Change& change : process.changes) {
            if (change.when == "run time" || !change.object.empty()) continue;
            if (change.candidates.size() == 1) {
                change.object = change.candidates.front();
                continue;
            }
            if (change.candidates.empty()) {
                change.note = "no object was loaded: the change came from one already there";
                continue;
            }
            // Load order has dependents before their dependencies:
            // reversed, each one's dependencies are in before it is.
            const std::vector<std::string> order(change.candidates.rbegin(), change.candidates.rend());
            std::string unloadable;
            for (const LoadResult& result : load_in_fresh_process(order)) {
                if (!result.loaded) {
                    unloadable += (unloadable.empty() ? "" : "; ") + result.object + ": " + result.error;
                } else if (mode_changed(result.before, result.after)) {
                    change.object = result.object;
                    break;
                }
            }
            if (change.object.empty()) {
                change.note = "could not be isolated: none of the objects switched the mode when loaded alone";
                if (!unloadable.empty()) change.note += " (some cannot load alone: " + unloadable + ")";
            }
        }
    }
}

bool any_change(const std::vector<Process>& processes) {
    for (const Process& process : processes) {
        if (process.traced && !process.changes.empty()) return true;
    }
    return false;
}
