/*
 * Turns the traced processes, gathered elsewhere as Process records each with its list of Change
 * records, into report lines or one JSON document. write_lines hands each process to
 * write_process, which prints its changes, what went unwatched and how it ended, while adding to
 * one Tally. That tally and the processes then feed unseen_in and write_summary for the closing
 * line. write_json writes the same records field by field, with a backtrace and a named caller for
 * each change, and unwatched_writes sums what went unwatched across all processes.
 */
#include "report.h"

#include "demangled.h"
#include "json_text.h"

#include <algorithm>
#include <string>
#include <utility>

namespace {

// The main thread's id: the pid on Linux, its own on Windows.
long main_thread_of(const Process& process) { return process.main_thread != 0 ? process.main_thread : process.pid; }

// At least eight hex digits, zero padded, so 0x12 prints as 0x00000012; a wider value prints
// whole, and 24 bytes hold any 64-bit value with its prefix.
std::string hex(FpModeBits value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
    return text;
}

// No padding, unlike hex: an offset of 0x40 prints as 0x40.
std::string offset_text(std::uint64_t offset) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(offset));
    return text;
}

// A name on one line of text, whatever bytes it holds.
std::string one_line(const std::string& text) {
    std::string line;
    for (const char c : text) {
        // A newline becomes backslash and n, other control bytes and DEL become \xNN (a tab gives
        // \x09), and bytes from 0x80 up pass unchanged, so names in UTF-8 stay readable.
        if (c == '\n') {
            line += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            line += escaped;
        } else {
            line += c;
        }
    }
    return line;
}

std::string joined(const std::vector<std::string>& words, const char* separator) {
    std::string text;
    // The separator goes only between words: {"a", "b", "c"} with ", " gives "a, b, c", and an
    // empty list gives "".
    for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
    return text;
}

// "FTZ, DAZ switched on", "RC0 switched off", or both joined by "and".
std::string what_switched(const Change& change) {
    const std::vector<std::string> on = bits_switched_on(change.before, change.after);
    const std::vector<std::string> off = bits_switched_off(change.before, change.after);
    std::string text;
    if (!on.empty()) text = joined(on, ", ") + " switched on";
    // When no bit went on, text is still empty here, so the off phrase stands alone with no
    // leading " and ".
    if (!off.empty()) text += (text.empty() ? "" : " and ") + joined(off, ", ") + " switched off";
    return text;
}

// "fesetround in /usr/lib/x86_64-linux-gnu/libm.so.6", "0x1234 in /x/y.so".
std::string place_text(const CodePlace& place) {
    // No function but an initializer name means code the loader ran while loading the object; the
    // initializer text is printed as it stands.
    if (place.function.empty() && !place.initializer.empty()) {
        return "an initializer of " + one_line(place.object) + " (" + place.initializer + ")";
    }
    // An unnamed function falls back to its offset, giving for example "code at 0x40 in /x/y.so".
    const std::string function =
        place.function.empty() ? "code at " + offset_text(place.offset) : one_line(demangled(place.function));
    return function + " in " + (place.object.empty() ? "memory with no file" : one_line(place.object));
}

// An empty string becomes JSON null rather than "", so the anonymous-memory key "" reads as null.
std::string json_or_null(const std::string& text) { return text.empty() ? "null" : json_string(text); }

// [{"object": ..., "count": N}, ...]; "" is null, no file.
std::string json_counts(const std::map<std::string, std::size_t>& counts) {
    std::string text = "[";
    for (const auto& [object, count] : counts) {
        // A size above 1 means an entry already follows the "[", so commas fall only between
        // entries; the map yields entries sorted by object name, "" first.
        text += (text.size() > 1 ? ", " : "") + ("{\"object\": " + json_or_null(object) + ", \"count\": " +
                                                 std::to_string(count) + "}");
    }
    return text + "]";
}

std::string json_place_fields(const CodePlace& place) {
    return "\"object\": " + json_or_null(place.object) + ", \"function\": " + json_or_null(demangled(place.function)) +
           ", \"symbol\": " + json_or_null(place.function) +
           ", \"offset\": " + (place.known ? "\"" + offset_text(place.offset) + "\"" : "null") +
           ", \"initializer\": " + json_or_null(place.initializer);
}

