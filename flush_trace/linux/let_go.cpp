// Letting go, without waiting (the loop waits between these steps): every
// remaining thread parked (stopped and held), what each holds read, every
// breakpoint byte put back, and every parked thread detached, so that
// processes that outlive the command run on as they would have without the
// watcher.
#include "watcher.h"

#include <cstring>

#include <sys/ptrace.h>
#include <unistd.h>

namespace ptrace_watch {

namespace {

// Whether a thread is let go of with the others: held, or held in the kernel
// by a vfork child that is. (One past its exit stop never stops again: a
// main thread that ended before the others waits as a zombie for them.)
bool ready_to_let_go(const Watcher& w, const Thread& thread) {
    if (thread.parked || thread.exiting) return true;
    const auto child = w.threads.find(thread.vfork_child);
    return thread.vfork_child != 0 && (child == w.threads.end() || child->second.parked);
}

// The code of one address space put back, through one of its held threads:
// only where it is still the file's, and still holds our byte (memory
// mapped over a library since is the program's).
void put_code_back(Space& space, pid_t tid) {
    forget_code_gone(space, tid);
    const int memory = open_memory(tid);
    const auto put_back = [&](std::uint64_t address, const unsigned char* original) {
        unsigned char now[sizeof kBreakpoint] = {};
        if (read_memory(tid, address, now, sizeof now) && std::memcmp(now, kBreakpoint, sizeof now) == 0) {
            write_code(memory, tid, address, original, sizeof kBreakpoint);
        }
    };
    for (const auto& site : space.sites) put_back(site.first, site.second.write.bytes);
    for (const auto& hook : space.hooks) put_back(hook.first, hook.second.original);
    if (memory >= 0) close(memory);
}

} // namespace

// Threads stopped already (at their event, held as their process ends, or
// at _exit waiting for the others to be held) are parked; every other one
// is interrupted, and parked at its stop (resume parks while letting go).
void begin_letting_go(Watcher& w) {
    w.letting_go = true;
    for (const auto& [pid, ending] : w.holding) {
        if (const auto thread = w.threads.find(ending); thread != w.threads.end()) thread->second.parked = true;
    }
    w.holding.clear();
    for (auto& entry : w.threads) {
        if (entry.second.held_for != 0 || entry.second.held_at_end) entry.second.parked = true;
        if (!entry.second.parked) ptrace(PTRACE_INTERRUPT, entry.first, nullptr, nullptr);
    }
}

bool all_ready_to_let_go(const Watcher& w) {
    for (const auto& entry : w.threads) {
        if (!ready_to_let_go(w, entry.second)) return false;
    }
    return true;
}

// What each parked thread holds as it is let go, against what was seen; a
// clone's flag as the program gave it (no one stops at its exit now); the
// code no scan covered, and every process said to run on.
void read_what_is_let_go(Watcher& w) {
    for (auto& entry : w.threads) {
        FpModeBits mode = 0;
        if (entry.second.parked && read_mode(entry.first, &mode)) check_mode(w, proc_of(w, entry.second), entry.second, mode);
    }
    for (auto& entry : w.threads) {
        const Proc* proc = proc_of(w, entry.second);
        if (proc != nullptr && entry.second.parked) put_back_untraced(entry.second, proc->space->is_32_bit, true);
    }
    std::set<Proc*> read;
    for (const auto& entry : w.threads) {
        Proc* proc = proc_of(w, entry.second);
        if (proc != nullptr && read.insert(proc).second) note_unscanned_code(w, *proc, entry.first);
    }
    for (auto& entry : w.procs) record_of(w, entry.second).still_running = true;
}

// Each address space's code put back once, then the parked threads let go.
// A vfork child let go of lets its parent stop at our interrupt, to be let
// go of in turn. Returns whether threads remain to be waited for.
bool let_go_of_parked(Watcher& w) {
    for (auto it = w.threads.begin(); it != w.threads.end();) {
        if (!it->second.parked) {
            // Past its exit stop: nothing to let go of, and its end may wait
            // for the threads let go.
            it = it->second.exiting ? w.threads.erase(it) : std::next(it);
            continue;
        }
        if (Proc* proc = proc_of(w, it->second); proc != nullptr && w.code_put_back.insert(proc->space.get()).second) {
            put_code_back(*proc->space, it->first);
        }
        ptrace(PTRACE_DETACH, it->first, nullptr, reinterpret_cast<void*>(static_cast<long>(it->second.pending_signal)));
        it = w.threads.erase(it);
    }
    return !w.threads.empty();
}

} // namespace ptrace_watch
