// What a traced process shows through /proc, and its memory: its mappings,
// its status fields, its name, and the code it runs, read and written while
// one of its threads is stopped under us.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ptrace_watch {

constexpr std::uint64_t kPage = 4096;

struct Mapping {
    std::uint64_t start = 0, end = 0, offset = 0, device = 0, inode = 0;
    bool executable = false;
    std::string path; // "" for anonymous memory; "[vdso]" and the like as the kernel names them
};

std::string read_link(const std::string& path);

// A file whole, "" where it cannot be read.
std::string read_text(const std::string& path);

// What follows "Field:" on its line of a /proc status file's text.
std::string status_field(const std::string& status, const char* field);

// A process id the task's /proc status names ("Tgid:", "TracerPid:"); 0
// where there is none.
pid_t status_pid(pid_t tid, const char* field);

pid_t thread_group_of(pid_t tid);

// A process's name as its /proc comm gives it.
std::string command_name(pid_t pid);

// The mappings as the text of a /proc maps file gives them; `pid` names
// whose map_files to ask where a path's "\012" is ambiguous (0: none).
std::vector<Mapping> parse_mappings(const std::string& text, pid_t pid);
std::vector<Mapping> read_mappings(pid_t pid);

// The file a mapping holds: its path where that is still the same file,
// else the mapping's own link in map_files. -1 where neither opens.
int open_mapped_file(pid_t pid, const Mapping& mapping);

bool read_memory(pid_t pid, std::uint64_t address, void* out, std::size_t size);

// The memory of a process with a thread stopped under us, as a file: one
// pwrite a breakpoint, where ptrace takes a PEEKDATA and a POKEDATA, and one
// read a page of code. Opened for a rescan or a let-go and closed after it:
// no descriptor kept for each of what may be thousands of processes. -1
// where it cannot be opened.
int open_memory(pid_t tid);

// Like POKEDATA, a write through /proc/PID/mem (`memory`, or -1) reaches
// read-only code (in a private copy of its page); where it cannot, a word at
// a time by ptrace. The bytes lie in one aligned word (a breakpoint is one
// byte, or four aligned ones).
bool write_code(int memory, pid_t tid, std::uint64_t address, const unsigned char* bytes, std::size_t size);

} // namespace ptrace_watch
