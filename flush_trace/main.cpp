// flush_trace: which function, in which object and thread, changed a
// program's floating-point mode? Runs a command with every write of the mode
// register watched, in every process and thread it starts; or loads
// libraries one by one into fresh processes (--load).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fp_mode.h"
#include "load.h"
#include "report.h"
#include "command_line.h"
#include "report_stream.h"
#include "trace.h"
#include "watch.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const char kUsage[] =
    "usage: flush_trace [OPTIONS] [--] COMMAND [ARG...]\n"
    "       flush_trace [OPTIONS] --load LIBRARY...\n"
    "Runs COMMAND, and every process it starts, watching every instruction that\n"
    "writes the floating-point mode (FTZ, DAZ, rounding, exception masks), and\n"
    "names the function, object and thread that changed it; or loads each\n"
    "LIBRARY into a fresh process of its own.\n"
    "\n"
    "  -o FILE              write the report to FILE, not standard error\n"
    "  --json               write the report as one JSON document\n"
    "  --error-exitcode=N   exit N when the mode changed in any traced thread, or\n"
    "                       the report cannot vouch that it did not: a possible\n"
    "                       write or code went unwatched, perf lost records, or a\n"
    "                       process was let go of or debugged by the command\n"
    "                       (with --load: when a library changed it)\n"
    "  --load               load libraries instead of running a command\n"
    "  -v, --verbose        also show every process's mode at start and exit, and\n"
    "                       how clones and new code were watched\n"
    "  --help               show this help and exit\n"
    "  --version            show the version and exit\n"
    "\n"
    "Exit status: COMMAND's own (128+N when signal N ended it; 127 not found,\n"
    "126 not executable), or N of --error-exitcode; with --load 0, or 1 when a\n"
    "library cannot load; 2 for a usage error; 125 when flush_trace itself fails.\n";

constexpr int kOwnFailure = 125;

struct Options {
    std::string report_file;
    bool json = false;
    bool load = false;
    bool verbose = false;
    int error_exit_code = -1;
    std::vector<std::string> operands; // the command and its arguments, or the libraries
};

int usage_error(const std::string& message) {
    std::fprintf(stderr, "flush_trace: %s (see flush_trace --help)\n", message.c_str());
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
            std::printf("flush_trace %s\n", FLUSH_CHECK_VERSION);
            return close_report(stdout) == 0 ? 0 : 1;
        }
        if (argument == "--json") {
            options->json = true;
        } else if (argument == "--load") {
            options->load = true;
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
    options->operands.assign(argv + i, argv + argc);
    if (options->operands.empty()) return usage_error(options->load ? "--load needs a library" : "no command given");
    if (!options->load && !can_watch_commands()) {
        return usage_error("running a command is for Linux on x86-64 and AArch64 and Windows on x86-64; here only --load is available");
    }
    return -1;
}

// What --load found, as the report's processes: one each.
std::vector<Process> load_processes(const std::vector<LoadReport>& loads) {
    std::vector<Process> processes;
    for (const LoadReport& load : loads) {
        Process process;
        process.pid = load.pid;
        process.command = load.library;
        if (!load.loaded) {
            process.traced = false;
            process.reason = "cannot load: " + load.error;
        } else {
            process.start_known = process.exit_known = true;
            process.mode_at_start = load.before;
            process.mode_at_exit = load.after;
            if (mode_changed(load.before, load.after)) {
                Change change;
                change.thread = load.pid;
                change.place.object = load.object; // measured around the load: no instruction
                change.place.function = load.function;
                change.when = "dlopen";
                change.before = load.before;
                change.after = load.after;
                change.watched = false;
                change.note = load.note;
                process.changes.push_back(change);
            }
        }
        processes.push_back(process);
    }
    return processes;
}

#if !defined(_WIN32)
// The file the command names, searched in PATH as a shell does; errno
// (ENOENT, EACCES) where there is none to run.
std::string resolve_command(const std::string& command) {
    // A path is run as it is: its exec tells why it cannot run, as a shell's does.
    if (command.find('/') != std::string::npos) return command;
    const char* path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    int error = ENOENT;
    for (std::size_t start = 0; start <= directories.size();) {
        std::size_t end = directories.find(':', start);
        if (end == std::string::npos) end = directories.size();
        const std::string directory = end > start ? directories.substr(start, end - start) : ".";
        const std::string candidate = directory + "/" + command;
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
            error = EACCES;
        }
        start = end + 1;
    }
    errno = error;
    return "";
}
#endif

// Where the report goes, opened before anything runs: a report that cannot
// be written is found out before the command has run, not after.
std::FILE* open_report(const Options& options) {
    if (options.report_file.empty()) return stderr;
#if defined(_WIN32)
    // Not inherited by the command (CreateProcess passes on every
    // inheritable handle): the file is ours alone, free once we end.
    std::FILE* out = std::fopen(options.report_file.c_str(), "w");
    if (out != nullptr) {
        SetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out))), HANDLE_FLAG_INHERIT, 0);
    }
