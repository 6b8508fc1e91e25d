// Processes and threads: as they are created, as they end (each thread's
// register read at its end), and the start and end each process is reported
// with.
#include "windows/watcher.h"

#include <windows.h>
#include <dbghelp.h>

#include "windows/text.h"

namespace windows_watch {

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

void on_create_process(Watcher& w, const DEBUG_EVENT& event) {
    const CREATE_PROCESS_DEBUG_INFO& info = event.u.CreateProcessInfo;
    Traced& proc = w.procs[event.dwProcessId];
    proc.pid = event.dwProcessId;
    proc.handle = info.hProcess;
    proc.book.record = add_process_record(*w.processes, static_cast<long>(proc.pid), path_of_file(info.hFile));
    Process& record = record_of(*w.processes, proc.book);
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
}

void on_exit_thread(Watcher& w, DWORD tid) {
    const auto thread = w.threads.find(tid);
    if (thread == w.threads.end()) return;
    const auto proc = w.procs.find(thread->second.pid);
    if (proc != w.procs.end() && proc->second.watched) {
        count_unread_end(record_of(*w.processes, proc->second.book), thread->second.end_read);
    }
    w.threads.erase(thread);
}

void on_exit_process(Watcher& w, const DEBUG_EVENT& event) {
    const auto proc = w.procs.find(event.dwProcessId);
    if (proc != w.procs.end()) {
        Process& record = record_of(*w.processes, proc->second.book);
        const auto exiting = w.threads.find(proc->second.exiting_thread);
        if (exiting != w.threads.end()) record_exit(record, exiting->second.seen);
        for (auto it = w.threads.begin(); it != w.threads.end();) {
            if (it->second.pid != event.dwProcessId) {
                ++it;
                continue;
            }
            if (proc->second.watched) count_unread_end(record, it->second.end_read);
            it = w.threads.erase(it);
        }
        if (proc->second.walkable) SymCleanup(proc->second.handle);
        w.procs.erase(proc);
    }
    if (event.dwProcessId == w.command) {
        w.command_ended = true;
        w.command_status = event.u.ExitProcess.dwExitCode;
    }
}

} // namespace windows_watch
