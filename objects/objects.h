// What flush_trace needs to know of one ELF file, mapped into a traced
// process or loaded with --load: its code segments, where its writers of the
// mode stand, and the loader's and C library's functions the watcher hooks.
// For the programs the Linux watcher traces: x86-64 and 32-bit x86, or
// AArch64.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mode_writes.h"

struct FoundWrite {
    std::uint64_t vaddr;   // as linked: add the load bias
    ModeWrite write;
    std::uint64_t from;    // the instruction boundary it was decoded from
};

// A loadable segment with code: its place in the file and as linked.
struct CodeSegment {
    std::uint64_t offset;  // in the file
    std::uint64_t vaddr;
    std::uint64_t size;
};

struct ObjectFacts {
    bool readable = false;
    bool is_32_bit = false;
    std::vector<CodeSegment> code_segments;
    std::vector<FoundWrite> writes;
    // Symbols, from either symbol table (0 where absent): the loader's
    // debugger hook and its state, and the C library's start of a program.
    std::uint64_t debug_state = 0;
    std::uint64_t r_debug = 0;
    std::uint64_t libc_start_main = 0;
    std::uint64_t execve = 0; // the last look at a program's register before exec resets it
    std::uint64_t exit = 0;   // _exit: the other threads read before the process ends
    // Where a program's entry code calls first: the C library's start, for a
    // program with no symbol to name it.
    std::uint64_t entry_call = 0;
    std::size_t unconfirmed = 0; // candidates in no known function: not watched
    // In the loader: where its mmap and mprotect calls set their number (see
    // mapping_calls_in_function), each with its function's start.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> mapping_calls; // vaddr, from
};

// Reads the file open at fd. What was found is kept for the run, and in the
// cache on disk (object_cache.h) for later runs, by device, inode, size and
// times; an entry read back has each writer, and each of the loader's
// calls, decoded again from the file's bytes.
const ObjectFacts& object_facts(int fd);
