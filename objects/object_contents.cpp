// An ELF object's contents for the scan (object_contents.h), read with
// libelf and libdw from memory: every family, whatever machine this is.
#include "object_contents.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "demangled.h"
#include "elf_code.h"

namespace {

bool family_of(unsigned machine, bool is_64_bit, CodeFamily* family) {
    if (machine == EM_X86_64 && is_64_bit) *family = CodeFamily::x86_64;
    else if (machine == EM_386 && !is_64_bit) *family = CodeFamily::x86_32;
    else if (machine == EM_AARCH64 && is_64_bit) *family = CodeFamily::aarch64;
    else if (machine == EM_ARM && !is_64_bit) *family = CodeFamily::arm32;
    else return false;
    return true;
}

// Where each section of a relocatable object is laid out: at its offset in
// the file, so that no two overlap. Elsewhere, as linked.
std::uint64_t section_base(const ObjectContents& object, const GElf_Shdr& header) {
    return object.kind == ObjectKind::relocatable ? header.sh_offset : header.sh_addr;
}

std::uint64_t symbol_address(const ObjectContents& object, Elf* elf, const GElf_Sym& symbol) {
    if (object.kind != ObjectKind::relocatable || symbol.st_shndx == SHN_ABS || symbol.st_shndx >= SHN_LORESERVE) {
        return symbol.st_value;
    }
    GElf_Shdr header;
    Elf_Scn* section = elf_getscn(elf, symbol.st_shndx);
    return section != nullptr && gelf_getshdr(section, &header) != nullptr ? header.sh_offset + symbol.st_value : 0;
}

bool executable_section(Elf* elf, std::size_t index) {
    GElf_Shdr header;
    Elf_Scn* section = elf_getscn(elf, index);
    return section != nullptr && gelf_getshdr(section, &header) != nullptr && (header.sh_flags & SHF_EXECINSTR);
}

// Named functions and exports, from both symbol tables.
void read_functions(Elf* elf, ObjectContents* object) {
    for_each_symbol(elf, [&](const GElf_Sym& symbol, std::string_view name, bool dynamic) {
        const int type = GELF_ST_TYPE(symbol.st_info);
        if (name.empty()) return;
        // A label hand-written assembly puts on code has no type: named
        // too, but for mapping symbols ($x, $d, $a, $t).
        const bool code_label = type == STT_NOTYPE && name[0] != '$' && name[0] != '.' &&
                                symbol.st_shndx < SHN_LORESERVE && executable_section(elf, symbol.st_shndx);
        if (type != STT_FUNC && type != STT_GNU_IFUNC && !code_label) return;
        // A 32-bit ARM function's bit 0 says it is T32 (read_instruction_sets), not where it starts.
        const std::uint64_t start = symbol_address(*object, elf, symbol) & (is_arm32(object->family) ? ~1ull : ~0ull);
        const std::uint64_t end = symbol.st_size != 0 ? start + symbol.st_size : 0;
        auto& known = object->functions[start];
        if (known.second.empty() || (known.first == 0 && end != 0)) known = {end, std::string(name)};
        const bool exported = dynamic && GELF_ST_BIND(symbol.st_info) != STB_LOCAL &&
                              GELF_ST_VISIBILITY(symbol.st_other) == STV_DEFAULT;
        if (exported) object->exported.push_back(start);
    });
    std::sort(object->exported.begin(), object->exported.end());
    object->exported.erase(std::unique(object->exported.begin(), object->exported.end()), object->exported.end());
}

bool thumb_at(const std::vector<std::pair<std::uint64_t, bool>>& runs, std::uint64_t address) {
    auto run = std::upper_bound(runs.begin(), runs.end(), std::make_pair(address, true));
    return run != runs.begin() && (--run)->second;
}

// 32-bit ARM: where T32 code starts and A32 code does, from the "$t" and
// "$a" mapping symbols and bit 0 of the functions' symbols (a stripped
// object keeps only those of its dynamic symbols).
void read_instruction_sets(Elf* elf, ObjectContents* object) {
    if (!is_arm32(object->family)) return;
    for_each_symbol(elf, [&](const GElf_Sym& symbol, std::string_view name, bool) {
        const std::uint64_t address = symbol_address(*object, elf, symbol);
        const int type = GELF_ST_TYPE(symbol.st_info);
        const bool mapping = type == STT_NOTYPE && name.size() >= 2 && name[0] == '$' &&
                             (name[1] == 'a' || name[1] == 't') && (name.size() == 2 || name[2] == '.');
        if (mapping) object->thumb_runs.emplace_back(address, name[1] == 't');
        if (type == STT_FUNC && symbol.st_shndx < SHN_LORESERVE) object->thumb_runs.emplace_back(address & ~1ull, address & 1);
    });
    std::sort(object->thumb_runs.begin(), object->thumb_runs.end());
}

// The relocation types that fill a slot with an address: of this object
// (relative; its addend), or of a symbol (absolute, GOT entries, PLT slots).
bool is_relative(CodeFamily family, unsigned type) {
    switch (family) {
    case CodeFamily::x86_64: return type == 8;   // R_X86_64_RELATIVE
    case CodeFamily::x86_32: return type == 8;   // R_386_RELATIVE
    case CodeFamily::aarch64: return type == 1027; // R_AARCH64_RELATIVE
    case CodeFamily::arm32:
    case CodeFamily::thumb32: return type == 23; // R_ARM_RELATIVE
    }
    return false;
}
// The types that fill a slot with a symbol's address and the addend.
bool is_absolute(CodeFamily family, unsigned type) {
    switch (family) {
    case CodeFamily::x86_64:
    case CodeFamily::x86_32: return type == 1;     // R_X86_64_64, R_386_32
    case CodeFamily::aarch64: return type == 257;  // R_AARCH64_ABS64
    case CodeFamily::arm32:
    case CodeFamily::thumb32: return type == 2 || type == 38; // R_ARM_ABS32; TARGET1, an object file's init arrays
    }
    return false;
}
bool names_symbol(CodeFamily family, ObjectKind kind, unsigned type) {
    switch (family) {
    case CodeFamily::x86_64: // 64, GLOB_DAT, JUMP_SLOT; in an object file PC32 and PLT32 (calls)
        return type == 1 || type == 6 || type == 7 || (kind == ObjectKind::relocatable && (type == 2 || type == 4));
    case CodeFamily::x86_32: // 32, GLOB_DAT, JMP_SLOT; PC32 and PLT32
        return type == 1 || type == 6 || type == 7 || (kind == ObjectKind::relocatable && (type == 2 || type == 4));
    case CodeFamily::aarch64: // ABS64, GLOB_DAT, JUMP_SLOT; CALL26 and JUMP26
        return type == 257 || type == 1025 || type == 1026 ||
               (kind == ObjectKind::relocatable && (type == 283 || type == 282));
    case CodeFamily::arm32: // ABS32, GLOB_DAT, JUMP_SLOT; CALL, JUMP24, THM_CALL, THM_JUMP24
    case CodeFamily::thumb32:
        return is_absolute(family, type) || type == 21 || type == 22 ||
               (kind == ObjectKind::relocatable && (type == 28 || type == 29 || type == 10 || type == 30));
    }
    return false;
}

std::uint64_t read_pointer(const ObjectContents& object, const std::uint8_t* at) {
    std::uint64_t value = 0;
    std::memcpy(&value, at, pointer_size(object.family)); // every family here is little-endian
    return value;
}

// One relocation: where it writes and what.
struct Relocation {
    std::uint64_t offset;
    unsigned type;
    std::size_t symbol;
    std::int64_t addend;
    bool has_addend;
};

void add_slot(Elf* elf, const GElf_Shdr& header, std::uint64_t place_base, const Relocation& relocation,
              ObjectContents* object) {
    const std::uint64_t place = place_base + relocation.offset;
    std::int64_t addend = relocation.addend;
    if (!relocation.has_addend) {
        const std::uint8_t* in_place = object_bytes_at(*object, place, pointer_size(object->family));
        addend = in_place != nullptr ? static_cast<std::int64_t>(read_pointer(*object, in_place)) : 0;
        if (pointer_size(object->family) == 4) addend = static_cast<std::int32_t>(addend);
    }
    if (is_relative(object->family, relocation.type)) {
        object->slots[place] = SlotTarget{static_cast<std::uint64_t>(addend), ""};
        return;
    }
    if (!names_symbol(object->family, object->kind, relocation.type)) return;
    Elf_Data* symbols = elf_getdata(elf_getscn(elf, header.sh_link), nullptr);
    GElf_Shdr symbols_header;
    GElf_Sym symbol;
    if (symbols == nullptr || gelf_getshdr(elf_getscn(elf, header.sh_link), &symbols_header) == nullptr ||
        gelf_getsym(symbols, static_cast<int>(relocation.symbol), &symbol) == nullptr) {
        return;
    }
    const char* name = elf_strptr(elf, symbols_header.sh_link, symbol.st_name);
    SlotTarget target;
    if (symbol.st_shndx != SHN_UNDEF) {
        target.address = symbol_address(*object, elf, symbol);
        // A call's field in an object file: x86's addend counts from the field, not the call's end.
        // 32-bit ARM's is the branch's own offset, which as written there leads to the symbol itself.
        const bool absolute = is_absolute(object->family, relocation.type);
        const bool call = object->kind == ObjectKind::relocatable && !absolute;
        if (absolute) target.address += static_cast<std::uint64_t>(addend);
        else if (call && is_x86(object->family)) target.address += static_cast<std::uint64_t>(addend + 4);
        else if (call && object->family == CodeFamily::aarch64) target.address += static_cast<std::uint64_t>(addend);
        if (pointer_size(object->family) == 4) target.address &= 0xFFFFFFFFu;
    }
    if (name != nullptr) target.name = name;
    object->slots[place] = target;
}

// Every relocation of the object, its slots and fields by address.
void read_relocations(Elf* elf, ObjectContents* object) {
    for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr) continue;
        if (header.sh_type != SHT_RELA && header.sh_type != SHT_REL) continue;
        // In an object file, offsets count from the section relocated.
        std::uint64_t place_base = 0;
        if (object->kind == ObjectKind::relocatable) {
            GElf_Shdr relocated;
            Elf_Scn* target = elf_getscn(elf, header.sh_info);
            if (target == nullptr || gelf_getshdr(target, &relocated) == nullptr) continue;
            place_base = relocated.sh_offset;
        }
        Elf_Data* data = elf_getdata(section, nullptr);
        const std::size_t count = header.sh_entsize != 0 ? header.sh_size / header.sh_entsize : 0;
        for (std::size_t i = 0; data != nullptr && i < count; ++i) {
            Relocation relocation{};
            if (header.sh_type == SHT_RELA) {
                GElf_Rela rela;
                if (gelf_getrela(data, static_cast<int>(i), &rela) == nullptr) continue;
                relocation = {rela.r_offset, static_cast<unsigned>(GELF_R_TYPE(rela.r_info)), GELF_R_SYM(rela.r_info),
                              rela.r_addend, true};
            } else {
                GElf_Rel rel;
                if (gelf_getrel(data, static_cast<int>(i), &rel) == nullptr) continue;
                relocation = {rel.r_offset, static_cast<unsigned>(GELF_R_TYPE(rel.r_info)), GELF_R_SYM(rel.r_info), 0, false};
            }
            add_slot(elf, header, place_base, relocation, object);
        }
    }
}

