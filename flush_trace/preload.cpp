// The library flush_trace preloads into every process of the traced command.
// It watches the floating-point mode register around what loads objects
// (start-up, dlopen) and around the program's end, and appends one line per
// event to the file FLUSH_TRACE_EVENTS names. It loads nothing else (no C++
// run time: it is linked against the C library alone), runs no
// floating-point instruction, allocates nothing, and keeps errno as it was.
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <spawn.h>
#include <unistd.h>

#include "fp_mode.h"
#include "elf_check.h"
#include "trace_events.h"

extern char** environ;

namespace {

char events_path[4096];       // empty: not tracing
FpModeBits start_mode = 0;    // what a new program starts with here, as the tracer measured it
char own_path[4096];          // this library's file, to take out of LD_PRELOAD where it cannot load
ElfKind own_kind;             // this process's ELF class and machine, from this library's file

// The mode this thread last saw, to tell a change the program's own code
// made from one made while objects were loaded.
__thread FpModeBits last_mode = 0;
__thread bool last_mode_known = false;

// Appends one event line. The file is opened for each event: the program
// may close every descriptor (a daemon) or fork at any time.
void write_event(const char* line, std::size_t length) {
    if (events_path[0] == '\0') return;
    const int saved_errno = errno;
    const int fd = open(events_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // One write per line: O_APPEND keeps lines from several processes whole.
        ssize_t ignored = write(fd, line, length);
        (void)ignored;
        close(fd);
    }
    errno = saved_errno;
}

// A line being put together on the stack.
struct Line {
    char text[16384];
    std::size_t length = 0;
    bool overflowed = false;

    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (overflowed) return;
        va_list arguments;
        va_start(arguments, format);
        const int n = std::vsnprintf(text + length, sizeof text - length, format, arguments);
        va_end(arguments);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof text - length) {
            overflowed = true;
            return;
        }
        length += static_cast<std::size_t>(n);
    }
    // A field that may hold any byte but a NUL, escaped so that tabs and
    // newlines stay separators.
    void field(const char* value) {
        add("\t");
        for (const char* c = value; *c != '\0' && !overflowed; ++c) {
            if (*c == '%' || *c == '\t' || *c == '\n' || *c == '\r') {
                add("%%%02X", static_cast<unsigned char>(*c));
            } else if (length + 1 < sizeof text) {
                text[length++] = *c;
            } else {
                overflowed = true;
            }
        }
    }
    void send() {
        if (overflowed) return; // a line cut short would lie: drop it
        add("\n");
        if (!overflowed) write_event(text, length);
    }
};

unsigned long mode_value(FpModeBits value) { return static_cast<unsigned long>(value); }

// The objects loaded now, in load order.
struct ObjectList {
    const char* names[1024];
    std::size_t count = 0;
};

int collect_object(dl_phdr_info* info, std::size_t, void* data) {
    auto* list = static_cast<ObjectList*>(data);
    if (list->count < sizeof list->names / sizeof list->names[0]) list->names[list->count] = info->dlpi_name;
    ++list->count;
    return 0;
}

std::size_t loaded_object_count() {
    ObjectList list;
    dl_iterate_phdr(collect_object, &list);
    return list.count;
}

// Objects with a file of their own: not the program (empty name), nor the
// vDSO, nor this library.
bool is_loadable_object(const char* name) {
    return name != nullptr && name[0] == '/' && std::strcmp(name, own_path) != 0 &&
           std::strncmp(name, "linux-vdso", 10) != 0;
}

void add_objects_from(Line& line, std::size_t first) {
    ObjectList list;
    dl_iterate_phdr(collect_object, &list);
    for (std::size_t i = first; i < list.count && i < sizeof list.names / sizeof list.names[0]; ++i) {
        if (is_loadable_object(list.names[i])) line.field(list.names[i]);
    }
}

// A change this thread's own code made since it last looked.
void note_run_time_change(FpModeBits now) {
    if (last_mode_known && mode_bits_of(now) != mode_bits_of(last_mode)) {
        Line line;
        line.add("%s\t%ld\t%lx\t%lx", kEventRunTime, static_cast<long>(getpid()), mode_value(last_mode),
                 mode_value(now));
        line.send();
    }
    last_mode = now;
    last_mode_known = true;
}

void note_exit(const char* how) {
    const FpModeBits now = read_fp_mode();
    note_run_time_change(now);
    Line line;
    line.add("%s\t%ld\t%lx\t%s", kEventExit, static_cast<long>(getpid()), mode_value(now), how);
    line.send();
}

void at_exit() { note_exit("exit"); }

void in_forked_child() {
    Line line;
    line.add("%s\t%ld\t%ld\t%lx", kEventFork, static_cast<long>(getpid()), static_cast<long>(getppid()),
             mode_value(read_fp_mode()));
    line.send();
}

