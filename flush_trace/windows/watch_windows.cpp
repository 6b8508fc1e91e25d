// The watcher on Windows x86-64, through the Windows debugging interface:
// the one loop, where every wait of the watcher lives. Around it, one file
// per concern (watcher.h says which), and the core all watchers share
// (watch_core.h).
//
// The command is started with DEBUG_PROCESS, so every process it starts is
// debugged too. The program is scanned at CREATE_PROCESS and each DLL at
// LOAD_DLL (which comes before the DLL's initializer) for LDMXCSR and
// VLDMXCSR; each one gets an int3, and the watcher carries the instruction
// out for the thread that reaches it (reads its operand, sets the register,
// moves past it): no thread ever runs the code without its breakpoint. Every
// thread's register is read at its other debug events, and at its end on
// ntdll's RtlExitUserThread and RtlExitUserProcess, as Windows gives no
// register at EXIT_THREAD or EXIT_PROCESS.
//
// A new thread, and a new process, starts with the default MXCSR (0x1f80),
// not with its creator's: Windows sets it so. The first register read of
// each is its own start, never a change against its creator.
#include "watch.h"

#include <windows.h>
#include <dbghelp.h>

#include "windows/text.h"
#include "windows/watcher.h"

bool can_watch_commands() { return true; }

namespace windows_watch {

namespace {

constexpr DWORD kControlCExit = 0xC000013A;    // STATUS_CONTROL_C_EXIT: a command left at Ctrl-C
constexpr DWORD kWaitSlice = 100;              // ms between looks at a Ctrl-C

DWORD handle_event(Watcher& w, const DEBUG_EVENT& event) {
    const auto proc = w.procs.find(event.dwProcessId);
    const auto thread = w.threads.find(event.dwThreadId);
    const bool watched = proc != w.procs.end() && proc->second.watched;
    switch (event.dwDebugEventCode) {
    case CREATE_PROCESS_DEBUG_EVENT:
        on_create_process(w, event);
        return DBG_CONTINUE;
    case CREATE_THREAD_DEBUG_EVENT:
        add_thread(w, event.dwProcessId, event.dwThreadId, event.u.CreateThread.hThread,
                   reinterpret_cast<std::uint64_t>(event.u.CreateThread.lpThreadLocalBase));
        return DBG_CONTINUE;
    case LOAD_DLL_DEBUG_EVENT:
        if (watched) {
            add_module(w, proc->second, reinterpret_cast<std::uint64_t>(event.u.LoadDll.lpBaseOfDll),
                       event.u.LoadDll.hFile, reinterpret_cast<std::uint64_t>(event.u.LoadDll.lpImageName),
                       event.u.LoadDll.fUnicode != 0);
        }
        if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
        break;
    case UNLOAD_DLL_DEBUG_EVENT:
        if (watched) remove_module(proc->second, reinterpret_cast<std::uint64_t>(event.u.UnloadDll.lpBaseOfDll));
        break;
    case EXCEPTION_DEBUG_EVENT:
        if (!watched) {
            if (proc != w.procs.end() && !proc->second.loader_breakpoint_seen &&
                event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
                proc->second.loader_breakpoint_seen = true;
                return DBG_CONTINUE;
            }
            return DBG_EXCEPTION_NOT_HANDLED;
        }
        return on_exception(w, event);
    case EXIT_THREAD_DEBUG_EVENT:
        on_exit_thread(w, event.dwThreadId);
        return DBG_CONTINUE;
    case EXIT_PROCESS_DEBUG_EVENT:
        on_exit_process(w, event);
        return DBG_CONTINUE;
    default: // OUTPUT_DEBUG_STRING, RIP
        break;
    }
    if (watched && thread != w.threads.end()) check_thread(w, proc->second, thread->second);
    return DBG_CONTINUE;
}

// --- Waiting, and letting go -----------------------------------------------------------

using WaitForDebugEventExFunction = BOOL(WINAPI*)(LPDEBUG_EVENT, DWORD);

// WaitForDebugEventEx where the system has it (Wine does not).
BOOL wait_for_event(DEBUG_EVENT* event, DWORD milliseconds) {
    static const auto wait_ex = reinterpret_cast<WaitForDebugEventExFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WaitForDebugEventEx")));
    return wait_ex != nullptr ? wait_ex(event, milliseconds) : WaitForDebugEvent(event, milliseconds);
}

volatile LONG let_go_requested = 0;
HANDLE let_go_done = nullptr;

// Ctrl-C and Ctrl-Break reach the command too, which shares our console: the
// watcher lets go of it and leaves it to them. A closing console gives us a
// few seconds, which the letting go needs.
BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        InterlockedExchange(&let_go_requested, 1);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        InterlockedExchange(&let_go_requested, 1);
        if (let_go_done != nullptr) WaitForSingleObject(let_go_done, 4000);
        return TRUE;
    default:
        return FALSE;
    }
}

