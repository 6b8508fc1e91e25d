// What an object file holds, read from its bytes in memory for a scan that
// never runs it: its family and kind, its code, the writers of the mode in
// it, what the loader and an importer run first, its names, and where its
// indirect calls lead (the slots relocations or imports fill). ELF of every
// family the project knows, whatever machine reads it: x86-64, i386, AArch64
// and 32-bit ARM (little-endian), shared objects, programs and relocatable
// objects; and PE, DLLs and programs for x86-64 and 32-bit x86.
// 32-bit ARM code addresses as the object gives them (roots, slots) have
// bit 0 set where the code is T32; functions and writers are named by where
// they start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mode_writes.h"
#include "writer_scan.h"

enum class ObjectKind { program, shared, relocatable };

// Code a root names: what the loader runs (.preinit_array, .init_array,
// DT_INIT, .ctors; a PE image's entry point, TLS callbacks, mingw's
// __CTOR_LIST__), or an importer (PyInit_*, a module's exec slot,
// JNI_OnLoad).
struct CodeRoot {
    std::uint64_t address;
    std::string from; // ".init_array", "the entry point", "PyInit_x", "exec slot of PyInit_x", ...
    bool at_import;
};

// Where a relocated slot or field leads: to code of this object (address),
// or to a symbol another object defines (name; a PE import's is
// "DLL!function").
struct SlotTarget {
    std::uint64_t address = 0;
    std::string name;
};

// A block of code, by linked address (a relocatable object's sections are
// laid out at their file offsets).
struct CodeBlock {
    std::uint64_t vaddr;
    const std::uint8_t* bytes;
    std::uint64_t size;
    bool is_plt = false; // .plt, .plt.sec, .plt.got: stubs that jump on through a slot
};

struct ObjectContents {
    bool is_object = false;    // ELF or PE of a known family
    std::string problem;       // why the file was not read whole ("" when it was)
    CodeFamily family = CodeFamily::x86_64;
    ObjectKind kind = ObjectKind::shared;
    std::vector<CodeBlock> code;
    std::vector<FoundWrite> writes;   // confirmed, sorted by address
    std::size_t unconfirmed = 0;
    std::vector<CodeRoot> roots;
    bool roots_read = false;   // false where the read ended before them (no writer)
    // Functions with names, by start: [start, end) where sized (end 0 where
    // not), the name as the symbol table has it; and the defined, exported
    // ones.
    std::map<std::uint64_t, std::pair<std::uint64_t, std::string>> functions;
    std::vector<std::uint64_t> exported;
    // Relocated pointers: a slot (GOT, PLT's, init arrays, data; a PE
    // image's import address table) by its address; for a relocatable
    // object also each call's relocated field.
    std::map<std::uint64_t, SlotTarget> slots;
    std::uint64_t plt_got = 0; // i386: the base its PLT's slots are addressed from (%ebx)
    // 32-bit ARM: sorted starts of runs of code, each T32 (true) or A32.
    std::vector<std::pair<std::uint64_t, bool>> thumb_runs;
    CodeLookup lookup;         // function bounds over the whole object
    // The object's bytes at a linked address, where its file holds them.
    std::vector<std::pair<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>> mapped; // vaddr, offset, size
    const std::uint8_t* file = nullptr;
    std::size_t file_size = 0;
};

// Whether the bytes start as an ELF file does.
bool looks_like_elf(const std::uint8_t* data, std::size_t size);

// Reads an ELF object or a PE image from memory (which must outlive the
// result). A file of no family known here is not an object; one whose
// tables are broken says so in `problem`, with what could be read kept.
// Where it has no writer (nor a candidate), its relocations, roots and the
// rest are read only when asked for `whole`.
ObjectContents read_object_contents(const std::uint8_t* data, std::size_t size, bool whole = false);
// The same for a PE image alone (pe_contents.cpp), which the above hands
// "MZ" files to.
ObjectContents read_pe_contents(const std::uint8_t* data, std::size_t size);

// What both readers share: whether any block of code holds a candidate
// writer (most objects hold none, and are read no further), and the roots
// an importer runs among the exports (Python's PyInit_*, whose exec slots
// the scan finds from the code, and Java's JNI_OnLoad).
bool has_writer_candidates(const ObjectContents& object);
void add_import_roots(ObjectContents* object);

// The bytes at a linked address, or null where the file holds none there.
const std::uint8_t* object_bytes_at(const ObjectContents& object, std::uint64_t vaddr, std::uint64_t size);
// A pointer-sized value at a linked address: relocated where a relocation
// fills it, else as written; false where the file holds none there.
bool object_pointer_at(const ObjectContents& object, std::uint64_t vaddr, SlotTarget* target);
// The family of the code at an address: in a 32-bit ARM object, thumb32
// where it is T32; else the object's.
CodeFamily object_code_family(const ObjectContents& object, std::uint64_t address);
// The name of the function holding an address (demangled), and its start;
// false where no name covers it.
bool object_function_at(const ObjectContents& object, std::uint64_t address, std::string* name, std::uint64_t* start);

// A first look at an object file, at its headers and code alone, through
// bytes_at (the file's bytes [offset, offset + size), or null where it holds
// none there; valid until the next call): whether it is an ELF object of a
// family known here, and whether any of its code holds a candidate writer.
// Most objects have none, and need no more.
struct FirstLook {
    bool is_object = false;
    bool may_write = true; // unknown counts as may
};
using BytesAt = std::function<const std::uint8_t*(std::uint64_t offset, std::size_t size)>;
FirstLook first_look(const BytesAt& bytes_at);
// An ELF object's dynamic string table (the names of what it imports and
// exports), through bytes_at as above; empty where it has none to read.
std::string dynamic_names(const BytesAt& bytes_at);