// This library's own file, found through one of its functions, and the
// processor and word size it is for, which are this process's.
void find_own_path() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&find_own_path), &info) != 0 && info.dli_fname != nullptr) {
        std::snprintf(own_path, sizeof own_path, "%s", info.dli_fname);
    }
    own_kind = elf_kind_of(own_path);
}

__attribute__((constructor(101))) void start_tracing() {
    const int saved_errno = errno;
    const char* path = std::getenv(kEventsVariable);
    const char* start = std::getenv(kStartModeVariable);
    if (path == nullptr || start == nullptr || std::strlen(path) >= sizeof events_path) return;
    std::snprintf(events_path, sizeof events_path, "%s", path);
    start_mode = static_cast<FpModeBits>(std::strtoull(start, nullptr, 16));
    find_own_path();

    // The objects needed at start-up have run their initializers by now.
    const FpModeBits now = read_fp_mode();
    char program[4096];
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    program[length > 0 ? length : 0] = '\0';
    Line line;
    line.add("%s\t%ld\t%ld\t%lx\t%lx", kEventStart, static_cast<long>(getpid()), static_cast<long>(getppid()),
             mode_value(start_mode), mode_value(now));
    line.field(program);
    if (mode_bits_of(now) != mode_bits_of(start_mode)) add_objects_from(line, 0);
    line.send();
    last_mode = now;
    last_mode_known = true;

    std::atexit(at_exit);
    pthread_atfork(nullptr, nullptr, in_forked_child);
    errno = saved_errno;
}

// main, entered after the program's own initializers: a change they made is
// the program's, at start-up.
using MainFunction = int (*)(int, char**, char**);
MainFunction real_main = nullptr;

int traced_main(int argc, char** argv, char** envp) {
    const FpModeBits now = read_fp_mode();
    if (last_mode_known && mode_bits_of(now) != mode_bits_of(last_mode)) {
        Line line;
        line.add("%s\t%ld\t%lx\t%lx", kEventProgramInit, static_cast<long>(getpid()), mode_value(last_mode),
                 mode_value(now));
        line.send();
    }
    last_mode = now;
    last_mode_known = true;
    return real_main(argc, argv, envp);
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The environment without this library in LD_PRELOAD, in caller's storage.
struct Environment {
    char* entries[4096];
    char preload[8192];
};

char* const* without_this_library(char* const* envp, Environment* out) {
    std::size_t n = 0;
    for (char* const* entry = envp; *entry != nullptr; ++entry) {
        if (n + 1 >= sizeof out->entries / sizeof out->entries[0]) return envp;
        if (std::strncmp(*entry, "LD_PRELOAD=", 11) == 0) {
            // Keep every other entry of the list, in order.
            std::size_t length = std::snprintf(out->preload, sizeof out->preload, "LD_PRELOAD=");
            const char* rest = *entry + 11;
            while (*rest != '\0') {
                const std::size_t word = std::strcspn(rest, " :");
                if (word > 0 && !(word == std::strlen(own_path) && std::strncmp(rest, own_path, word) == 0)) {
                    if (length + word + 2 >= sizeof out->preload) return envp;
                    if (length > 11) out->preload[length++] = ':';
                    std::memcpy(out->preload + length, rest, word);
                    length += word;
                    out->preload[length] = '\0';
                }
                rest += word;
                if (*rest != '\0') ++rest;
            }
            out->entries[n++] = out->preload;
        } else {
            out->entries[n++] = *entry;
        }
    }
    out->entries[n] = nullptr;
    return out->entries;
}

// The file execvp and posix_spawnp would run, searched as they search.
const char* resolve_in_path(const char* file, char* buffer, std::size_t size) {
    if (std::strchr(file, '/') != nullptr) return file;
    const char* path = std::getenv("PATH");
    if (path == nullptr) path = "/bin:/usr/bin";
    while (*path != '\0') {
        const std::size_t length = std::strcspn(path, ":");
        std::snprintf(buffer, size, "%.*s/%s", static_cast<int>(length), path, file);
        if (access(buffer, X_OK) == 0) return buffer;
        path += length;
        if (*path == ':') ++path;
    }
    return file;
}

// Before the process image is replaced: the old one ends here. For a
// program that cannot take this library, note why, and hand it an
// environment without it. Returns the environment to pass on.
char* const* before_exec(const char* path, char* const* envp, Environment* storage) {
    const FpModeBits now = read_fp_mode();
    note_run_time_change(now);
    Line line;
    line.add("%s\t%ld\t%lx", kEventExec, static_cast<long>(getpid()), mode_value(now));
    line.field(path);
    line.send();
    const char* reason = why_untraceable(path, own_kind);
    if (reason == nullptr) return envp;
    Line untraced;
    untraced.add("%s\t%ld\t%s", kEventUntraced, static_cast<long>(getpid()), reason);
    untraced.field(path);
    untraced.send();
    return without_this_library(envp, storage);
}

using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                      char* const[], char* const[]);

