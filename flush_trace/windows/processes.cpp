// Processes and threads: as they are created (each one's first register
// its own start), as they end (each thread's register read at its end, or
// counted unread), and the processes the command starts under a debugger of
// its own.
#include "windows/watcher.h"

namespace windows_watch {

namespace {

void add_thread(Watcher& w, DWORD pid, DWORD tid, HANDLE handle, std::uint64_t teb) {
    TracedThread& thread = w.threads[tid];
    thread.tid = tid;
    thread.pid = pid;
    thread.handle = handle;
    thread.teb = teb;
    CONTEXT context;
    // Its own start (0x1f80 as Windows starts every thread), not a change.
    if (get_context(handle, &context)) thread.seen = ThreadMode{true, mode_of(context)};
}

// Every thread of an ended process forgotten, each one counted that ended
// with its register unread.
void forget_threads(Watcher& w, const Traced& proc) {
    Process& record = record_of(w, proc);
    for (auto it = w.threads.begin(); it != w.threads.end();) {
        if (it->second.pid != proc.pid) {
            ++it;
            continue;
        }
        if (proc.watched) count_unread_end(record, it->second.end_read);
        it = w.threads.erase(it);
    }
}

} // namespace

DWORD on_create_process(Watcher& w, const DEBUG_EVENT& event) {
    const CREATE_PROCESS_DEBUG_INFO& info = event.u.CreateProcessInfo;
    Traced& proc = w.procs[event.dwProcessId];
    proc.pid = event.dwProcessId;
    proc.handle = info.hProcess;
    proc.book.record = add_process_record(*w.processes, static_cast<long>(proc.pid), path_of_file(info.hFile));
    Process& record = record_of(w, proc);
    record.main_thread = static_cast<long>(event.dwThreadId);
    add_thread(w, proc.pid, event.dwThreadId, info.hThread, reinterpret_cast<std::uint64_t>(info.lpThreadLocalBase));
    record_start(record, w.threads[event.dwThreadId].seen);
    BOOL is_32_bit = FALSE;
    if (IsWow64Process(proc.handle, &is_32_bit) && is_32_bit) {
        proc.watched = false;
        record.traced = false;
        record.reason = "a 32-bit program: flush_trace watches only 64-bit ones on Windows";
    } else {
        add_module(w, proc, reinterpret_cast<std::uint64_t>(info.lpBaseOfImage), info.hFile,
                   reinterpret_cast<std::uint64_t>(info.lpImageName), info.fUnicode != 0);
        // Start-up lasts until the program's entry point.
        add_hook(proc, reinterpret_cast<std::uint64_t>(info.lpStartAddress), HookKind::entry);
    }
    if (info.hFile != nullptr) CloseHandle(info.hFile);
    return DBG_CONTINUE;
}

DWORD on_create_thread(Watcher& w, const DEBUG_EVENT& event) {
    add_thread(w, event.dwProcessId, event.dwThreadId, event.u.CreateThread.hThread,
               reinterpret_cast<std::uint64_t>(event.u.CreateThread.lpThreadLocalBase));
    return DBG_CONTINUE;
}

// The register of a thread about to end (and at RtlExitUserProcess, of
// every thread of its process, which ends with it).
void read_at_end(Watcher& w, Traced& proc, TracedThread& thread, const CONTEXT& context, bool whole_process) {
    check_mode(w, proc, thread, context);
    thread.end_read = true;
    if (!whole_process) return;
    note_unscanned_code(w, proc);
    proc.exiting_thread = thread.tid;
    for (auto& [id, other] : w.threads) {
        if (other.pid != proc.pid || id == thread.tid) continue;
        CONTEXT other_context;
        if (get_context(other.handle, &other_context)) {
            check_mode(w, proc, other, other_context);
            other.end_read = true;
        }
    }
}

DWORD on_exit_thread(Watcher& w, const DEBUG_EVENT& event) {
    const auto thread = w.threads.find(event.dwThreadId);
    if (thread == w.threads.end()) return DBG_CONTINUE;
    const auto proc = w.procs.find(thread->second.pid);
    if (proc != w.procs.end() && proc->second.watched) {
        count_unread_end(record_of(w, proc->second), thread->second.end_read);
    }
    w.threads.erase(thread);
    return DBG_CONTINUE;
}

// A process's end: its mode at exit is its exiting thread's, as last seen.
DWORD on_exit_process(Watcher& w, const DEBUG_EVENT& event) {
    if (const auto proc = w.procs.find(event.dwProcessId); proc != w.procs.end()) {
        const auto exiting = w.threads.find(proc->second.exiting_thread);
        if (exiting != w.threads.end()) record_exit(record_of(w, proc->second), exiting->second.seen);
        forget_threads(w, proc->second);
        end_stack_walks(proc->second);
        w.procs.erase(proc);
    }
    if (event.dwProcessId == w.command) {
        w.command_ended = true;
        w.command_status = event.u.ExitProcess.dwExitCode;
    }
    return DBG_CONTINUE;
}

// CreateProcessInternalW, at its first instruction: a process started with
// debug flags is debugged by the program and never reaches the watcher; it
// is counted. Its 7th argument, the creation flags, is on the stack, past
// the return address and the four arguments' home.
void count_debugged_child(Watcher& w, const Traced& proc, const CONTEXT& context) {
    DWORD flags = 0;
    if (read_memory(proc.handle, context.Rsp + 7 * 8, &flags, sizeof flags) &&
        (flags & (DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS)) != 0) {
        ++record_of(w, proc).debugged_children;
    }
}

} // namespace windows_watch