// The loadable segments' file bytes by linked address; in an object file,
// each section's.
void read_mapping(Elf* elf, ObjectContents* object) {
    if (object->kind == ObjectKind::relocatable) {
        for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
            GElf_Shdr header;
            if (gelf_getshdr(section, &header) == nullptr || header.sh_type == SHT_NOBITS) continue;
            if (header.sh_offset > object->file_size || header.sh_size > object->file_size - header.sh_offset) continue;
            object->mapped.push_back({header.sh_offset, {header.sh_offset, header.sh_size}});
        }
        return;
    }
    std::size_t count = 0;
    elf_getphdrnum(elf, &count);
    for (std::size_t s = 0; s < count; ++s) {
        GElf_Phdr segment;
        if (gelf_getphdr(elf, static_cast<int>(s), &segment) == nullptr || segment.p_type != PT_LOAD) continue;
        if (segment.p_offset > object->file_size || segment.p_filesz > object->file_size - segment.p_offset) {
            object->problem = "a segment runs past the end of the file";
            continue;
        }
        object->mapped.push_back({segment.p_vaddr, {segment.p_offset, segment.p_filesz}});
    }
}

// The executable sections, each a block of code; a file without section
// headers, its executable segments.
void read_code(Elf* elf, ObjectContents* object) {
    std::size_t names = 0;
    elf_getshdrstrndx(elf, &names);
    for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_PROGBITS) continue;
        if (!(header.sh_flags & SHF_EXECINSTR) || header.sh_size == 0) continue;
        if (header.sh_offset > object->file_size || header.sh_size > object->file_size - header.sh_offset) {
            object->problem = "a code section runs past the end of the file";
            continue;
        }
        const char* name = elf_strptr(elf, names, header.sh_name);
        const bool is_plt = name != nullptr && std::string_view(name).substr(0, 4) == ".plt";
        object->code.push_back(
            CodeBlock{section_base(*object, header), object->file + header.sh_offset, header.sh_size, is_plt});
    }
    if (!object->code.empty()) return;
    std::size_t count = 0;
    elf_getphdrnum(elf, &count);
    for (std::size_t s = 0; s < count; ++s) {
        GElf_Phdr segment;
        if (gelf_getphdr(elf, static_cast<int>(s), &segment) == nullptr || segment.p_type != PT_LOAD) continue;
        if (!(segment.p_flags & PF_X) || segment.p_offset > object->file_size ||
            segment.p_filesz > object->file_size - segment.p_offset) {
            continue;
        }
        object->code.push_back(CodeBlock{segment.p_vaddr, object->file + segment.p_offset, segment.p_filesz});
    }
}