// posix_spawn or posix_spawnp of file, which runs the program at path: a
// program that cannot take this library gets an environment without it,
// and is noted.
int spawn(Spawn real, const char* path, pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
          const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    const char* reason = events_path[0] != '\0' ? why_untraceable(path, own_kind) : nullptr;
    if (reason == nullptr) return real(pid, file, actions, attributes, argv, envp);
    Environment storage;
    const int error = real(pid, file, actions, attributes, argv, without_this_library(envp, &storage));
    if (error == 0) {
        Line line;
        line.add("%s\t%ld\t%s", kEventUntraced, static_cast<long>(*pid), reason);
        line.field(path);
        line.send();
    }
    return error;
}

} // namespace

extern "C" {

// glibc calls main through this: take main's place for a moment.
__attribute__((visibility("default"))) int __libc_start_main(MainFunction main, int argc, char** argv,
                                                             void (*init)(), void (*fini)(), void (*rtld_fini)(),
                                                             void* stack_end) {
    using Start = int (*)(MainFunction, int, char**, void (*)(), void (*)(), void (*)(), void*);
    static Start real_start = nullptr;
    if (real_start == nullptr) real_start = next<Start>("__libc_start_main");
    real_main = main;
    return real_start(events_path[0] != '\0' ? traced_main : main, argc, argv, init, fini, rtld_fini, stack_end);
}

__attribute__((visibility("default"))) void* dlopen(const char* file, int flags) {
    using Open = void* (*)(const char*, int);
    static Open real_open = nullptr;
    if (real_open == nullptr) real_open = next<Open>("dlopen");
    if (events_path[0] == '\0') return real_open(file, flags);

    const std::size_t objects_before = loaded_object_count();
    const FpModeBits before = read_fp_mode();
    note_run_time_change(before);
    void* handle = real_open(file, flags);
    const int saved_errno = errno;
    const FpModeBits after = read_fp_mode();
    if (mode_bits_of(after) != mode_bits_of(before)) {
        Line line;
        line.add("%s\t%ld\t%lx\t%lx", kEventDlopen, static_cast<long>(getpid()), mode_value(before),
                 mode_value(after));
        line.field(file != nullptr ? file : "");
        add_objects_from(line, objects_before);
        line.send();
    }
    last_mode = after;
    last_mode_known = true;
    errno = saved_errno;
    return handle;
}

__attribute__((visibility("default"))) void _exit(int status) {
    using Exit = void (*)(int);
    static Exit real_exit = nullptr;
    if (real_exit == nullptr) real_exit = next<Exit>("_exit");
    note_exit("_exit");
    real_exit(status);
    __builtin_unreachable();
}

__attribute__((visibility("default"))) int execve(const char* path, char* const argv[], char* const envp[]) {
    using Execve = int (*)(const char*, char* const[], char* const[]);
    static Execve real_execve = nullptr;
    if (real_execve == nullptr) real_execve = next<Execve>("execve");
    if (events_path[0] == '\0') return real_execve(path, argv, envp);
    Environment storage;
    return real_execve(path, argv, before_exec(path, envp, &storage));
}

__attribute__((visibility("default"))) int execv(const char* path, char* const argv[]) {
    return execve(path, argv, environ);
}

__attribute__((visibility("default"))) int execvpe(const char* file, char* const argv[], char* const envp[]) {
    using Execvpe = int (*)(const char*, char* const[], char* const[]);
    static Execvpe real_execvpe = nullptr;
    if (real_execvpe == nullptr) real_execvpe = next<Execvpe>("execvpe");
    if (events_path[0] == '\0') return real_execvpe(file, argv, envp);
    char resolved[4096];
    Environment storage;
    return real_execvpe(file, argv, before_exec(resolve_in_path(file, resolved, sizeof resolved), envp, &storage));
}

__attribute__((visibility("default"))) int execvp(const char* file, char* const argv[]) {
    return execvpe(file, argv, environ);
}

__attribute__((visibility("default"))) int posix_spawn(pid_t* pid, const char* path,
                                                       const posix_spawn_file_actions_t* actions,
                                                       const posix_spawnattr_t* attributes, char* const argv[],
                                                       char* const envp[]) {
    static Spawn real_spawn = nullptr;
    if (real_spawn == nullptr) real_spawn = next<Spawn>("posix_spawn");
    return spawn(real_spawn, path, pid, path, actions, attributes, argv, envp);
}

__attribute__((visibility("default"))) int posix_spawnp(pid_t* pid, const char* file,
                                                        const posix_spawn_file_actions_t* actions,
                                                        const posix_spawnattr_t* attributes, char* const argv[],
                                                        char* const envp[]) {
    static Spawn real_spawnp = nullptr;
    if (real_spawnp == nullptr) real_spawnp = next<Spawn>("posix_spawnp");
    char resolved[4096];
    return spawn(real_spawnp, resolve_in_path(file, resolved, sizeof resolved), pid, file, actions, attributes, argv,
                 envp);
}

} // extern "C"
