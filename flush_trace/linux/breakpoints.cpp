// Breakpoints: a thread at one of our sites has the write it stands on
// carried out for it (its value as the processor would load it, or the
// fault it would raise); a thread at one of our hooks (the loader's
// debugger hook, the C library's start, main, exec, _exit, the loader's
// mapping calls) is handled by the hook's kind.
#include "watcher.h"

#include <csignal>
#include <cstring>

#include <sys/mman.h>
#include <sys/ptrace.h>

namespace ptrace_watch {

void add_hook(Space& space, pid_t tid, std::uint64_t address, HookKind kind, std::uint64_t r_debug) {
    if (space.hooks.count(address) || space.sites.count(address)) return;
    Hook hook{kind, {}, r_debug, {}};
    if (!read_memory(tid, address, hook.first, sizeof hook.first)) return;
    std::memcpy(hook.original, hook.first, sizeof kBreakpoint);
    // The loader's hook is an empty function, carried out as a return; exec's
    // first instruction is carried out in place.
    if (kind == HookKind::debug_state && !is_empty_function(hook.first)) return;
    if ((kind == HookKind::exec || kind == HookKind::mapping_call || kind == HookKind::exit) &&
        in_place_length(hook.first, space.is_32_bit) == 0) {
        return;
    }
    if (!write_code(-1, tid, address, kBreakpoint, sizeof kBreakpoint)) return;
    space.hooks[address] = hook;
    space.retired_hooks.erase(address);
}

void retire_hook(Space& space, pid_t tid, std::uint64_t address) {
    const auto hook = space.hooks.find(address);
    if (hook == space.hooks.end()) return;
    write_code(-1, tid, address, hook->second.original, sizeof kBreakpoint);
    space.hooks.erase(hook);
    space.retired_hooks.insert(address);
}

// Whether the thread's own queue holds the SIGTRAP of a breakpoint.
bool breakpoint_trap_queued(pid_t tid) {
    __ptrace_peeksiginfo_args which{0, 0, 8};
    siginfo_t queued[8];
    const long count = ptrace(PTRACE_PEEKSIGINFO, tid, &which, queued);
    for (long i = 0; i < count; ++i) {
        if (queued[i].si_signo == SIGTRAP && queued[i].si_code == SI_KERNEL) return true;
    }
    return false;
}

namespace {

// A fault the real instruction would have raised, raised as it would.
void raise_fault(Watcher& w, Thread& thread, Registers& registers, std::uint64_t address, int code,
                 std::uint64_t fault_address) {
    program_counter(registers) = address;
    set_registers(thread.tid, registers);
    siginfo_t info{};
    info.si_signo = SIGSEGV;
    info.si_code = code;
    info.si_addr = reinterpret_cast<void*>(fault_address);
    ptrace(PTRACE_SETSIGINFO, thread.tid, nullptr, &info);
    resume(w, thread, SIGSEGV);
}

// A thread at one of our breakpoints: carry out the write it stands on.
void carry_out_write(Watcher& w, Proc& proc, Thread& thread, Registers& registers, std::uint64_t address,
                     const Site& site) {
    FpRegisters fp;
    if (!get_fp_registers(thread.tid, &fp)) {
        raise_fault(w, thread, registers, address, SI_KERNEL, 0);
        return;
    }
    const WrittenValue written = value_written(thread.tid, registers, address, site.write, fp);
    if (written.faults) {
        raise_fault(w, thread, registers, address, written.fault_code, written.fault_address);
        return;
    }
    const FpModeBits found = mode_of(fp);
    const std::uint64_t trapped_at = program_counter(registers);
    // A change the register shows is placed where the thread trapped; the
    // write itself, at its instruction.
    const auto record = [&](FpModeBits before, FpModeBits after, bool watched) {
        program_counter(registers) = watched ? address : trapped_at;
        record_change(w, proc, thread, registers, program_counter(registers), before, after, watched);
    };
    const auto carry_out = [&] {
        set_mode(fp, written.value);
        program_counter(registers) = address + site.write.length;
        // The mode last, so that a thread killed before it was set (either
        // call then fails) holds what it had. The same value again (fesetenv
        // of the environment in force, say): left as it is, one call fewer.
        return set_registers(thread.tid, registers) && (written.value == found || set_fp_registers(thread.tid, fp));
    };
    if (see_watched_write(thread.seen, found, written.value, record, carry_out)) resume(w, thread); // else gone
}

// A hook's instruction carried out in place and the thread moved past it;
// false where its operand cannot be read.
bool step_past_in_place(pid_t tid, const Hook& hook, std::uint64_t address, bool is_32_bit, Registers& registers) {
    if (!carry_out_in_place(tid, hook.first, address, is_32_bit, registers)) return false;
    program_counter(registers) = address + in_place_length(hook.first, is_32_bit);
    return true;
}

// The loader's debugger hook, called before objects are mapped or unmapped
// (RT_ADD, RT_DELETE) and once they are (RT_CONSISTENT), before their
// initializers run: carried out as the return it is, then, at RT_CONSISTENT,
// the mappings read again and what this thread mapped settled.
void at_debug_state(Watcher& w, Proc& proc, Thread& thread, Registers& registers, const Hook& hook) {
    const bool is_32_bit = proc.space->is_32_bit;
    return_from_function(thread.tid, registers, is_32_bit);
    set_registers(thread.tid, registers);
    int state = -1;
    read_memory(thread.tid, hook.r_debug + (is_32_bit ? 12 : 24), &state, sizeof state);
    thread.loader_adding = state != kRtConsistent;
    if (state == kRtConsistent) rescan(w, proc, thread.tid, true);
    resume(w, thread);
}

// The program's start, whose first argument is main. Start-up's objects are
// mapped and relocated: from here perf tells of new code, where it may, and
// the loader's own calls go on unstopped (a dlopen is caught at the loader's
// hook); main is hooked next.
void at_program_start(Watcher& w, Proc& proc, Thread& thread, Registers& registers, std::uint64_t address) {
    Space& space = *proc.space;
    const std::uint64_t main_address = first_argument(thread.tid, registers, space.is_32_bit);
    retire_hook(space, thread.tid, address);
    proc.past_start_up = true;
    proc.watch_system_calls = !perf_tells_new_code(w, proc);
    std::vector<std::uint64_t> calls;
    for (const auto& entry : space.hooks) {
        if (entry.second.kind == HookKind::mapping_call) calls.push_back(entry.first);
    }
    for (const std::uint64_t call : calls) retire_hook(space, thread.tid, call);
    add_hook(space, thread.tid, main_address, HookKind::main);
    program_counter(registers) = address;
    set_registers(thread.tid, registers);
    resume(w, thread);
}

// main: from here on, changes are at run time.
void at_main(Watcher& w, Proc& proc, Thread& thread, Registers& registers, std::uint64_t address) {
    retire_hook(*proc.space, thread.tid, address);
    proc.book.in_main = true;
    program_counter(registers) = address;
    set_registers(thread.tid, registers);
    resume(w, thread);
}

// exec: the last look at the register before exec resets it (a change no
// watched write made is reported, and the old program's mode at its end is
// measured), then the instruction carried out in place.
void at_exec(Watcher& w, Proc& proc, Thread& thread, Registers& registers, std::uint64_t address, const Hook& hook) {
    FpModeBits mode = 0;
    if (read_mode(thread.tid, &mode)) check_mode(w, &proc, thread, mode);
    note_unscanned_code(w, proc, thread.tid);
    step_past_in_place(thread.tid, hook, address, proc.space->is_32_bit, registers);
    set_registers(thread.tid, registers);
    resume(w, thread);
}

// _exit: the process ends at this call, and the kernel kills its other
// threads, at times before they can stop at their exit: each is stopped and
// read first, and held until then, and this thread goes on once they are.
// (Another thread at _exit meanwhile is held as one of them.)
void at_exit(Watcher& w, Proc& proc, Thread& thread, Registers& registers, std::uint64_t address, const Hook& hook) {
    if (!step_past_in_place(thread.tid, hook, address, proc.space->is_32_bit, registers)) {
        // Its operand unreadable: the instruction itself runs, and faults.
        retire_hook(*proc.space, thread.tid, address);
        program_counter(registers) = address;
    }
    set_registers(thread.tid, registers);
    if (proc.ending == 0 && !w.letting_go) {
        hold_other_threads(w, proc, thread.tid);
    } else {
        resume(w, thread);
    }
}

// A loader's call that may map code: the number's move carried out in place;
// a call that makes memory executable is stepped over, and the mappings read
// after it (new_code.cpp's end_mapping_step).
void at_mapping_call(Watcher& w, Proc& proc, Thread& thread, Registers& registers, std::uint64_t address,
                     const Hook& hook) {
    step_past_in_place(thread.tid, hook, address, proc.space->is_32_bit, registers);
    set_registers(thread.tid, registers);
    if ((third_call_argument(registers) & PROT_EXEC) != 0 && !w.letting_go) {
        thread.stepping_to = address + mapping_call_length(traced_code_family(false));
        ptrace(PTRACE_SINGLESTEP, thread.tid, nullptr, nullptr);
    } else {
        resume(w, thread);
    }
}

void reach_hook(Watcher& w, Proc& proc, Thread& thread, Registers& registers, std::uint64_t address,
                const Hook hook) {
    switch (hook.kind) {
    case HookKind::debug_state:
        return at_debug_state(w, proc, thread, registers, hook);
    case HookKind::program_start:
        return at_program_start(w, proc, thread, registers, address);
    case HookKind::main:
        return at_main(w, proc, thread, registers, address);
    case HookKind::exec:
        return at_exec(w, proc, thread, registers, address, hook);
    case HookKind::exit:
        return at_exit(w, proc, thread, registers, address, hook);
    case HookKind::mapping_call:
        return at_mapping_call(w, proc, thread, registers, address, hook);
    }
}

} // namespace

// A SIGTRAP: at one of our sites or hooks, handled; false where it is not
// ours (the program's own), to be delivered.
bool on_breakpoint(Watcher& w, Proc& proc, Thread& thread) {
    Registers registers;
    if (!get_registers(thread.tid, &registers)) return false;
    const std::uint64_t address = program_counter(registers) - kTrapPastBreakpoint;
    Space& space = *proc.space;
    if (const auto site = space.sites.find(address); site != space.sites.end()) {
        carry_out_write(w, proc, thread, registers, address, site->second);
    } else if (const auto hook = space.hooks.find(address); hook != space.hooks.end()) {
        reach_hook(w, proc, thread, registers, address, hook->second);
    } else if (space.retired_hooks.count(address)) { // trapped just before the hook went
        program_counter(registers) = address;
        set_registers(thread.tid, registers);
        resume(w, thread);
    } else {
        return false;
    }
    return true;
}

} // namespace ptrace_watch