// The pointers of an array of functions, each as relocated or written.
void add_array_roots(const ObjectContents& object, std::uint64_t address, std::uint64_t size, const char* from,
                     std::vector<CodeRoot>* roots) {
    const std::uint64_t pointer = pointer_size(object.family);
    for (std::uint64_t at = address; size <= (std::uint64_t{1} << 32) && at + pointer <= address + size; at += pointer) {
        SlotTarget target;
        if (!object_pointer_at(object, at, &target) || target.address == 0) continue;
        if (target.address == ~std::uint64_t{0} || (pointer == 4 && target.address == 0xFFFFFFFFu)) continue; // .ctors' ends
        roots->push_back(CodeRoot{target.address, from, false});
    }
}

// The dynamic section's entries: from its section, or, in a file without
// section headers (stripped to the bone, or cut short), from its segment.
std::vector<GElf_Dyn> dynamic_entries(Elf* elf, const ObjectContents& object) {
    std::vector<GElf_Dyn> entries = dynamic_section(elf);
    if (!entries.empty()) return entries;
    std::size_t count = 0;
    elf_getphdrnum(elf, &count);
    const bool wide = pointer_size(object.family) == 8;
    const std::size_t entry_size = wide ? sizeof(Elf64_Dyn) : sizeof(Elf32_Dyn);
    for (std::size_t s = 0; s < count; ++s) {
        GElf_Phdr segment;
        if (gelf_getphdr(elf, static_cast<int>(s), &segment) == nullptr || segment.p_type != PT_DYNAMIC) continue;
        if (segment.p_offset > object.file_size || segment.p_filesz > object.file_size - segment.p_offset) break;
        for (std::uint64_t at = 0; at + entry_size <= segment.p_filesz; at += entry_size) {
            const std::uint8_t* bytes = object.file + segment.p_offset + at;
            GElf_Dyn entry{};
            if (wide) {
                Elf64_Dyn raw;
                std::memcpy(&raw, bytes, sizeof raw);
                entry.d_tag = raw.d_tag;
                entry.d_un.d_val = raw.d_un.d_val;
            } else {
                Elf32_Dyn raw;
                std::memcpy(&raw, bytes, sizeof raw);
                entry.d_tag = raw.d_tag;
                entry.d_un.d_val = raw.d_un.d_val;
            }
            if (entry.d_tag == DT_NULL) break;
            entries.push_back(entry);
        }
        break;
    }
    return entries;
}

