// What a thread changed, and where: places named from the modules' .pdata,
// stacks walked with StackWalk64, changes recorded with their stack, and the
// register read at an event held against what the watched writes left it at.
#include "windows/watcher.h"

#include <windows.h>
#include <dbghelp.h>

namespace windows_watch {

namespace {

CodePlace place_of(const Traced& proc, std::uint64_t pc, bool return_address) {
    CodePlace place;
    place.known = true;
    place.offset = pc;
    const Module* module = module_at(proc, return_address ? pc - 1 : pc);
    if (module == nullptr) return place;
    place.object = module->path;
    place.offset = pc - module->base;
    std::string name;
    std::uint32_t offset = 0;
    // A return address may be one past its function's last call: named by
    // the call.
    const std::uint32_t rva = static_cast<std::uint32_t>(pc - module->base) - (return_address ? 1 : 0);
    if (module->facts != nullptr && pe_function_at(*module->facts, rva, &name, &offset)) {
        place.function = name;
        place.offset = offset + (return_address ? 1 : 0);
    }
    return place;
}

// StackWalk64's callbacks read the process being walked: its .pdata from
// its memory, its modules from the watcher's list. They are given nothing
// of ours, so the process is held here for the length of one walk.
const Traced* walked = nullptr;
RUNTIME_FUNCTION walked_function;

BOOL CALLBACK read_walked_memory(HANDLE process, DWORD64 address, PVOID out, DWORD size, LPDWORD done) {
    SIZE_T read = 0;
    const BOOL ok = ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), out, size, &read);
    *done = static_cast<DWORD>(read);
    return ok;
}

PVOID CALLBACK walked_function_table(HANDLE process, DWORD64 pc) {
    const Module* module = walked != nullptr ? module_at(*walked, pc) : nullptr;
    if (module == nullptr || module->layout.exceptions == 0) return nullptr;
    const std::uint32_t rva = static_cast<std::uint32_t>(pc - module->base);
    std::size_t low = 0, high = module->layout.exceptions_size / sizeof(RUNTIME_FUNCTION);
    while (low < high) {
        const std::size_t middle = (low + high) / 2;
        RUNTIME_FUNCTION entry{};
        if (!read_memory(process, module->base + module->layout.exceptions + middle * sizeof entry, &entry, sizeof entry)) {
            return nullptr;
        }
        if (rva < entry.BeginAddress) {
            high = middle;
        } else if (rva >= entry.EndAddress) {
            low = middle + 1;
        } else {
            walked_function = entry;
            return &walked_function;
        }
    }
    return nullptr;
}

DWORD64 CALLBACK walked_module_base(HANDLE, DWORD64 pc) {
    const Module* module = walked != nullptr ? module_at(*walked, pc) : nullptr;
    return module != nullptr ? module->base : 0;
}

std::vector<CodePlace> stack_of(Traced& proc, const TracedThread& thread, const CONTEXT& context, std::uint64_t pc) {
    std::vector<CodePlace> places{place_of(proc, pc, false)};
    if (!proc.walkable) proc.walkable = SymInitialize(proc.handle, nullptr, FALSE) != 0; // StackWalk64 finds the process by it
    CONTEXT copy = context;
    copy.Rip = pc;
    STACKFRAME64 frame{};
    frame.AddrPC.Offset = pc;
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrStack.Offset = context.Rsp;
    frame.AddrStack.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = context.Rbp;
    frame.AddrFrame.Mode = AddrModeFlat;
    walked = &proc;
    bool first = true;
    while (places.size() < kStackLimit &&
           StackWalk64(IMAGE_FILE_MACHINE_AMD64, proc.handle, thread.handle, &frame, &copy, read_walked_memory,
                       walked_function_table, walked_module_base, nullptr)) {
        const std::uint64_t frame_pc = frame.AddrPC.Offset;
        if (frame_pc == 0) break;
        if (first && frame_pc == pc) { // the walk starts with the frame it was given
            first = false;
            continue;
        }
        first = false;
        places.push_back(place_of(proc, frame_pc, true));
    }
    walked = nullptr;
    return places;
}

} // namespace

void record_change(Watcher& w, Traced& proc, const TracedThread& thread, const CONTEXT& context, std::uint64_t pc,
                   FpModeBits before, FpModeBits after, bool watched) {
    CodeSpot spot{0, 0, pc};
    if (const Module* module = module_at(proc, pc)) spot = CodeSpot{0, module->file, pc - module->base};
    record_change(*w.processes, proc.book, static_cast<long>(thread.tid), spot, before, after, watched,
                  [&] { return stack_of(proc, thread, context, pc); });
}

// The register as read at an event, against what the watched writes left
// it at: a difference is a change nothing watched explains.
void check_mode(Watcher& w, Traced& proc, TracedThread& thread, const CONTEXT& context) {
    see_register(thread.seen, mode_of(context), [&](FpModeBits before, FpModeBits after, bool watched) {
        record_change(w, proc, thread, context, context.Rip, before, after, watched);
    });
}

void check_thread(Watcher& w, Traced& proc, TracedThread& thread) {
    CONTEXT context;
    if (get_context(thread.handle, &context)) check_mode(w, proc, thread, context);
}

// Any other event of a watched thread: its register read there.
DWORD check_at_event(Watcher& w, const DEBUG_EVENT& event) {
    const auto proc = w.procs.find(event.dwProcessId);
    const auto thread = w.threads.find(event.dwThreadId);
    if (proc != w.procs.end() && proc->second.watched && thread != w.threads.end()) {
        check_thread(w, proc->second, thread->second);
    }
    return DBG_CONTINUE;
}

// dbghelp's hold on a process that is gone or let go, released.
void end_stack_walks(Traced& proc) {
    if (proc.walkable) SymCleanup(proc.handle);
    proc.walkable = false;
}

} // namespace windows_watch
