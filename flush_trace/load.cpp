// Loading libraries into fresh processes and watching the mode register
// around each: a forked child on POSIX (it needs no exec, so it works under
// qemu-user too), a started copy of flush_trace on Windows.
//
// Which new object switched the mode is found without reading any object
// file: each object the library brought in is loaded again alone, in a
// fresh process, where the loader itself brings in exactly those of its
// dependencies not loaded yet. The object to blame switches the mode and
// brings in no other object that does. The loader resolves the names as it
// did in the first load (search paths, RUNPATH, $ORIGIN, on Windows the
// import tables and the DLL search order), which a reader of DT_NEEDED would
// have to imitate, on every target.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "load.h"
#include "trace.h"

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>

#include "windows/text.h"
#else
#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(FLUSH_TRACE_READS_ELF) // where flush_trace reads object files
#include "symbols.h"
#endif
#endif

std::string register_digits(FpModeBits value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

FpModeBits register_from_digits(const std::string& digits) {
    return static_cast<FpModeBits>(std::strtoull(digits.c_str(), nullptr, 16));
}

namespace {

// What one load in a fresh process did.
struct Loaded {
    bool loaded = false;
    std::string error;
    long pid = 0;
    FpModeBits before = 0;
    FpModeBits after = 0;
    std::vector<std::string> new_objects; // what the load brought in, the object itself included
};

// Where the loading process's own output goes: the first load shows a
// library's output once, on standard error (never in the report's or a
// caller's standard output); loads again for attribution show nothing.
enum class Output { to_stderr, discarded };

// The loading process's answer, fields ended by NUL (no file name holds
// one): "ok", before, after, then the new objects; or "failed", why.
std::string answer_ok(FpModeBits before, FpModeBits after, const std::vector<std::string>& new_objects) {
    std::string text = std::string("ok") + '\0' + register_digits(before) + '\0' + register_digits(after) + '\0';
    for (const std::string& name : new_objects) text += name + '\0';
    return text;
}

std::string answer_failed(const std::string& why) { return std::string("failed") + '\0' + why + '\0'; }

// Reads an answer; false where it is cut short or garbled.
bool parse_answer(const std::string& text, Loaded* loaded) {
    std::vector<std::string> fields;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\0', start);
        if (end == std::string::npos) return false;
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (fields.size() >= 3 && fields[0] == "ok") {
        loaded->loaded = true;
        loaded->before = register_from_digits(fields[1]);
        loaded->after = register_from_digits(fields[2]);
        loaded->new_objects.assign(fields.begin() + 3, fields.end());
        return true;
    }
    if (fields.size() == 2 && fields[0] == "failed") {
        loaded->error = fields[1];
        return true;
    }
    return false;
}

Loaded load_alone(const std::string& object, Output output);

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Names the object among those a library brought in whose own initializer
// switched the mode, or says why it cannot.
void name_object(const std::vector<std::string>& new_objects, LoadReport* report) {
    if (new_objects.empty()) {
        report->note = "no object came in with it: the change came from one loaded already";
        return;
    }
    if (new_objects.size() == 1) {
        report->object = new_objects.front();
        return;
    }
    std::vector<Loaded> alone;
    for (const std::string& object : new_objects) alone.push_back(load_alone(object, Output::discarded));
    std::vector<std::size_t> switching;
    std::vector<std::string> unloadable;
    for (std::size_t i = 0; i < alone.size(); ++i) {
        if (!alone[i].loaded) {
            unloadable.push_back(new_objects[i] + ": " + alone[i].error);
        } else if (mode_changed(alone[i].before, alone[i].after)) {
            switching.push_back(i);
        }
    }
    // A switching object that brings in another switching one switches
    // through it; the one that brings in none switches by itself.
    std::vector<std::string> own;
    for (const std::size_t i : switching) {
        bool through_another = false;
        for (const std::size_t j : switching) {
            for (const std::string& brought : alone[i].new_objects) {
                if (j != i && brought == new_objects[j]) through_another = true;
            }
        }
        if (!through_another) own.push_back(new_objects[i]);
    }
    if (own.size() == 1) {
        report->object = own.front();
    } else if (own.empty()) {
        report->note = "none of the objects it brought in switched the mode when loaded alone";
        if (!unloadable.empty()) report->note += " (some cannot load alone: " + joined(unloadable) + ")";
    } else {
        report->note = "each of " + joined(own) + " switches the mode when loaded alone";
    }
}

} // namespace

std::vector<LoadReport> load_libraries(const std::vector<std::string>& libraries) {
    std::vector<LoadReport> reports;
    for (const std::string& library : libraries) {
        const Loaded first = load_alone(library, Output::to_stderr);
        LoadReport report;
        report.library = library;
        report.loaded = first.loaded;
        report.error = first.error;
        report.pid = first.pid;
        report.before = first.before;
        report.after = first.after;
        if (first.loaded && mode_changed(first.before, first.after)) name_object(first.new_objects, &report);
#if defined(FLUSH_TRACE_READS_ELF)
        if (!report.object.empty()) report.function = function_of_writers(report.object);
#endif
        reports.push_back(report);
    }
    return reports;
}

#if defined(_WIN32)
namespace {

// The paths of the modules loaded in this process, in the order listed.
std::vector<std::string> module_paths() {
    std::vector<std::string> paths;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return paths;
    MODULEENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32First(snapshot, &entry); more; more = Module32Next(snapshot, &entry)) {
        paths.push_back(entry.szExePath);
    }
    CloseHandle(snapshot);
    return paths;
}

// An inheritable copy of a handle, for the loading process's standard streams.
HANDLE inheritable(HANDLE handle) {
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return copy;
}

} // namespace