// Without section headers, the relocations that fill the init arrays and
// slots with this object's own addresses (the relative ones), found through
// the dynamic section's tables.
void read_relative_relocations(const std::vector<GElf_Dyn>& dynamic, ObjectContents* object) {
    std::uint64_t rela = 0, rela_size = 0, rel = 0, rel_size = 0, jmprel = 0, jmprel_size = 0, pltrel = 0;
    for (const GElf_Dyn& entry : dynamic) {
        if (entry.d_tag == DT_RELA) rela = entry.d_un.d_ptr;
        if (entry.d_tag == DT_RELASZ) rela_size = entry.d_un.d_val;
        if (entry.d_tag == DT_REL) rel = entry.d_un.d_ptr;
        if (entry.d_tag == DT_RELSZ) rel_size = entry.d_un.d_val;
        if (entry.d_tag == DT_JMPREL) jmprel = entry.d_un.d_ptr;
        if (entry.d_tag == DT_PLTRELSZ) jmprel_size = entry.d_un.d_val;
        if (entry.d_tag == DT_PLTREL) pltrel = entry.d_un.d_val;
    }
    const bool wide = pointer_size(object->family) == 8;
    const auto read_table = [&](std::uint64_t address, std::uint64_t size, bool with_addend) {
        const std::size_t entry_size = wide ? (with_addend ? 24 : 16) : (with_addend ? 12 : 8);
        const std::uint8_t* table = address != 0 ? object_bytes_at(*object, address, size) : nullptr;
        for (std::uint64_t at = 0; table != nullptr && at + entry_size <= size; at += entry_size) {
            std::uint64_t offset = 0, info = 0;
            std::int64_t addend = 0;
            std::memcpy(&offset, table + at, wide ? 8 : 4);
            std::memcpy(&info, table + at + (wide ? 8 : 4), wide ? 8 : 4);
            const unsigned type = wide ? static_cast<unsigned>(ELF64_R_TYPE(info)) : static_cast<unsigned>(ELF32_R_TYPE(info));
            if (!is_relative(object->family, type)) continue;
            if (with_addend) {
                std::memcpy(&addend, table + at + (wide ? 16 : 8), wide ? 8 : 4);
                if (!wide) addend = static_cast<std::int32_t>(addend);
            } else {
                const std::uint8_t* in_place = object_bytes_at(*object, offset, wide ? 8 : 4);
                if (in_place == nullptr) continue;
                std::uint64_t value = 0;
                std::memcpy(&value, in_place, wide ? 8 : 4);
                addend = static_cast<std::int64_t>(value);
            }
            object->slots[offset] = SlotTarget{static_cast<std::uint64_t>(addend), ""};
        }
    };
    read_table(rela, rela_size, true);
    read_table(rel, rel_size, false);
    read_table(jmprel, jmprel_size, pltrel == DT_RELA);
}

