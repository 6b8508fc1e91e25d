// Launching the command: the child forked, held at a gate until it is
// traced, and exec'd; why it did not start, in a shell's words and with a
// shell's status; why it could not be traced.
#include "watcher.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>
#include <elf.h>

namespace ptrace_watch {

// The first bytes of a file, at most `size`; 0 where it cannot be read.
// Async-signal-safe: the forked child calls it.
std::size_t read_start(const char* file, char* out, std::size_t size) {
    const int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0;
    std::size_t length = 0;
    while (length < size) {
        const ssize_t n = read(fd, out + length, size - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<std::size_t>(n);
    }
    close(fd);
    return length;
}

// Whether a file the kernel refused (ENOEXEC) is a program and not a script
// without a #! line, as shells tell: ELF's magic, or a NUL byte in its first
// line. Async-signal-safe.
bool is_binary_file(const char* file) {
    char start[256];
    const std::size_t length = read_start(file, start, sizeof start);
    if (length >= 4 && std::memcmp(start, ELFMAG, SELFMAG) == 0) return true;
    for (std::size_t i = 0; i < length && start[i] != '\n'; ++i) {
        if (start[i] == '\0') return true;
    }
    return false;
}

// The interpreter a file names: a script's #! line, or an ELF program's
// loader (PT_INTERP); "" for none.
std::string interpreter_of(const std::string& file) {
    char start[4096];
    const std::size_t length = read_start(file.c_str(), start, sizeof start);
    if (length > 2 && start[0] == '#' && start[1] == '!') {
        std::size_t at = 2;
        while (at < length && (start[at] == ' ' || start[at] == '\t')) ++at;
        std::size_t end = at;
        while (end < length && start[end] != ' ' && start[end] != '\t' && start[end] != '\n' && start[end] != '\0') ++end;
        return std::string(start + at, end - at);
    }
    if (length < EI_NIDENT || std::memcmp(start, ELFMAG, SELFMAG) != 0 || start[EI_DATA] != ELFDATA2LSB) return "";
    // The program headers, and the loader's name they point at.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return "";
    std::string interpreter;
    const auto find = [&](auto header, auto program_header) {
        using Header = decltype(header);
        using ProgramHeader = decltype(program_header);
        if (length < sizeof(Header)) return;
        std::memcpy(&header, start, sizeof header);
        if (header.e_phentsize != sizeof(ProgramHeader)) return;
        for (unsigned i = 0; i < header.e_phnum; ++i) {
            ProgramHeader entry{};
            if (pread(fd, &entry, sizeof entry, static_cast<off_t>(header.e_phoff + i * sizeof entry)) !=
                static_cast<ssize_t>(sizeof entry)) {
                return;
            }
            if (entry.p_type != PT_INTERP || entry.p_filesz == 0 || entry.p_filesz > 4096) continue;
            std::string name(entry.p_filesz, '\0');
            if (pread(fd, name.data(), name.size(), static_cast<off_t>(entry.p_offset)) != static_cast<ssize_t>(name.size())) {
                return;
            }
            interpreter = name.substr(0, name.find('\0'));
            return;
        }
    };
    if (start[EI_CLASS] == ELFCLASS64) find(Elf64_Ehdr{}, Elf64_Phdr{});
    if (start[EI_CLASS] == ELFCLASS32) find(Elf32_Ehdr{}, Elf32_Phdr{});
    close(fd);
    return interpreter;
}

// A shell's status for a command that did not start: 127 where a file is
// missing, else 126.
int launch_status(const LaunchFailure& failure) { return failure.error == ENOENT ? 127 : 126; }

// A shell's words for why the command did not start, after "FILE: ".
std::string launch_reason(const std::string& file, const LaunchFailure& failure) {
    switch (failure.stage) {
    case LaunchStage::binary:
        return std::string("cannot execute binary file: ") + std::strerror(ENOEXEC);
    case LaunchStage::shell:
        return std::string("cannot run it with /bin/sh: ") + std::strerror(failure.error);
    case LaunchStage::exec:
        break;
    }
    struct stat info {};
    if (stat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
    if (failure.error == ENOENT) {
        // The file is there (it was found), so what is missing is what runs it.
        const std::string interpreter = interpreter_of(file);
        if (!interpreter.empty()) return interpreter + ": bad interpreter: " + std::strerror(ENOENT);
    }
    return std::strerror(failure.error);
}

// Why PTRACE_SEIZE was refused: another tracer holds the child (strace -f,
// or flush_trace under flush_trace, follow children from birth), or
// something forbids tracing.
std::string why_refused(pid_t child, int cause) {
    // An emulator of user programs (qemu-user) runs a program without ptrace.
    if (cause == ENOSYS) return std::string("ptrace is not implemented here (") + std::strerror(cause) + "): under an emulator?";
    std::string why = std::string("ptrace was refused (") + std::strerror(cause) + ")";
    const pid_t tracer = status_pid(child, "TracerPid:");
    if (tracer <= 0 || tracer == getpid()) return why + "; a container or security module may forbid it";
    why = "ptrace was refused: it is traced already, by PID " + std::to_string(tracer);
    const std::string name = command_name(tracer);
    return name.empty() ? why : why + " (" + name + ")";
}

namespace {

// In the forked child: waits at the gate until it is traced, then runs the
// command, as a shell would (a file with no #! line through /bin/sh), and
// tells over `report` first whether the clone filter is in, then, where no
// exec succeeded, why. Async-signal-safe.
[[noreturn]] void run_in_child(const char* file, char* const* argv, char* const* shell_argv, int gate, int report,
                               const struct sigaction& child_disposition) {
    char go = 0;
    if (read(gate, &go, 1) != 1) _exit(125); // the tracer could not trace
    sigaction(SIGCHLD, &child_disposition, nullptr);
    const char filtered = install_clone_filter() ? 1 : 0;
    while (write(report, &filtered, 1) < 0 && errno == EINTR) {}
    execv(file, argv);
    LaunchFailure failure{LaunchStage::exec, errno};
    if (failure.error == ENOEXEC) {
        if (is_binary_file(file)) {
            failure.stage = LaunchStage::binary; // a program this kernel cannot run
        } else { // no #! line: a shell script, as shells and env run it
            execv("/bin/sh", shell_argv);
            failure = LaunchFailure{LaunchStage::shell, errno};
        }
    }
    while (write(report, &failure, sizeof failure) < 0 && errno == EINTR) {}
    _exit(launch_status(failure));
}

} // namespace

bool start_command(const std::string& file, const std::vector<std::string>& arguments, const SavedDispositions& saved,
                   Launch* launch, std::string* error) {
    // The gate holds the child until it is traced; over the report pipe it
    // says why its exec failed. Both close-on-exec: the command never sees them.
    int gate[2], report[2];
    if (pipe2(gate, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        close(gate[0]);
        close(gate[1]);
        return false;
    }
    // Built before the fork: the child only calls what is safe there.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> shell_argv{const_cast<char*>("/bin/sh"), const_cast<char*>(file.c_str())};
    shell_argv.insert(shell_argv.end(), argv.begin() + 1, argv.end());
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        *error = std::string("cannot start the command: ") + std::strerror(errno);
        for (const int fd : {gate[0], gate[1], report[0], report[1]}) close(fd);
        return false;
    }
    if (child == 0) {
        close(gate[1]);
        close(report[0]);
        run_in_child(file.c_str(), argv.data(), shell_argv.data(), gate[0], report[1], saved.child);
    }
    close(gate[0]);
    close(report[1]);
    if (ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void*>(static_cast<unsigned long>(kTraceOptions))) != 0) {
        const int cause = errno;
        *error = "cannot trace the command: " + why_refused(child, cause); // read while the child waits at the gate
        close(gate[1]); // it ends at the closed gate, to be reaped
        close(report[0]);
        launch->child = child;
        return false;
    }
    *launch = Launch{child, gate[1], report[0]};
    return true;
}

bool open_gate(Launch& launch, std::string* error) {
    const char go = 1;
    const bool released = write(launch.gate, &go, 1) == 1;
    if (!released) *error = std::string("cannot start the command: ") + std::strerror(errno);
    close(launch.gate);
    launch.gate = -1;
    return released;
}

// Read once the child has ended, when its end of the pipe is closed (by an
// exec that succeeded, or by its end), so that the read cannot wait.
bool read_launch_failure(int report, LaunchFailure* failure) {
    ssize_t n;
    while ((n = read(report, failure, sizeof *failure)) < 0 && errno == EINTR) {}
    return n == static_cast<ssize_t>(sizeof *failure);
}

} // namespace ptrace_watch
