// A PE image's contents for the scan (object_contents.h): DLLs and programs
// for x86-64 (PE32+) and 32-bit x86 (PE32), read from memory as bytes on
// any machine. Addresses are as linked, the image base plus the RVA, as
// objdump shows them: pointers in the image's data hold such addresses
// (the base relocations only move them when the image is loaded elsewhere).
#include "object_contents.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "code_flow.h"
#include "demangled.h"
#include "pe_image.h"

namespace {

// Each section's file bytes by linked address; the executable ones are
// the code.
void read_layout(const PeImage& image, ObjectContents* object) {
    for (const PeSection& section : image.sections) {
        if (section.size == 0) continue;
        const std::uint64_t vaddr = image.image_base + section.rva;
        object->mapped.push_back({vaddr, {section.offset, section.size}});
        if (section.executable) object->code.push_back(CodeBlock{vaddr, image.bytes + section.offset, section.size});
    }
}

const PeSection* code_section_at(const PeImage& image, std::uint32_t rva) {
    for (const PeSection& section : image.sections) {
        if (section.executable && rva >= section.rva && rva - section.rva < section.size) return &section;
    }
    return nullptr;
}

// The end of a function's own code, followed from its start through its
// branches and jumps (not its calls), short of `limit`.
std::uint64_t own_code_end(const ObjectContents& object, const PeSection& section, std::uint64_t base,
                           std::uint64_t start, std::uint64_t limit) {
    const std::uint64_t section_start = base + section.rva;
    const std::uint8_t* bytes = object.file + section.offset;
    std::vector<std::uint64_t> work{start};
    std::set<std::uint64_t> seen;
    std::uint64_t end = start;
    while (!work.empty()) {
        std::uint64_t address = work.back();
        work.pop_back();
        while (address >= start && address < limit && seen.insert(address).second) {
            const Flow flow = flow_at(object.family, bytes + (address - section_start), limit - address, address, 0);
            if (flow.kind == Flow::Kind::invalid) break;
            end = std::max(end, address + flow.length);
            if (flow.kind == Flow::Kind::stop) break;
            if (flow.kind == Flow::Kind::branch) work.push_back(flow.target);
            address = flow.kind == Flow::Kind::jump ? flow.target : address + flow.length;
        }
    }
    return end;
}

// The named functions, and the exported ones: names in code only (an
// export may name data). Where .pdata holds a function's start, its
// bounds are .pdata's. Elsewhere (32-bit code, a leaf function) it ends
// where the next name or .pdata's next function starts, within its
// section: where the symbol table names every function. Where only the
// exports name some, unnamed code may follow one: it ends with its own
// code.
void read_functions(const PeImage& image, const std::vector<PeName>& names, const std::vector<PdataEntry>& pdata,
                    ObjectContents* object) {
    const bool every_function_named = image.symbol_table != 0 && image.symbol_count != 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const PeSection* section = code_section_at(image, names[i].rva);
        if (section == nullptr) continue;
        const std::uint64_t start = image.image_base + names[i].rva;
        std::uint64_t bound_start = 0, bound_end = 0;
        std::uint64_t end = 0;
        if (!object->lookup.function_bounds(start, &bound_start, &bound_end) || bound_start != start) {
            std::uint64_t end_rva = std::uint64_t{section->rva} + section->size;
            if (i + 1 < names.size()) end_rva = std::min<std::uint64_t>(end_rva, names[i + 1].rva);
            const auto next = std::upper_bound(pdata.begin(), pdata.end(), names[i].rva,
                                               [](std::uint32_t rva, const PdataEntry& entry) { return rva < entry.begin; });
            if (next != pdata.end()) end_rva = std::min<std::uint64_t>(end_rva, next->begin);
            end = image.image_base + end_rva;
            if (!every_function_named) end = own_code_end(*object, *section, image.image_base, start, end);
        }
        object->functions[start] = {end, names[i].name};
        if (names[i].exported) object->exported.push_back(start);
    }
}

