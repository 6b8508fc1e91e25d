// Where a mode set in the main thread is in force: a new thread, a signal
// handler, a forked child, a newly started program. Emulators and
// compatibility layers differ here, so each is measured, never assumed.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "survey.h"

#if defined(_WIN32)
#include <condition_variable>
#include <memory>
#include <mutex>

#include <process.h>
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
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

// Why a place was not measured: it had not answered in time.
ReachSeen no_answer(const char* place, int bound_ms) {
    char text[96];
    std::snprintf(text, sizeof text, "%s did not answer within %g s", place, bound_ms / 1000.0);
    return unseen(text);
}

#if defined(_WIN32)
} // namespace

ReachSeen seen_in_new_thread(ReadMode read, int bound_ms) {
    // Shared with the thread, which may outlive this call: a thread cannot
    // be killed, so one that has not answered is left behind, holding
    // nothing the survey needs.
    struct Answer {
        std::mutex lock;
        std::condition_variable answered;
        bool done = false;
        FpModeBits bits = 0;
    };
    const auto answer = std::make_shared<Answer>();
    try {
        std::thread([answer, read] {
            const FpModeBits bits = read();
            const std::lock_guard<std::mutex> hold(answer->lock);
            answer->bits = bits;
            answer->done = true;
            answer->answered.notify_one();
        }).detach();
    } catch (const std::system_error& error) {
        return unseen(std::string("cannot start a thread: ") + error.what());
    }
    std::unique_lock<std::mutex> hold(answer->lock);
    if (!answer->answered.wait_for(hold, std::chrono::milliseconds(bound_ms), [&answer] { return answer->done; })) {
        return no_answer("the new thread", bound_ms);
    }
    return seen_register(answer->bits);
}

ReachSeen seen_in_signal_handler(ReadMode, int) { return unseen("Windows has no POSIX signals"); }
ReachSeen seen_in_forked_child(ReadMode, int) { return unseen("Windows has no fork"); }

ReachSeen seen_in_new_process(const std::string& program, int bound_ms) {
    if (program.empty()) return unseen("cannot find this program's own file");
    const std::string quoted = "\"" + program + "\""; // the C run time joins the arguments
    const char* arguments[] = {quoted.c_str(), kReportModeOption, nullptr};
    const intptr_t started = _spawnv(_P_NOWAIT, program.c_str(), arguments);
    if (started == -1) return unseen(std::string("cannot start a program here: ") + std::strerror(errno));
    const HANDLE process = reinterpret_cast<HANDLE>(started);
    ReachSeen seen = no_answer("the started program", bound_ms);
    if (WaitForSingleObject(process, static_cast<DWORD>(bound_ms)) == WAIT_OBJECT_0) {
        DWORD status = 0;
        seen = GetExitCodeProcess(process, &status) ? from_status(static_cast<int>(status))
                                                     : unseen("cannot read the started program's exit status");
    } else {
        TerminateProcess(process, 1);
    }
    CloseHandle(process);
    return seen;
}
#else
constexpr int kWaitFailed = -1, kTimedOut = -2;

// The exit status of a child process (128 + N where signal N ended it);
// kWaitFailed, with errno; or kTimedOut where it had not ended within
// bound_ms, when it is killed.
int wait_within(pid_t child, int bound_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (ended < 0 && errno != EINTR) return kWaitFailed;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return kTimedOut;
}

