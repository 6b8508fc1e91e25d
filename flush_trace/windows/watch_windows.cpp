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

#include "windows/text.h"
#include "windows/watcher.h"

bool can_watch_commands() { return true; }

namespace windows_watch {

namespace {

constexpr DWORD kControlCExit = 0xC000013A; // STATUS_CONTROL_C_EXIT: a command left at Ctrl-C
constexpr DWORD kWaitSlice = 100;           // ms between looks at a Ctrl-C

// What the console handler reaches, on a thread of its own: a request to
// let go, and the letting go done.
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

void listen_to_console() {
    let_go_requested = 0;
    let_go_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void stop_listening_to_console() {
    SetEvent(let_go_done);
    SetConsoleCtrlHandler(on_console_event, FALSE);
    CloseHandle(let_go_done);
    let_go_done = nullptr;
}

using WaitForDebugEventExFunction = BOOL(WINAPI*)(LPDEBUG_EVENT, DWORD);

// WaitForDebugEventEx where the system has it (Wine does not).
BOOL wait_for_event(DEBUG_EVENT* event, DWORD milliseconds) {
    static const auto wait_ex = reinterpret_cast<WaitForDebugEventExFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WaitForDebugEventEx")));
    return wait_ex != nullptr ? wait_ex(event, milliseconds) : WaitForDebugEvent(event, milliseconds);
}

// Each event to the file of its concern; the answer to continue it with.
DWORD handle_event(Watcher& w, const DEBUG_EVENT& event) {
    switch (event.dwDebugEventCode) {
    case CREATE_PROCESS_DEBUG_EVENT: return on_create_process(w, event);
    case CREATE_THREAD_DEBUG_EVENT: return on_create_thread(w, event);
    case LOAD_DLL_DEBUG_EVENT: return on_load_dll(w, event);
    case UNLOAD_DLL_DEBUG_EVENT: return on_unload_dll(w, event);
    case EXCEPTION_DEBUG_EVENT: return on_exception(w, event);
    case EXIT_THREAD_DEBUG_EVENT: return on_exit_thread(w, event);
    case EXIT_PROCESS_DEBUG_EVENT: return on_exit_process(w, event);
    default: return check_at_event(w, event); // OUTPUT_DEBUG_STRING, RIP
    }
}

// How the watching ended.
enum class Ending { command_ended, let_go, lost };

// Every event of every debugged process, until the command ends (its end
// is then in w), Ctrl-C asks to let go, or the events stop coming (error
// says why).
Ending watch_events(Watcher& w, HANDLE command, std::string* error) {
    while (!w.command_ended) {
        if (let_go_requested != 0) return Ending::let_go;
        // A command let go to its own debugger: its end is seen on its handle.
        if (w.command_let_go && WaitForSingleObject(command, 0) == WAIT_OBJECT_0) {
            w.command_ended = GetExitCodeProcess(command, &w.command_status) != 0;
            break;
        }
        DEBUG_EVENT event;
        if (!wait_for_event(&event, kWaitSlice)) {
            if (GetLastError() == ERROR_SEM_TIMEOUT || GetLastError() == WAIT_TIMEOUT) continue;
            if (w.command_let_go) {
                WaitForSingleObject(command, kWaitSlice);
                continue;
            }
            *error = "lost the command: " + system_message(GetLastError());
            break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, handle_event(w, event));
    }
    return w.command_ended ? Ending::command_ended : Ending::lost;
}

// Every breakpoint byte put back, every event still queued answered as
// without the watcher, and every process let go to run on as it would have.
void let_go_of_everything(Watcher& w) {
    begin_letting_go(w);
    DEBUG_EVENT event;
    while (wait_for_event(&event, 0)) {
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer_letting_go(w, event));
        // A process that came since: too late to watch, let go of as it is.
        if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) DebugActiveProcessStop(event.dwProcessId);
    }
    finish_letting_go(w);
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
    listen_to_console();
    PROCESS_INFORMATION started{};
    if (const DWORD cause = start_debugged(wide, &started); cause != ERROR_SUCCESS) {
        stop_listening_to_console();
        // No process of the command ever ran: it is reported untraced, with
        // the system's reason and a shell's status.
        NeverRan never = never_ran(file, wide, cause);
        processes->push_back(std::move(never.process));
        outcome.status = never.status;
        return outcome;
    }
    Watcher w;
    w.processes = processes;
    w.command = started.dwProcessId;
    const Ending ending = watch_events(w, started.hProcess, &outcome.error);
    CloseHandle(started.hProcess);
    // What outlives the command runs on, let go.
    if (!w.procs.empty()) let_go_of_everything(w);
    stop_listening_to_console();
    if (ending == Ending::let_go) {
        outcome.status = static_cast<int>(kControlCExit);
    } else if (ending == Ending::lost) {
        if (outcome.error.empty()) outcome.error = "lost the command: no debugged process is left, yet it did not end";
        outcome.status = -1;
    } else {
        outcome.status = static_cast<int>(w.command_status);
    }
    return outcome;
}
