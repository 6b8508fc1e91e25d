#include "report.h"

#include "json_text.h"

#include <string>

namespace {

std::string hex(FpModeBits value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
    return text;
}

std::string joined(const std::vector<std::string>& words, const char* separator) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
    return text;
}

// "FTZ, DAZ switched on", "RC0 switched off", or both joined by "and".
std::string what_switched(const Change& change) {
    const std::vector<std::string> on = bits_switched_on(change.before, change.after);
    const std::vector<std::string> off = bits_switched_off(change.before, change.after);
    std::string text;
    if (!on.empty()) text = joined(on, ", ") + " switched on";
    if (!off.empty()) text += (text.empty() ? "" : " and ") + joined(off, ", ") + " switched off";
    return text;
}

std::string json_strings(const std::vector<std::string>& words) {
    std::string text = "[";
    for (const std::string& word : words) text += (text.size() > 1 ? ", " : "") + json_string(word);
    return text + "]";
}

std::string json_or_null(const std::string& text) { return text.empty() ? "null" : json_string(text); }

} // namespace

void write_lines(std::FILE* out, const std::vector<Process>& processes) {
    int changed = 0, traced = 0;
    for (const Process& process : processes) {
        const std::string who =
            "flush_trace: " + (process.pid != 0 ? std::to_string(process.pid) + " " : "") + process.command + ": ";
        if (!process.traced) {
            std::fprintf(out, "%snot traced: %s\n", who.c_str(), process.reason.c_str());
            continue;
        }
        ++traced;
        if (!process.changes.empty()) ++changed;
        std::fprintf(out, "%sstarted with %s %s\n", who.c_str(), kRegisterName, hex(process.mode_at_start).c_str());
        for (const Change& change : process.changes) {
            std::string by;
            if (!change.object.empty()) {
                by = " by " + change.object;
                if (!change.loaded_by.empty() && change.loaded_by != change.object) by += ", loaded by " + change.loaded_by;
            } else if (change.when != "run time") {
                by = " by one of " + joined(change.candidates, ", ") + " (" + change.note + ")";
            } else {
                by = " by the program's own code";
            }
            const std::string moment = change.when == "run time" ? " at run time" : " at " + change.when;
            std::fprintf(out, "%s%s%s%s: %s %s -> %s\n", who.c_str(), what_switched(change).c_str(), by.c_str(),
                         moment.c_str(), kRegisterName, hex(change.before).c_str(), hex(change.after).c_str());
        }
        if (process.exit_known) {
            std::fprintf(out, "%smode at exit %s\n", who.c_str(), hex(process.mode_at_exit).c_str());
        } else {
            std::fprintf(out, "%smode at exit unknown: it ended by a signal\n", who.c_str());
        }
    }
    if (changed == 0) {
        std::fprintf(out, "flush_trace: no change in %d traced process%s\n", traced, traced == 1 ? "" : "es");
    } else {
        std::fprintf(out, "flush_trace: the mode changed in %d of %d traced process%s\n", changed, traced,
                     traced == 1 ? "" : "es");
    }
}

void write_json(std::FILE* out, const std::vector<Process>& processes) {
    std::fprintf(out, "{\"register\": \"%s\", \"processes\": [", kRegisterName);
    const char* separator = "";
    for (const Process& process : processes) {
        const std::string pid = process.pid != 0 ? std::to_string(process.pid) : "null"; // not known on Windows
        std::fprintf(out, "%s\n {\"pid\": %s, \"command\": %s, \"traced\": %s, \"reason\": %s", separator,
                     pid.c_str(), json_string(process.command).c_str(), process.traced ? "true" : "false",
                     json_or_null(process.reason).c_str());
        if (!process.traced) {
            std::fprintf(out, ", \"mode_at_start\": null, \"changes\": [], \"mode_at_exit\": null}");
            separator = ",";
            continue;
        }
        std::fprintf(out, ", \"mode_at_start\": \"%s\", \"changes\": [", hex(process.mode_at_start).c_str());
        const char* change_separator = "";
        for (const Change& change : process.changes) {
            std::fprintf(out,
                         "%s\n  {\"object\": %s, \"loaded_by\": %s, \"when\": \"%s\", \"on\": %s, \"off\": %s, "
                         "\"before\": \"%s\", \"after\": \"%s\", \"candidates\": %s, \"note\": %s}",
                         change_separator, json_or_null(change.object).c_str(), json_or_null(change.loaded_by).c_str(),
                         change.when.c_str(), json_strings(bits_switched_on(change.before, change.after)).c_str(),
                         json_strings(bits_switched_off(change.before, change.after)).c_str(),
                         hex(change.before).c_str(), hex(change.after).c_str(),
                         json_strings(change.candidates).c_str(), json_or_null(change.note).c_str());
            change_separator = ",";
        }
        std::fprintf(out, "], \"mode_at_exit\": %s}",
                     process.exit_known ? ("\"" + hex(process.mode_at_exit) + "\"").c_str() : "null");
        separator = ",";
    }
    std::fprintf(out, "],\n \"changed\": %s}\n", any_change(processes) ? "true" : "false");
}
