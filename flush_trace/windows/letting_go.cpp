// Letting go: of every process at the end (their code put back, the events
// still queued answered as without the watcher, each thread's register read
// a last time), and of a process the command's own debugger attaches to.
// The queued events are waited for in the loop (watch_windows.cpp).
#include "windows/watcher.h"

namespace windows_watch {

namespace {

// Every byte a breakpoint took put back: the code as without the watcher.
void put_back_code(const Traced& proc) {
    for (const auto& [address, site] : proc.sites) write_code_byte(proc.handle, address, site.original);
    for (const auto& [address, hook] : proc.hooks) write_code_byte(proc.handle, address, hook.original);
}

// The process no longer debugged, and its record saying it ran on.
void detach(Watcher& w, Traced& proc) {
    record_of(w, proc).still_running = true;
    end_stack_walks(proc);
    DebugActiveProcessStop(proc.pid);
}

// A thread at a breakpoint that went back after it reached it runs the
// original instruction instead; the single step of a thread run alone ends
// as it would; any other exception is the program's.
DWORD exception_let_go(Watcher& w, const DEBUG_EVENT& event) {
    const auto proc = w.procs.find(event.dwProcessId);
    const auto thread = w.threads.find(event.dwThreadId);
    if (proc == w.procs.end() || thread == w.threads.end()) return DBG_EXCEPTION_NOT_HANDLED;
    const EXCEPTION_RECORD& exception = event.u.Exception.ExceptionRecord;
    const auto address = reinterpret_cast<std::uint64_t>(exception.ExceptionAddress);
    if (proc->second.stepping == event.dwThreadId) {
        end_step(proc->second);
        return exception.ExceptionCode == EXCEPTION_SINGLE_STEP ? DBG_CONTINUE : DBG_EXCEPTION_NOT_HANDLED;
    }
    if (exception.ExceptionCode != EXCEPTION_BREAKPOINT ||
        (!proc->second.sites.count(address) && !proc->second.hooks.count(address))) {
        return DBG_EXCEPTION_NOT_HANDLED;
    }
    CONTEXT context;
    if (get_context(thread->second.handle, &context)) {
        context.Rip = address;
        SetThreadContext(thread->second.handle, &context);
    }
    return DBG_CONTINUE;
}

} // namespace

void begin_letting_go(Watcher& w) {
    DebugSetProcessKillOnExit(FALSE);
    for (const auto& [pid, proc] : w.procs) put_back_code(proc);
}

DWORD answer_letting_go(Watcher& w, const DEBUG_EVENT& event) {
    switch (event.dwDebugEventCode) {
    case EXCEPTION_DEBUG_EVENT:
        return exception_let_go(w, event);
    case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
        return DBG_CONTINUE;
    case CREATE_PROCESS_DEBUG_EVENT:
        if (event.u.CreateProcessInfo.hFile != nullptr) CloseHandle(event.u.CreateProcessInfo.hFile);
        return DBG_CONTINUE;
    default:
        return DBG_CONTINUE;
    }
}

void finish_letting_go(Watcher& w) {
    for (auto& [pid, proc] : w.procs) {
        if (proc.stepping != 0) end_step(proc);
        // What each thread holds as it is let go, against what was seen.
        for (auto& [tid, thread] : w.threads) {
            if (thread.pid != pid || SuspendThread(thread.handle) == static_cast<DWORD>(-1)) continue;
            if (proc.watched) check_thread(w, proc, thread);
            ResumeThread(thread.handle);
        }
        note_unscanned_code(w, proc);
        detach(w, proc);
    }
    w.threads.clear();
    w.procs.clear();
}

// The command's own debugger is about to attach to a process we debug:
// every code byte put back and the process let go, so that its attach
// succeeds as without us. What it did until then is kept.
void let_go_for_command(Watcher& w, DWORD attacher, DWORD pid) {
    const auto it = w.procs.find(pid);
    if (pid == attacher || it == w.procs.end()) return;
    Traced& proc = it->second;
    if (proc.stepping != 0) end_step(proc);
    put_back_code(proc);
    for (auto thread = w.threads.begin(); thread != w.threads.end();) {
        if (thread->second.pid != pid) {
            ++thread;
            continue;
        }
        if (proc.watched) check_thread(w, proc, thread->second);
        thread = w.threads.erase(thread);
    }
    // Not walked for unscanned code: it may be let go before the events of
    // its images have come, and is not vouched for from here on anyway.
    record_of(w, proc).debugged_by_command = true;
    if (pid == w.command) w.command_let_go = true;
    detach(w, proc);
    w.procs.erase(it);
}

} // namespace windows_watch
