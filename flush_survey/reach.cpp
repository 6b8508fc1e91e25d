// Where a mode set in the main thread is in force: a new thread, a signal
// handler, a forked child, a newly started program. Emulators and
// compatibility layers differ here, so each is measured, never assumed.
#include <cerrno>
#include <cstdio>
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

ReachSeen unseen(std::string reason) { return ReachSeen{false, 0, false, std::move(reason)}; }
ReachSeen seen_register(FpModeBits value) { return ReachSeen{true, value, true, ""}; }

// The flushing bits in force in a started copy, from its exit status.
ReachSeen from_status(int status) {
    if (status == 127) {
        // What a child that could not execute the program exits with (qemu-user
        // without binfmt reports a failed exec this way).
        return unseen("cannot start a program here: the started copy could not be executed (status 127)");
    }
    if (status < kModeStatusBase || status > kModeStatusBase + 3) {
        return unseen("the started copy ended with status " + std::to_string(status));
    }
    FpModeBits seen = 0;
    if ((status - kModeStatusBase) & 1) seen |= kFlushToZero;
    if ((status - kModeStatusBase) & 2) seen |= kDenormalsAreZero;
    return ReachSeen{true, seen, false, ""};
}

ReachSeen new_thread() {
    FpModeBits seen = 0;
    std::thread([&seen] { seen = read_fp_mode(); }).join();
    return seen_register(seen);
}

#if defined(_WIN32)
ReachSeen signal_handler() { return unseen("Windows has no POSIX signals"); }
ReachSeen forked_child() { return unseen("Windows has no fork"); }

ReachSeen new_process(const std::string& program) {
    if (program.empty()) return unseen("cannot find this program's own file");
    const std::string quoted = "\"" + program + "\""; // the C run time joins the arguments
    const char* arguments[] = {quoted.c_str(), kReportModeOption, nullptr};
    const intptr_t status = _spawnv(_P_WAIT, program.c_str(), arguments);
    if (status == -1) return unseen(std::string("cannot start a program here: ") + std::strerror(errno));
    return from_status(static_cast<int>(status));
}
#else
volatile sig_atomic_t handler_ran = 0;
volatile FpModeBits seen_in_handler = 0;

void record_mode(int) {
    seen_in_handler = read_fp_mode();
    handler_ran = 1;
}

ReachSeen signal_handler() {
    struct sigaction action {}, previous {};
    action.sa_handler = record_mode;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, &previous) != 0) {
        return unseen(std::string("cannot handle a signal: ") + std::strerror(errno));
    }
    handler_ran = 0;
    raise(SIGUSR1);
    sigaction(SIGUSR1, &previous, nullptr);
    if (!handler_ran) return unseen("the signal handler did not run");
    return seen_register(seen_in_handler);
}

// The exit status of a child process, or -1 with errno.
int wait_for(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ReachSeen forked_child() {
    const pid_t child = fork();
    if (child < 0) return unseen(std::string("cannot fork: ") + std::strerror(errno));
    if (child == 0) _exit(status_for(read_fp_mode()));
    const int status = wait_for(child);
    if (status < 0) return unseen(std::string("cannot wait for the child: ") + std::strerror(errno));
    return from_status(status);
}

ReachSeen new_process(const std::string& program) {
    if (program.empty()) return unseen("cannot find this program's own file");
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
    if (error != 0) return unseen(std::string("cannot start a program here: ") + std::strerror(error));
    const int status = wait_for(child);
    if (status < 0) return unseen(std::string("cannot wait for the started program: ") + std::strerror(errno));
    return from_status(status);
}
#endif

// What every place showed under the mode in force.
struct Places {
    ReachSeen new_thread, signal_handler, forked_child, new_process;
};

Places look_everywhere(const std::string& program) {
    return Places{new_thread(), signal_handler(), forked_child(), new_process(program)};
}

std::string hex(FpModeBits value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
    return text;
}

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

ReachValue attribute_reach(const ReachSeen& control, const ReachSeen& with_mode, const SurveyMode& mode,
                           const std::string& has_it_anyway) {
    if (!control.measured) return ReachValue{false, false, control.reason};
    if (!with_mode.measured) return ReachValue{false, false, with_mode.reason};
    if ((control.bits & kFlushDenormals) == mode.bits) {
        return ReachValue{false, false, has_it_anyway + (control.whole_register ? ": " + hex(control.bits) + " in it" : "")};
    }
    return ReachValue{true, (with_mode.bits & kFlushDenormals) == mode.bits, ""};
}

Reach measure_reach(const SurveyMode& mode, const std::string& program) {
    const std::string name = mode.name;
    const FpModeBits kept = under_probe_mode(mode.bits, [] { return read_fp_mode(); });
    if ((kept & kFlushDenormals) != mode.bits) {
        // Under valgrind, for one: whatever a place shows, the survey never had the mode.
        const ReachValue none{false, false,
                              "the register did not keep " + name + ": it read back " + hex(kept) + " after " +
                                  hex(probe_register_value(mode.bits)) + " was written"};
        return Reach{mode.name, none, none, none, none};
    }
    // Each place with the mode off in the survey first: a place that has the
    // mode then too got it from elsewhere, and proves nothing.
    const Places control = under_probe_mode(0, [&] { return look_everywhere(program); });
    const Places seen = under_probe_mode(mode.bits, [&] { return look_everywhere(program); });
    return Reach{
        mode.name,
        attribute_reach(control.new_thread, seen.new_thread, mode,
                        "a new thread starts with " + name + " whatever the main thread does"),
        attribute_reach(control.signal_handler, seen.signal_handler, mode,
                        "a signal handler runs with " + name + " whatever the main thread does"),
        attribute_reach(control.forked_child, seen.forked_child, mode,
                        "a forked child has " + name + " whatever its parent does"),
        attribute_reach(control.new_process, seen.new_process, mode,
                        "a new process of the survey starts with " + name + " whatever its parent does"),
    };
}

int exit_status_for_mode() { return status_for(read_fp_mode()); }
