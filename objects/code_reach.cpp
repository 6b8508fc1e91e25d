/*
 * Walks the code an object's roots reach, one instruction at a time through flow_at, and collects
 * the writers met, the imports called and the addresses taken in root functions, each with the
 * chain of functions that led there. reach_from enters each root as a function; follow runs one
 * straight path per work item, queuing branch targets and entered functions on the Walk's stack.
 * Per-byte bits in a ReachRoom make each instruction start followed once, and are cleared
 * afterwards so the room can be reused. An instruction budget bounds the walk, and running out
 * marks the reach incomplete.
 */
#include "code_reach.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "code_flow.h"

namespace {

// 32-bit ARM code addresses have bit 0 set where the code is T32, as ARM's
// own pointers do: the walk keeps it, and leaves it off where it names a
// place (a block's bytes, a writer, a function).
std::uint64_t code_address(const ObjectContents& object, std::uint64_t address) {
    // The walk's addresses keep bit 0; only lookups into blocks, writers and functions drop it.
    return is_arm32(object.family) ? address & ~std::uint64_t{1} : address;
}
CodeFamily family_at(const ObjectContents& object, std::uint64_t address) {
    // Only an arm32 object switches to T32 by bit 0; other families ignore it.
    return object.family == CodeFamily::arm32 && (address & 1) ? CodeFamily::thumb32 : object.family;
}

// The first block holding the address wins; subtracting before comparing cannot overflow where
// vaddr + size would.
const CodeBlock* block_holding(const ObjectContents& object, std::uint64_t address) {
    for (const CodeBlock& block : object.code) {
        if (address >= block.vaddr && address - block.vaddr < block.size) return &block;
    }
    return nullptr;
}

// Where a call or jump leads: to code here, or to a name defined elsewhere.
SlotTarget destination(const ObjectContents& object, const Flow& flow, std::uint64_t address) {
    // A call through memory leads where the object's slots say the loader points it; an unknown
    // slot gives a target with address 0 and no name.
    if (flow.slot != 0) {
        auto slot = object.slots.find(flow.slot);
        return slot != object.slots.end() ? slot->second : SlotTarget{};
    }
    // In a relocatable object a direct call's target is not filled in yet; the relocation recorded
    // at its field names it. An x86 call of length 5 at 0x40 has its field at 0x41.
    if (object.kind == ObjectKind::relocatable) {
        // The field a relocation fills: x86's displacement ends the instruction; ARM's is the instruction.
        const std::uint64_t field = is_x86(object.family) ? address + flow.length - 4 : address;
        auto relocated = object.slots.find(field);
        if (relocated != object.slots.end()) return relocated->second;
    }
    // Otherwise the decoded target, with no name.
    return SlotTarget{flow.target, ""};
}

struct Walk {
    const ObjectContents& object;
    // Instructions still allowed to be followed, shared by every root of one reach_from.
    std::size_t budget;
    ReachRoom& room;
    Reach reach = {};

    // Whether the code at an address (in block) is met the first time.
    bool first_time(const CodeBlock& block, std::uint64_t at) {
        // block must be an element of object.code: its index is found by pointer difference.
        const auto index = static_cast<std::size_t>(&block - object.code.data());
        std::vector<bool>& bits = room.seen[index];
        // A block's bits are sized only when the walk first enters it.
        if (bits.empty()) bits.resize(block.size);
        if (bits[at - block.vaddr]) return false;
        bits[at - block.vaddr] = true;
        // Every set bit is recorded so reach_from can clear just those.
        room.marked.emplace_back(index, at - block.vaddr);
        return true;
    }
    // Where the object bounds the function, its code ends there: a path that
    // runs on past the end (after a call that does not return) is no path.
    std::uint64_t end_of(std::uint64_t entry) {
        // Ends are cached in the room by entry.
        const auto known = room.function_end.find(entry);
        if (known != room.function_end.end()) return known->second;
        std::uint64_t start = 0, end = ~std::uint64_t{0};
        // The object's bounds count only where they begin exactly at the entry; otherwise the
        // function runs to the top of the address space.
        if (!object.lookup.function_bounds || !object.lookup.function_bounds(entry, &start, &end) || start != entry) {
            end = ~std::uint64_t{0};
        }
        return room.function_end.emplace(entry, end).first->second;
    }
    // A root is its own caller, which is where way_to stops.
    std::unordered_map<std::uint64_t, std::uint64_t> caller_of = {}; // a function's start, the first to enter it
    std::vector<std::pair<std::uint64_t, std::uint64_t>> work = {};  // address, function

