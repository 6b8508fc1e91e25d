// Letting go: of a process the command's own debugger attaches to.
#include "windows/watcher.h"

#include <windows.h>
#include <dbghelp.h>

namespace windows_watch {

// The command's own debugger is about to attach to a process we debug:
// every code byte put back and the process let go, so that its attach
// succeeds as without us. What it did until then is kept.
void let_go_for_command(Watcher& w, DWORD pid) {
    const auto it = w.procs.find(pid);
    if (it == w.procs.end()) return;
    Traced& proc = it->second;
    if (proc.stepping != 0) end_step(proc);
    for (const auto& [address, site] : proc.sites) write_code_byte(proc.handle, address, site.original);
    for (const auto& [address, hook] : proc.hooks) write_code_byte(proc.handle, address, hook.original);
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
    record_of(*w.processes, proc.book).debugged_by_command = true;
    if (pid == w.command) w.command_let_go = true;
    record_of(*w.processes, proc.book).still_running = true;
    if (proc.walkable) SymCleanup(proc.handle);
    DebugActiveProcessStop(pid);
    w.procs.erase(it);
}

} // namespace windows_watch
