// New code: each executable mapping scanned for writers of the mode as it
// appears (breakpoints on them, and hooks on the loader's and the C
// library's functions), forgotten as it goes; what perf told of settled at
// the stop after it; and code no scan covered counted as unscanned.
#include "watcher.h"

#include <csignal>
#include <cstring>

#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ptrace_watch {

Mapping* mapping_at(Space& space, std::uint64_t address) {
    for (Mapping& mapping : space.mappings) {
        if (address >= mapping.start && address < mapping.end) return &mapping;
    }
    return nullptr;
}

// Code gone from [start, end) (unmapped, or mapped over): its breakpoints
// are not there any more, and what comes there is scanned as new.
void forget_code_in(Space& space, std::uint64_t start, std::uint64_t end) {
    space.sites.erase(space.sites.lower_bound(start), space.sites.lower_bound(end));
    space.hooks.erase(space.hooks.lower_bound(start), space.hooks.lower_bound(end));
    for (auto it = space.scanned.begin(); it != space.scanned.end();) {
        const bool overlaps = std::get<0>(it->first) < end && std::get<1>(it->first) > start;
        it = overlaps ? space.scanned.erase(it) : std::next(it);
    }
}

// Reads the mappings again: a breakpoint stays known while its file is
// mapped there, executable or not for the moment (its byte stays in the
// page); gone with the code, or where other memory was mapped over it.
bool forget_code_gone(Space& space, pid_t tid) {
    space.mappings = read_mappings(tid);
    if (space.mappings.empty()) return false;
    ++space.generation;
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> present;
    for (const Mapping& mapping : space.mappings) {
        if (mapping.executable) present.emplace(mapping.start, mapping.end, mapping.inode);
    }
    const auto still_mapped = [&](std::uint64_t address, std::uint64_t inode) {
        const Mapping* mapping = mapping_at(space, address);
        return mapping != nullptr && (inode == 0 ? mapping->executable && mapping->inode != 0 : mapping->inode == inode);
    };
    for (auto it = space.sites.begin(); it != space.sites.end();) {
        it = still_mapped(it->first, it->second.file) ? std::next(it) : space.sites.erase(it);
    }
    for (auto it = space.hooks.begin(); it != space.hooks.end();) {
        it = still_mapped(it->first, 0) ? std::next(it) : space.hooks.erase(it);
    }
    for (auto it = space.scanned.begin(); it != space.scanned.end();) {
        it = present.count(it->first) ? std::next(it) : space.scanned.erase(it);
    }
    return true;
}