    std::vector<std::uint64_t> way_to(std::uint64_t function) const {
        std::vector<std::uint64_t> way{code_address(object, function)};
        // Callers are followed back to a root, or until 64 addresses are gathered.
        for (auto at = caller_of.find(function); at != caller_of.end() && at->second != at->first && way.size() < 64;
             at = caller_of.find(at->second)) {
            way.push_back(code_address(object, at->second));
        }
        // Reversed so the way reads from the root down to the function.
        std::reverse(way.begin(), way.end());
        return way;
    }
    // A function entered from `from`: followed once.
    void enter(std::uint64_t function, std::uint64_t from) {
        // Only a function's first entry is recorded and queued; its path starts with itself as the
        // function.
        if (caller_of.emplace(function, from).second) work.emplace_back(function, function);
    }
};

void note_writer(Walk& walk, const CodeBlock& block, std::uint64_t address, std::size_t length, CodeFamily family,
                 std::uint64_t function) {
    const auto& writes = walk.object.writes;
    // The binary search needs object.writes sorted by vaddr.
    auto write = std::lower_bound(writes.begin(), writes.end(), address,
                                  [](const FoundWrite& w, std::uint64_t a) { return w.vaddr < a; });
    const std::uint64_t offset = address - block.vaddr;
    const bool known = write != writes.end() && write->vaddr == address;
    // Elsewhere decoded as a writer only where its bytes may be one (x86's hold AE).
    bool may_be = !is_x86(family);
    for (std::uint64_t i = 0; !may_be && i < length && offset + i < block.size; ++i) may_be = block.bytes[offset + i] == 0xAE;
    // Reported where the writer search already found this exact address, or where the bytes here
    // decode as a mode write.
    if (known || (may_be && decode_mode_write(family, block.bytes + offset, block.size - offset).valid)) {
        walk.reach.writers.push_back(ReachedWriter{address, walk.way_to(function)});
    }
}

// The C and C++ run time's functions that never return: a call to one ends
// its path (where nothing bounds the caller's code, what follows the call is
// another function).
bool never_returns(const std::string& name) {
    // Each name must match exactly; the prefixes below match anything that follows.
    static const char* const kNames[] = {"abort", "exit", "_exit", "_Exit", "quick_exit", "__stack_chk_fail",
                                         "__assert_fail", "__assert_perror_fail", "__cxa_throw", "__cxa_rethrow",
                                         "__cxa_bad_cast", "__cxa_bad_typeid", "__cxa_call_unexpected",
                                         "_Unwind_Resume", "_ZSt9terminatev", "longjmp", "siglongjmp",
                                         "__longjmp_chk", "pthread_exit", "__fortify_fail", "__chk_fail", "err",
                                         "errx", "verr", "verrx"};
    for (const char* known : kNames) {
        if (name == known) return true;
    }
    // Each length passed equals its prefix's length: 12 for the first, 13 for the rest.
    return name.compare(0, 12, "_ZSt9__throw") == 0 || name.compare(0, 13, "_ZSt10__throw") == 0 ||
           name.compare(0, 13, "_ZSt11__throw") == 0 || name.compare(0, 13, "_ZSt12__throw") == 0 ||
           name.compare(0, 13, "_ZSt13__throw") == 0 || name.compare(0, 13, "_ZSt14__throw") == 0 ||
           name.compare(0, 13, "_ZSt15__throw") == 0 || name.compare(0, 13, "_ZSt16__throw") == 0 ||
           name.compare(0, 13, "_ZSt17__throw") == 0 || name.compare(0, 13, "_ZSt18__throw") == 0 ||
           name.compare(0, 13, "_ZSt19__throw") == 0 || name.compare(0, 13, "_ZSt20__throw") == 0 ||
           name.compare(0, 13, "_ZSt21__throw") == 0 || name.compare(0, 13, "_ZSt24__throw") == 0;
}

bool in_plt(const ObjectContents& object, std::uint64_t address) {
    const CodeBlock* block = block_holding(object, address);
    return block != nullptr && block->is_plt;
}

// What a PLT stub at address jumps to, by name; "" where it is no stub.
std::string plt_stub_name(const ObjectContents& object, std::uint64_t address) {
    const CodeBlock* block = block_holding(object, address);
    if (block == nullptr || !block->is_plt) return "";
    // The stub is followed over at most four instructions that only go on; its first jump names
    // the import, and anything else gives "".
    for (int step = 0; step < 4 && address - block->vaddr < block->size; ++step) {
        const std::uint64_t offset = address - block->vaddr;
        const Flow flow = flow_at(family_at(object, address), block->bytes + offset, block->size - offset, address,
                                  object.plt_got);
        if (flow.kind == Flow::Kind::jump) return destination(object, flow, address).name;
        if (flow.kind != Flow::Kind::next) return "";
        address += flow.length;
    }
    return "";
}

// Follows one path from address, in function, until it stops or meets
// code already followed.
void follow(Walk& walk, std::uint64_t address, std::uint64_t function, bool in_root) {
    const ObjectContents& object = walk.object;
    const std::uint64_t end = walk.end_of(code_address(object, function));
    const CodeBlock* block = nullptr;
    for (;;) {
        const std::uint64_t at = code_address(object, address);
        // A path that reaches or passes the function's bounded end stops.
        if (at >= end) return;
        // The block is looked up again only when the path leaves the current one.
        if (block == nullptr || at < block->vaddr || at - block->vaddr >= block->size) block = block_holding(object, at);
        // Outside every block, or at an instruction start already followed, the path ends.
        if (block == nullptr || !walk.first_time(*block, at)) return;
        // Budget spent: this path ends and the whole reach is marked incomplete, though queued
        // work is still taken from the stack.
        if (walk.budget == 0) {
            walk.reach.complete = false;
            return;
        }
        --walk.budget;
        ++walk.reach.followed;
        const std::uint64_t offset = at - block->vaddr;
        const CodeFamily family = family_at(object, address);
        const Flow flow = flow_at(family, block->bytes + offset, block->size - offset, at, object.plt_got);
        note_writer(walk, *block, at, flow.length, family, function);
        // Addresses taken count only in functions that are themselves roots.
        if (flow.address_taken != 0 && in_root) walk.reach.addresses_taken.push_back(flow.address_taken);
        if (flow.kind == Flow::Kind::invalid || flow.kind == Flow::Kind::stop) return;
        // The target is queued under the same function, and this path goes on to the next
        // instruction.
        if (flow.kind == Flow::Kind::branch) walk.work.emplace_back(flow.target, function);
        if (flow.kind == Flow::Kind::call || flow.kind == Flow::Kind::jump) {
            const SlotTarget to = destination(object, flow, at);
            // The destination is code in this object, so it is walked rather than reported as an
            // import.
            if (to.address != 0 && block_holding(object, code_address(object, to.address)) != nullptr) {
                // A jump out of a PLT stub enters its target as called by the stub's own caller,
                // so the way skips the stub.
                if (flow.kind == Flow::Kind::jump && in_plt(object, code_address(object, function))) {
                    // A PLT stub is no step of the way: its caller called what it leads to.
                    const auto caller = walk.caller_of.find(function);
                    walk.enter(to.address, caller != walk.caller_of.end() ? caller->second : function);
                    return;
                }
                // A local call to a PLT stub naming a function that never returns ends the path;
                // for code outside the PLT the name is "" and the path goes on.
                if (flow.kind == Flow::Kind::call && never_returns(plt_stub_name(object, code_address(object, to.address)))) {
                    return;
                }
                if (flow.kind == Flow::Kind::call) {
                    walk.enter(to.address, function);
                } else if (object.functions.count(code_address(object, to.address)) != 0 && to.address != function) {
                    walk.enter(to.address, function); // a tail call into a named function
                    return;
                } else {
                    address = to.address;
                    continue;
                }
            } else if (!to.name.empty() && flow.kind == Flow::Kind::call && never_returns(to.name)) {
                return;
            } else if (!to.name.empty()) {
                // From a PLT stub: the import is its caller's.
                const auto caller = walk.caller_of.find(function);
                const bool stub = in_plt(object, code_address(object, function)) && caller != walk.caller_of.end();
                // An import reached through a stub is recorded with the way to the stub's caller.
                walk.reach.imports.push_back(ReachedImport{to.name, walk.way_to(stub ? caller->second : function)});
            }
            // After a jump the path ends; after a call it goes on to the next instruction.
            if (flow.kind == Flow::Kind::jump) return;
        }
        address += flow.length;
    }
}

} // namespace