// What the loader runs: from the dynamic section, and .ctors; in an object
// file, its own .init_array, .preinit_array and .ctors sections.
void read_load_roots(Elf* elf, ObjectContents* object) {
    std::size_t names = 0;
    elf_getshdrstrndx(elf, &names);
    std::uint64_t init = 0, init_size = 0, preinit = 0, preinit_size = 0;
    for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr) continue;
        const char* name = elf_strptr(elf, names, header.sh_name);
        const std::string_view section_name = name != nullptr ? name : "";
        const bool in_object = object->kind == ObjectKind::relocatable;
        if (section_name == ".ctors" || section_name.substr(0, 7) == ".ctors.") {
            add_array_roots(*object, section_base(*object, header), header.sh_size, ".ctors", &object->roots);
        } else if (in_object && (section_name == ".init_array" || section_name.substr(0, 12) == ".init_array.")) {
            add_array_roots(*object, section_base(*object, header), header.sh_size, ".init_array", &object->roots);
        } else if (in_object && section_name == ".preinit_array") {
            add_array_roots(*object, section_base(*object, header), header.sh_size, ".preinit_array", &object->roots);
        }
    }
    const std::vector<GElf_Dyn> dynamic = dynamic_entries(elf, *object);
    std::size_t sections = 0;
    if (elf_getshdrnum(elf, &sections) != 0 || sections == 0) read_relative_relocations(dynamic, object);
    for (const GElf_Dyn& entry : dynamic) {
        if (entry.d_tag == DT_INIT) object->roots.push_back(CodeRoot{entry.d_un.d_ptr, "DT_INIT", false});
        if (entry.d_tag == DT_INIT_ARRAY) init = entry.d_un.d_ptr;
        if (entry.d_tag == DT_INIT_ARRAYSZ) init_size = entry.d_un.d_val;
        if (entry.d_tag == DT_PREINIT_ARRAY) preinit = entry.d_un.d_ptr;
        if (entry.d_tag == DT_PREINIT_ARRAYSZ) preinit_size = entry.d_un.d_val;
        if (entry.d_tag == DT_PLTGOT) object->plt_got = entry.d_un.d_ptr;
    }
    add_array_roots(*object, preinit, preinit_size, ".preinit_array", &object->roots);
    add_array_roots(*object, init, init_size, ".init_array", &object->roots);
}

ObjectKind kind_of(const GElf_Ehdr& ehdr, Elf* elf, const ObjectContents& object) {
    if (ehdr.e_type == ET_REL) return ObjectKind::relocatable;
    if (ehdr.e_type == ET_EXEC) return ObjectKind::program;
    // A position-independent program says so in its dynamic section.
    for (const GElf_Dyn& entry : dynamic_entries(elf, object)) {
        if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE)) return ObjectKind::program;
    }
    return ObjectKind::shared;
}

