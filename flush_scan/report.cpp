/*
 * Turns the scan's findings into either text lines or one JSON document. The predicates at the end
 * of the anonymous namespace sort each finding into at most one of four disjoint groups: a library
 * or object that switches at load or import, one that may, a program that sets its own mode, and
 * anything else with writers. The text summary, the JSON totals and objects_tripping_the_gate all
 * use these same groups. Text mode prints, for each finding, either its load-time writer alone or,
 * with verbose, every distinct writer line, then one summary line. Names and ways are escaped and
 * shortened for text only, while JSON gets them whole through json_string.
 */
#include "report.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "json_text.h"

namespace {

bool is_program(const ObjectFinding& finding) { return finding.kind == ObjectKind::program; }

// Gives the phrase placed after an effect; the empty string after the switch is reached only for a
// value outside the three enumerators.
const char* when_text(When when) {
    switch (when) {
    case When::load: return "at load";
    case When::import: return "at import";
    case When::called: return "when called";
    }
    return "";
}

// A writer counts as acting at load only when it runs at load or import and does not put the mode
// back before it returns.
bool runs_first(const WriterFinding& writer) { return writer.when != When::called && !writer.guard; }

// The first writer at load or import that switches flushing on, else the
// first there whose value the code does not show.
const WriterFinding* writer_at_load(const ObjectFinding& finding) {
    // A switching writer returns at once even after an unknown one was noted, so for writers
    // [unknown, switching] the switching one is chosen; the result is null when neither kind runs
    // first.
    const WriterFinding* unknown = nullptr;
    for (const WriterFinding& writer : finding.writers) {
        if (runs_first(writer) && writer.switches_flush) return &writer;
        if (runs_first(writer) && writer.not_shown && unknown == nullptr) unknown = &writer;
    }
    return unknown;
}

// A name as one line gives it: a newline or other control character in it
// written as an escape, so that a line is always one finding.
std::string one_line(const std::string& name) {
    std::string text;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes below 0x20 and DEL become \xNN, so a newline in a name prints as \x0a and cannot
        // split the line; bytes from 0x80 up pass through unchanged.
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text;
}

// 1677 as "1,677".
std::string counted(std::size_t number) {
    std::string digits = std::to_string(number);
    // Commas go in from the right so that earlier positions stay valid: 1234567 gets one at 4,
    // giving 1234,567, then one at 1, giving 1,234,567; numbers under 1,000 start with at ≤ 0 and
    // get none.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

// A long way, as a line gives it: its root, the first step, an ellipsis
// and the last step. (The JSON report gives it whole.)
std::string way_in_short(const std::string& way) {
    constexpr const char* kArrow = " \u2192 ";
    std::vector<std::string> steps;
    // Splits on the arrow separator; a way with no arrow is one step, and an empty way gives one
    // empty step.
    for (std::size_t at = 0;;) {
        const std::size_t next = way.find(kArrow, at);
        steps.push_back(way.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) break;
        at = next + std::char_traits<char>::length(kArrow);
    }
    // Up to four steps are kept whole; the five steps a → b → c → d → e become a → b → … → e.
    if (steps.size() <= 4) return way;
    return steps[0] + kArrow + steps[1] + kArrow + "\u2026" + kArrow + steps.back();
}

// "PATH: switches FTZ, DAZ on at load: f, from .init_array", or for a value
// the code does not show there, "PATH: may switch the mode at load: ...".
std::string load_line(const ObjectFinding& finding, const WriterFinding& writer) {
    // Programs are marked so the line shows the switch is their own; non-verbose text never
    // reaches here for a program, but writer_line does.
    const std::string who = one_line(finding.name) + ": " + (is_program(finding) ? "the program " : "");
    // A switching writer states its effect directly; one whose value is not shown is hedged as
    // possible, with its effect after "it".
    const std::string how = writer.switches_flush ? writer.effect + " " + when_text(writer.when)
                                                  : std::string("may switch the mode ") + when_text(writer.when) +
                                                        ": it " + writer.effect;
    return who + how + ": " + writer.where + ", from " + way_in_short(writer.way);
}

std::string writer_line(const ObjectFinding& finding, const WriterFinding& writer) {
    // Checked before the time: a guarded writer gets its place first and no time or route,
    // whenever it runs.
    if (writer.guard) return one_line(finding.name) + ": " + writer.where + ": " + writer.effect + ", and puts the mode back before it returns";
    if (writer.when == When::called) {
        std::string line = one_line(finding.name) + ": " + writer.effect + " when called: " + writer.where;
        // The exports that reach this writer follow ", from" as a comma list; with none, the line
        // ends at the place.
        for (std::size_t i = 0; i < writer.exports.size(); ++i) line += (i == 0 ? ", from " : ", ") + writer.exports[i];
        return line;
    }
    return load_line(finding, writer);
}

std::size_t count_objects(const std::vector<ObjectFinding>& findings, bool (*counts)(const ObjectFinding&)) {
    return static_cast<std::size_t>(std::count_if(findings.begin(), findings.end(), counts));
}
// The four predicates are disjoint: switches and may_switch exclude programs, sets_its_own takes
// only programs, and writes_otherwise takes the rest that have writers, such as a program that
// only may switch.
bool switches(const ObjectFinding& f) { return !is_program(f) && f.switches_at_load; }
bool may_switch(const ObjectFinding& f) { return !is_program(f) && !f.switches_at_load && f.unknown_at_load; }
bool sets_its_own(const ObjectFinding& f) { return is_program(f) && f.switches_at_load; }
bool writes_otherwise(const ObjectFinding& f) {
    return !f.writers.empty() && !switches(f) && !may_switch(f) && !sets_its_own(f);
}

} // namespace

std::size_t objects_tripping_the_gate(const std::vector<ObjectFinding>& findings) {
    // The two counts never overlap, because may_switch requires switches_at_load to be false, so
    // their sum counts each object once.
    return count_objects(findings, switches) + count_objects(findings, may_switch);
}

void write_scan_text(std::FILE* out, const std::vector<ObjectFinding>& findings, const ScanTotals& totals, bool verbose) {
    for (const ObjectFinding& finding : findings) {
        if (!verbose) {
            const WriterFinding* writer = writer_at_load(finding);
            // Without verbose, programs get no line here but are still counted in the summary.
            if (writer != nullptr && !is_program(finding)) std::fprintf(out, "%s\n", load_line(finding, *writer).c_str());
            continue;
        }
        // Each writer, once for what is said of it: a function's several
        // writers often read the same.
        std::set<std::string> said;
        for (const WriterFinding& writer : finding.writers) {
            const std::string line = writer_line(finding, writer);
            if (said.insert(line).second) std::fprintf(out, "%s\n", line.c_str());
        }
        if (finding.unconfirmed != 0) {
            std::fprintf(out, "%s: %zu more %s like a writer of the mode, but no decoding confirms one\n",
                         one_line(finding.name).c_str(), finding.unconfirmed, finding.unconfirmed == 1 ? "place looks" : "places look");
        }
    }
    const std::size_t switching = count_objects(findings, switches);
    // Singular and plural are chosen separately for the total and for the verb: "1 of 3 objects
    // switches", "2 of 3 objects switch".
    std::string summary = "flush_scan: " + counted(switching) + " of " + counted(totals.objects) +
                          (totals.objects == 1 ? " object " : " objects ") + (switching == 1 ? "switches" : "switch") +
                          " the mode at load or import; ";
    if (const std::size_t unknown = count_objects(findings, may_switch)) {
        summary += counted(unknown) + " more may (a value the code does not show); ";
    }
    if (const std::size_t programs = count_objects(findings, sets_its_own)) {
        summary += counted(programs) + (programs == 1 ? " program switches it for itself; " : " programs switch it for themselves; ");
    }
    // Unlike the two clauses before it, this one is printed even when its count is zero.
    summary += counted(count_objects(findings, writes_otherwise)) + " more can write it when called";
    std::fprintf(out, "%s\n", summary.c_str());
}

void write_scan_json(std::FILE* out, const std::vector<ObjectFinding>& findings, const ScanTotals& totals) {
    // Each array is indexed by the integer value of an enumeration, so its order must follow the
    // enumerators of the kind, the family and the time.
    static const char* const kinds[] = {"program", "shared", "relocatable"};
    static const char* const families[] = {"x86-64", "i386", "aarch64", "arm32", "arm32"}; // an object's T32 is arm32's
    static const char* const whens[] = {"load", "import", "called"};
    std::fprintf(out, "{\"objects\": [");
    bool first = true;
    for (const ObjectFinding& finding : findings) {
        // Findings with neither writers nor a problem are left out of the list, though
        // objects_read still counts them.
        if (finding.writers.empty() && finding.problem.empty()) continue;
        std::fprintf(out, "%s\n  {\"path\": %s, \"kind\": \"%s\", \"family\": \"%s\", \"switches_at_load\": %s, "
                          "\"unknown_at_load\": %s, \"unconfirmed\": %zu, \"problem\": %s, \"writers\": [",
                     first ? "" : ",", json_string(finding.name).c_str(), kinds[static_cast<int>(finding.kind)],
                     families[static_cast<int>(finding.family)], finding.switches_at_load ? "true" : "false",
                     finding.unknown_at_load ? "true" : "false", finding.unconfirmed,
                     finding.problem.empty() ? "null" : json_string(finding.problem).c_str());
        // first decides the leading comma, so skipped findings leave no stray separator.
        first = false;
        for (std::size_t i = 0; i < finding.writers.size(); ++i) {
            const WriterFinding& writer = finding.writers[i];
            // value_shown is the inverse of not_shown, and an empty way is written as null rather
            // than as an empty string.
            std::fprintf(out, "%s\n    {\"address\": \"0x%llx\", \"where\": %s, \"effect\": %s, \"switches_flushing\": %s, "
                              "\"value_shown\": %s, \"puts_mode_back\": %s, \"when\": \"%s\", \"way\": %s, \"exports\": %s}",
                         i == 0 ? "" : ",", static_cast<unsigned long long>(writer.address), json_string(writer.where).c_str(),
                         json_string(writer.effect).c_str(), writer.switches_flush ? "true" : "false",
                         writer.not_shown ? "false" : "true", writer.guard ? "true" : "false",
                         whens[static_cast<int>(writer.when)], writer.way.empty() ? "null" : json_string(writer.way).c_str(),
                         json_strings(writer.exports).c_str());
        }
        std::fprintf(out, "]}");
    }
    // The object counts come from the same predicates as the text summary, so the two reports
    // agree.
    std::fprintf(out, "\n], \"objects_read\": %zu, \"switching_at_load\": %zu, \"unknown_at_load\": %zu, "
                      "\"programs_setting_their_own\": %zu, \"writing_when_called\": %zu, \"files_not_objects\": %zu, \"special_files\": %zu, "
                      "\"folder_loops\": %zu, \"unreadable\": %zu, \"damaged\": %zu, \"archive_problems\": %zu}\n",
                 totals.objects, count_objects(findings, switches), count_objects(findings, may_switch),
                 count_objects(findings, sets_its_own), count_objects(findings, writes_otherwise), totals.not_objects, totals.walk.special,
                 totals.walk.folder_loops, totals.walk.unreadable, totals.damaged, totals.walk.archive_problems);
}