// Every breakpoint byte put back, every event still queued answered as
// without the watcher, and every process let go to run on as it would have.
void let_go_of_everything(Watcher& w) {
    DebugSetProcessKillOnExit(FALSE);
    for (auto& [pid, proc] : w.procs) {
        for (const auto& [address, site] : proc.sites) write_code_byte(proc.handle, address, site.original);
        for (const auto& [address, hook] : proc.hooks) write_code_byte(proc.handle, address, hook.original);
    }
    // A thread that reached a breakpoint before its byte went back runs the
    // original instruction instead.
    DEBUG_EVENT event;
    while (wait_for_event(&event, 0)) {
        DWORD answer = DBG_CONTINUE;
        const auto proc = w.procs.find(event.dwProcessId);
        const auto thread = w.threads.find(event.dwThreadId);
        if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT && proc != w.procs.end() && thread != w.threads.end()) {
            const EXCEPTION_RECORD& exception = event.u.Exception.ExceptionRecord;
            const auto address = reinterpret_cast<std::uint64_t>(exception.ExceptionAddress);
            if (proc->second.stepping == event.dwThreadId) {
                end_step(proc->second);
                if (exception.ExceptionCode != EXCEPTION_SINGLE_STEP) answer = DBG_EXCEPTION_NOT_HANDLED;
            } else if (exception.ExceptionCode == EXCEPTION_BREAKPOINT &&
                       (proc->second.sites.count(address) || proc->second.hooks.count(address))) {
                CONTEXT context;
                if (get_context(thread->second.handle, &context)) {
                    context.Rip = address;
                    SetThreadContext(thread->second.handle, &context);
                }
            } else {
                answer = DBG_EXCEPTION_NOT_HANDLED;
            }
        } else if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
            answer = DBG_EXCEPTION_NOT_HANDLED;
        } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT && event.u.LoadDll.hFile != nullptr) {
            CloseHandle(event.u.LoadDll.hFile);
        } else if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
            // Too late to watch: let go of it too, as it is.
            if (event.u.CreateProcessInfo.hFile != nullptr) CloseHandle(event.u.CreateProcessInfo.hFile);
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
            DebugActiveProcessStop(event.dwProcessId);
            continue;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer);
    }
    for (auto& [pid, proc] : w.procs) {
        if (proc.stepping != 0) end_step(proc);
        // What each thread holds as it is let go, against what was seen.
        for (auto& [tid, thread] : w.threads) {
            if (thread.pid != pid || SuspendThread(thread.handle) == static_cast<DWORD>(-1)) continue;
            if (proc.watched) check_thread(w, proc, thread);
            ResumeThread(thread.handle);
        }
        record_of(*w.processes, proc.book).still_running = true;
        note_unscanned_code(w, proc);
        if (proc.walkable) SymCleanup(proc.handle);
        DebugActiveProcessStop(pid);
    }
    w.threads.clear();
    w.procs.clear();
}

} // namespace

} // namespace windows_watch

using namespace windows_watch;

// No clone is stopped on Windows (every new thread and process comes to the
// watcher as a debug event), and every DLL's code is seen at its load: the
// outcome names no way for either.
WatchOutcome watch_command(const std::string& file, const std::vector<std::string>& arguments,
                           std::vector<Process>* processes) {
    WatchOutcome outcome;
    const std::vector<std::wstring> wide = wide_arguments(arguments);
    std::wstring command_line;
    for (const std::wstring& argument : wide) command_line += (command_line.empty() ? L"" : L" ") + quoted(argument);

    let_go_requested = 0;
    let_go_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    // The console, standard handles, environment and working folder are
    // ours, passed on as they are; CreateProcess searches for the program
    // as cmd.exe would.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, DEBUG_PROCESS, nullptr, nullptr, &startup,
                        &started)) {
        const DWORD cause = GetLastError();
        SetConsoleCtrlHandler(on_console_event, FALSE);
        CloseHandle(let_go_done);
        let_go_done = nullptr;
        // No process of the command ever ran: it is reported untraced, with
        // the system's reason and a shell's status.
        const std::string command = wide.empty() ? file : utf8_of(wide.front());
        std::string reason = system_message(cause);
        if (const std::size_t insert = reason.find("%1"); insert != std::string::npos) {
            reason.replace(insert, 2, command); // "Bad EXE format for %1"
        }
        // A folder, as a shell says it.
        const DWORD attributes = wide.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide.front().c_str());
        const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (folder) reason = "Is a directory";
        processes->push_back(never_ran_process(0, command, reason));
        outcome.status = folder ? 126 : launch_status(cause);
        return outcome;
    }
    // The debug events bring their own handles to both; the process's is
    // kept for a command let go to a debugger of its own.
    CloseHandle(started.hThread);

    Watcher w;
    w.processes = processes;
    w.command = started.dwProcessId;
    bool let_go = false;
    while (!w.command_ended) {
        if (let_go_requested != 0) {
            let_go = true;
            break;
        }
        if (w.command_let_go && WaitForSingleObject(started.hProcess, 0) == WAIT_OBJECT_0) {
            w.command_ended = GetExitCodeProcess(started.hProcess, &w.command_status) != 0;
            break;
        }
        DEBUG_EVENT event;
        if (!wait_for_event(&event, kWaitSlice)) {
            if (GetLastError() == ERROR_SEM_TIMEOUT || GetLastError() == WAIT_TIMEOUT) continue;
            if (w.command_let_go) {
                WaitForSingleObject(started.hProcess, kWaitSlice);
                continue;
            }
            outcome.error = "lost the command: " + system_message(GetLastError());
            break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, handle_event(w, event));
    }
    CloseHandle(started.hProcess);
    // What outlives the command runs on, let go.
    if (!w.procs.empty()) let_go_of_everything(w);
    SetEvent(let_go_done);
    SetConsoleCtrlHandler(on_console_event, FALSE);
    CloseHandle(let_go_done);
    let_go_done = nullptr;
    if (let_go) {
        outcome.status = static_cast<int>(kControlCExit);
    } else if (!w.command_ended) {
        if (outcome.error.empty()) outcome.error = "lost the command: no debugged process is left, yet it did not end";
        outcome.status = -1;
    } else {
        outcome.status = static_cast<int>(w.command_status);
    }
    return outcome;
}