// Function bounds: the call frame information's, else a sized symbol's.
void set_function_bounds(const std::shared_ptr<Dwarf_CFI>& cfi, ObjectContents* object) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sized; // start, end
    for (const auto& [start, function] : object->functions) {
        if (function.first != 0) sized.emplace_back(start, function.first);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks; // [start, end) of each block of code
    for (const CodeBlock& block : object->code) blocks.emplace_back(block.vaddr, block.vaddr + block.size);
    object->lookup.function_bounds = [cfi, sized = std::move(sized), starts = object->lookup.function_starts,
                                      blocks = std::move(blocks)](std::uint64_t vaddr, std::uint64_t* start,
                                                                  std::uint64_t* end) {
        if (cfi && cfi_function_range(cfi.get(), vaddr, start, end)) {
            // That is the range of one row of the frame's rules; the function
            // runs from its description's start to the next one's (or to the
            // end of its block of code).
            auto next = std::upper_bound(starts.begin(), starts.end(), vaddr);
            if (next != starts.begin() && *std::prev(next) <= *start) {
                *start = *std::prev(next);
                std::uint64_t limit = *end;
                for (const auto& [block_start, block_end] : blocks) {
                    if (*start >= block_start && *start < block_end) limit = block_end;
                }
                *end = std::max(*end, next != starts.end() ? std::min(*next, limit) : limit);
            }
            return true;
        }
        auto named = std::upper_bound(sized.begin(), sized.end(), std::make_pair(vaddr, ~std::uint64_t{0}));
        if (named == sized.begin() || vaddr >= (--named)->second) return false;
        *start = named->first;
        *end = named->second;
        return true;
    };
}

void find_object_writers(ObjectContents* object) {
    for (const CodeBlock& block : object->code) {
        find_writers(block.bytes, block.vaddr, block.size, {{block.vaddr, block.vaddr + block.size}}, object->lookup,
                     object->family, &object->writes, &object->unconfirmed);
    }
    std::sort(object->writes.begin(), object->writes.end(),
              [](const FoundWrite& a, const FoundWrite& b) { return a.vaddr < b.vaddr; });
}

} // namespace

bool looks_like_elf(const std::uint8_t* data, std::size_t size) {
    return size >= 4 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' && data[3] == 'F';
}

ObjectContents read_object_contents(const std::uint8_t* data, std::size_t size, bool whole) {
    ObjectContents object;
    if (!looks_like_elf(data, size)) return read_pe_contents(data, size);
    elf_version(EV_CURRENT);
    // libelf reads, never writes, an image opened with ELF_C_READ_MMAP's memory twin.
    std::shared_ptr<Elf> elf(elf_memory(reinterpret_cast<char*>(const_cast<std::uint8_t*>(data)), size),
                             [](Elf* e) { elf_end(e); });
    GElf_Ehdr ehdr;
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF || gelf_getehdr(elf.get(), &ehdr) == nullptr) {
        object.is_object = true;
        object.problem = "not a readable ELF file (truncated, or its header is broken)";
        return object;
    }
    if (ehdr.e_ident[EI_DATA] != ELFDATA2LSB ||
        !family_of(ehdr.e_machine, gelf_getclass(elf.get()) == ELFCLASS64, &object.family)) {
        return object; // another processor's: nothing here reads its code
    }
    object.is_object = true;
    object.file = data;
    object.file_size = size;
    // Tables the header places past the end of the file: a file cut short.
    const auto past_end = [size](std::uint64_t offset, std::uint64_t count, std::uint64_t entry) {
        return count != 0 && (offset > size || count * entry > size - offset);
    };
    if (past_end(ehdr.e_shoff, ehdr.e_shnum, ehdr.e_shentsize)) object.problem = "section headers past the end of the file";
    if (past_end(ehdr.e_phoff, ehdr.e_phnum, ehdr.e_phentsize)) object.problem = "program headers past the end of the file";
    object.kind = kind_of(ehdr, elf.get(), object);
    read_mapping(elf.get(), &object);
    read_code(elf.get(), &object);
    // Most objects have no candidate at all: the fast filter ends them here.
    if (!whole && !has_writer_candidates(object)) return object;
    read_functions(elf.get(), &object);
    read_instruction_sets(elf.get(), &object);

    std::shared_ptr<Dwarf_CFI> cfi;
    if (object.kind != ObjectKind::relocatable) {
        cfi.reset(dwarf_getcfi_elf(elf.get()), [elf](Dwarf_CFI* c) {
            if (c != nullptr) dwarf_cfi_end(c);
        });
        if (cfi.get() == nullptr) cfi.reset();
    }
    if (object.kind != ObjectKind::relocatable) {
        object.lookup = code_lookup(elf.get(), ehdr, data, size, cfi.get());
    } else {
        for (const auto& [start, function] : object.functions) object.lookup.entries.push_back(start);
        object.lookup.described = [](std::uint64_t, std::uint64_t) { return false; };
    }
    set_function_bounds(cfi, &object);
    if (!object.thumb_runs.empty()) {
        object.lookup.is_thumb = [runs = object.thumb_runs](std::uint64_t vaddr) { return thumb_at(runs, vaddr); };
    }
    find_object_writers(&object);
    // What runs the writers matters only where there may be some (one no
    // bounds confirmed is confirmed where the code followed leads to it).
    if (!whole && object.writes.empty() && object.unconfirmed == 0) return object;
    read_relocations(elf.get(), &object);
    read_load_roots(elf.get(), &object);
    add_import_roots(&object);
    object.roots_read = true;
    return object;
}

