// Names of code in a traced process, and its threads' stacks: elfutils'
// libdw, over the process's mappings as they are when this is opened.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A file name as /proc/PID/maps writes it (a newline as \012), as it is.
std::string path_from_maps(const std::string& text);

struct ProcessSymbols;
struct ProcessSymbolsClose {
    void operator()(ProcessSymbols* symbols) const;
};
using ProcessSymbolsHandle = std::unique_ptr<ProcessSymbols, ProcessSymbolsClose>;

ProcessSymbolsHandle open_process_symbols(pid_t pid);

// The function holding pc, and pc's offset into it; false where no name is
// known (from the symbol tables, or separate debugging information).
bool function_at(ProcessSymbols* symbols, std::uint64_t pc, std::string* name, std::uint64_t* offset);

// The registers a stack walk starts from, numbered as DWARF numbers them:
// on x86-64 rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8..r15 (16); on
// AArch64 x0..x30 and sp (32).
struct StackStart {
    pid_t tid;
    bool is_32_bit; // a 32-bit x86 program: the low halves count
    std::uint64_t general[32];
    std::uint64_t pc;
};

// The return addresses of the stopped thread's frames, innermost first,
// the first being start.pc; at most `limit` of them. A return address is
// given as an address in the call (on AArch64 the call's own; on x86 one
// less).
std::vector<std::uint64_t> stack_of(ProcessSymbols* symbols, const StackStart& start, std::size_t limit);

// The function that holds every writer of the mode in the object file at
// path, named as in a process: for a change seen only around the object's
// load. "" where it has none, or writers in more than one function, or no
// name for them.
std::string function_of_writers(const std::string& path);