Reach reach_from(const ObjectContents& object, const std::vector<std::uint64_t>& roots, std::size_t budget,
                 ReachRoom* room) {
    // One budget covers every root.
    Walk walk{object, budget, *room};
    // seen holds one bit vector per block, indexed like object.code.
    room->seen.resize(object.code.size());
    for (const std::uint64_t root : roots) walk.enter(root, root);
    while (!walk.work.empty()) {
        // Work is taken last-in first-out, so the walk goes depth-first.
        const auto [address, function] = walk.work.back();
        walk.work.pop_back();
        // A path is in a root when its function is one of the roots, checked by a linear search.
        follow(walk, address, function, std::find(roots.begin(), roots.end(), function) != roots.end());
    }
    // Only the bits this walk set are cleared, so the room's vectors stay sized for the next walk;
    // its cache of function ends is kept.
    for (const auto& [block, offset] : room->marked) room->seen[block][offset] = false;
    room->marked.clear();
    return walk.reach;
}

// A fresh room for each call, so nothing is shared between calls.
Reach reach_from(const ObjectContents& object, const std::vector<std::uint64_t>& roots, std::size_t budget) {
    ReachRoom room;
    return reach_from(object, roots, budget, &room);
}

Reach reach_from(const ObjectContents& object, std::uint64_t root, std::size_t budget) {
    return reach_from(object, std::vector<std::uint64_t>{root}, budget);
}

