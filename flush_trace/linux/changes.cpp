// What a thread changed, and where: places named from the process's
// symbols, changes recorded with their stack, and the register read at a
// stop held against what the watched writes left it at.
#include "watcher.h"

#include "code_reach.h"

namespace ptrace_watch {

namespace {

ProcessSymbols* symbols_of(Proc& proc, pid_t tid) {
    if (!proc.symbols || proc.symbols_generation != proc.space->generation) {
        proc.symbols = open_process_symbols(tid);
        proc.symbols_generation = proc.space->generation;
    }
    return proc.symbols.get();
}

} // namespace

CodePlace place_of(Proc& proc, pid_t tid, std::uint64_t pc) {
    CodePlace place;
    place.known = true;
    if (const Mapping* mapping = mapping_at(*proc.space, pc)) {
        if (!mapping->path.empty() && mapping->path[0] == '/') place.object = mapping->path;
        place.offset = pc - mapping->start + mapping->offset; // into the file
    }
    std::string function;
    std::uint64_t offset = 0;
    if (function_at(symbols_of(proc, tid), pc, &function, &offset)) {
        place.function = function.substr(0, function.find('@')); // "dlopen@GLIBC_2.2.5": the version apart
        place.offset = offset;
    }
    return place;
}

// The same change at the same instruction of the same file is counted, not
// listed again: a library loaded anew, or elsewhere, is the same place.
void record_change(Watcher& w, Proc& proc, Thread& thread, const Registers& registers, std::uint64_t pc,
                   FpModeBits before, FpModeBits after, bool watched) {
    CodeSpot spot{0, 0, pc};
    if (const Mapping* mapping = mapping_at(*proc.space, pc); mapping != nullptr && mapping->inode != 0) {
        spot = CodeSpot{mapping->device, mapping->inode, pc - mapping->start + mapping->offset};
    }
    const auto stack = [&] {
        const StackStart start = stack_start(thread.tid, proc.space->is_32_bit, registers, pc);
        std::vector<CodePlace> places{place_of(proc, thread.tid, pc)};
        // A writer with no name that the loader runs is named as what it is.
        if (places.front().function.empty() && !places.front().object.empty()) {
            places.front().initializer = load_root_reaching(places.front().object, places.front().offset);
        }
        for (const std::uint64_t frame_pc : stack_of(symbols_of(proc, thread.tid), start, kStackLimit)) {
            if (frame_pc != pc) places.push_back(place_of(proc, thread.tid, frame_pc));
        }
        return places;
    };
    record_change(*w.processes, proc.book, thread.tid, spot, before, after, watched, stack);
}

// The register as read at a stop, against what the watched writes left it
// at: a difference is a change nothing watched explains.
void check_mode(Watcher& w, Proc* proc, Thread& thread, FpModeBits now) {
    see_register(thread.seen, now, [&](FpModeBits before, FpModeBits after, bool watched) {
        Registers registers;
        if (proc != nullptr && get_registers(thread.tid, &registers)) {
            record_change(w, *proc, thread, registers, program_counter(registers), before, after, watched);
        }
    });
}

} // namespace ptrace_watch
