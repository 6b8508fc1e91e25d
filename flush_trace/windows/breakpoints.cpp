// Breakpoints, and the other exceptions of watched threads: hooks placed; a
// thread at a writer has the write carried out for it; a thread at a hook is
// handled by the hook's kind; a thread that must run an instruction of its
// own runs it alone, the others held.
#include "windows/watcher.h"

namespace windows_watch {

namespace {

constexpr DWORD kTrapFlag = 0x100;

OperandRegisters operand_registers(const CONTEXT& c, std::uint64_t teb) {
    return OperandRegisters{{c.Rax, c.Rcx, c.Rdx, c.Rbx, c.Rsp, c.Rbp, c.Rsi, c.Rdi, c.R8, c.R9, c.R10, c.R11, c.R12,
                             c.R13, c.R14, c.R15},
                            0,
                            teb};
}

void hold_others(Watcher& w, Traced& proc, DWORD tid) {
    for (auto& [id, thread] : w.threads) {
        if (thread.pid == proc.pid && id != tid && SuspendThread(thread.handle) != static_cast<DWORD>(-1)) {
            proc.held.push_back(thread.handle);
        }
    }
}

// Runs the thread through the one instruction at address, with the original
// byte there and the other threads held; the breakpoint goes back at the
// thread's next event (a single step, or the fault the instruction raised).
// While another thread runs alone, this one is sent back to the breakpoint,
// to reach it again once the other is done.
DWORD run_alone(Watcher& w, Traced& proc, TracedThread& thread, CONTEXT& context, std::uint64_t address,
                unsigned char original) {
    context.Rip = address;
    if (proc.stepping != 0) {
        SetThreadContext(thread.handle, &context);
        return DBG_CONTINUE;
    }
    if (!write_code_byte(proc.handle, address, original)) return DBG_EXCEPTION_NOT_HANDLED;
    context.EFlags |= kTrapFlag;
    if (!SetThreadContext(thread.handle, &context)) {
        write_code_byte(proc.handle, address, kBreakpoint);
        return DBG_EXCEPTION_NOT_HANDLED;
    }
    proc.stepping = thread.tid;
    proc.step_at = address;
    hold_others(w, proc, thread.tid);
    return DBG_CONTINUE;
}

// The value the writer at address loads for the thread; false where the
// instruction would fault instead (its operand unreadable, or reserved bits
// set).
bool value_written(const Traced& proc, const TracedThread& thread, const CONTEXT& context, std::uint64_t address,
                   const ModeWrite& write, std::uint32_t* value) {
    std::uint64_t operand = 0;
    const std::uint32_t mask = context.FltSave.MxCsr_Mask != 0 ? context.FltSave.MxCsr_Mask : kDefaultMxcsrMask;
    return mode_write_operand(write, address, operand_registers(context, thread.teb), &operand) &&
           read_memory(proc.handle, operand, value, sizeof *value) && (*value & ~mask) == 0;
}

// A thread at one of our breakpoints on a writer: carry out the write.
DWORD carry_out_write(Watcher& w, Traced& proc, TracedThread& thread, CONTEXT& context, std::uint64_t address,
                      const Site& site) {
    std::uint32_t value = 0;
    if (!value_written(proc, thread, context, address, site.write, &value)) {
        // The thread runs it itself, and the fault it raises reaches the
        // program as without the watcher.
        return run_alone(w, proc, thread, context, address, site.original);
    }
    // A change found in the register is where the thread stopped (one past
    // the int3); the write is at the writer.
    const std::uint64_t stopped_at = context.Rip;
    const auto record = [&](FpModeBits before, FpModeBits after, bool watched) {
        record_change(w, proc, thread, context, watched ? address : stopped_at, before, after, watched);
    };
    const auto carry_out = [&] {
        set_mode(context, value);
        context.Rip = address + site.write.length;
        return SetThreadContext(thread.handle, &context) != 0;
    };
    return see_watched_write(thread.seen, mode_of(context), value, record, carry_out) ? DBG_CONTINUE
                                                                                      : DBG_EXCEPTION_NOT_HANDLED;
}

// An int3 that is none of ours: the system's, as the loader starts, is in
// ntdll; one elsewhere (a DLL's initializer) is the program's own, even
// before it.
DWORD reach_other_breakpoint(Watcher& w, Traced& proc, TracedThread& thread, const CONTEXT& context,
                             std::uint64_t address) {
    check_mode(w, proc, thread, context);
    if (!proc.loader_breakpoint_seen && address >= proc.ntdll_base && address < proc.ntdll_end) {
        proc.loader_breakpoint_seen = true;
        return DBG_CONTINUE;
    }
    return DBG_EXCEPTION_NOT_HANDLED; // the program's own
}

// The program's entry point, reached once: from here on, changes are the
// program's own, at run time.
DWORD reach_entry(Watcher& w, Traced& proc, TracedThread& thread, CONTEXT& context, std::uint64_t address,
                  unsigned char original) {
    write_code_byte(proc.handle, address, original);
    proc.hooks.erase(address);
    check_mode(w, proc, thread, context);
    proc.book.in_main = true;
    context.Rip = address;
    SetThreadContext(thread.handle, &context);
    return DBG_CONTINUE;
}

// A hooked function's first instruction: what the call tells is taken, then
// the thread runs the instruction alone.
DWORD reach_hook(Watcher& w, Traced& proc, TracedThread& thread, CONTEXT& context, std::uint64_t address,
                 const Hook hook) {
    if (hook.kind == HookKind::entry) return reach_entry(w, proc, thread, context, address, hook.original);
    // Read where the thread stands, at the hooked function's first
    // instruction: not one past the int3.
    context.Rip = address;
    switch (hook.kind) {
    case HookKind::create_process: count_debugged_child(w, proc, context); break;
    case HookKind::make_code: note_code_made(proc, context, hook.function); break;
    // DebugActiveProcess(pid): its one argument.
    case HookKind::debug_attach: let_go_for_command(w, proc.pid, static_cast<DWORD>(context.Rcx)); break;
    case HookKind::exit_thread: read_at_end(w, proc, thread, context, false); break;
    case HookKind::exit_process: read_at_end(w, proc, thread, context, true); break;
    case HookKind::entry: break;
    }
    return run_alone(w, proc, thread, context, address, hook.original);
}

// A thread at one of our int3s, or the program's.
DWORD on_breakpoint(Watcher& w, Traced& proc, TracedThread& thread, std::uint64_t address) {
    CONTEXT context;
    if (!get_context(thread.handle, &context)) return DBG_EXCEPTION_NOT_HANDLED;
    if (const auto site = proc.sites.find(address); site != proc.sites.end()) {
        return carry_out_write(w, proc, thread, context, address, site->second);
    }
    const auto hook = proc.hooks.find(address);
    if (hook == proc.hooks.end()) return reach_other_breakpoint(w, proc, thread, context, address);
    return reach_hook(w, proc, thread, context, address, hook->second);
}

// In a process not watched (a 32-bit program), the first int3 is the
// loader's; the others are its own.
DWORD on_unwatched_exception(Traced& proc, const EXCEPTION_RECORD& exception) {
    if (proc.loader_breakpoint_seen || exception.ExceptionCode != EXCEPTION_BREAKPOINT) return DBG_EXCEPTION_NOT_HANDLED;
    proc.loader_breakpoint_seen = true;
    return DBG_CONTINUE;
}

} // namespace

void end_step(Traced& proc) {
    if (proc.sites.count(proc.step_at) || proc.hooks.count(proc.step_at)) write_code_byte(proc.handle, proc.step_at, kBreakpoint);
    for (HANDLE held : proc.held) ResumeThread(held);
    proc.held.clear();
    proc.stepping = 0;
    proc.step_at = 0;
}

void add_hook(Traced& proc, std::uint64_t address, HookKind kind, const char* function) {
    if (address == 0 || proc.hooks.count(address) || proc.sites.count(address)) return;
    unsigned char original = 0;
    if (!read_memory(proc.handle, address, &original, 1) || !write_code_byte(proc.handle, address, kBreakpoint)) return;
    proc.hooks[address] = Hook{kind, original, function};
}

DWORD on_exception(Watcher& w, const DEBUG_EVENT& event) {
    const EXCEPTION_RECORD& exception = event.u.Exception.ExceptionRecord;
    const auto proc_entry = w.procs.find(event.dwProcessId);
    const auto thread_entry = w.threads.find(event.dwThreadId);
    if (proc_entry == w.procs.end()) return DBG_EXCEPTION_NOT_HANDLED;
    Traced& proc = proc_entry->second;
    if (!proc.watched) return on_unwatched_exception(proc, exception);
    if (thread_entry == w.threads.end()) return DBG_EXCEPTION_NOT_HANDLED;
    TracedThread& thread = thread_entry->second;
    if (proc.stepping == thread.tid) {
        end_step(proc);
        if (exception.ExceptionCode == EXCEPTION_SINGLE_STEP) {
            check_thread(w, proc, thread);
            return DBG_CONTINUE;
        }
        // The fault the instruction raised: the program's own.
    } else if (exception.ExceptionCode == EXCEPTION_BREAKPOINT) {
        return on_breakpoint(w, proc, thread, reinterpret_cast<std::uint64_t>(exception.ExceptionAddress));
    }
    check_thread(w, proc, thread);
    return DBG_EXCEPTION_NOT_HANDLED;
}

} // namespace windows_watch
