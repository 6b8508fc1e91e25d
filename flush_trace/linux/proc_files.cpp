// /proc files and process memory (proc_files.h).
#include "proc_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "symbols.h"

namespace ptrace_watch {

// Returns "" when readlink fails or yields nothing; readlink does not add a terminating NUL, so
// the string is built from the returned length, and a target longer than the buffer comes back cut
// to 4096 bytes.
std::string read_link(const std::string& path) {
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
}

// Reads in chunks until end of file rather than sizing by stat, since /proc files report no size;
// a read error ends the loop and keeps whatever text came before it.
std::string read_text(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// What follows "Field:" on its line of a /proc status file's text.
std::string status_field(const std::string& status, const char* field) {
    // A newline is put in front so a field on the first line matches too, and so a name only
    // matches at a line's start. Example: status "Name:\tx\nTgid:\t12\n" with "Tgid:" yields
    // "\t12".
    const std::string lines = "\n" + status;
    const std::size_t at = lines.find("\n" + std::string(field));
    if (at == std::string::npos) return "";
    const std::size_t from = at + 1 + std::strlen(field);
    // With no newline after the field, find gives npos, and substr then runs to the end of the
    // text.
    return lines.substr(from, lines.find('\n', from) - from);
}

// A process's name as its /proc comm gives it.
std::string command_name(pid_t pid) {
    const std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
    // comm ends in a newline; without one, substr keeps the whole name.
    return name.substr(0, name.find('\n'));
}

pid_t status_pid(pid_t tid, const char* field) {
    const std::string value = status_field(read_text("/proc/" + std::to_string(tid) + "/status"), field);
    // strtol skips the leading tab; a missing field or non-number gives 0.
    return static_cast<pid_t>(std::strtol(value.c_str(), nullptr, 10));
}

pid_t thread_group_of(pid_t tid) { return status_pid(tid, "Tgid:"); }

std::vector<Mapping> parse_mappings(const std::string& text, pid_t pid) {
    std::vector<Mapping> mappings;
    // Each line: start-end perms offset dev inode [path]
    for (std::size_t at = 0; at < text.size();) {
        std::size_t line_end = text.find('\n', at);
        if (line_end == std::string::npos) line_end = text.size();
        const char* p = text.c_str() + at;
        char* next = nullptr;
        Mapping mapping;
        // Fields are read by position. For "7f00-7f10 r-xp 00001000 08:01 1234 /lib/x.so", next
        // stops at the space before the permissions. next[3] is then the 'x' column. next+5 is the
        // space before the offset, which strtoull skips.
        mapping.start = std::strtoull(p, &next, 16);
        mapping.end = std::strtoull(next + 1, &next, 16);
        mapping.executable = next[1] != '\0' && next[2] != '\0' && next[3] == 'x';
        mapping.offset = std::strtoull(next + 5, &next, 16);
        const std::uint64_t major = std::strtoull(next + 1, &next, 16);
        // Major and minor are packed into one number: 08:01 gives 8<<32|1.
        mapping.device = major << 32 | std::strtoull(next + 1, &next, 16); // "major:minor"
        // A line cut short after the device is dropped; lines without a path (anonymous memory)
        // are kept, with path "".
        if (next != nullptr && next < text.c_str() + line_end) {
            mapping.inode = std::strtoull(next + 1, &next, 10);
            while (*next == ' ') ++next;
            if (next < text.c_str() + line_end) {
                // The rest of the line, up to its newline, is the path as maps writes it;
                // path_from_maps turns it into the path kept.
                const std::string written(static_cast<const char*>(next), text.c_str() + line_end);
                mapping.path = path_from_maps(written);
                // "\012" may be a newline or those four characters: the
                // mapping's own link says which, where we may read it.
                if (written.find("\\012") != std::string::npos) {
                    char link[64];
                    std::snprintf(link, sizeof link, "/proc/%d/map_files/%llx-%llx", pid,
                                  static_cast<unsigned long long>(mapping.start),
                                  static_cast<unsigned long long>(mapping.end));
                    const std::string exact = read_link(link);
                    if (!exact.empty()) mapping.path = exact;
                }
            }
            mappings.push_back(mapping);
        }
        // Steps past the newline. The empty text after a final newline is never parsed, since at
        // then equals the size.
        at = line_end + 1;
    }
    return mappings;
}

std::vector<Mapping> read_mappings(pid_t pid) { return parse_mappings(read_text("/proc/" + std::to_string(pid) + "/maps"), pid); }

int open_mapped_file(pid_t pid, const Mapping& mapping) {
    // Only the inode is compared with the mapping's, not the device.
    int fd = open(mapping.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat info {};
        if (fstat(fd, &info) == 0 && info.st_ino == mapping.inode) return fd;
        close(fd);
    }
    // Deleted, replaced, or in another mount namespace: the mapping's own file.
    char name[128];
    std::snprintf(name, sizeof name, "/proc/%d/map_files/%llx-%llx", pid, static_cast<unsigned long long>(mapping.start),
                  static_cast<unsigned long long>(mapping.end));
    return open(name, O_RDONLY | O_CLOEXEC);
}

bool read_memory(pid_t pid, std::uint64_t address, void* out, std::size_t size) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    // A partial read counts as failure.
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

int open_memory(pid_t tid) {
    char name[64];
    std::snprintf(name, sizeof name, "/proc/%d/mem", tid);
    return open(name, O_RDWR | O_CLOEXEC);
}

bool write_code(int memory, pid_t tid, std::uint64_t address, const unsigned char* bytes, std::size_t size) {
    if (memory >= 0 && pwrite(memory, bytes, size, static_cast<off_t>(address)) == static_cast<ssize_t>(size)) return true;
    // PEEKDATA and POKEDATA work on an 8-byte-aligned word; the bytes must fit inside it.
    const std::uint64_t word_address = address & ~std::uint64_t{7};
    // errno is cleared first because a word read of -1 is valid data, so only errno tells a
    // failure.
    errno = 0;
    long word = ptrace(PTRACE_PEEKDATA, tid, reinterpret_cast<void*>(word_address), nullptr);
    if (errno != 0) return false;
    // The new bytes overwrite the word at their offset within it; the word's other bytes are
    // written back unchanged.
    std::memcpy(reinterpret_cast<unsigned char*>(&word) + (address - word_address), bytes, size);
    return ptrace(PTRACE_POKEDATA, tid, reinterpret_cast<void*>(word_address), reinterpret_cast<void*>(word)) == 0;
}

} // namespace ptrace_watch
