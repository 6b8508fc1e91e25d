// What every watcher keeps, whatever its system's debugging interface: the
// watched writers of an address space, the mode each thread was last seen
// with, and the changes seen, each counted once per thread, place and
// change. A mechanism (ptrace, Windows' debugging interface) stops the
// threads, reads and sets their registers and memory, and walks their
// stacks; this decides what is watched, what is a change, and how the
// report names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "mode_writes.h"
#include "objects.h"
#include "trace.h"

// A watched writer: the byte its breakpoint replaced, the instruction the
// watcher carries out in its place, and the file it was found in.
struct Site {
    unsigned char original;
    ModeWrite write;
    std::uint64_t file;
};

// Puts a breakpoint on the writer at address, whose code must be what the
// object holds there; gives the byte it replaced. False where the code in
// memory differs or cannot be written.
using PlaceBreakpoint = std::function<bool(std::uint64_t address, const ModeWrite& write, unsigned char* original)>;

// Watches the writers an object's scan found whose place, moved by bias,
// lies in [start, end) and is not watched yet. Returns how many could not
// be watched (the code in memory is not the file's): possible writes left
// unwatched.
std::size_t watch_writes(std::map<std::uint64_t, Site>& sites, const std::vector<FoundWrite>& writes,
                         std::uint64_t bias, std::uint64_t start, std::uint64_t end, std::uint64_t file,
                         const PlaceBreakpoint& place_breakpoint);

// An instruction of a file, however often and wherever it is mapped: the
// file's device and identity (on Linux the inode) and the offset in the
// file. 0, 0 and the address where no file holds it.
struct CodeSpot {
    std::uint64_t device = 0, file = 0, at = 0;
};

// The mode a thread was last seen with, as its watched writes left it or as
// read at a stop.
struct ThreadMode {
    bool known = false;
    FpModeBits mode = 0;
};

// Records a change of a thread's mode, from before to after; watched: made
// by a watched write, else seen in the register.
using ChangeRecorder = std::function<void(FpModeBits before, FpModeBits after, bool watched)>;

// The register as found at a stop: a change from what the thread was last
// seen with is recorded as unwatched. The thread is then seen with it.
void see_register(ThreadMode& seen, FpModeBits found, const ChangeRecorder& record);

// A watched write of `value` by a thread which had `found` in its register:
// the register is first seen as at any stop, then the write recorded where
// it changes the mode bits, then carried out (`carry_out` puts the value in
// the thread's register). The thread is seen with the value written only
// where that succeeded: one killed first keeps what its register held, and
// its next read is no change of its own. Returns whether it was carried out.
bool see_watched_write(ThreadMode& seen, FpModeBits found, FpModeBits value, const ChangeRecorder& record,
                       const std::function<bool()>& carry_out);

// One traced program image's changes so far: its Process in the report,
// whether it has reached its main (changes are then at run time), and the
// changes recorded, by thread, place, bits before and after, and watched.
struct ChangeBook {
    std::size_t record = 0;
    bool in_main = false;
    std::map<std::tuple<long, std::uint64_t, std::uint64_t, std::uint64_t, FpModeBits, FpModeBits, bool>, std::size_t>
        index;
};

// A new traced program image's Process in the report, added: its index.
std::size_t add_process_record(std::vector<Process>& processes, long pid, const std::string& command);

// The image's Process in the report.
inline Process& record_of(std::vector<Process>& processes, const ChangeBook& book) { return processes[book.record]; }

// The mode an image started with: its first thread's, where it was read.
void record_start(Process& record, const ThreadMode& first);

// The mode an image ended with: as the thread that ended it was last seen;
// not known where that is not known.
void record_exit(Process& record, const ThreadMode& last);

// A thread that ended with its register unread: a change it made may be
// unseen, so its process is never reported unchanged.
void count_unread_end(Process& record, bool end_read);

// Frames a stack walk looks through for a dlopen or LoadLibrary.
constexpr std::size_t kStackLimit = 1024;

// The place of the instruction, then of its callers, innermost first: the
// mechanism's stack walk, asked for only where a change is new.
using StackReader = std::function<std::vector<CodePlace>()>;

// Records a change the thread made at spot, or counts it once more where
// the same change was recorded there before (a library loaded anew, or
// elsewhere, is the same place). The stack says when it happened: inside
// dlopen or LoadLibrary, however deep, the first object up the stack outside
// the loader and the C library had it loaded; else at start-up or at run
// time.
void record_change(std::vector<Process>& processes, ChangeBook& book, long thread, const CodeSpot& spot,
                   FpModeBits before, FpModeBits after, bool watched, const StackReader& stack);
