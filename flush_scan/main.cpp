// flush_scan: which files switch the floating-point mode on as soon as they
// are loaded or imported? Reads files, folders and archives, never running
// them: finds every writer of the mode, what it writes and when it runs.
#include <algorithm>
#include <iterator>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "demangled.h"
#include "in_order.h"
#include "judge.h"
#include "kept_findings.h"
#include "object_cache.h"
#include "object_contents.h"
#include "report.h"
#include "command_line.h"
#include "report_stream.h"
#include "walk.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {

const char kUsage[] =
    "usage: flush_scan [OPTIONS] PATH...\n"
    "Reads each PATH (files, folders recursively, and archives in place: zip,\n"
    "wheels, tar with gzip, bzip2, xz or zstd, .deb, .conda, .a) without running\n"
    "anything, and names each shared or relocatable object that switches the\n"
    "floating-point mode (FTZ, DAZ; FZ on ARM) when it is loaded or imported.\n"
    "Reads ELF objects for x86-64, i386, AArch64 and 32-bit ARM, and PE DLLs and\n"
    "programs for x86-64 and 32-bit x86, on any machine.\n"
    "\n"
    "  -o FILE              write the report to FILE, not standard output\n"
    "  --json               write the report as one JSON document\n"
    "  --error-exitcode=N   exit N when a shared or relocatable object switches\n"
    "                       flushing on at load or import, or writes there a value\n"
    "                       the code does not show\n"
    "  -v, --verbose        also show writers that run when called, those that put\n"
    "                       the mode back, and programs that set their own mode\n"
    "  --help               show this help and exit\n"
    "  --version            show the version and exit\n"
    "\n"
    "Exit status: 0; N of --error-exitcode where an object trips it; else 1 when a\n"
    "path could not be read, an object was damaged, or an archive had a problem\n"
    "(damaged, a member past the bound, nested too deep); 2 for a usage error.\n";

struct Options {
    std::string report_file;
    bool json = false;
    bool verbose = false;
    int error_exit_code = -1;
    std::vector<std::string> paths;
};

int usage_error(const std::string& message) {
    std::fprintf(stderr, "flush_scan: %s (see flush_scan --help)\n", message.c_str());
    return 2;
}

// Parses the options; returns -1 to go on, else the status to exit with.
int parse_options(int argc, char** argv, Options* options) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--") {
            ++i;
            break;
        }
        if (argument.empty() || argument[0] != '-') break;
        if (argument == "--help") {
            std::fputs(kUsage, stdout);
            return close_report(stdout) == 0 ? 0 : 1;
        }
        if (argument == "--version") {
            std::printf("flush_scan %s\n", FLUSH_CHECK_VERSION);
            return close_report(stdout) == 0 ? 0 : 1;
        }
        if (argument == "--json") {
            options->json = true;
        } else if (argument == "-v" || argument == "--verbose") {
            options->verbose = true;
        } else if (argument == "-o") {
            if (++i == argc) return usage_error("-o needs a file");
            options->report_file = argv[i];
        } else if (argument.rfind("--error-exitcode=", 0) == 0) {
            std::string error;
            if (!error_exit_code_of(argument, &options->error_exit_code, &error)) return usage_error(error);
        } else {
            return usage_error("unknown option '" + argument + "'");
        }
    }
    options->paths.assign(argv + i, argv + argc);
    if (options->paths.empty()) return usage_error("no path given");
    return -1;
}

// What a first look at a file's headers and code tells: that it is an
// object with no candidate writer, or no object at all, and needs nothing
// more; or that it must be read whole (a candidate writer; a PE image, or an
// ELF file whose header is broken, which only a whole read says more of).
enum class Look { object_without_writer, not_an_object, read_whole };

Look look_at(const BytesAt& bytes_at) {
    const FirstLook look = first_look(bytes_at);
    if (look.is_object) return look.may_write ? Look::read_whole : Look::object_without_writer;
    const std::uint8_t* start = bytes_at(0, 2);
    const bool executable_header = start != nullptr && (std::memcmp(start, "MZ", 2) == 0 || start[0] == 0x7F);
    return executable_header ? Look::read_whole : Look::not_an_object;
}

BytesAt memory_bytes(const std::uint8_t* data, std::size_t size) {
    return [data, size](std::uint64_t offset, std::size_t length) -> const std::uint8_t* {
        return offset <= size && length <= size - offset ? data + offset : nullptr;
    };
}

// A file's bytes as a first look asks for them: read, not mapped (the look
// takes headers and code alone, and a mapping undone on each file costs
// every processor of the scan a flush of its address translations), into
// one buffer per thread, which each read reuses.
BytesAt file_bytes(int fd, std::uint64_t size) {
    return [fd, size](std::uint64_t offset, std::size_t length) -> const std::uint8_t* {
        thread_local std::vector<std::uint8_t> buffer;
        if (offset > size || length > size - offset) return nullptr;
        if (buffer.size() < length) buffer.resize(length);
        return pread(fd, buffer.data(), length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length)
                   ? buffer.data()
                   : nullptr;
    };
}

