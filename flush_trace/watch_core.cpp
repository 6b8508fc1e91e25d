/*
 * Bookkeeping shared by the platform tracers: breakpoints for found writes, turning register reads
 * and watched writes into changes, and process records. The tracer supplies callbacks that place
 * breakpoints, carry out writes and read stacks. A ChangeBook ties a tracer to one Process by
 * index and folds repeats of a change into one entry with a count.
 */
#include "watch_core.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

// The stack is cut to this only after its load moments are found, so a deep dlopen still counts.
constexpr std::size_t kBacktraceLimit = 32; // frames reported

// A function that loads objects, and the moment its loads are reported as.
const char* load_moment(const std::string& function) {
    for (const char* name : {"dlopen", "dlmopen", "__libc_dlopen_mode", "dlopen_implementation", "dlmopen_implementation"}) {
        if (function == name) return "dlopen";
    }
    for (const char* name : {"LoadLibraryA", "LoadLibraryW", "LoadLibraryExA", "LoadLibraryExW", "LdrLoadDll"}) {
        if (function == name) return "LoadLibrary";
    }
    return nullptr;
}

// The loader and C library a load passes through on its way from the
// object that asked for it.
bool is_loader_or_c_library(const std::string& object) {
    // With no separator, npos + 1 wraps to 0 and the whole string is kept.
    std::string name = object.substr(object.find_last_of("/\\") + 1);
    if (name.rfind("libc.so", 0) == 0 || name.rfind("ld-linux", 0) == 0 || name.rfind("libdl.so", 0) == 0) return true;
    // Lowered only for the Windows names; the Linux prefixes above are matched as written.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name == "kernel32.dll" || name == "kernelbase.dll" || name == "ntdll.dll";
}

} // namespace

// Returns how many writes in [start, end) could not get a breakpoint.
std::size_t watch_writes(std::map<std::uint64_t, Site>& sites, const std::vector<FoundWrite>& writes,
                         std::uint64_t bias, std::uint64_t start, std::uint64_t end, std::uint64_t file,
                         const PlaceBreakpoint& place_breakpoint) {
    std::size_t unwatched = 0;
    for (const FoundWrite& found : writes) {
        // E.g. bias 0x7f0000000000 and vaddr 0x1234 give 0x7f0000001234.
        const std::uint64_t address = bias + found.vaddr;
        // An address that already has a site is skipped, so its saved original byte is not
        // replaced by the breakpoint's.
        if (found.vaddr == 0 || address < start || address >= end || !found.write.valid || sites.count(address)) continue;
        unsigned char original = 0;
        if (!place_breakpoint(address, found.write, &original)) {
            ++unwatched;
            continue;
        }
        sites[address] = Site{original, found.write, file};
    }
    return unwatched;
}

void see_register(ThreadMode& seen, FpModeBits found, const ChangeRecorder& record) {
    const ThreadMode before = seen;
    seen = ThreadMode{true, found};
    // The first read only sets what is known. Status flags alone never count as a change.
    if (before.known && mode_changed(before.mode, found)) record(before.mode, found, false);
}

bool see_watched_write(ThreadMode& seen, FpModeBits found, FpModeBits value, const ChangeRecorder& record,
                       const std::function<bool()>& carry_out) {
    // Any earlier change not seen at a watched write is recorded first, against the register as
    // found.
    see_register(seen, found, record);
    if (mode_changed(found, value)) record(found, value, true);
    if (!carry_out()) return false;
    // The written value is taken as known only once the write has been carried out.
    seen = ThreadMode{true, value};
    return true;
}

std::size_t add_process_record(std::vector<Process>& processes, long pid, const std::string& command) {
    Process record;
    record.pid = pid;
    record.command = command;
    processes.push_back(record);
    // An index, not a reference: a later push_back may move the records.
    return processes.size() - 1;
}

void record_start(Process& record, const ThreadMode& first) {
    if (!first.known) return;
    record.start_known = true;
    record.mode_at_start = first.mode;
}

void record_exit(Process& record, const ThreadMode& last) {
    // Unlike record_start, an unknown end clears exit_known.
    record.exit_known = last.known;
    if (last.known) record.mode_at_exit = last.mode;
}

void count_unread_end(Process& record, bool end_read) {
    if (!end_read) ++record.unread_threads;
}

void record_change(std::vector<Process>& processes, ChangeBook& book, long thread, const CodeSpot& spot,
                   FpModeBits before, FpModeBits after, bool watched, const StackReader& stack_reader) {
    // Status flags are dropped from the key, so changes that differ only in flags share one entry.
    const auto key = std::make_tuple(thread, spot.device, spot.file, spot.at, mode_bits_of(before), mode_bits_of(after), watched);
    Process& record = processes[book.record];
    if (const auto found = book.index.find(key); found != book.index.end()) {
        ++record.changes[found->second].count;
        return;
    }
    Change change;
    change.thread = thread;
    change.before = before;
    change.after = after;
    change.watched = watched;
    std::vector<CodePlace> stack = stack_reader();
    if (!stack.empty()) change.place = stack.front();
    change.when = book.in_main ? "run time" : "start-up";
    // No break: the outermost load function wins. loaded_by is the first frame past it outside the
    // loader and C library.
    for (std::size_t i = 0; i < stack.size(); ++i) {
        const char* moment = load_moment(stack[i].function);
        if (moment == nullptr) continue;
        change.when = moment;
        for (std::size_t j = i + 1; j < stack.size(); ++j) {
            if (!stack[j].object.empty() && !is_loader_or_c_library(stack[j].object)) {
                change.loaded_by = stack[j].object;
                break;
            }
        }
    }
    if (stack.size() > kBacktraceLimit) stack.resize(kBacktraceLimit);
    change.backtrace = stack;
    if (!watched) change.note = "seen in the register where the thread was, not at a watched write";
    // Taken before push_back, so it is the new change's index.
    book.index[key] = record.changes.size();
    record.changes.push_back(change);
}