// Reads size bytes, or fails at the end of the file or an error.
bool read_all(int file, void* buffer, std::size_t size) {
    char* at = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t got = read(file, at, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// A child's finding as it crosses the pipe: the reason cut to fit.
struct ChildAnswer {
    bool measured;
    bool whole_register;
    FpModeBits bits;
    char reason[200];
};

// What look saw, run in a forked child that first takes the caller's
// register (whether a child inherits it is the forked child's own
// question). A place that hangs, as the first thread did under qemu-user
// with a mismatched C library, then holds up only the child, which is
// killed at the bound.
ReachSeen seen_in_child(ReachSeen (*look)(ReadMode), ReadMode read, const char* place, int bound_ms) {
    const FpModeBits mode = read_fp_mode();
    int ends[2];
    if (pipe(ends) != 0) return unseen(std::string("cannot make a pipe: ") + std::strerror(errno));
#if defined(__linux__)
    const pid_t parent = getpid();
#endif
    const pid_t child = fork();
    if (child == 0) {
#if defined(__linux__)
        // A survey killed while it waits takes a hung child with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
#endif
        close(ends[0]);
        write_fp_mode(mode);
        const ReachSeen seen = look(read);
        ChildAnswer answer{seen.measured, seen.whole_register, seen.bits, {}};
        std::snprintf(answer.reason, sizeof answer.reason, "%s", seen.reason.c_str());
        _exit(write(ends[1], &answer, sizeof answer) == static_cast<ssize_t>(sizeof answer) ? 0 : 1);
    }
    const int fork_error = errno;
    close(ends[1]);
    ReachSeen seen = unseen(std::string("cannot fork: ") + std::strerror(fork_error));
    if (child > 0) {
        // The answer is a few hundred bytes: it fits in the pipe, and the
        // child ends without waiting for it to be read.
        const int status = wait_within(child, bound_ms);
        ChildAnswer answer{};
        if (status == kTimedOut) {
            seen = no_answer(place, bound_ms);
        } else if (read_all(ends[0], &answer, sizeof answer)) {
            answer.reason[sizeof answer.reason - 1] = '\0';
            seen = ReachSeen{answer.measured, answer.bits, answer.whole_register, answer.reason};
        } else {
            seen = unseen(std::string("the child that looked at ") + place + " ended with status " +
                          std::to_string(status) + " and no answer");
        }
    }
    close(ends[0]);
    return seen;
}

ReachSeen look_in_thread(ReadMode read) {
    FpModeBits seen = 0;
    try {
        std::thread([&seen, read] { seen = read(); }).join();
    } catch (const std::system_error& error) {
        return unseen(std::string("cannot start a thread: ") + error.what());
    }
    return seen_register(seen);
}

ReadMode read_in_handler = nullptr;
volatile sig_atomic_t handler_ran = 0;
volatile FpModeBits seen_in_handler = 0;

void record_mode(int) {
    seen_in_handler = read_in_handler();
    handler_ran = 1;
}

ReachSeen look_in_signal_handler(ReadMode read) {
    read_in_handler = read;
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

// What wait_within gave for a child that tells the flushing bits by its status.
ReachSeen from_wait(int status, const char* place, int bound_ms) {
    if (status == kTimedOut) return no_answer(place, bound_ms);
    if (status == kWaitFailed) return unseen(std::string("cannot wait for ") + place + ": " + std::strerror(errno));
    return from_status(status);
}

} // namespace

ReachSeen seen_in_new_thread(ReadMode read, int bound_ms) {
    return seen_in_child(look_in_thread, read, "the new thread", bound_ms);
}

ReachSeen seen_in_signal_handler(ReadMode read, int bound_ms) {
    return seen_in_child(look_in_signal_handler, read, "the signal handler", bound_ms);
}

ReachSeen seen_in_forked_child(ReadMode read, int bound_ms) {
    const pid_t child = fork();
    if (child < 0) return unseen(std::string("cannot fork: ") + std::strerror(errno));
    if (child == 0) _exit(status_for(read()));
    return from_wait(wait_within(child, bound_ms), "the forked child", bound_ms);
}

ReachSeen seen_in_new_process(const std::string& program, int bound_ms) {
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
    return from_wait(wait_within(child, bound_ms), "the started program", bound_ms);
}
#endif

namespace {

// What every place showed under the mode in force.
struct Places {
    ReachSeen new_thread, signal_handler, forked_child, new_process;
};

// Each place, but one that the control could not measure: it is unmeasured
// for that reason whatever it shows now, and one that did not answer would
// only be waited for as long again.
Places look_everywhere(const std::string& program, const Places* control) {
    const int bound = kReachBoundMilliseconds;
    const auto skip = [control](ReachSeen Places::*place) { return control && !(control->*place).measured; };
    Places seen{};
    if (!skip(&Places::new_thread)) seen.new_thread = seen_in_new_thread(read_fp_mode, bound);
    if (!skip(&Places::signal_handler)) seen.signal_handler = seen_in_signal_handler(read_fp_mode, bound);
    if (!skip(&Places::forked_child)) seen.forked_child = seen_in_forked_child(read_fp_mode, bound);
    if (!skip(&Places::new_process)) seen.new_process = seen_in_new_process(program, bound);
    return seen;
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
    const Places control = under_probe_mode(0, [&] { return look_everywhere(program, nullptr); });
    const Places seen = under_probe_mode(mode.bits, [&] { return look_everywhere(program, &control); });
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
