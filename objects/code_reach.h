// What code a root reaches: followed from it through direct calls and
// jumps, both ways of each branch, calls through the object's own PLT and
// GOT to its own functions, and, in an object file, each call's relocated
// field. Where it calls what another object defines, the name is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "object_contents.h"

// A writer met on the way: one of the object's writes, or one no
// function's bounds confirmed that the code followed leads to (decoded
// there: code by what leads to it).
struct ReachedWriter {
    std::uint64_t address;
    std::vector<std::uint64_t> way;     // the functions entered, from the root to the writer's own
};

struct ReachedImport {
    std::string name;
    std::vector<std::uint64_t> way;
};

struct Reach {
    std::vector<ReachedWriter> writers;
    std::vector<ReachedImport> imports;
    std::vector<std::uint64_t> addresses_taken; // by the root's own function (a module definition, say)
    bool complete = true;                       // false: the bound on instructions followed ran out
    std::size_t followed = 0;                   // instructions followed
};

// What reaches over one object may share, one after another: what the one
// under way has followed, a bit per byte of code, cleared after it (not
// allocated and cleared whole for each: 12 MB for libtorch_cpu's code, and
// one reach for each of its exported functions); and where the object's
// bounds end each function met.
struct ReachRoom {
    std::vector<std::vector<bool>> seen;                        // by block, made as first needed
    std::vector<std::pair<std::size_t, std::uint64_t>> marked;  // the bits set: block, offset
    std::unordered_map<std::uint64_t, std::uint64_t> function_end;
};

// Follows the code from root, at most `budget` instructions; or from each of
// several roots, code they share followed once (each way then starts at the
// root that first reached it).
Reach reach_from(const ObjectContents& object, std::uint64_t root, std::size_t budget);
Reach reach_from(const ObjectContents& object, const std::vector<std::uint64_t>& roots, std::size_t budget);
Reach reach_from(const ObjectContents& object, const std::vector<std::uint64_t>& roots, std::size_t budget,
                 ReachRoom* room);

// What the loader runs that reaches the writer at vaddr (".init_array",
// "DT_INIT", ...): the first such root's name; "" where none does.
std::string load_root_reaching(const ObjectContents& object, std::uint64_t vaddr);
// The same for the object file at path, the writer given by its offset in
// the file.
std::string load_root_reaching(const std::string& path, std::uint64_t file_offset);