bool has_writer_candidates(const ObjectContents& object) {
    return std::any_of(object.code.begin(), object.code.end(), [&](const CodeBlock& block) {
        return any_mode_write_candidate(object.family, block.bytes, block.size);
    });
}

void add_import_roots(ObjectContents* object) {
    for (const std::uint64_t start : object->exported) {
        const std::string& name = object->functions[start].second;
        if (name.compare(0, 7, "PyInit_") == 0 || name == "JNI_OnLoad") {
            const bool thumb = object_code_family(*object, start) == CodeFamily::thumb32;
            object->roots.push_back(CodeRoot{start | (thumb ? 1 : 0), name, true});
        }
    }
}

const std::uint8_t* object_bytes_at(const ObjectContents& object, std::uint64_t vaddr, std::uint64_t size) {
    for (const auto& [start, place] : object.mapped) {
        const auto& [offset, length] = place;
        if (vaddr >= start && vaddr - start <= length && size <= length - (vaddr - start)) {
            return object.file + offset + (vaddr - start);
        }
    }
    return nullptr;
}

bool object_pointer_at(const ObjectContents& object, std::uint64_t vaddr, SlotTarget* target) {
    auto slot = object.slots.find(vaddr);
    if (slot != object.slots.end()) {
        *target = slot->second;
        return true;
    }
    const std::uint8_t* bytes = object_bytes_at(object, vaddr, pointer_size(object.family));
    if (bytes == nullptr) return false;
    *target = SlotTarget{read_pointer(object, bytes), ""};
    return true;
}

bool object_function_at(const ObjectContents& object, std::uint64_t address, std::string* name, std::uint64_t* start) {
    auto named = object.functions.upper_bound(address);
    if (named == object.functions.begin()) return false;
    --named;
    std::uint64_t bound_start = 0, bound_end = 0;
    const bool covered = named->second.first != 0
                             ? address < named->second.first
                             : object.lookup.function_bounds && object.lookup.function_bounds(address, &bound_start, &bound_end) &&
                                   bound_start == named->first;
    if (!covered) return false;
    *name = demangled(named->second.second);
    *start = named->first;
    return true;
}

CodeFamily object_code_family(const ObjectContents& object, std::uint64_t address) {
    return thumb_at(object.thumb_runs, address) ? CodeFamily::thumb32 : object.family;
}