// What the processes hold unwatched, by object ("" for anonymous memory):
// the count in all, and the objects named once each, in the order found.
using UnwatchedCounts = std::map<std::string, std::size_t> Process::*;
// The member pointer picks which of each Process's maps to read. All counts are summed, while each
// name is listed once, after escaping: libfoo with 2 in one process and 3 in another gives 5, with
// libfoo named once.
std::size_t count_unwatched(const std::vector<Process>& processes, UnwatchedCounts counts, std::string* named = nullptr) {
    std::size_t total = 0;
    std::vector<std::string> names;
    for (const Process& process : processes) {
        for (const auto& [object, count] : process.*counts) {
            total += count;
            const std::string name = object.empty() ? "anonymous memory" : one_line(object);
            if (std::find(names.begin(), names.end(), name) != names.end()) continue;
            names.push_back(name);
            if (named != nullptr) *named += (names.size() > 1 ? ", " : "") + name;
        }
    }
    return total;
}

// Who called a writer that has no name: the first frame up its stack that
// has one, so that a person can tell what the code belongs to. Else, for a
// writer in the C, math or loader library, the first frame outside them.
const CodePlace* caller_named(const Change& change) {
    // A loader-run initializer gets no caller at all.
    if (!change.place.initializer.empty()) return nullptr; // the loader called it
    // Only for a known place with no function name: the search starts at entry 1, skipping entry
    // 0; otherwise the choice is left to first_outside_system_libraries.
    if (change.place.known && change.place.function.empty()) {
        for (std::size_t i = 1; i < change.backtrace.size(); ++i) {
            if (!change.backtrace[i].function.empty()) return &change.backtrace[i];
        }
    }
    return first_outside_system_libraries(change);
}

// "1 thread", "2 threads".
std::string counted(std::size_t count, const char* noun, const char* plural_ending) {
    // counted(1, "process", "es") gives "1 process", counted(2, ...) gives "2 processes".
    return std::to_string(count) + " " + noun + (count == 1 ? "" : plural_ending);
}

// What the last line sums up, counted process by process.
struct Tally {
    // changed, traced and never_ran count processes; unread sums threads; debugged sums debugged
    // children plus one for each process the command debugs; let_go and lost count processes.
    int changed = 0, traced = 0, never_ran = 0;
    std::size_t unread = 0, debugged = 0, let_go = 0, lost = 0;
};

// A change as its line tells it, after "flush_trace: pid N (command): ".
std::string change_text(const Process& process, const Change& change) {
    std::string text = what_switched(change);
    // The place is unknown when the change was only measured around a load, so no writer address
    // exists.
    if (!change.place.known) {
        // Measured around a load: the object, and its writer where one alone writes.
        text += " by ";
        if (!change.place.function.empty()) text += one_line(demangled(change.place.function)) + " in ";
        text += one_line(change.place.object.empty() ? process.command : change.place.object);
        // With no object, the change is put on the command and what it loaded, for example "... by
        // prog or one of the objects it brought in (note)".
        if (change.place.object.empty()) text += " or one of the objects it brought in (" + change.note + ")";
    } else if (change.watched) {
        text += " by " + place_text(change.place);
    } else {
        text += ", not by a watched write: seen at " + place_text(change.place);
    }
    const CodePlace* caller = caller_named(change);
    if (caller != nullptr) text += ", called from " + place_text(*caller);
    text += ", at " + change.when;
    // Shown only for a known place; for an unknown one the object just named is already what was
    // loaded.
    if (!change.loaded_by.empty() && change.place.known) text += " (loaded by " + one_line(change.loaded_by) + ")";
    // A change on the main thread, or on thread 0, names no thread, so a single-threaded program
    // shows none.
    if (change.thread != main_thread_of(process) && change.thread != 0) {
        text += ", thread " + std::to_string(change.thread);
    }
    if (change.count > 1) text += ", " + std::to_string(change.count) + " times";
    // Every line ends with the register name and both values, such as "(NAME 0x00000000 ->
    // 0x00000040)".
    return text + " (" + std::string(kRegisterName) + " " + hex(change.before) + " -> " + hex(change.after) + ")";
}

