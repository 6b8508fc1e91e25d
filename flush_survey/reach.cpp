// Where a mode set in the main thread is in force: a new thread, a signal
// handler, a forked child, a newly started program. Emulators and
// compatibility layers differ here, so each is measured, never assumed.
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "survey.h"

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// A started copy's exit status: kModeStatusBase plus 1 where FTZ (FZ) was
// in force and 2 where DAZ (FZ) was.
constexpr int kModeStatusBase = 16;

int status_for(FpModeBits bits) {
    return kModeStatusBase + ((bits & kFlushToZero) ? 1 : 0) + ((bits & kDenormalsAreZero) ? 2 : 0);
}

ReachValue in_force(FpModeBits seen, const SurveyMode& mode) {
    return ReachValue{true, (seen & kFlushDenormals) == mode.bits, ""};
}

ReachValue unmeasured(std::string reason) { return ReachValue{false, false, std::move(reason)}; }

// The mode in force in a started copy, from its exit status.
ReachValue from_status(int status, const SurveyMode& mode) {
    if (status == 127) {
        // What a child that could not execute the program exits with (qemu-user
        // without binfmt reports a failed exec this way).
        return unmeasured("cannot start a program here: the started copy could not be executed (status 127)");
    }
    if (status < kModeStatusBase || status > kModeStatusBase + 3) {
        return unmeasured("the started copy ended with status " + std::to_string(status));
    }
    FpModeBits seen = 0;
    if ((status - kModeStatusBase) & 1) seen |= kFlushToZero;
    if ((status - kModeStatusBase) & 2) seen |= kDenormalsAreZero;
    return in_force(seen, mode);
}

ReachValue new_thread(const SurveyMode& mode) {
    FpModeBits seen = 0;
    std::thread([&seen] { seen = read_fp_mode(); }).join();
    return in_force(seen, mode);
}

#if defined(_WIN32)
ReachValue signal_handler(const SurveyMode&) { return unmeasured("Windows has no POSIX signals"); }
ReachValue forked_child(const SurveyMode&) { return unmeasured("Windows has no fork"); }

ReachValue new_process(const SurveyMode& mode, const std::string& program) {
    if (program.empty()) return unmeasured("cannot find this program's own file");
    const std::string quoted = "\"" + program + "\""; // the C run time joins the arguments
    const char* arguments[] = {quoted.c_str(), kReportModeOption, nullptr};
    const intptr_t status = _spawnv(_P_WAIT, program.c_str(), arguments);
    if (status == -1) return unmeasured(std::string("cannot start a program here: ") + std::strerror(errno));
    return from_status(static_cast<int>(status), mode);
}
#else
volatile sig_atomic_t handler_ran = 0;
volatile FpModeBits seen_in_handler = 0;

void record_mode(int) {
    seen_in_handler = read_fp_mode();
    handler_ran = 1;
}

ReachValue signal_handler(const SurveyMode& mode) {
    struct sigaction action {}, previous {};
    action.sa_handler = record_mode;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, &previous) != 0) {
        return unmeasured(std::string("cannot handle a signal: ") + std::strerror(errno));
    }
    handler_ran = 0;
    raise(SIGUSR1);
    sigaction(SIGUSR1, &previous, nullptr);
    if (!handler_ran) return unmeasured("the signal handler did not run");
    return in_force(seen_in_handler, mode);
}

// The exit status of a child process, or -1 with errno.
int wait_for(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ReachValue forked_child(const SurveyMode& mode) {
    const pid_t child = fork();
    if (child < 0) return unmeasured(std::string("cannot fork: ") + std::strerror(errno));
    if (child == 0) _exit(status_for(read_fp_mode()));
    const int status = wait_for(child);
    if (status < 0) return unmeasured(std::string("cannot wait for the child: ") + std::strerror(errno));
    return from_status(status, mode);
}

ReachValue new_process(const SurveyMode& mode, const std::string& program) {
    if (program.empty()) return unmeasured("cannot find this program's own file");
    // Its standard output must not reach the survey's.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* const arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>(kReportModeOption), nullptr};
    pid_t child = 0;
    const int error = posix_spawn(&child, program.c_str(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Under qemu-user with no binfmt handler, a program for another
    // processor cannot start another: that is reported, not guessed.
    if (error != 0) return unmeasured(std::string("cannot start a program here: ") + std::strerror(error));
    const int status = wait_for(child);
    if (status < 0) return unmeasured(std::string("cannot wait for the started program: ") + std::strerror(errno));
    return from_status(status, mode);
}
#endif

} // namespace

std::string this_program() {
#if defined(_WIN32)
    char path[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path) return "";
    return std::string(path, length);
#else
    // The link may name a tool the program runs under, such as valgrind's;
    // readlink then answers with the program's own file.
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return "";
    return std::string(path, static_cast<std::size_t>(length));
#endif
}

Reach measure_reach(const SurveyMode& mode, const std::string& program) {
    return under_probe_mode(mode.bits, [&] {
        return Reach{mode.name, new_thread(mode), signal_handler(mode), forked_child(mode), new_process(mode, program)};
    });
}

int exit_status_for_mode() { return status_for(read_fp_mode()); }
