// flush_trace: which library switched a program's floating-point mode?
// Runs a command with a preload library of its own in every process, then
// names the object whose initializer changed the mode; or loads libraries
// one by one into fresh processes (--load).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fp_mode.h"
#include "load.h"
#include "report.h"
#include "report_stream.h"
#include "trace.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "elf_check.h"
#include "trace_events.h"
#endif

namespace {

const char kUsage[] =
    "usage: flush_trace [OPTIONS] [--] COMMAND [ARG...]\n"
    "       flush_trace [OPTIONS] --load LIBRARY...\n"
    "Runs COMMAND, and every process it starts, and names the library that\n"
    "switched the floating-point mode (FTZ, DAZ, FZ, rounding, exception masks)\n"
    "as it loaded; or loads each LIBRARY into a fresh process of its own.\n"
    "\n"
    "  -o FILE              write the report to FILE, not standard error\n"
    "  --json               write the report as one JSON document\n"
    "  --error-exitcode=N   exit N when any traced process's mode changed\n"
    "  --load               load libraries instead of running a command\n"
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
        } else if (argument == "-o") {
            if (++i == argc) return usage_error("-o needs a file");
            options->report_file = argv[i];
        } else if (argument.rfind("--error-exitcode=", 0) == 0) {
            const std::string value = argument.substr(17);
            char* end = nullptr;
            const long code = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || code < 0 || code > 255) {
                return usage_error("--error-exitcode takes a status from 0 to 255, not '" + value + "'");
            }
            options->error_exit_code = static_cast<int>(code);
        } else {
            return usage_error("unknown option '" + argument + "'");
        }
    }
    options->operands.assign(argv + i, argv + argc);
    if (options->operands.empty()) return usage_error(options->load ? "--load needs a library" : "no command given");
#if defined(_WIN32)
    if (!options->load) return usage_error("on Windows only --load is available");
#endif
    return -1;
}

// Loads each library into a fresh process of its own.
std::vector<Process> load_libraries(const std::vector<std::string>& libraries) {
    std::vector<Process> processes;
    for (const std::string& library : libraries) {
        const LoadResult result = load_in_fresh_process({library}).front();
        Process process;
        process.pid = result.pid;
        process.command = library;
        if (!result.loaded) {
            process.traced = false;
            process.reason = "cannot load: " + result.error;
        } else {
            process.mode_at_start = result.before;
            process.exit_known = true;
            process.mode_at_exit = result.after;
            if (mode_changed(result.before, result.after)) {
                // It may have brought in others: attribute_changes names the one.
                Change change;
                change.loaded_by = library;
                change.candidates = result.new_objects;
                if (change.candidates.empty()) change.object = library;
                change.when = "dlopen";
                change.before = result.before;
                change.after = result.after;
                process.changes.push_back(change);
            }
        }
        processes.push_back(process);
    }
    return processes;
}

#if !defined(_WIN32)
std::string directory_of(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

std::string own_program() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "";
}

// The preload library: beside the program in the build tree, under
// lib/flush_trace/ where it is installed or unpacked.
std::string find_preload(const std::string& program) {
    const std::string here = directory_of(program);
    for (const std::string& candidate : {here + "/libflush_trace_preload.so",
                                         here + "/../lib/flush_trace/libflush_trace_preload.so"}) {
        if (access(candidate.c_str(), R_OK) == 0) {
            char resolved[4096];
            if (realpath(candidate.c_str(), resolved) != nullptr) return resolved;
        }
    }
    return "";
}