// What in a traced process went unwatched, a line each, counted in the tally.
void write_unwatched(std::FILE* out, const Process& process, const std::string& who, Tally& tally) {
    // Often data that looks like one (tables among code), but where it
    // is a writer that ran, the report would otherwise vouch for nothing.
    for (const auto& [object, count] : process.unconfirmed_writes) {
        std::fprintf(out, "%s%zu possible write%s of the mode in %s not watched (no decoding confirms an "
                          "instruction there): a change made there is seen only in the register\n",
                     who.c_str(), count, count == 1 ? "" : "s", one_line(object).c_str());
    }
    // An empty object name is printed as "anonymous".
    for (const auto& [object, count] : process.unscanned_code) {
        std::fprintf(out, "%s%zu mapping%s of executable memory no scan covered (%s): a change made there is seen "
                          "only in the register\n",
                     who.c_str(), count, count == 1 ? "" : "s",
                     object.empty() ? "anonymous" : one_line(object).c_str());
    }
    if (process.mappings_lost) {
        ++tally.lost;
        std::fprintf(out, "%sperf lost records of executable mappings made while it ran: code mapped then went "
                          "unscanned, perhaps\n", who.c_str());
    }
    if (process.debugged_children != 0) {
        tally.debugged += process.debugged_children;
        std::fprintf(out, "%sstarted %zu process%s it debugs itself: not watched\n", who.c_str(),
                     process.debugged_children, process.debugged_children == 1 ? "" : "es");
    }
    if (process.debugged_by_command) {
        ++tally.debugged;
        std::fprintf(out, "%sdebugged by the command itself: let go for it, not watched from then on\n", who.c_str());
    }
    if (process.unread_threads != 0) {
        tally.unread += process.unread_threads;
        std::fprintf(out, "%s%zu thread%s ended with the register unread: a change there may be unseen\n",
                     who.c_str(), process.unread_threads, process.unread_threads == 1 ? "" : "s");
    }
}

// How a traced process ended, or that it was let go still running.
void write_end(std::FILE* out, const Process& process, const std::string& who, bool verbose, Tally& tally) {
    if (process.still_running) {
        // A process let go because the command debugs it is already counted under debugged, so
        // let_go skips it and no process is counted twice.
        if (!process.debugged_by_command) ++tally.let_go;
        std::fprintf(out, "%sstill running when flush_trace let go of it, its code as it was; "
                          "what it did until then is above\n", who.c_str());
    } else if (verbose && process.exit_known) {
        std::fprintf(out, "%smode at exit %s\n", who.c_str(), hex(process.mode_at_exit).c_str());
    } else if (verbose) {
        std::fprintf(out, "%smode at exit unknown\n", who.c_str());
    }
}

// A process's lines: why it never ran or was not traced, or its start (with
// verbose), its changes, what else to know of it, and its end.
void write_process(std::FILE* out, const Process& process, bool verbose, Tally& tally) {
    // Each line about this process starts with this prefix.
    const std::string who = "flush_trace: pid " + std::to_string(process.pid) + " (" + one_line(process.command) + "): ";
    // A process that never ran gets one line, without the pid prefix, and nothing else.
    if (!process.ran) {
        std::fprintf(out, "%s\n", never_ran_line(process).c_str());
        ++tally.never_ran;
        return;
    }
    // An untraced process adds to no count in the tally, so it is left out of the summary's
    // numbers.
    if (!process.traced) {
        std::fprintf(out, "%snot traced: %s\n", who.c_str(), one_line(process.reason).c_str());
        return;
    }
    ++tally.traced;
    // Counts processes with at least one change, not changes.
    if (!process.changes.empty()) ++tally.changed;
    if (verbose && process.start_known) {
        std::fprintf(out, "%sstarted with %s %s\n", who.c_str(), kRegisterName, hex(process.mode_at_start).c_str());
    }
    for (const Change& change : process.changes) std::fprintf(out, "%s\n", (who + change_text(process, change)).c_str());
    if (!process.reason.empty()) std::fprintf(out, "%s%s\n", who.c_str(), one_line(process.reason).c_str());
    write_unwatched(out, process, who, tally);
    write_end(out, process, who, verbose, tally);
}