namespace {

// An ELF header's fields a first look needs, of either class.
struct Headers {
    CodeFamily family;
    bool wide; // ELFCLASS64
    std::uint64_t section_offset;
    std::uint32_t section_size;
    std::uint32_t sections;
};

// A header of the file, copied out (the bytes may be unaligned).
template <typename Header>
bool read_header(const BytesAt& bytes_at, std::uint64_t offset, Header* header) {
    const std::uint8_t* bytes = bytes_at(offset, sizeof *header);
    if (bytes == nullptr) return false;
    std::memcpy(header, bytes, sizeof *header);
    return true;
}

bool read_headers(const BytesAt& bytes_at, Headers* headers) {
    const std::uint8_t* ident = bytes_at(0, EI_NIDENT);
    if (ident == nullptr || !looks_like_elf(ident, EI_NIDENT) || ident[EI_DATA] != ELFDATA2LSB) return false;
    if (ident[EI_CLASS] == ELFCLASS64) {
        Elf64_Ehdr ehdr;
        if (!read_header(bytes_at, 0, &ehdr) || !family_of(ehdr.e_machine, true, &headers->family)) return false;
        *headers = Headers{headers->family, true, ehdr.e_shoff, ehdr.e_shentsize, ehdr.e_shnum};
        return headers->section_size >= sizeof(Elf64_Shdr);
    }
    Elf32_Ehdr ehdr;
    if (!read_header(bytes_at, 0, &ehdr) || !family_of(ehdr.e_machine, false, &headers->family)) return false;
    *headers = Headers{headers->family, false, ehdr.e_shoff, ehdr.e_shentsize, ehdr.e_shnum};
    return headers->section_size >= sizeof(Elf32_Shdr);
}

// A section's type, flags, place and size, of either class.
bool read_section(const BytesAt& bytes_at, const Headers& headers, std::uint32_t index, GElf_Shdr* section) {
    const std::uint64_t at = headers.section_offset + std::uint64_t{index} * headers.section_size;
    if (headers.wide) {
        Elf64_Shdr header;
        if (!read_header(bytes_at, at, &header)) return false;
        *section = GElf_Shdr{header.sh_name, header.sh_type, header.sh_flags, header.sh_addr, header.sh_offset,
                             header.sh_size, header.sh_link, header.sh_info, header.sh_addralign, header.sh_entsize};
        return true;
    }
    Elf32_Shdr header;
    if (!read_header(bytes_at, at, &header)) return false;
    *section = GElf_Shdr{header.sh_name, header.sh_type, header.sh_flags, header.sh_addr, header.sh_offset,
                         header.sh_size, header.sh_link, header.sh_info, header.sh_addralign, header.sh_entsize};
    return true;
}

// Whether a section of code holds a candidate writer: looked at in windows
// that a cache holds (where bytes_at reads, the reads stay small), each
// taking the last bytes of the one before it, so that no candidate is cut
// in two. Broken (a section past the end) or unreadable: the whole read
// says so.
bool section_may_write(const BytesAt& bytes_at, CodeFamily family, const GElf_Shdr& section) {
    constexpr std::uint64_t kWindow = 256 * 1024;
    constexpr std::uint64_t kOverlap = 16; // longer than any candidate's bytes, and a multiple of 4
    for (std::uint64_t start = 0;; start += kWindow - kOverlap) {
        const std::uint64_t length = std::min(kWindow, section.sh_size - start);
        const std::uint8_t* code = bytes_at(section.sh_offset + start, length);
        if (code == nullptr || any_mode_write_candidate(family, code, length)) return true;
        if (start + length == section.sh_size) return false;
    }
}

} // namespace

FirstLook first_look(const BytesAt& bytes_at) {
    FirstLook look;
    Headers headers{};
    if (!read_headers(bytes_at, &headers)) {
        look.is_object = false;
        return look;
    }
    look.is_object = true;
    if (headers.sections == 0) return look; // no sections to look at: read it all
    look.may_write = false;
    for (std::uint32_t i = 0; i < headers.sections && !look.may_write; ++i) {
        GElf_Shdr section;
        if (!read_section(bytes_at, headers, i, &section)) {
            look.may_write = true;
            break;
        }
        if (section.sh_type != SHT_PROGBITS || !(section.sh_flags & SHF_EXECINSTR) || section.sh_size == 0) continue;
        look.may_write = section_may_write(bytes_at, headers.family, section);
    }
    return look;
}

std::string dynamic_names(const BytesAt& bytes_at) {
    Headers headers{};
    if (!read_headers(bytes_at, &headers)) return "";
    for (std::uint32_t i = 0; i < headers.sections; ++i) {
        GElf_Shdr section, strings;
        if (!read_section(bytes_at, headers, i, &section)) return "";
        if (section.sh_type != SHT_DYNSYM) continue;
        if (!read_section(bytes_at, headers, section.sh_link, &strings) || strings.sh_size > (std::uint64_t{1} << 30)) {
            return "";
        }
        const std::uint8_t* names = bytes_at(strings.sh_offset, strings.sh_size);
        return names != nullptr ? std::string(reinterpret_cast<const char*>(names), strings.sh_size) : "";
    }
    return "";
}