// An object read whole and judged: what the cache keeps of it.
KeptObject judged(const std::string& name, const std::uint8_t* data, std::size_t size) {
    const ObjectContents object = read_object_contents(data, size);
    KeptObject kept;
    kept.is_object = object.is_object;
    if (!object.is_object) return kept;
    kept.problem = object.problem;
    kept.finding = judge_object(name, object);
    return kept;
}

// Threads to read files on: each may hold a large library read whole (150
// MB for libtorch_cpu's judgement), so not more than this many.
constexpr unsigned kMostThreads = 8;

// The files by size, largest first: the order to start reading them in, so
// that the longest to judge (one large library) does not begin last.
std::vector<std::size_t> largest_first(const FileList& listed) {
    std::vector<std::size_t> order(listed.files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return listed.sizes[a] > listed.sizes[b]; });
    return order;
}

// The objects that offer a function switching flushing on, by its name.
ProvidedSwitches switches_offered(const std::vector<ObjectFinding>& findings) {
    ProvidedSwitches provided;
    for (const ObjectFinding& finding : findings) {
        const auto switching = std::find_if(finding.writers.begin(), finding.writers.end(), [](const WriterFinding& w) {
            return w.switches_flush && !w.guard && w.when == When::called;
        });
        if (switching == finding.writers.end()) continue;
        const std::string file = finding.name.substr(finding.name.find_last_of("/!") + 1);
        for (const std::string& name : finding.switching_exports) {
            provided.emplace(name, ProvidedSwitch{finding.name, switching->effect, demangled(name) + " in " + file});
        }
    }
    return provided;
}

// Whether an object's dynamic string table (its imports' names) holds a name
// of those: one pass over the table, each name looked up (not a search of
// the whole table for each name offered: libLLVM's holds megabytes).
bool names_any(const std::string& names, const ProvidedSwitches& provided) {
    for (std::size_t at = 0; at < names.size();) {
        std::size_t end = names.find('\0', at);
        if (end == std::string::npos) end = names.size();
        if (end != at && provided.find(std::string_view(names.data() + at, end - at)) != provided.end()) return true;
        at = end + 1;
    }
    return false;
}

// A second walk, where an object of the scan offers such a function: the
// objects that call one at load or import (a wheel's module and the
// library bundled beside it) switch the mode too.
void add_switches_through_imports(const FileList& listed, std::vector<ObjectFinding>* findings) {
    const ProvidedSwitches provided = switches_offered(*findings);
    if (provided.empty()) return;
    // An object judged already says what it calls at load or import; any
    // other that names such a function among its imports is read again.
    // Copied: the findings grow while the files are read.
    std::map<std::string, ObjectFinding> judged;
    for (const ObjectFinding& finding : *findings) {
        if (!finding.imports_known) continue;
        ObjectFinding calls;
        calls.name = finding.name;
        calls.kind = finding.kind;
        calls.family = finding.family;
        calls.imports_known = true;
        calls.imports_reached = finding.imports_reached;
        judged.emplace(finding.name, std::move(calls));
    }
    std::vector<std::vector<ObjectFinding>> calls_in(listed.files.size());
    const auto read_calls = [&](std::size_t i) {
        const auto add = [&](ObjectFinding calls) {
            if (!calls.writers.empty()) calls_in[i].push_back(std::move(calls));
        };
        const auto may_call = [&](const std::string& name, int fd, std::uint64_t size) {
            const auto known = judged.find(name);
            if (known != judged.end()) add(judge_imports(known->second, provided));
            return known != judged.end() || !names_any(dynamic_names(file_bytes(fd, size)), provided);
        };
        const auto judge_calls = [&](const std::string& name, const std::uint8_t* data, std::size_t size, const std::string&) {
            const auto known = judged.find(name);
            if (known != judged.end()) return add(judge_imports(known->second, provided));
            if (!names_any(dynamic_names(memory_bytes(data, size)), provided)) return;
            const ObjectContents object = read_object_contents(data, size, true);
            if (object.is_object) add(judge_imports(name, object, provided));
        };
        read_listed_file(listed.files[i], may_call, judge_calls, [](const std::string&, const std::string&) {}); // said once already
    };
    const auto add_calls = [&](std::size_t i) {
        for (ObjectFinding& calls : calls_in[i]) {
            const auto known = std::find_if(findings->begin(), findings->end(), [&](const ObjectFinding& f) { return f.name == calls.name; });
            if (known == findings->end()) {
                findings->push_back(std::move(calls));
                continue;
            }
            known->writers.insert(known->writers.end(), calls.writers.begin(), calls.writers.end());
            known->switches_at_load = true;
        }
        calls_in[i].clear();
    };
    run_in_order(listed.files.size(), processors_here(kMostThreads), read_calls, add_calls, largest_first(listed));
}