int load_here(const char* object, const char* result_file) {
    const std::vector<std::string> earlier = module_paths();
    const FpModeBits before = read_fp_mode();
    // An absolute path's own folder is searched for the DLLs it needs, as
    // for a program's plug-in beside its dependencies (for a relative path
    // Windows leaves that flag's effect undefined).
    const bool absolute = (object[0] != '\0' && object[1] == ':') || object[0] == '\\' || object[0] == '/';
    const HMODULE module = LoadLibraryExA(object, nullptr, absolute ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
    const FpModeBits after = read_fp_mode();
    const DWORD error = GetLastError();
    std::string answer;
    if (module == nullptr) {
        answer = answer_failed(system_message(error));
    } else {
        std::vector<std::string> new_objects;
        for (const std::string& path : module_paths()) {
            bool known = false;
            for (const std::string& old : earlier) known = known || _stricmp(old.c_str(), path.c_str()) == 0;
            if (!known) new_objects.push_back(path);
        }
        answer = answer_ok(before, after, new_objects);
    }
    // What the library printed goes out before the answer says it is done.
    std::fflush(nullptr);
    std::FILE* out = std::fopen(result_file, "wb");
    if (out == nullptr) return 1;
    std::fwrite(answer.data(), 1, answer.size(), out);
    return std::fclose(out) == 0 ? 0 : 1;
}

namespace {

// A copy of flush_trace started to load the object alone, its output to
// ours or discarded: ERROR_SUCCESS, or the system's error where it cannot.
DWORD start_loading_copy(const char* self, const std::string& object, const char* result_file, Output output,
                         PROCESS_INFORMATION* process) {
    std::string command_line = "\"" + std::string(self) + "\" " + kLoadAloneOption + " \"" + object + "\" \"" +
                               result_file + "\"";
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    HANDLE discard = output == Output::discarded
                         ? CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                       OPEN_EXISTING, 0, nullptr)
                         : INVALID_HANDLE_VALUE;
    if (discard == INVALID_HANDLE_VALUE) discard = nullptr;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = discard != nullptr ? discard : inheritable(GetStdHandle(STD_INPUT_HANDLE));
    startup.hStdOutput = discard != nullptr ? discard : inheritable(GetStdHandle(STD_ERROR_HANDLE));
    startup.hStdError = discard != nullptr ? discard : inheritable(GetStdHandle(STD_ERROR_HANDLE));
    const BOOL started = CreateProcessA(self, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, process);
    const DWORD start_error = GetLastError();
    if (discard != nullptr) {
        CloseHandle(discard);
    } else {
        for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
            if (handle != nullptr) CloseHandle(handle);
        }
    }
    return started ? ERROR_SUCCESS : start_error;
}

// A file's bytes, "" where it cannot be read; the file removed.
std::string take_result_file(const char* result_file) {
    std::string answer;
    if (std::FILE* in = std::fopen(result_file, "rb")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) answer.append(buffer, n);
        std::fclose(in);
    }
    DeleteFileA(result_file);
    return answer;
}

