#include "report.h"

#include <algorithm>

#include "json_text.h"

namespace {

bool is_program(const ObjectFinding& finding) { return finding.kind == ObjectKind::program; }

const char* when_text(When when) {
    switch (when) {
    case When::load: return "at load";
    case When::import: return "at import";
    case When::called: return "when called";
    }
    return "";
}

// The writer that makes the object switch at load or import: the first.
const WriterFinding* switching_writer(const ObjectFinding& finding) {
    for (const WriterFinding& writer : finding.writers) {
        if (writer.when != When::called && !writer.guard && (writer.switches_flush || writer.not_shown)) return &writer;
    }
    return nullptr;
}

// 1677 as "1,677".
std::string counted(std::size_t number) {
    std::string digits = std::to_string(number);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

void write_writer_line(std::FILE* out, const ObjectFinding& finding, const WriterFinding& writer) {
    std::string line = finding.name + ": ";
    if (writer.guard) {
        line += writer.where + ": " + writer.effect + ", and puts the mode back before it returns";
    } else if (writer.when == When::called) {
        line += writer.effect + " when called: " + writer.where;
    } else {
        line += (is_program(finding) ? "the program " : "") + writer.effect + " " + when_text(writer.when) + ": " +
                writer.where + ", from " + writer.way;
    }
    std::fprintf(out, "%s\n", line.c_str());
}

std::size_t objects_writing(const std::vector<ObjectFinding>& findings) {
    return static_cast<std::size_t>(std::count_if(findings.begin(), findings.end(), [](const ObjectFinding& f) {
        return !f.writers.empty() && !(f.switches_at_load && !is_program(f));
    }));
}

} // namespace

std::size_t objects_switching_at_load(const std::vector<ObjectFinding>& findings) {
    return static_cast<std::size_t>(std::count_if(findings.begin(), findings.end(), [](const ObjectFinding& f) {
        return f.switches_at_load && !is_program(f);
    }));
}

void write_scan_text(std::FILE* out, const std::vector<ObjectFinding>& findings, const ScanTotals& totals, bool verbose) {
    for (const ObjectFinding& finding : findings) {
        if (!finding.problem.empty()) std::fprintf(out, "%s: %s\n", finding.name.c_str(), finding.problem.c_str());
        const WriterFinding* switching = switching_writer(finding);
        if (!verbose) {
            if (switching != nullptr && !is_program(finding)) {
                std::string line = finding.name + ": " + switching->effect + " " + when_text(switching->when) + ": " +
                                   switching->where + ", from " + switching->way;
                std::fprintf(out, "%s\n", line.c_str());
            }
            continue;
        }
        for (const WriterFinding& writer : finding.writers) write_writer_line(out, finding, writer);
        if (finding.unconfirmed != 0) {
            std::fprintf(out, "%s: %zu more bytes look like a writer of the mode where no decoding confirms one\n",
                         finding.name.c_str(), finding.unconfirmed);
        }
    }
    std::fprintf(out, "flush_scan: %s of %s objects switch the mode at load or import; %s more can write it when called\n",
                 counted(objects_switching_at_load(findings)).c_str(), counted(totals.objects).c_str(),
                 counted(objects_writing(findings)).c_str());
}

void write_scan_json(std::FILE* out, const std::vector<ObjectFinding>& findings, const ScanTotals& totals) {
    static const char* const kinds[] = {"program", "shared", "relocatable"};
    static const char* const families[] = {"x86-64", "i386", "aarch64", "arm32", "arm32"}; // an object's T32 is arm32's
    static const char* const whens[] = {"load", "import", "called"};
    std::fprintf(out, "{\"objects\": [");
    bool first = true;
    for (const ObjectFinding& finding : findings) {
        if (finding.writers.empty() && finding.problem.empty()) continue;
        std::fprintf(out, "%s\n  {\"path\": %s, \"kind\": \"%s\", \"family\": \"%s\", \"switches_at_load\": %s, "
                          "\"unconfirmed\": %zu, \"problem\": %s, \"writers\": [",
                     first ? "" : ",", json_string(finding.name).c_str(), kinds[static_cast<int>(finding.kind)],
                     families[static_cast<int>(finding.family)], finding.switches_at_load ? "true" : "false",
                     finding.unconfirmed, finding.problem.empty() ? "null" : json_string(finding.problem).c_str());
        first = false;
        for (std::size_t i = 0; i < finding.writers.size(); ++i) {
            const WriterFinding& writer = finding.writers[i];
            std::fprintf(out, "%s\n    {\"address\": \"0x%llx\", \"where\": %s, \"effect\": %s, \"switches_flushing\": %s, "
                              "\"value_shown\": %s, \"puts_mode_back\": %s, \"when\": \"%s\", \"way\": %s}",
                         i == 0 ? "" : ",", static_cast<unsigned long long>(writer.address), json_string(writer.where).c_str(),
                         json_string(writer.effect).c_str(), writer.switches_flush ? "true" : "false",
                         writer.not_shown ? "false" : "true", writer.guard ? "true" : "false",
                         whens[static_cast<int>(writer.when)], writer.way.empty() ? "null" : json_string(writer.way).c_str());
        }
        std::fprintf(out, "]}");
    }
    std::fprintf(out, "\n], \"objects_read\": %zu, \"switching_at_load\": %zu, \"files_not_objects\": %zu, "
                      "\"special_files\": %zu, \"folder_loops\": %zu, \"unreadable\": %zu, \"archive_problems\": %zu}\n",
                 totals.objects, objects_switching_at_load(findings), totals.not_objects, totals.walk.special,
                 totals.walk.folder_loops, totals.walk.unreadable, totals.walk.archive_problems);
}