// What reading one listed file found: its counts, its objects' findings,
// and the problems to say, in the order met.
struct FileResult {
    ScanTotals totals;
    std::vector<ObjectFinding> findings;
    std::vector<std::pair<std::string, std::string>> problems;
};

FileResult scan_listed_file(const std::string& path) {
    FileResult result;
    ScanTotals& totals = result.totals;
    const auto problem = [&](const std::string& where, const std::string& what) { result.problems.emplace_back(where, what); };
    const auto tally = [&](Look look) {
        ++(look == Look::object_without_writer ? totals.objects : totals.not_objects);
    };
    const auto scan_file = [&](const std::string& name, const std::uint8_t* data, std::size_t size,
                               const std::string& file_key) {
        std::string key = file_key;
        if (key.empty()) {
            // A member: most need no more than a first look; the others are
            // known to the cache by their bytes.
            const Look look = look_at(memory_bytes(data, size));
            if (look != Look::read_whole) return tally(look);
            key = member_cache_key(data, size);
        }
        KeptObject kept;
        if (!read_kept_object(key, &kept)) {
            kept = judged(name, data, size);
            keep_object(key, kept);
        }
        if (!kept.is_object) return tally(Look::not_an_object);
        ++totals.objects;
        if (!kept.problem.empty()) {
            ++totals.damaged;
            problem(name, kept.problem);
        }
        ObjectFinding& finding = kept.finding;
        finding.name = name;
        if (!finding.writers.empty() || finding.unconfirmed != 0 || !finding.problem.empty()) {
            result.findings.push_back(std::move(finding));
        }
    };
    const auto first_look_at = [&](const std::string&, int fd, std::uint64_t size) {
        const Look look = look_at(file_bytes(fd, size));
        if (look == Look::read_whole) return false;
        tally(look);
        return true;
    };
    totals.walk = read_listed_file(path, first_look_at, scan_file, problem);
    return result;
}

void say_problem(const std::string& where, const std::string& what) {
    std::fprintf(stderr, "flush_scan: %s: %s\n", where.c_str(), what.c_str());
}

// One file's findings added to the scan's, its problems said.
void take_result(FileResult result, ScanTotals* totals, std::vector<ObjectFinding>* findings) {
    for (const auto& [where, what] : result.problems) say_problem(where, what);
    *totals += result.totals;
    std::move(result.findings.begin(), result.findings.end(), std::back_inserter(*findings));
}

// Reads every listed file, on every processor, and takes what each found in
// the order listed, saying the problems met listing and reading them in that
// order too.
void scan_files(const FileList& listed, ScanTotals* totals, std::vector<ObjectFinding>* findings) {
    std::vector<FileResult> results(listed.files.size());
    const auto scan = [&](std::size_t i) { results[i] = scan_listed_file(listed.files[i]); };
    auto listing_problem = listed.problems.begin();
    const auto say_listing_problems = [&](std::size_t before) {
        for (; listing_problem != listed.problems.end() && listing_problem->before <= before; ++listing_problem) {
            say_problem(listing_problem->where, listing_problem->what);
        }
    };
    const auto take = [&](std::size_t i) {
        say_listing_problems(i);
        take_result(std::move(results[i]), totals, findings);
    };
    run_in_order(listed.files.size(), processors_here(kMostThreads), scan, take, largest_first(listed));
    say_listing_problems(listed.files.size());
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    const int parsed = parse_options(argc, argv, &options);
    if (parsed >= 0) return parsed;
    ignore_output_signals();

    // Walk the paths, read each object, judge its writers.
    const FileList listed = list_files(options.paths);
    ScanTotals totals;
    totals.walk = listed.counts;
    std::vector<ObjectFinding> findings;
    scan_files(listed, &totals, &findings);
    add_switches_through_imports(listed, &findings);

    // Report.
    std::FILE* out = stdout;
    if (!options.report_file.empty() && (out = std::fopen(options.report_file.c_str(), "w")) == nullptr) {
        std::perror(("flush_scan: " + options.report_file).c_str());
        return 1;
    }
    if (options.json) {
        write_scan_json(out, findings, totals);
    } else {
        write_scan_text(out, findings, totals, options.verbose);
    }
    if (const int error = close_report(out); error != 0) {
        std::fprintf(stderr, "flush_scan: %s: the report could not be written whole: %s\n",
                     options.report_file.empty() ? "standard output" : options.report_file.c_str(), std::strerror(error));
        return 1;
    }
    // A scan that could not read all it was given never ends in 0, not
    // even where --error-exitcode=0 asks that of a tripped gate.
    const bool incomplete = totals.walk.unreadable != 0 || totals.damaged != 0 || totals.walk.archive_problems != 0;
    const bool tripped = options.error_exit_code >= 0 && objects_tripping_the_gate(findings) != 0;
    if (tripped && (options.error_exit_code != 0 || !incomplete)) return options.error_exit_code;
    return incomplete ? 1 : 0;
}
