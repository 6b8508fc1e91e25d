// The watcher's state on Windows, and what each of its files offers the
// others. The loop (watch_windows.cpp), where every wait of the watcher is,
// takes every debug event of every debugged process and hands it to the
// file of its concern.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mode_writes.h"
#include "objects_pe.h"
#include "trace.h"
#include "watch_core.h"

namespace windows_watch {

constexpr unsigned char kBreakpoint = 0xCC;

// What the watcher reads of a loaded image's headers in memory.
struct ImageLayout {
    std::uint32_t size = 0;
    std::uint32_t exceptions = 0, exceptions_size = 0; // .pdata
    std::uint32_t exports = 0, exports_size = 0;
};

struct Module {
    std::uint64_t base = 0, end = 0;
    std::string path;
    const PeFacts* facts = nullptr; // null where the file could not be read
    std::uint64_t file = 0;         // the path's number, for CodeSpot
    ImageLayout layout;
};

enum class HookKind { entry, exit_thread, exit_process, create_process, debug_attach, make_code };
struct Hook {
    HookKind kind;
    unsigned char original;
    const char* function = nullptr; // the function hooked (make_code tells its calls apart by it)
};

struct Traced {
    DWORD pid = 0;
    HANDLE handle = nullptr;
    ChangeBook book; // its Process in the report, and the changes seen
    bool loader_breakpoint_seen = false;
    std::uint64_t ntdll_base = 0, ntdll_end = 0; // where the loader's own breakpoint is
    bool watched = true; // false: a 32-bit program, which the 64-bit scan cannot read
    bool walkable = false; // dbghelp told of it, at its first stack walk (~50 ms under Wine)
    std::map<std::uint64_t, Site> sites;
    std::map<std::uint64_t, Hook> hooks;
    std::map<std::uint64_t, Module> modules; // by base
    DWORD exiting_thread = 0;                // the thread that called RtlExitUserProcess
    std::size_t code_made = 0; // memory made executable outside its images while it ran
    // A thread that runs one instruction of its own (a hooked function's
    // first, or a writer the watcher cannot carry out) while the others are
    // held: the breakpoint at step_at goes back after it.
    DWORD stepping = 0;
    std::uint64_t step_at = 0;
    std::vector<HANDLE> held;
};

struct TracedThread {
    DWORD tid = 0;
    DWORD pid = 0;
    HANDLE handle = nullptr;
    std::uint64_t teb = 0; // GS's base
    ThreadMode seen;
    bool end_read = false;
};

struct Watcher {
    std::vector<Process>* processes = nullptr;
    std::map<DWORD, Traced> procs;
    std::map<DWORD, TracedThread> threads;
    std::map<std::string, std::uint64_t> files; // a number for each module path
    DWORD command = 0;
    bool command_let_go = false; // to its own child's debugger: its end is waited for on its handle
    bool command_ended = false;
    DWORD command_status = 0;
};

// A process's record in the report.
inline Process& record_of(Watcher& w, const Traced& proc) { return record_of(*w.processes, proc.book); }

// --- Registers ---------------------------------------------------------------

inline bool get_context(HANDLE thread, CONTEXT* context) {
    std::memset(context, 0, sizeof *context);
    context->ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT;
    return GetThreadContext(thread, context) != 0;
}

// Wine keeps the register in the FXSAVE area (and applies only that one).
inline FpModeBits mode_of(const CONTEXT& context) { return context.FltSave.MxCsr; }

inline void set_mode(CONTEXT& context, std::uint32_t value) {
    context.FltSave.MxCsr = value;
    context.MxCsr = value;
}

// --- launch.cpp --------------------------------------------------------------

// The command's arguments as the system holds them, in full.
std::vector<std::wstring> wide_arguments(const std::vector<std::string>& arguments);
// Starts the command, debugged with every process it starts; the system's
// error where it cannot.
DWORD start_debugged(const std::vector<std::wstring>& wide, PROCESS_INFORMATION* started);
// A command that never ran, as a shell tells it: its one process, untraced
// with the reason, and the status.
struct NeverRan {
    Process process;
    int status;
};
NeverRan never_ran(const std::string& file, const std::vector<std::wstring>& wide, DWORD cause);

// --- memory.cpp --------------------------------------------------------------

bool read_memory(HANDLE process, std::uint64_t address, void* out, std::size_t size);
bool write_code_byte(HANDLE process, std::uint64_t address, unsigned char byte);

// --- images.cpp --------------------------------------------------------------

// The path of an open file as Windows names it ("C:\..."), "" where it cannot.
std::string path_of_file(HANDLE file);
const Module* module_at(const Traced& proc, std::uint64_t address);
// A module loaded at base: its writers watched, the system's functions in
// it hooked.
void add_module(Watcher& w, Traced& proc, std::uint64_t base, HANDLE file, std::uint64_t name_pointer, bool unicode);
DWORD on_load_dll(Watcher& w, const DEBUG_EVENT& event);
DWORD on_unload_dll(Watcher& w, const DEBUG_EVENT& event);

// --- changes.cpp -------------------------------------------------------------

void record_change(Watcher& w, Traced& proc, const TracedThread& thread, const CONTEXT& context, std::uint64_t pc,
                   FpModeBits before, FpModeBits after, bool watched);
void check_mode(Watcher& w, Traced& proc, TracedThread& thread, const CONTEXT& context);
void check_thread(Watcher& w, Traced& proc, TracedThread& thread);
DWORD check_at_event(Watcher& w, const DEBUG_EVENT& event);
void end_stack_walks(Traced& proc);

// --- breakpoints.cpp ---------------------------------------------------------

void add_hook(Traced& proc, std::uint64_t address, HookKind kind, const char* function = nullptr);
void end_step(Traced& proc);
DWORD on_exception(Watcher& w, const DEBUG_EVENT& event);

// --- unscanned_code.cpp ------------------------------------------------------

void note_unscanned_code(Watcher& w, Traced& proc);
void note_code_made(Traced& proc, const CONTEXT& context, const std::string& function);

// --- processes.cpp -----------------------------------------------------------

DWORD on_create_process(Watcher& w, const DEBUG_EVENT& event);
DWORD on_create_thread(Watcher& w, const DEBUG_EVENT& event);
DWORD on_exit_thread(Watcher& w, const DEBUG_EVENT& event);
DWORD on_exit_process(Watcher& w, const DEBUG_EVENT& event);
void read_at_end(Watcher& w, Traced& proc, TracedThread& thread, const CONTEXT& context, bool whole_process);
void count_debugged_child(Watcher& w, const Traced& proc, const CONTEXT& context);

// --- letting_go.cpp ----------------------------------------------------------

// Letting go of everything, in three steps around the loop's last waits:
// no process killed with the watcher, and every breakpoint byte put back;
// each event still queued answered as without the watcher; then every
// thread read a last time and every process let go.
void begin_letting_go(Watcher& w);
DWORD answer_letting_go(Watcher& w, const DEBUG_EVENT& event);
void finish_letting_go(Watcher& w);
// Lets go of process pid, which the command's process attacher is about to
// debug itself (not where it attaches to itself).
void let_go_for_command(Watcher& w, DWORD attacher, DWORD pid);

} // namespace windows_watch
