// The watcher's state on Linux, and what each of its files offers the
// others. The loop (watch_linux.cpp) takes every stop and end of every
// traced task and hands it to stops.cpp, which hands each event to the file
// of its concern.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "objects.h"
#include "proc_files.h"
#include "processor.h"
#include "symbols.h"
#include "trace.h"
#include "watch_core.h"

namespace ptrace_watch {

constexpr unsigned kTraceOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                                   PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT |
                                   PTRACE_O_TRACESECCOMP;
constexpr int kRtConsistent = 0; // r_debug.r_state once the loader's lists are complete

// Where a hook stands: the loader's debugger hook; the program's start (the
// C library's, or what a program's entry calls: its first argument is
// main); main; exec; a loader's call that maps code; _exit.
enum class HookKind { debug_state, program_start, main, exec, mapping_call, exit };
struct Hook {
    HookKind kind;
    unsigned char original[4]; // as many bytes as the breakpoint takes
    std::uint64_t r_debug = 0; // with debug_state
    unsigned char first[8] = {}; // with exec, mapping_call and exit: the instruction carried out in place
};

// An address space: shared by a process's threads, and by a vfork child
// with its parent until it execs.
struct Space {
    bool is_32_bit = false;
    std::vector<Mapping> mappings;
    std::map<std::uint64_t, Site> sites;
    std::map<std::uint64_t, Hook> hooks;
    std::set<std::uint64_t> retired_hooks; // a thread may still trap on one
    // Each executable file mapping looked at (start, end, inode), and
    // whether the scan covers it: its segment found, its writers watched.
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, bool> scanned;
    unsigned generation = 0; // of the mappings, for the symbols
};

struct Proc {
    pid_t pid = 0;
    ChangeBook book; // its Process in the report, and the changes seen
    std::shared_ptr<Space> space;
    bool watch_system_calls = false; // until the program's start, where the loader's calls are not hooked
    pid_t ending = 0;                // a thread at _exit: the others are held, read, until it goes on
    bool past_start_up = false;      // the program's start reached: start-up's mapping done
    // An exec the kernel would not let be dumped (set-user-ID, set-group-ID
    // taking effect, an unreadable program) takes the task's perf events
    // away, for it and what it starts: its new code is seen at its calls.
    bool unrecorded = false;
    ProcessSymbolsHandle symbols;
    unsigned symbols_generation = 0;
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, std::string> unscanned; // start, end, inode
};

struct Thread {
    pid_t tid = 0;
    pid_t proc = 0;          // 0: the command before its first exec
    bool first_stop_seen = false;
    ThreadMode seen;         // as the watched writes left it, or as read at a stop
    bool mapping_code = false; // in a call that maps code, while start-up's calls stop
    // In a munmap, or an mmap over what is there (MAP_FIXED), while calls
    // stop: the range whose code goes, forgotten at the call's exit.
    std::uint64_t replaced_start = 0, replaced_length = 0;
    bool loader_adding = false; // between the loader's RT_ADD and its RT_CONSISTENT
    std::uint64_t stepping_to = 0; // where a step over the loader's call that maps code ends
    bool end_read = false;   // its register read at its end
    bool exiting = false;    // at or past its exit stop
    bool held_at_end = false; // read and held, as another thread ends the process
    bool parked = false;     // stopped and held, while detaching
    int pending_signal = 0;  // to deliver when it is let go
    // A new task starts with its creator's mode, as read at its creation;
    // the creator is held there until the new task's first stop.
    pid_t creator = 0;
    bool inherited_known = false;
    FpModeBits inherited = 0;
    pid_t held_for = 0;      // the new task this one waits for
    // A vfork child holds its parent in the kernel until it execs or ends:
    // the parent cannot stop before that.
    pid_t vfork_child = 0;
    // CLONE_UNTRACED, cleared from a clone for its call: what to put back
    // after it, in the register or (clone3) in the argument struct.
    bool untraced_cleared = false;
    std::uint64_t clone_args = 0; // 0: the flags were in the register
    std::uint64_t flags_given = 0;
};

// Code a process maps, runs and unmaps between two of its stops is in no
// read of its mappings: a JIT's, or a file mapped outside the loader. perf
// tells each executable mapping as it is made (its mmap records, from an
// event on each processor that every task of the command inherits), and
// each is settled at its process's next stop. Where perf is refused, every
// system call stops instead, and each new mapping is read at its call's
// exit.
struct MappingRecords {
    std::vector<int> events;
    std::vector<unsigned char*> rings;
    // By process and thread, until that thread stops: another thread's stop
    // cannot tell whether a scan came before the code ran.
    std::map<std::pair<pid_t, pid_t>, std::vector<Mapping>> waiting;
    bool lost = false;                              // perf dropped some
    std::string refused;                            // why perf is not used; "" where it is
};

struct Watcher {
    std::vector<Process>* processes = nullptr;
    std::map<pid_t, Proc> procs;
    std::map<pid_t, Thread> threads;
    std::deque<std::pair<pid_t, int>> stops_collected; // stops and ends waited for, not yet taken
    std::map<pid_t, int> early_stops; // new tasks that stopped before their creator's event
    // By process, its thread at _exit, stopped until every other thread of
    // the process is held.
    std::map<pid_t, pid_t> holding;
    pid_t command = 0;
    bool command_ended = false;
    int command_status = 0;
    bool stop_with_command = false; // the command was stopped from the terminal
    bool letting_go = false;
    std::set<Space*> code_put_back; // while letting go
    // The command's seccomp filter stops the clones that ask to be left
    // untraced; without it, every system call of a process with
    // breakpoints stops. Told by the child over `launch_fd` before its exec.
    bool clone_filter = false;
    bool filter_word_read = false;
    int launch_fd = -1;
    MappingRecords records;
};

inline Process& record_of(Watcher& w, const Proc& proc) { return record_of(*w.processes, proc.book); }

// A thread's process, where it is still known.
inline Proc* proc_of(Watcher& w, const Thread& thread) {
    const auto proc = w.procs.find(thread.proc);
    return proc != w.procs.end() ? &proc->second : nullptr;
}

// Whether perf tells of the process's new code: else its calls that map code stop.
inline bool perf_tells_new_code(const Watcher& w, const Proc& proc) { return w.records.refused.empty() && !proc.unrecorded; }

// --- tracer_signals.cpp ------------------------------------------------------

// Set by the tracer's handlers: a signal that asks it to let go of the
// command, and the end of the time what the command leaves is watched for.
extern volatile sig_atomic_t let_go_signal;
extern volatile sig_atomic_t left_behind_time_up;
struct SavedDispositions {
    struct sigaction interrupt, quit, terminate, hang_up, terminal_stop, child, pipe, file_size;
};
SavedDispositions save_dispositions();
void take_tracer_signals(const SavedDispositions& saved, pid_t command);
void hold_let_go_signals();
void restore_dispositions(const SavedDispositions& saved);
void time_left_behind();
void stop_timing_left_behind();

// --- launch.cpp --------------------------------------------------------------

// Why the command did not start, as the child tells it over a close-on-exec
// pipe before it ends; nothing comes (end of file) once an exec succeeded.
enum class LaunchStage : int { exec, binary, shell };
struct LaunchFailure {
    LaunchStage stage;
    int error;
};
// A command forked and traced, waiting at its gate (the write end, until
// open_gate); `report` is the read end of its pipe. Where start_command
// fails, `child` is one to reap, or -1.
struct Launch {
    pid_t child = -1;
    int gate = -1, report = -1;
};
bool start_command(const std::string& file, const std::vector<std::string>& arguments, const SavedDispositions& saved,
                   Launch* launch, std::string* error);
bool open_gate(Launch& launch, std::string* error);
bool read_launch_failure(int report, LaunchFailure* failure);
std::size_t read_start(const char* file, char* out, std::size_t size);
bool is_binary_file(const char* file);
std::string interpreter_of(const std::string& file);
int launch_status(const LaunchFailure& failure);
std::string launch_reason(const std::string& file, const LaunchFailure& failure);
std::string why_refused(pid_t child, int cause);

// --- perf_records.cpp --------------------------------------------------------

// What one of perf's records tells, from its bytes (its header first): an
// executable mapping made (MMAP2) and by which process and thread, that
// records were lost, or nothing of use (another type, or too short).
struct MappingRecord {
    enum class Kind { other, mapping, lost } kind = Kind::other;
    pid_t pid = 0, tid = 0;
    Mapping mapping;
};
MappingRecord parse_mapping_record(const unsigned char* bytes, std::size_t size);
void open_mapping_records(MappingRecords& records, pid_t pid);
void read_mapping_records(MappingRecords& records);
void close_mapping_records(MappingRecords& records);

// --- new_code.cpp ------------------------------------------------------------

Mapping* mapping_at(Space& space, std::uint64_t address);
void forget_code_in(Space& space, std::uint64_t start, std::uint64_t end);
bool forget_code_gone(Space& space, pid_t tid);
void rescan(Watcher& w, Proc& proc, pid_t tid, bool loader_report = false);
bool scan_covers(const Space& space, pid_t tid, const Mapping& mapping, bool in_time = true);
void count_unscanned(Watcher& w, Proc& proc);
void settle_new_code(Watcher& w, Proc& proc, pid_t tid, bool scanned_now, bool every_thread = false,
                     bool loader_report = false);
void note_unscanned_code(Watcher& w, Proc& proc, pid_t tid);
void read_records(Watcher& w);
void note_mapping_call(const Proc& proc, Thread& thread, const __ptrace_syscall_info& call);
void settle_mapping_call(Watcher& w, Proc& proc, Thread& thread);
bool end_mapping_step(Watcher& w, Proc* proc, Thread& thread, int event, int signal_number);

// --- changes.cpp -------------------------------------------------------------

CodePlace place_of(Proc& proc, pid_t tid, std::uint64_t pc);
void record_change(Watcher& w, Proc& proc, Thread& thread, const Registers& registers, std::uint64_t pc,
                   FpModeBits before, FpModeBits after, bool watched);
void check_mode(Watcher& w, Proc* proc, Thread& thread, FpModeBits now);

// --- breakpoints.cpp ---------------------------------------------------------

void add_hook(Space& space, pid_t tid, std::uint64_t address, HookKind kind, std::uint64_t r_debug = 0);
void retire_hook(Space& space, pid_t tid, std::uint64_t address);
bool breakpoint_trap_queued(pid_t tid);
bool on_breakpoint(Watcher& w, Proc& proc, Thread& thread);

// --- tasks.cpp ---------------------------------------------------------------

void keep_early_stop(Watcher& w, pid_t tid, int status);
void start_task(Watcher& w, pid_t tid);
void on_new_task(Watcher& w, Proc* proc, Thread& creator, int event);
void on_exec(Watcher& w, Thread& thread);
void on_exit(Watcher& w, Proc* proc, Thread& thread);
void on_task_end(Watcher& w, pid_t tid, int status);
void resume(Watcher& w, Thread& thread, int signal_number = 0);
void read_at_end(Watcher& w, Proc* proc, Thread& thread);
void hold_other_threads(Watcher& w, Proc& proc, pid_t ending);
void go_on_where_held(Watcher& w);

// --- untraced_clones.cpp -----------------------------------------------------

bool install_clone_filter();
void settle_clone_filter(Watcher& w, pid_t tid);
void read_filter_word(Watcher& w);
void on_seccomp_clone(Watcher& w, Proc* proc, Thread& thread);
void keep_child_traced(Proc& proc, Thread& thread, long number, std::uint64_t first);
void put_back_untraced(Thread& thread, bool is_32_bit, bool in_memory);

// --- let_go.cpp --------------------------------------------------------------

void begin_letting_go(Watcher& w);
bool all_ready_to_let_go(const Watcher& w);
void read_what_is_let_go(Watcher& w);
bool let_go_of_parked(Watcher& w);

// --- stops.cpp ---------------------------------------------------------------

void handle_stop(Watcher& w, pid_t tid, int status);

} // namespace ptrace_watch