// What went unseen in all the processes, as the last line tells it: a
// phrase for each kind, joined by "and"; "" where nothing went unseen.
struct Unseen {
    std::string text;
    bool beyond_unread_threads = false; // more went unseen than threads that ended unread
};
// Phrases come in a fixed order: unwatched writes, unscanned mappings, lost records, unread
// threads, debugged processes, processes let go. beyond_unread_threads lets write_summary leave
// out unread threads alone once a change was found.
Unseen unseen_in(const std::vector<Process>& processes, const Tally& tally) {
    std::vector<std::string> phrases;
    const auto add = [&](std::string phrase) { phrases.push_back(std::move(phrase)); };
    std::string unwatched_in, unscanned_in;
    const std::size_t unwatched = count_unwatched(processes, &Process::unconfirmed_writes, &unwatched_in);
    const std::size_t unscanned = count_unwatched(processes, &Process::unscanned_code, &unscanned_in);
    if (unwatched != 0) add(counted(unwatched, "possible write", "s") + " went unwatched (in " + unwatched_in + ")");
    if (unscanned != 0) add(counted(unscanned, "executable mapping", "s") + " went unscanned (" + unscanned_in + ")");
    if (tally.lost != 0) add("perf lost records of executable mappings in " + counted(tally.lost, "process", "es"));
    if (tally.unread != 0) add(counted(tally.unread, "thread", "s") + " ended unread");
    if (tally.debugged != 0) add(counted(tally.debugged, "process", "es") + " debugged by the command itself went unwatched");
    // What a process did after it was let go of is unknown.
    if (tally.let_go != 0) add(counted(tally.let_go, "process", "es") + " went on unwatched after flush_trace let go");
    Unseen unseen;
    unseen.text = joined(phrases, " and ");
    unseen.beyond_unread_threads =
        unwatched != 0 || unscanned != 0 || tally.debugged != 0 || tally.let_go != 0 || tally.lost != 0;
    return unseen;
}

// The last line, on the whole: whether the mode changed, in how many
// traced processes, and what went unseen.
void write_summary(std::FILE* out, const Tally& tally, const Unseen& unseen) {
    // Nothing ran: no summary of processes that never were.
    if (tally.traced == 0 && tally.never_ran != 0) return;
    // If no process was traced and none failed to run, the line still prints, as "no change in 0
    // traced processes".
    const char* noun = tally.traced == 1 ? "process" : "processes";
    if (tally.changed == 0 && unseen.text.empty()) {
        std::fprintf(out, "flush_trace: no change in %d traced %s\n", tally.traced, noun);
    } else if (tally.changed == 0) {
        std::fprintf(out, "flush_trace: no change seen in %d traced %s, but %s\n", tally.traced, noun,
                     unseen.text.c_str());
    } else if (!unseen.beyond_unread_threads) {
        std::fprintf(out, "flush_trace: the mode changed in %d of %d traced %s\n", tally.changed, tally.traced, noun);
    } else {
        std::fprintf(out, "flush_trace: the mode changed in %d of %d traced %s, and %s\n", tally.changed, tally.traced,
                     noun, unseen.text.c_str());
    }
}

} // namespace

std::string never_ran_line(const Process& process) {
    // The line holds only the command and the reason, with no pid.
    return "flush_trace: " + one_line(process.command) + ": " + one_line(process.reason);
}

void write_lines(std::FILE* out, const std::vector<Process>& processes, bool verbose) {
    Tally tally;
    for (const Process& process : processes) write_process(out, process, verbose, tally);
    write_summary(out, tally, unseen_in(processes, tally));
}