// One process per load, a copy of flush_trace: Windows has no fork.
Loaded load_alone(const std::string& object, Output output) {
    Loaded loaded;
    char self[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    char directory[MAX_PATH + 1];
    char result_file[MAX_PATH + 1];
    PROCESS_INFORMATION process{};
    DWORD start_error = ERROR_SUCCESS;
    if (length == 0 || length >= sizeof self || GetTempPathA(sizeof directory, directory) == 0 ||
        GetTempFileNameA(directory, "ftr", 0, result_file) == 0) {
        start_error = GetLastError();
    } else if ((start_error = start_loading_copy(self, object, result_file, output, &process)) != ERROR_SUCCESS) {
        DeleteFileA(result_file);
    }
    if (start_error != ERROR_SUCCESS) {
        loaded.error = "cannot start a process to load it in: " + system_message(start_error);
        return loaded;
    }
    const long pid = static_cast<long>(process.dwProcessId);
    // Only the loading process is waited for: a helper it started lives on
    // without holding the tracer.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    const std::string answer = take_result_file(result_file);
    if (status != 0 || !parse_answer(answer, &loaded)) {
        loaded = Loaded{};
        loaded.error = "the process loading it ended with status " + std::to_string(status) + " before the load finished";
    }
    loaded.pid = pid;
    return loaded;
}

} // namespace
#else
namespace {

struct ObjectWalk {
    std::size_t index = 0;
    std::size_t first = 0; // objects before this one were there already
    std::vector<std::string> names;
};

int add_object(dl_phdr_info* info, std::size_t, void* data) {
    auto* walk = static_cast<ObjectWalk*>(data);
    if (walk->index++ >= walk->first && info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
        // As given to dlopen ("./libfast.so") where loaded by a path: made
        // absolute, as a traced process's maps name it.
        char* real = realpath(info->dlpi_name, nullptr);
        walk->names.push_back(real != nullptr ? real : info->dlpi_name);
        std::free(real);
    }
    return 0;
}

std::size_t object_count() {
    ObjectWalk walk;
    walk.first = static_cast<std::size_t>(-1);
    dl_iterate_phdr(add_object, &walk);
    return walk.index;
}

bool write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The loading child: loads the object, answers on fd, and ends without
// running the object's finalizers.
[[noreturn]] void load_in_child(const std::string& object, Output output, int fd) {
    if (output == Output::to_stderr) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
    } else if (const int null = open("/dev/null", O_RDWR); null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) close(null);
    }
    ObjectWalk walk;
    walk.first = object_count();
    const FpModeBits before = read_fp_mode();
    void* handle = dlopen(object.c_str(), RTLD_LAZY | RTLD_LOCAL);
    const FpModeBits after = read_fp_mode();
    std::string answer;
    if (handle == nullptr) {
        const char* error = dlerror();
        answer = answer_failed(error != nullptr ? error : "dlopen failed");
    } else {
        dl_iterate_phdr(add_object, &walk);
        answer = answer_ok(before, after, walk.names);
    }
    // _exit flushes nothing: what the library printed goes out now.
    std::fflush(nullptr);
    _exit(write_all(fd, answer) ? 0 : 1);
}

void wake_up(int) {}

// Appends what the pipe holds now; true at its end.
bool drain(int fd, std::string* text) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            return false; // EAGAIN: empty for now
        }
    }
}

// SIGCHLD caught (blocked but for the wait itself, so that it cannot come
// between check and wait) while a loading child runs, and put back after.
struct ChildSignal {
    sigset_t old_mask;
    struct sigaction old_action;
};

ChildSignal catch_child_signal() {
    ChildSignal saved{};
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_signal, &saved.old_mask);
    struct sigaction wake = {};
    wake.sa_handler = wake_up;
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &wake, &saved.old_action);
    return saved;
}

void put_back_child_signal(const ChildSignal& saved) {
    sigaction(SIGCHLD, &saved.old_action, nullptr);
    sigprocmask(SIG_SETMASK, &saved.old_mask, nullptr);
}

// What the loading child wrote until it ended, and its status. A helper
// forked without exec does hold the pipe: reading stops when the child has
// ended, which SIGCHLD reports.
void collect_answer(pid_t child, int channel, const ChildSignal& saved, std::string* answer, int* status) {
    sigset_t wait_mask = saved.old_mask;
    sigdelset(&wait_mask, SIGCHLD);
    for (;;) {
        const bool at_end = drain(channel, answer);
        pid_t ended = waitpid(child, status, WNOHANG);
        if (ended == child) {
            drain(channel, answer); // what it wrote before it ended
            return;
        }
        if (at_end) {
            // Nobody holds the pipe any longer: the child is ending.
            while ((ended = waitpid(child, status, 0)) < 0 && errno == EINTR) {
            }
            return;
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(channel, &readable);
        pselect(channel + 1, &readable, nullptr, nullptr, nullptr, &wait_mask);
    }
}

// The load as the child answered it; where an initializer ended the process,
// or it could not answer, why.
Loaded loaded_from(pid_t child, int status, const std::string& answer) {
    Loaded loaded;
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0 && parse_answer(answer, &loaded))) {
        loaded = Loaded{};
        loaded.error = WIFSIGNALED(status)
                           ? "the process loading it died of signal " + std::to_string(WTERMSIG(status))
                           : "the process loading it ended with status " + std::to_string(WEXITSTATUS(status)) +
                                 " before the load finished";
    }
    loaded.pid = child;
    return loaded;
}

Loaded load_alone(const std::string& object, Output output) {
    int channel[2];
    if (pipe(channel) != 0) {
        Loaded failed;
        failed.error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return failed;
    }
    // A helper the library starts with exec does not inherit the pipe.
    fcntl(channel[0], F_SETFD, FD_CLOEXEC);
    fcntl(channel[1], F_SETFD, FD_CLOEXEC);
    fcntl(channel[0], F_SETFL, fcntl(channel[0], F_GETFL) | O_NONBLOCK);
    const ChildSignal saved = catch_child_signal();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        put_back_child_signal(saved); // the library's initializers see the signal state the tracer was given
        close(channel[0]);
        load_in_child(object, output, channel[1]);
    }
    const int fork_error = errno;
    close(channel[1]);
    std::string answer;
    int status = 0;
    if (child > 0) collect_answer(child, channel[0], saved, &answer, &status);
    close(channel[0]);
    put_back_child_signal(saved);
    if (child < 0) {
        Loaded failed;
        failed.error = std::string("cannot fork: ") + std::strerror(fork_error);
        return failed;
    }
    return loaded_from(child, status, answer);
}

} // namespace
#endif