// The import address table: each slot the loader fills with an imported
// function, by linked address, named "DLL!function" ("DLL!#7" where
// imported by number). Each slot is read once: tables that overlap are
// broken ones.
void read_imports(const PeImage& image, ObjectContents* object) {
    const PeDirectory imports = pe_directory(image, 1);
    const std::size_t pointer = image.pointer_size();
    const std::uint64_t by_ordinal = std::uint64_t{1} << (8 * pointer - 1);
    std::uint64_t descriptor = 0;
    for (std::uint64_t rva = imports.rva; imports.rva != 0 && pe_file_offset(image, rva, 20, &descriptor); rva += 20) {
        const std::uint32_t lookup = image.u32(descriptor), library_name = image.u32(descriptor + 12);
        const std::uint32_t table = image.u32(descriptor + 16);
        if (table == 0) break; // the table's end
        std::uint64_t at = 0;
        const std::string library = pe_file_offset(image, library_name, 1, &at) ? pe_string_at(image, at) : "";
        // The lookup table names what each slot gets (an old linker's image has only the slots, which hold the same).
        const std::uint64_t named_from = lookup != 0 ? lookup : table;
        for (std::uint64_t i = 0;; ++i) {
            std::uint64_t entry = 0, slot_offset = 0;
            if (!pe_file_offset(image, named_from + i * pointer, pointer, &entry) ||
                !pe_file_offset(image, table + i * pointer, pointer, &slot_offset)) {
                break;
            }
            const std::uint64_t value = image.number(entry, pointer);
            const std::uint64_t slot = image.image_base + table + i * pointer;
            if (value == 0 || object->slots.count(slot) != 0) break;
            std::string function;
            if (value & by_ordinal) {
                function = "#" + std::to_string(value & 0xFFFF);
            } else if (pe_file_offset(image, value + 2, 1, &at)) { // past the hint
                function = demangled(pe_string_at(image, at));
            }
            object->slots[slot] = SlotTarget{0, library + "!" + function};
        }
    }
}

// What the loader runs: the entry point (a DLL's is the C run time's
// start, which calls DllMain), the TLS callbacks, and mingw's constructors.
// mingw's __CTOR_LIST__ (found by the COFF symbol table) holds -1, the
// constructors, then 0; its __do_global_ctors calls them through a
// register, which following the code does not see. MSVC's initializers
// (.CRT$XCA to .CRT$XCZ) are merged into .rdata, where only symbols would
// find them: they are not read.
void read_load_roots(const PeImage& image, ObjectContents* object) {
    if (image.entry_point != 0) object->roots.push_back(CodeRoot{image.image_base + image.entry_point, "the entry point", false});
    for (const std::uint32_t callback : pe_tls_callbacks(image)) {
        object->roots.push_back(CodeRoot{image.image_base + callback, "a TLS callback", false});
    }
    const std::uint32_t list = pe_symbol(image, "__CTOR_LIST__");
    const std::size_t pointer = image.pointer_size();
    const std::uint64_t list_end = pointer == 4 ? 0xFFFFFFFFu : ~std::uint64_t{0};
    std::uint64_t at = 0;
    for (std::uint64_t next = std::uint64_t{list} + pointer; list != 0 && pe_file_offset(image, next, pointer, &at);
         next += pointer) {
        const std::uint64_t constructor = image.number(at, pointer);
        if (constructor == 0 || constructor == list_end) break;
        object->roots.push_back(CodeRoot{constructor, "__CTOR_LIST__", false});
    }
}

} // namespace

ObjectContents read_pe_contents(const std::uint8_t* data, std::size_t size) {
    ObjectContents object;
    PeImage image;
    const PeRead read = read_pe_image(data, size, &image);
    if (read == PeRead::not_pe) return object;
    object.is_object = true;
    object.problem = image.problem;
    if (read == PeRead::broken) return object;
    object.file = data;
    object.file_size = size;
    object.family = image.is_32_bit ? CodeFamily::x86_32 : CodeFamily::x86_64;
    object.kind = image.is_dll ? ObjectKind::shared : ObjectKind::program;
    read_layout(image, &object);
    // Most images have no candidate at all: the fast filter ends them here.
    if (!has_writer_candidates(object)) return object;
    const std::vector<PeName> names = pe_names(image);
    std::vector<PdataEntry> pdata = pe_pdata(image);
    object.lookup = pe_code_lookup(image, names, pdata, image.image_base);
    read_functions(image, names, pdata, &object);
    read_imports(image, &object);
    read_load_roots(image, &object);
    add_import_roots(&object);
    object.roots_read = true;
    find_pe_writers(image, object.lookup, image.image_base, &object.writes, &object.unconfirmed);
    return object;
}