// The file the command names, searched in PATH as a shell does; errno
// (ENOENT, EACCES) where there is none to run.
std::string resolve_command(const std::string& command) {
    if (command.find('/') != std::string::npos) {
        if (access(command.c_str(), X_OK) == 0) return command;
        if (access(command.c_str(), F_OK) != 0) errno = ENOENT;
        return "";
    }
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

pid_t command_pid = 0;

void forward_signal(int signal_number) {
    if (command_pid > 0) kill(command_pid, signal_number);
}

// Runs the command to its end; returns its status as a shell gives it.
int run_command(const std::string& file, const std::vector<std::string>& arguments, const std::string& preload,
                const std::string& events_file, FpModeBits start_mode, pid_t* pid) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // While the command runs, a Ctrl-C or Ctrl-\ from the terminal reaches
    // it directly: it is in our process group. Termination requests sent to
    // us alone are passed on.
    struct sigaction ignore {}, forward {}, old_int {}, old_quit {}, old_term {}, old_hup {};
    ignore.sa_handler = SIG_IGN;
    forward.sa_handler = forward_signal;
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    sigaction(SIGTERM, &forward, &old_term);
    sigaction(SIGHUP, &forward, &old_hup);

    std::fflush(nullptr);
    command_pid = fork();
    if (command_pid == 0) {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        sigaction(SIGTERM, &old_term, nullptr);
        sigaction(SIGHUP, &old_hup, nullptr);
        if (!preload.empty()) {
            // Appended to any LD_PRELOAD already set, never in its place.
            const char* existing = std::getenv("LD_PRELOAD");
            const std::string value = existing != nullptr && *existing != '\0' ? std::string(existing) + ":" + preload
                                                                                : preload;
            setenv("LD_PRELOAD", value.c_str(), 1);
            setenv(kEventsVariable, events_file.c_str(), 1);
            setenv(kStartModeVariable, register_digits(start_mode).c_str(), 1);
        }
        execv(file.c_str(), argv.data());
        _exit(errno == ENOENT ? 127 : 126);
    }
    *pid = command_pid;
    int status = 0;
    int result = -1;
    if (command_pid > 0) {
        while ((result = waitpid(command_pid, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    if (command_pid < 0 || result < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_file(const std::string& path) {
    std::string text;
    if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
        std::fclose(in);
    }
    return text;
}
#endif

// Writes the report where the options say; false where it could not be.
bool write_report(const Options& options, const std::vector<Process>& processes) {
    std::FILE* out = stderr;
    if (!options.report_file.empty()) {
        out = std::fopen(options.report_file.c_str(), "w");
        if (out == nullptr) {
            std::fprintf(stderr, "flush_trace: cannot write the report to %s: %s\n", options.report_file.c_str(),
                         std::strerror(errno));
            return false;
        }
    }
    errno = 0;
    if (options.json) {
        write_json(out, processes);
    } else {
        write_lines(out, processes);
    }
    if (out == stderr) return std::fflush(stderr) == 0;
    if (const int error = close_report(out)) {
        std::fprintf(stderr, "flush_trace: cannot write the report to %s: %s\n", options.report_file.c_str(),
                     std::strerror(error));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    if (argc == 4 && std::strcmp(argv[1], kLoadAloneOption) == 0) return load_here(argv[2], argv[3]);
#else
    // What a newly started program begins with here: measured before this
    // one does anything, to hold the traced programs' start-up against.
    const FpModeBits start_mode = read_fp_mode();
#endif

    Options options;
    if (const int status = parse_options(argc, argv, &options); status >= 0) return status;

    ignore_output_signals();

    if (options.load) {
        std::vector<Process> processes = load_libraries(options.operands);
        attribute_changes(processes);
        if (!write_report(options, processes)) return kOwnFailure;
        bool all_loaded = true;
        for (const Process& process : processes) {
            if (process.traced) continue;
            all_loaded = false;
            // A failure status comes with its cause where the user looks,
            // whatever file the report went to.
            if (!options.report_file.empty()) {
                std::fprintf(stderr, "flush_trace: %s: %s\n", process.command.c_str(), process.reason.c_str());
            }
        }
        if (!all_loaded) return 1;
        return options.error_exit_code >= 0 && any_change(processes) ? options.error_exit_code : 0;
    }

#if !defined(_WIN32)
    const std::string file = resolve_command(options.operands.front());
    if (file.empty()) {
        const int error = errno;
        std::fprintf(stderr, "flush_trace: %s: %s\n", options.operands.front().c_str(),
                     error == ENOENT ? "command not found" : std::strerror(error));
        return error == ENOENT ? 127 : 126;
    }
    const std::string preload = find_preload(own_program());
    if (preload.empty()) {
        std::fprintf(stderr, "flush_trace: cannot find its preload library (libflush_trace_preload.so)\n");
        return kOwnFailure;
    }
    const char* temporary = std::getenv("TMPDIR");
    const std::string pattern = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
                                "/flush_trace.XXXXXX";
    std::vector<char> scratch(pattern.begin(), pattern.end());
    scratch.push_back('\0');
    if (mkdtemp(scratch.data()) == nullptr) {
        std::fprintf(stderr, "flush_trace: cannot make a scratch folder in %s: %s\n", pattern.c_str(),
                     std::strerror(errno));
        return kOwnFailure;
    }
    const std::string scratch_dir = scratch.data();
    const std::string events_file = scratch_dir + "/events";

    // A program the preload cannot enter runs without it, and says so.
    const char* untraceable = why_untraceable(file.c_str(), elf_kind_of(preload.c_str()));
    pid_t pid = 0;
    const int status = run_command(file, options.operands, untraceable == nullptr ? preload : "", events_file,
                                   start_mode, &pid);
    if (status < 0) {
        std::fprintf(stderr, "flush_trace: cannot run %s: %s\n", file.c_str(), std::strerror(errno));
        return kOwnFailure;
    }

    std::vector<Process> processes = read_events(read_file(events_file));
    std::remove(events_file.c_str());
    rmdir(scratch_dir.c_str());
    if (untraceable != nullptr) {
        Process command;
        command.pid = pid;
        command.command = file;
        command.traced = false;
        command.reason = untraceable;
        processes.insert(processes.begin(), command);
    }
    attribute_changes(processes);
    if (!write_report(options, processes)) return kOwnFailure;
    return options.error_exit_code >= 0 && any_change(processes) ? options.error_exit_code : status;
#else
    return 2;
#endif
}
