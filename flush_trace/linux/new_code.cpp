// New code: each executable mapping scanned for writers of the mode as it
// appears (breakpoints on them, and hooks on the loader's and the C
// library's functions), forgotten as it goes; what perf told of settled at
// the stop after it; and code no scan covered counted as unscanned.
#include "watcher.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ptrace_watch {

Mapping* mapping_at(Space& space, std::uint64_t address) {
    for (Mapping& mapping : space.mappings) {
        if (address >= mapping.start && address < mapping.end) return &mapping;
    }
    return nullptr;
}

// may have ended): breakpoints on every writer in new executable mappings,
// and none kept for code that is gone.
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

void rescan(Watcher& w, Proc& proc, pid_t tid, bool loader_report) {
    Space& space = *proc.space;
    if (!forget_code_gone(space, tid)) return;

    int memory = -1;
    bool memory_opened = false;
    // The page of code last read through `memory`, and the start of the
    // next, for an instruction that runs over the page's end.
    std::uint64_t page_at = 0;
    std::size_t page_length = 0;
    unsigned char page[kPage + kLongestInstruction];
    const auto code_matches = [&](std::uint64_t address, const ModeWrite& write) {
        unsigned char in_memory[kLongestInstruction] = {};
        if (!memory_opened) {
            memory = open_memory(tid);
            memory_opened = true;
        }
        if (memory >= 0 && (address & ~(kPage - 1)) != page_at) {
            page_at = address & ~(kPage - 1);
            const ssize_t got = pread(memory, page, sizeof page, static_cast<off_t>(page_at));
            page_length = got > 0 ? static_cast<std::size_t>(got) : 0;
        }
        if (memory >= 0 && address - page_at + write.length <= page_length) {
            return std::memcmp(page + (address - page_at), write.bytes, write.length) == 0;
        }
        return read_memory(tid, address, in_memory, write.length) && std::memcmp(in_memory, write.bytes, write.length) == 0;
    };
    for (const Mapping& mapping : space.mappings) {
        if (!mapping.executable || mapping.inode == 0 || mapping.path.empty() || mapping.path[0] != '/') continue;
        const auto [looked_at, first_look] = space.scanned.try_emplace({mapping.start, mapping.end, mapping.inode}, false);
        if (!first_look) continue;
        const int fd = open_mapped_file(tid, mapping);
        if (fd < 0) continue;
        const ObjectFacts& facts = object_facts(fd);
        close(fd);
        if (!facts.readable) continue;
        if (facts.unconfirmed != 0) record_of(w, proc).unconfirmed_writes[mapping.path] = facts.unconfirmed;
        // The load bias of this mapping's segment.
        std::uint64_t bias = 0;
        bool found = false;
        for (const CodeSegment& segment : facts.code_segments) {
            if ((segment.offset & ~(kPage - 1)) == mapping.offset) {
                bias = mapping.start - (segment.vaddr & ~(kPage - 1));
                found = true;
            }
        }
        if (!found) continue;
        looked_at->second = true;
        const auto here = [&](std::uint64_t vaddr) { return vaddr != 0 && bias + vaddr >= mapping.start && bias + vaddr < mapping.end; };
        const auto place_breakpoint = [&](std::uint64_t address, const ModeWrite& write, unsigned char* original) {
            // The code in memory must be what the file holds there.
            if (space.hooks.count(address) || !code_matches(address, write)) return false;
            *original = write.bytes[0];
            return write_code(memory, tid, address, kBreakpoint, sizeof kBreakpoint);
        };
        if (const std::size_t unwatched =
                watch_writes(space.sites, facts.writes, bias, mapping.start, mapping.end, mapping.inode, place_breakpoint)) {
            record_of(w, proc).unconfirmed_writes[mapping.path] += unwatched;
        }
        if (here(facts.debug_state) && facts.r_debug != 0) {
            add_hook(space, tid, bias + facts.debug_state, HookKind::debug_state, bias + facts.r_debug);
        }
        if (here(facts.execve)) add_hook(space, tid, bias + facts.execve, HookKind::exec);
        if (here(facts.exit)) add_hook(space, tid, bias + facts.exit, HookKind::exit);
        // Until the program's start, the loader's calls that may map code
        // stop, so that what it maps is scanned before it runs (an IFUNC
        // resolver runs as the loader relocates, before it reports its lists
        // consistent; and an audit library's namespace is reported consistent
        // before the program's own objects are even mapped).
        for (const auto& call : facts.mapping_calls) {
            if (here(call.first) && !proc.started) add_hook(space, tid, bias + call.first, HookKind::mapping_call);
        }
        if (here(facts.libc_start_main) && !proc.main_found) {
            add_hook(space, tid, bias + facts.libc_start_main, HookKind::libc_start_main);
        } else if (here(facts.entry_call) && !proc.main_found && facts.libc_start_main == 0 && facts.debug_state == 0 &&
                   mapping.path == record_of(w, proc).command) {
            // (Not the loader run as the command: its entry calls its own start.)
            // A program with no symbol for it: what its entry code calls.
            add_hook(space, tid, bias + facts.entry_call, HookKind::libc_start_main);
        }
    }
    if (memory >= 0) close(memory);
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

// Reads the executable mappings at a process's end or when it is let go:
// code that no scan covered (a JIT's, written after any scan could see it,
// or a file mapped outside the loader) ran unwatched, and the report cannot
// vouch for it.
void count_unscanned(Watcher& w, Proc& proc) {
    std::map<std::string, std::size_t>& counts = record_of(w, proc).unscanned_code;
    counts.clear();
    for (const auto& entry : proc.unscanned) ++counts[entry.second];
}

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

void note_unscanned_code(Watcher& w, Proc& proc, pid_t tid) {
    settle_new_code(w, proc, tid, false, true);
    for (const Mapping& mapping : read_mappings(tid)) {
        if (!mapping.executable || scan_covers(*proc.space, tid, mapping)) continue;
        proc.unscanned[{mapping.start, mapping.end, mapping.inode}] = mapping.inode == 0 ? "" : mapping.path;
    }
    count_unscanned(w, proc);
}

// what it covers; what the stopped thread mapped that this stop did not
// scan is settled after it.
// perf's records read; a loss is held against every process there is now.
void read_records(Watcher& w) {
    read_mapping_records(w.records);
    if (!w.records.lost) return;
    w.records.lost = false;
    for (auto& entry : w.procs) record_of(w, entry.second).mappings_lost = true;
}

} // namespace ptrace_watch