namespace {

// The code of a process with a thread stopped under us, read a page at a
// time through its memory file (opened at the first read, where it can be),
// else through process_vm_readv.
struct CodePages {
    pid_t tid = 0;
    int memory = -1;
    bool memory_opened = false;
    // The page last read, and the start of the next, for an instruction that
    // runs over the page's end.
    std::uint64_t page_at = 0;
    std::size_t page_length = 0;
    unsigned char page[kPage + kLongestInstruction] = {};
};

// Whether the code at address is the writer the file holds there.
bool code_matches(CodePages& pages, std::uint64_t address, const ModeWrite& write) {
    if (!pages.memory_opened) {
        pages.memory = open_memory(pages.tid);
        pages.memory_opened = true;
    }
    if (pages.memory >= 0 && (address & ~(kPage - 1)) != pages.page_at) {
        pages.page_at = address & ~(kPage - 1);
        const ssize_t got = pread(pages.memory, pages.page, sizeof pages.page, static_cast<off_t>(pages.page_at));
        pages.page_length = got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    if (pages.memory >= 0 && address - pages.page_at + write.length <= pages.page_length) {
        return std::memcmp(pages.page + (address - pages.page_at), write.bytes, write.length) == 0;
    }
    unsigned char in_memory[kLongestInstruction] = {};
    return read_memory(pages.tid, address, in_memory, write.length) &&
           std::memcmp(in_memory, write.bytes, write.length) == 0;
}

// The load bias of the code segment a mapping holds; false where it holds none.
bool load_bias(const ObjectFacts& facts, const Mapping& mapping, std::uint64_t* bias) {
    bool found = false;
    for (const CodeSegment& segment : facts.code_segments) {
        if ((segment.offset & ~(kPage - 1)) == mapping.offset) {
            *bias = mapping.start - (segment.vaddr & ~(kPage - 1));
            found = true;
        }
    }
    return found;
}

// A breakpoint on every writer of the mapping whose code in memory is what
// the file holds there; the others counted as possible writes unwatched.
void watch_writers(Watcher& w, Proc& proc, const Mapping& mapping, const ObjectFacts& facts, std::uint64_t bias,
                   CodePages& pages) {
    Space& space = *proc.space;
    const auto place_breakpoint = [&](std::uint64_t address, const ModeWrite& write, unsigned char* original) {
        if (space.hooks.count(address) || !code_matches(pages, address, write)) return false;
        *original = write.bytes[0];
        return write_code(pages.memory, pages.tid, address, kBreakpoint, sizeof kBreakpoint);
    };
    if (const std::size_t unwatched =
            watch_writes(space.sites, facts.writes, bias, mapping.start, mapping.end, mapping.inode, place_breakpoint)) {
        record_of(w, proc).unconfirmed_writes[mapping.path] += unwatched;
    }
}

// The hooks whose functions the mapping holds: the loader's debugger hook,
// exec, _exit, and until the program's start the loader's mapping calls and
// the start itself.
void place_hooks(Watcher& w, Proc& proc, pid_t tid, const Mapping& mapping, const ObjectFacts& facts,
                 std::uint64_t bias) {
    Space& space = *proc.space;
    const auto here = [&](std::uint64_t vaddr) {
        return vaddr != 0 && bias + vaddr >= mapping.start && bias + vaddr < mapping.end;
    };
    if (here(facts.debug_state) && facts.r_debug != 0) {
        add_hook(space, tid, bias + facts.debug_state, HookKind::debug_state, bias + facts.r_debug);
    }
    if (here(facts.execve)) add_hook(space, tid, bias + facts.execve, HookKind::exec);
    if (here(facts.exit)) add_hook(space, tid, bias + facts.exit, HookKind::exit);
    // Until the program's start, the loader's calls that may map code stop,
    // so that what it maps is scanned before it runs (an IFUNC resolver runs
    // as the loader relocates, before it reports its lists consistent; and an
    // audit library's namespace is reported consistent before the program's
    // own objects are even mapped).
    for (const auto& call : facts.mapping_calls) {
        if (here(call.first) && !proc.past_start_up) add_hook(space, tid, bias + call.first, HookKind::mapping_call);
    }
    if (here(facts.libc_start_main) && !proc.past_start_up) {
        add_hook(space, tid, bias + facts.libc_start_main, HookKind::program_start);
    } else if (here(facts.entry_call) && !proc.past_start_up && facts.libc_start_main == 0 && facts.debug_state == 0 &&
               mapping.path == record_of(w, proc).command) {
        // A program with no symbol for it: what its entry code calls. (Not
        // the loader run as the command: its entry calls its own start.)
        add_hook(space, tid, bias + facts.entry_call, HookKind::program_start);
    }
}

// An executable file mapping not looked at before: its writers watched and
// its hooks placed, where its code segment is found.
void scan_mapping(Watcher& w, Proc& proc, const Mapping& mapping, CodePages& pages) {
    if (!mapping.executable || mapping.inode == 0 || mapping.path.empty() || mapping.path[0] != '/') return;
    const auto [looked_at, first_look] = proc.space->scanned.try_emplace({mapping.start, mapping.end, mapping.inode}, false);
    if (!first_look) return;
    const int fd = open_mapped_file(pages.tid, mapping);
    if (fd < 0) return;
    const ObjectFacts& facts = object_facts(fd);
    close(fd);
    if (!facts.readable) return;
    if (facts.unconfirmed != 0) record_of(w, proc).unconfirmed_writes[mapping.path] = facts.unconfirmed;
    std::uint64_t bias = 0;
    if (!load_bias(facts, mapping, &bias)) return;
    looked_at->second = true;
    watch_writers(w, proc, mapping, facts, bias, pages);
    place_hooks(w, proc, pages.tid, mapping, facts, bias);
}

} // namespace

// Reads the mappings again, through the stopped thread tid (the main thread
// may have ended): breakpoints on every writer in new executable mappings,
// and none kept for code that is gone.
void rescan(Watcher& w, Proc& proc, pid_t tid, bool loader_report) {
    if (!forget_code_gone(*proc.space, tid)) return;
    CodePages pages;
    pages.tid = tid;
    for (const Mapping& mapping : proc.space->mappings) scan_mapping(w, proc, mapping, pages);
    if (pages.memory >= 0) close(pages.memory);
    settle_new_code(w, proc, tid, true, false, loader_report);
}

// Whether no writer can run unwatched in an executable mapping: one a scan
// put breakpoints in before its code could run (`in_time`), or a file's
// code the scan of that file found no candidate in (libffi maps its own
// trampolines again, for one). Anonymous memory and a file that is no
// object could hold anything.
bool scan_covers(const Space& space, pid_t tid, const Mapping& mapping, bool in_time) {
    if (mapping.inode == 0) return mapping.path == "[vdso]" || mapping.path == "[vsyscall]" || mapping.path == "[uprobes]";
    if (const auto scanned = space.scanned.find({mapping.start, mapping.end, mapping.inode});
        in_time && scanned != space.scanned.end() && scanned->second) {
        return true;
    }
    // Another mapping of a file's code: read the file to see what it holds.
    const int fd = open_mapped_file(tid, mapping);
    if (fd < 0) return false;
    struct stat info {};
    if (fstat(fd, &info) != 0 || info.st_ino != mapping.inode) { // another file there now
        close(fd);
        return false;
    }
    const ObjectFacts& facts = object_facts(fd);
    close(fd);
    if (!facts.readable) return false;
    const std::uint64_t end = mapping.offset + (mapping.end - mapping.start);
    bool in_code = false;
    for (const CodeSegment& segment : facts.code_segments) {
        in_code = in_code || ((segment.offset & ~(kPage - 1)) <= mapping.offset && end <= segment.offset + segment.size + kPage - 1);
    }
    if (!in_code || facts.unconfirmed != 0) return false; // bytes no scan looked at, or writes of unknown place
    for (const FoundWrite& found : facts.writes) {
        for (const CodeSegment& segment : facts.code_segments) {
            if (found.vaddr < segment.vaddr || found.vaddr >= segment.vaddr + segment.size) continue;
            const std::uint64_t at = segment.offset + (found.vaddr - segment.vaddr);
            if (at + found.write.length > mapping.offset && at < end) return false;
        }
    }
    return true;
}

// The code no scan covered, counted by file in the process's record.
void count_unscanned(Watcher& w, Proc& proc) {
    std::map<std::string, std::size_t>& counts = record_of(w, proc).unscanned_code;
    counts.clear();
    for (const auto& entry : proc.unscanned) ++counts[entry.second];
}

namespace {

// Whether a file's mapping stands where the loader maps that object's
// segment: at the object's first page (a mapping of the file's offset 0)
// plus the segment's address. A file mapped by the program itself before it
// called dlopen is not where the loader put anything.
bool where_loader_maps(const Space& space, pid_t tid, const Mapping& record) {
    if (record.inode == 0) return false;
    const int fd = open_mapped_file(tid, record);
    if (fd < 0) return false;
    const ObjectFacts& facts = object_facts(fd);
    close(fd);
    for (const Mapping& first : space.mappings) {
        if (first.inode != record.inode || first.offset != 0 || first.start > record.start) continue;
        for (const CodeSegment& segment : facts.code_segments) {
            if ((segment.offset & ~(kPage - 1)) == record.offset &&
                first.start + (segment.vaddr & ~(kPage - 1)) == record.start) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

// The executable mappings thread tid made since its last stop (with
// `every_thread`, any thread of its process), told by perf: settled at a
// stop that scanned them (`scanned_now`) where the scan covers them, else
// only where their file holds no writer at all. What is gone was never
// scanned. At the loader's report of a dlopen (`loader_report`) the thread
// may have mapped code of its own before it called dlopen: only what stands
// where the loader maps an object is the loader's.
void settle_new_code(Watcher& w, Proc& proc, pid_t tid, bool scanned_now, bool every_thread, bool loader_report) {
    std::vector<Mapping> made;
    for (auto it = w.records.waiting.lower_bound({proc.pid, 0}); it != w.records.waiting.end() && it->first.first == proc.pid;) {
        if (!every_thread && it->first.second != tid) {
            ++it;
            continue;
        }
        made.insert(made.end(), it->second.begin(), it->second.end());
        it = w.records.waiting.erase(it);
    }
    if (made.empty()) return;
    Space& space = *proc.space;
    for (const Mapping& record : made) {
        // What of it is still the file's and executable now must be covered
        // (the kernel and the loader map an object whole, then its segments
        // over it, and the kernel may put the vDSO in a hole left between).
        // At the loader's report, other memory there now may have replaced
        // code that ran; at a stop right after the call that mapped it
        // (`scanned_now` alone) nothing ran since.
        bool covered = false;
        if (scanned_now) {
            covered = !loader_report;
            for (const Mapping& now : space.mappings) {
                if (!now.executable || now.end <= record.start || now.start >= record.end) continue;
                if (now.inode != record.inode && !loader_report) continue;
                if (now.inode != record.inode || !scan_covers(space, tid, now)) {
                    covered = false;
                    break;
                }
                covered = true;
            }
            covered = covered && (!loader_report || where_loader_maps(space, tid, record));
        }
        if (!covered && !scan_covers(space, tid, record, false)) {
            proc.unscanned[{record.start, record.end, record.inode}] = record.inode == 0 ? "" : record.path;
        }
    }
    count_unscanned(w, proc);
}

// Reads the executable mappings at a process's end or when it is let go:
// code that no scan covered (a JIT's, written after any scan could see it,
// or a file mapped outside the loader) ran unwatched, and the report cannot
// vouch for it.
void note_unscanned_code(Watcher& w, Proc& proc, pid_t tid) {
    settle_new_code(w, proc, tid, false, true);
    for (const Mapping& mapping : read_mappings(tid)) {
        if (!mapping.executable || scan_covers(*proc.space, tid, mapping)) continue;
        proc.unscanned[{mapping.start, mapping.end, mapping.inode}] = mapping.inode == 0 ? "" : mapping.path;
    }
    count_unscanned(w, proc);
}

// perf's records read; a loss is held against every process there is now.
void read_records(Watcher& w) {
    read_mapping_records(w.records);
    if (!w.records.lost) return;
    w.records.lost = false;
    for (auto& entry : w.procs) record_of(w, entry.second).mappings_lost = true;
}

// Where every system call stops: mmap, mprotect and pkey_mprotect (mmap2 and
// the old mmap for 32-bit programs) that make code executable, told at the
// call's entry (the protection is the third argument) and acted on at its
// exit; code unmapped, or mapped over, is gone, and the same file mapped
// there again later is new code, to be scanned afresh.
void note_mapping_call(const Proc& proc, Thread& thread, const __ptrace_syscall_info& call) {
    const long number = static_cast<long>(call.entry.nr);
    const bool executable = (call.entry.args[2] & PROT_EXEC) != 0;
    const CallNumbers& calls = calls_of(proc.space->is_32_bit);
    thread.mapping_code =
        proc.watch_system_calls &&
        ((calls.mmap_old >= 0 && number == calls.mmap_old) ||
         ((number == calls.mmap || number == calls.mprotect || number == calls.pkey_mprotect) && executable));
    const bool replaces = number == calls.munmap || (number == calls.mmap && (call.entry.args[3] & MAP_FIXED) != 0);
    thread.replaced_start = proc.watch_system_calls && replaces ? call.entry.args[0] : 0;
    thread.replaced_length = call.entry.args[1];
}

void settle_mapping_call(Watcher& w, Proc& proc, Thread& thread) {
    if (thread.replaced_start != 0 && proc.watch_system_calls) {
        forget_code_in(*proc.space, thread.replaced_start, thread.replaced_start + thread.replaced_length);
        thread.mapping_code = true; // read again: mmap's new code, or nothing in its place
    }
    thread.replaced_start = 0;
    if (thread.mapping_code && proc.watch_system_calls) {
        rescan(w, proc, thread.tid);
        // Without perf's records, code that may be gone by the next stop is
        // noted as it is mapped.
        if (!perf_tells_new_code(w, proc)) note_unscanned_code(w, proc, thread.tid);
    }
    thread.mapping_code = false;
}

// Past the loader's call that maps code: its mappings read now. Another
// stop instead (a signal came first) ends the step all the same; true where
// this stop was the step's own end, and the thread is on its way.
bool end_mapping_step(Watcher& w, Proc* proc, Thread& thread, int event, int signal_number) {
    const std::uint64_t end = thread.stepping_to;
    thread.stepping_to = 0;
    if (proc != nullptr) rescan(w, *proc, thread.tid);
    Registers registers;
    if (event != 0 || signal_number != SIGTRAP || !get_registers(thread.tid, &registers) ||
        program_counter(registers) != end) {
        return false;
    }
    resume(w, thread);
    return true;
}

} // namespace ptrace_watch