std::size_t unwatched_writes(const std::vector<Process>& processes) {
    std::size_t debugged = 0;
    for (const Process& process : processes) {
        // A process that is still running, debugged by the command, or both, adds one; each
        // debugged child and each process that lost mapping records add one too. A total of 0
        // means nothing went unwatched.
        debugged += process.debugged_children + (process.debugged_by_command || process.still_running ? 1 : 0) +
                    (process.mappings_lost ? 1 : 0);
    }
    return count_unwatched(processes, &Process::unconfirmed_writes) + count_unwatched(processes, &Process::unscanned_code) +
           debugged;
}

void write_json(std::FILE* out, const std::vector<Process>& processes) {
    std::fprintf(out, "{\"version\": \"%s\", \"register\": \"%s\", \"processes\": [", FLUSH_CHECK_VERSION, kRegisterName);
    const char* separator = "";
    for (const Process& process : processes) {
        // An unknown pid, stored as 0, also makes main_thread null.
        const std::string pid = process.pid != 0 ? std::to_string(process.pid) : "null"; // not known on Windows
        const std::string main_thread = process.pid != 0 ? std::to_string(main_thread_of(process)) : "null";
        std::fprintf(out, "%s\n {\"pid\": %s, \"main_thread\": %s, \"command\": %s, \"traced\": %s, \"reason\": %s, \"mode_at_start\": %s, "
                          "\"mode_at_exit\": %s, \"still_running\": %s, \"unread_threads\": %zu, \"unconfirmed_writes\": %s, "
                          "\"unscanned_code\": %s, \"mappings_lost\": %s, \"debugged_children\": %zu, "
                          "\"debugged_by_command\": %s, \"changes\": [",
                     separator, pid.c_str(), main_thread.c_str(), json_string(process.command).c_str(), process.traced ? "true" : "false",
                     json_or_null(process.reason).c_str(),
                     process.start_known ? ("\"" + hex(process.mode_at_start) + "\"").c_str() : "null",
                     process.exit_known ? ("\"" + hex(process.mode_at_exit) + "\"").c_str() : "null",
                     process.still_running ? "true" : "false", process.unread_threads,
                     json_counts(process.unconfirmed_writes).c_str(), json_counts(process.unscanned_code).c_str(),
                     process.mappings_lost ? "true" : "false", process.debugged_children,
                     process.debugged_by_command ? "true" : "false");
        // Each entry after the first is preceded by a comma, and every entry begins on a new line.
        const char* change_separator = "";
        for (const Change& change : process.changes) {
            std::string backtrace = "[";
            for (const CodePlace& frame : change.backtrace) {
                backtrace += (backtrace.size() > 1 ? ", " : "") + ("{" + json_place_fields(frame) + "}");
            }
            backtrace += "]";
            const CodePlace* caller = caller_named(change);
            // Uses the same caller_named choice as the text report, so both forms name the same
            // caller.
            const std::string called_from = caller != nullptr ? "{" + json_place_fields(*caller) + "}" : "null";
            std::fprintf(out,
                         "%s\n  {\"thread\": %ld, %s, \"when\": \"%s\", \"loaded_by\": %s, \"on\": %s, \"off\": %s, "
                         "\"before\": \"%s\", \"after\": \"%s\", \"count\": %llu, \"watched\": %s, \"called_from\": %s, "
                         "\"backtrace\": %s, \"note\": %s}",
                         change_separator, change.thread, json_place_fields(change.place).c_str(), change.when.c_str(),
                         json_or_null(change.loaded_by).c_str(),
                         json_strings(bits_switched_on(change.before, change.after)).c_str(),
                         json_strings(bits_switched_off(change.before, change.after)).c_str(),
                         hex(change.before).c_str(), hex(change.after).c_str(),
                         static_cast<unsigned long long>(change.count), change.watched ? "true" : "false",
                         called_from.c_str(), backtrace.c_str(), json_or_null(change.note).c_str());
            change_separator = ",";
        }
        std::fprintf(out, "]}");
        separator = ",";
    }
    // any_change looks at all processes, untraced ones included.
    std::fprintf(out, "],\n \"changed\": %s}\n", any_change(processes) ? "true" : "false");
}