// Each root not at an import is walked on its own, with a budget of 4,000,000 instructions; the
// first whose reach holds a writer at vaddr names it by root.from, and "" means none.
std::string load_root_reaching(const ObjectContents& object, std::uint64_t vaddr) {
    constexpr std::size_t kBudget = 4'000'000;
    for (const CodeRoot& root : object.roots) {
        if (root.at_import) continue;
        const Reach reach = reach_from(object, root.address, kBudget);
        for (const ReachedWriter& writer : reach.writers) {
            if (writer.address == vaddr) return root.from;
        }
    }
    return "";
}

std::string load_root_reaching(const std::string& path, std::uint64_t file_offset) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // A file that cannot be opened or read, is not a regular file, or is empty gives "".
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) {
        if (fd >= 0) close(fd);
        return "";
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // The descriptor is closed as soon as the mapping exists, which stays valid without it.
    close(fd);
    if (mapped == MAP_FAILED) return "";
    std::string found;
    {
        // The object lives in this scope, so it is destroyed before the bytes it was read from are
        // unmapped.
        const ObjectContents object = read_object_contents(static_cast<const std::uint8_t*>(mapped), size);
        for (const auto& [vaddr, place] : object.mapped) {
            const auto& [offset, length] = place;
            // The first mapped range holding the offset translates it: offset 0x1000 at vaddr
            // 0x401000 turns file offset 0x1234 into 0x401234.
            if (file_offset >= offset && file_offset - offset < length) {
                found = load_root_reaching(object, vaddr + (file_offset - offset));
                break;
            }
        }
    }
    munmap(mapped, size);
    return found;
}