#else
    // Not inherited by the command. A file that is already our standard
    // output or error (-o /dev/stdout) is written after what is there,
    // never emptied under the command's own output: through that very
    // descriptor, whose offset the caller shares, so that what the caller
    // writes next comes after the report, not over it.
    std::FILE* out = nullptr;
    int fd = open(options.report_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    struct stat report {}, output {};
    int shared = -1;
    for (const int standard : {STDOUT_FILENO, STDERR_FILENO}) {
        if (shared < 0 && fd >= 0 && fstat(fd, &report) == 0 && fstat(standard, &output) == 0 &&
            report.st_dev == output.st_dev && report.st_ino == output.st_ino) {
            shared = standard;
        }
    }
    if (shared >= 0) {
        close(fd);
        fd = fcntl(shared, F_DUPFD_CLOEXEC, 0);
    }
    if (fd >= 0 && (shared >= 0 || ftruncate(fd, 0) == 0 || !S_ISREG(report.st_mode))) {
        out = fdopen(fd, "w"); // "a" would set O_APPEND on a description the caller shares
    }
    if (out == nullptr && fd >= 0) {
        const int error = errno;
        close(fd);
        errno = error;
    }
#endif
    if (out == nullptr) {
        std::fprintf(stderr, "flush_trace: cannot write the report to %s: %s\n", options.report_file.c_str(),
                     std::strerror(errno));
    }
    return out;
}

// Writes the report; false where not all of it was written. `watched` says
// how the command was watched, for -v.
bool write_report(std::FILE* out, const Options& options, const std::vector<Process>& processes,
                  const WatchOutcome& watched = {}) {
    errno = 0;
    if (options.json) {
        write_json(out, processes);
    } else {
        // The way clones were caught decides what the command paid for it.
        for (const Process& process : processes) {
            if (!options.verbose || !process.traced || !process.ran) continue;
            if (!watched.clone_stops.empty()) {
                std::fprintf(out, "flush_trace: pid %ld: clone stops: %s\n", process.pid, watched.clone_stops.c_str());
            }
            if (!watched.code_seen.empty()) {
                std::fprintf(out, "flush_trace: pid %ld: new code seen by %s\n", process.pid, watched.code_seen.c_str());
            }
        }
        write_lines(out, processes, options.verbose);
    }
    const int error = out == stderr ? (std::fflush(stderr) == 0 && !std::ferror(stderr) ? 0 : (errno != 0 ? errno : EIO))
                                    : close_report(out);
    if (error != 0) {
        std::fprintf(stderr, "flush_trace: cannot write the report to %s: %s\n",
                     out == stderr ? "standard error" : options.report_file.c_str(), std::strerror(error));
        return false;
    }
    return true;
}

#if !defined(_WIN32)
// Ends this process by the signal that ended the command (or that it was
// sent), as the command itself would have ended: a shell then stops a loop at
// a Ctrl-C as it does without the tracer. No core file of the tracer's own.
void end_by_signal(int signal_number) {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    std::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
}
#endif

// --load: each library loaded into a fresh process of its own.
int load_each(const Options& options) {
    ignore_output_signals();
    std::FILE* out = open_report(options);
    if (out == nullptr) return kOwnFailure;
    const std::vector<Process> processes = load_processes(load_libraries(options.operands));
    if (!write_report(out, options, processes)) return kOwnFailure;
    bool all_loaded = true;
    for (const Process& process : processes) {
        if (process.traced) continue;
        all_loaded = false;
        // A failure status comes with its cause where the user looks,
        // whatever file the report went to.
        if (out != stderr) std::fprintf(stderr, "flush_trace: %s: %s\n", process.command.c_str(), process.reason.c_str());
    }
    if (!all_loaded) return 1;
    return options.error_exit_code >= 0 && any_change(processes) ? options.error_exit_code : 0;
}

// The command run under the watcher.
int run_command(const Options& options) {
#if !defined(_WIN32)
    const std::string file = resolve_command(options.operands.front());
    const int not_found = errno;
#else
    // CreateProcess searches for the program as cmd.exe does, and says why
    // it cannot run one.
    const std::string file = options.operands.front();
    const int not_found = ENOENT; // where the command is "": nothing to run
#endif
    std::FILE* out = open_report(options);
    if (out == nullptr) return kOwnFailure;
    // The command inherits SIGPIPE and SIGXFSZ as we got them: the watcher
    // ignores them for itself only once the command has started.
    std::vector<Process> processes;
    WatchOutcome watched;
    if (file.empty()) {
        // Not found in PATH: reported as a command that never ran.
        processes.push_back(never_ran_process(0, options.operands.front(),
                                              not_found == ENOENT ? "command not found" : std::strerror(not_found)));
        watched.status = not_found == ENOENT ? 127 : 126;
    } else {
        watched = watch_command(file, options.operands, &processes);
    }
    if (!watched.error.empty()) { // (a Windows exit code may read as a negative int)
        std::fprintf(stderr, "flush_trace: %s\n", watched.error.c_str());
        if (out != stderr) std::fclose(out);
        return kOwnFailure;
    }
    const bool written = write_report(out, options, processes, watched);
#if !defined(_WIN32)
    let_in_held_signals();
#endif
    if (!written) return kOwnFailure;
    // A command that never ran (its exec failed): the shell's status, and its
    // reason where the user looks, whatever file the report went to.
    for (const Process& process : processes) {
        if (process.ran) continue;
        if (out != stderr) std::fprintf(stderr, "%s\n", never_ran_line(process).c_str());
        return watched.status;
    }
    // A possible write left unwatched: no change seen is no change vouched for.
    if (options.error_exit_code >= 0 && (any_change(processes) || unwatched_writes(processes) != 0)) {
        return options.error_exit_code;
    }
#if !defined(_WIN32)
    if (watched.signal_number != 0) end_by_signal(watched.signal_number);
#endif
    return watched.status;
}

} // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    if (argc == 4 && std::strcmp(argv[1], kLoadAloneOption) == 0) return load_here(argv[2], argv[3]);
#endif
    Options options;
    if (const int status = parse_options(argc, argv, &options); status >= 0) return status;
    return options.load ? load_each(options) : run_command(options);
}
