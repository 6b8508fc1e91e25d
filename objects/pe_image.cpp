/*
 * Parses a PE32 or PE32+ image held in memory, for x86 or x86-64, and answers what other code asks
 * of it. It covers data directories, mapping an RVA to a file offset, strings, names from the
 * exports and the COFF symbol table, .pdata ranges with chained unwind information followed, TLS
 * callbacks, a CodeLookup, and the writer search over executable sections. read_pe_image must run
 * first: it fills the header places, directory table and sections that every other function reads.
 * Tables are found through pe_file_offset, which gives only offsets inside a section's file-backed
 * bytes that has confirms.
 */
#include "pe_image.h"

#include <algorithm>
#include <memory>

#include "demangled.h"

namespace {

constexpr std::uint32_t kScnCntCode = 0x00000020;
constexpr std::uint32_t kScnMemExecute = 0x20000000;
constexpr std::uint16_t kFileDll = 0x2000;
constexpr std::uint8_t kUnwindChained = 0x4;
constexpr int kLongestChain = 32; // a longer chain of unwind information is taken for a loop
// Caps each string pe_string_at reads at 16384 characters.
constexpr std::size_t kLongestName = 1 << 14;

// Takes the first section whose range holds rva. Sizes are clamped to the file's bytes in
// read_sections, so an RVA in a section's zero-filled tail finds no section.
const PeSection* section_at(const PeImage& image, std::uint64_t rva) {
    for (const PeSection& section : image.sections) {
        if (rva >= section.rva && rva < std::uint64_t{section.rva} + section.size) return &section;
    }
    return nullptr;
}

// The headers, and what the rest is read by.
PeRead read_headers(PeImage* image) {
    // not_pe means these bytes are not an image this code handles; broken means they are one but
    // cannot be read, and read_pe_image records a problem for it.
    if (image->u16(0) != 0x5A4D) return PeRead::not_pe; // "MZ"
    const std::uint32_t pe = image->u32(0x3C);
    if (!image->has(0x3C, 4) || !image->has(pe, 4)) return PeRead::broken; // cut before its PE header
    if (image->u32(pe) != 0x00004550) return PeRead::not_pe;          // "PE\0\0": else a DOS program
    // The 22 bytes checked are the 20-byte COFF header plus the optional header's 2-byte magic,
    // which is read below.
    const std::uint64_t coff = std::uint64_t{pe} + 4;
    if (!image->has(coff, 22)) return PeRead::broken;
    const std::uint16_t machine = image->u16(coff);
    if (machine != 0x8664 && machine != 0x14C) return PeRead::not_pe; // another processor's
    image->section_count = image->u16(coff + 2);
    image->is_dll = (image->u16(coff + 18) & kFileDll) != 0;
    image->symbol_table = image->u32(coff + 8);
    image->symbol_count = image->u32(coff + 12);
    image->optional_size = image->u16(coff + 16);
    image->optional = coff + 20;
    // x86-64 images are PE32+, 32-bit x86 ones PE32: both read, decoded as their code is.
    const std::uint16_t magic = image->u16(image->optional);
    image->is_32_bit = machine == 0x14C;
    // The minimum sizes, 96 and 112, end just where the data directories begin. This keeps the
    // directory count at offset 92 or 108 inside the checked header.
    if (magic != (image->is_32_bit ? 0x10B : 0x20B) || !image->has(image->optional, image->optional_size) ||
        image->optional_size < (image->is_32_bit ? 96 : 112)) {
        return PeRead::broken;
    }
    image->entry_point = image->u32(image->optional + 16);
    image->image_base =
        image->is_32_bit ? image->u32(image->optional + 28) : image->number(image->optional + 24, 8);
    // Every address as linked (the base and an RVA and a size, each of 32 bits) must fit in 64.
    if (image->image_base > ~std::uint64_t{0} - (std::uint64_t{1} << 34)) return PeRead::broken;
    image->directory_count = image->u32(image->optional + (image->is_32_bit ? 92 : 108));
    image->directories = image->optional + (image->is_32_bit ? 96 : 112);
    return PeRead::read;
}

// The section table; each section as much of it as the file holds.
PeRead read_sections(PeImage* image) {
    // The section table follows the optional header at its stated size, not at the minimum size
    // checked above.
    const std::uint64_t table = image->optional + image->optional_size;
    if (!image->has(table, std::uint64_t{image->section_count} * 40)) return PeRead::broken;
    for (std::uint16_t i = 0; i < image->section_count; ++i) {
        const std::uint64_t header = table + std::uint64_t{i} * 40;
        const std::uint32_t virtual_size = image->u32(header + 8), raw_size = image->u32(header + 16);
        const std::uint32_t offset = image->u32(header + 20);
        const std::uint32_t characteristics = image->u32(header + 36);
        // The smaller of the two sizes drops both the zero-filled tail and the file-alignment
        // padding. For example, a virtual size of 0x1234 with a raw size of 0x1400 gives 0x1234; a
        // virtual size of 0 means the raw size.
        std::uint32_t size = virtual_size != 0 ? std::min(virtual_size, raw_size) : raw_size;
        if (!image->has(offset, size)) {
            image->problem = "a section runs past the end of the file";
            // A truncated section keeps what the file holds, and the read still succeeds. An
            // offset of 0x400 in a 0x600-byte file gives 0x200; an offset past the end gives 0.
            size = offset <= image->size ? static_cast<std::uint32_t>(image->size - offset) : 0;
        }
        image->sections.push_back(PeSection{image->u32(header + 12), size, offset,
                                            (characteristics & (kScnMemExecute | kScnCntCode)) != 0});
    }
    return PeRead::read;
}

// The export table's named functions (forwarders, which name another DLL's, left out).
void read_exports(const PeImage& image, std::vector<PeName>* names) {
    const PeDirectory exports = pe_directory(image, 0);
    std::uint64_t table = 0;
    if (exports.rva == 0 || !pe_file_offset(image, exports.rva, 40, &table)) return;
    // The export directory's fields: the address-table count at +20, the name count at +24, and
    // the address, name and ordinal arrays at +28, +32 and +36.
    const std::uint32_t functions = image.u32(table + 20);
    const std::uint32_t count = image.u32(table + 24);
    std::uint64_t addresses = 0, name_pointers = 0, ordinals = 0;
    if (!pe_file_offset(image, image.u32(table + 28), std::uint64_t{functions} * 4, &addresses) ||
        !pe_file_offset(image, image.u32(table + 32), std::uint64_t{count} * 4, &name_pointers) ||
        !pe_file_offset(image, image.u32(table + 36), std::uint64_t{count} * 2, &ordinals)) {
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint16_t ordinal = image.u16(ordinals + std::uint64_t{i} * 2);
        // Each ordinal here is an index into the address table, used without the ordinal base; an
        // index out of range is skipped.
        if (ordinal >= functions) continue;
        const std::uint32_t function = image.u32(addresses + std::uint64_t{ordinal} * 4);
        // An address inside the export directory itself is a forwarder string, not code.
        if (function == 0 || (function >= exports.rva && function < std::uint64_t{exports.rva} + exports.size)) continue;
        std::uint64_t name = 0;
        if (!pe_file_offset(image, image.u32(name_pointers + std::uint64_t{i} * 4), 1, &name)) continue;
        names->push_back(PeName{function, demangled(pe_string_at(image, name)), true});
    }
}

// A 32-bit C symbol's name as the source spells it: without the leading
// underscore, and a __stdcall function's without its "@" and the size of
// its arguments.
std::string c_name(std::string name) {
    // "_WinMain@16" becomes "WinMain". "_f@x" keeps "f@x", because the suffix is not all digits.
    // "_@4" keeps "@4", because at is 0 after the underscore is gone.
    if (name.empty() || name[0] != '_') return name;
    name.erase(0, 1);
    const std::size_t at = name.rfind('@');
    if (at != std::string::npos && at != 0 && at + 1 < name.size() &&
        name.find_first_not_of("0123456789", at + 1) == std::string::npos) {
        name.erase(at);
    }
    return name;
}

// One symbol of the COFF symbol table, defined in a section.
struct CoffSymbol {
    std::uint32_t rva;
    std::string name; // 32-bit C's as the source spells it
    bool function;    // typed as a function, or in an executable section
};

// The COFF symbol table's external and static symbols defined in a
// section. Long names are in the string table that follows the symbols.
std::vector<CoffSymbol> coff_symbols(const PeImage& image) {
    constexpr std::size_t kSymbolSize = 18;
    constexpr std::uint8_t kExternal = 2, kStatic = 3;
    constexpr std::uint16_t kFunctionType = 0x20;
    std::vector<CoffSymbol> symbols;
    const std::uint64_t table = image.symbol_table;
    const std::uint64_t strings = table + std::uint64_t{image.symbol_count} * kSymbolSize;
    // The check covers symbol_count records of 18 bytes. The string table past them is not checked
    // here; pe_string_at stops at the file's end instead.
    if (table == 0 || !image.has(table, strings - table)) return symbols;
    // Byte 17 counts the auxiliary records that follow a symbol, so a symbol with one of them
    // advances i by 2.
    for (std::uint64_t i = 0; i < image.symbol_count; i += 1 + image.u8(table + i * kSymbolSize + 17)) {
        const std::uint64_t symbol = table + i * kSymbolSize;
        const std::uint8_t storage = image.u8(symbol + 16);
        // Section numbers are signed and start at 1. A value of 0 or below is not in any section,
        // and one beyond the table is skipped.
        const auto section = static_cast<std::int16_t>(image.u16(symbol + 12));
        if ((storage != kExternal && storage != kStatic) || section <= 0 ||
            static_cast<std::size_t>(section) > image.sections.size()) {
            continue;
        }
        const PeSection& holder = image.sections[static_cast<std::size_t>(section) - 1];
        std::string name;
        // Zero first four bytes mark a long name, whose offset into the string table is at +4.
        if (image.u32(symbol) == 0) {
            name = pe_string_at(image, strings + image.u32(symbol + 4));
        } else {
            // A short name fills up to 8 bytes and has no terminating null when it uses all 8.
            for (std::size_t k = 0; k < 8 && image.bytes[symbol + k] != 0; ++k) name += static_cast<char>(image.bytes[symbol + k]);
        }
        if (image.is_32_bit) name = c_name(name);
        const bool function = (image.u16(symbol + 14) & 0x30) == kFunctionType || holder.executable;
        // The symbol's value at +8 is its offset within its section.
        symbols.push_back(CoffSymbol{holder.rva + image.u32(symbol + 8), std::move(name), function});
    }
    return symbols;
}

// The constructor and destructor lists mingw's linker puts among the code.
bool names_data(const std::string& name) {
    const auto ends_with = [&](const char* end) {
        const std::size_t length = std::char_traits<char>::length(end);
        return name.size() >= length && name.compare(name.size() - length, length, end) == 0;
    };
    return ends_with("CTOR_LIST__") || ends_with("DTOR_LIST__");
}

} // namespace

PeRead read_pe_image(const std::uint8_t* data, std::size_t size, PeImage* image) {
    image->bytes = data;
    image->size = size;
    const PeRead headers = read_headers(image);
    // Sections are read only after the headers read cleanly.
    const PeRead read = headers == PeRead::read ? read_sections(image) : headers;
    if (read == PeRead::broken) image->problem = "not a readable PE image (truncated, or its headers are broken)";
    return read;
}

PeDirectory pe_directory(const PeImage& image, std::uint64_t index) {
    PeDirectory found;
    const std::uint64_t entry = image.directories + index * 8;
    // An entry counts only when it lies within both the stated directory count and the optional
    // header; otherwise it stays zero, and callers take an rva of 0 as absent.
    if (index < image.directory_count && entry + 8 <= image.optional + image.optional_size) {
        found.rva = image.u32(entry);
        found.size = image.u32(entry + 4);
    }
    return found;
}

bool pe_file_offset(const PeImage& image, std::uint64_t rva, std::uint64_t length, std::uint64_t* offset) {
    const PeSection* section = section_at(image, rva);
    // The whole length must lie in the section's file-backed range, then within the file.
    if (section == nullptr || rva + length > std::uint64_t{section->rva} + section->size) return false;
    *offset = section->offset + (rva - section->rva);
    return image.has(*offset, length);
}

std::string pe_string_at(const PeImage& image, std::uint64_t offset) {
    std::string text;
    while (image.has(offset, 1) && image.bytes[offset] != 0 && text.size() < kLongestName) {
        text += static_cast<char>(image.bytes[offset++]);
    }
    return text;
}

std::vector<PeName> pe_names(const PeImage& image) {
    std::vector<PeName> names;
    read_exports(image, &names);
    for (CoffSymbol& symbol : coff_symbols(image)) {
        // Section names, local labels, and the data among the code.
        if (!symbol.function || symbol.name.empty() || symbol.name[0] == '.' || names_data(symbol.name)) continue;
        names.push_back(PeName{symbol.rva, demangled(symbol.name), false});
    }
    // A stable sort keeps, at each RVA, the export pushed first ahead of any symbol, which the
    // unique below relies on.
    std::stable_sort(names.begin(), names.end(), [](const PeName& a, const PeName& b) { return a.rva < b.rva; });
    // One name a place: the export's, which comes first.
    names.erase(std::unique(names.begin(), names.end(), [](const PeName& a, const PeName& b) { return a.rva == b.rva; }),
                names.end());
    return names;
}

std::uint32_t pe_symbol(const PeImage& image, const std::string& name) {
    // Rescans the whole symbol table on each call and returns the first match, or 0.
    for (const CoffSymbol& symbol : coff_symbols(image)) {
        if (symbol.name == name) return symbol.rva;
    }
    return 0;
}

// Where an entry's unwind information chains to another entry's, the start
// of the first entry of the chain, as long as the parts adjoin: the
// function's code then runs on from there.
std::vector<PdataEntry> pe_pdata(const PeImage& image) {
    std::vector<PdataEntry> entries;
    const PeDirectory exceptions = pe_directory(image, 3);
    std::uint64_t table = 0;
    // Only 64-bit images are read, and the whole directory must lie inside one section's file
    // bytes.
    if (image.is_32_bit || exceptions.rva == 0 || !pe_file_offset(image, exceptions.rva, exceptions.size, &table)) {
        return entries;
    }
    // Each entry is 12 bytes: begin, end, then unwind. An all-zero entry ends the table, and an
    // empty or reversed range is skipped.
    for (std::uint64_t at = table; at + 12 <= table + exceptions.size; at += 12) {
        const std::uint32_t begin = image.u32(at), end = image.u32(at + 4);
        if (begin == 0 && end == 0) break;
        if (begin >= end) continue;
        std::uint32_t start = begin, part_begin = begin;
        std::uint32_t unwind = image.u32(at + 8);
        for (int link = 0; link < kLongestChain; ++link) {
            std::uint64_t parent = 0;
            if (unwind & 1) {
                // An older form: the unwind field names the parent entry itself.
                if (!pe_file_offset(image, unwind & ~1u, 12, &parent)) break;
            } else {
                std::uint64_t info = 0;
                if (!pe_file_offset(image, unwind, 4, &info)) break;
                // The flags are the top five bits of the first byte; without the chained flag,
                // this part is a function's head.
                if (!((image.u8(info) >> 3) & kUnwindChained)) break;
                // The count of unwind codes is rounded up to even, and the parent entry follows
                // them. For example, 3 codes take 4 two-byte slots, so the parent is at unwind + 4
                // + 8.
                const std::uint32_t codes = (image.u8(info + 2) + 1u) & ~1u;
                if (!pe_file_offset(image, std::uint64_t{unwind} + 4 + codes * 2, 12, &parent)) break;
            }
            const std::uint32_t parent_begin = image.u32(parent), parent_end = image.u32(parent + 4);
            // Here [0x1200, 0x1280) chaining to [0x1100, 0x1200) gives start 0x1100, and a further
            // link to [0x1000, 0x1100) gives 0x1000.
            if (parent_begin >= part_begin || parent_end != part_begin) break; // not adjoining: decoded on its own
            start = part_begin = parent_begin;
            unwind = image.u32(parent + 8);
        }
        // begin and end stay this part's own; only function_start moves to the chain's head.
        entries.push_back(PdataEntry{begin, end, start});
    }
    std::sort(entries.begin(), entries.end(), [](const PdataEntry& a, const PdataEntry& b) { return a.begin < b.begin; });
    return entries;
}

// The TLS directory's AddressOfCallBacks: a null-terminated array of
// linked addresses, as the base relocations leave them at the image base.
std::vector<std::uint32_t> pe_tls_callbacks(const PeImage& image) {
    std::vector<std::uint32_t> callbacks;
    const PeDirectory tls_directory = pe_directory(image, 9);
    const std::size_t pointer = image.pointer_size();
    std::uint64_t tls = 0;
    if (tls_directory.rva == 0 || !pe_file_offset(image, tls_directory.rva, 4 * pointer, &tls)) return callbacks;
    // AddressOfCallBacks is the directory's fourth pointer-sized field, a linked address.
    const std::uint64_t array = image.number(tls + 3 * pointer, pointer);
    std::uint64_t at = 0;
    // An array at or below the image base is not read.
    for (std::uint64_t next = array - image.image_base;
         array > image.image_base && pe_file_offset(image, next, pointer, &at); next += pointer) {
        const std::uint64_t callback = image.number(at, pointer);
        // A null entry ends the array, as does any value that is not a 32-bit RVA above the base.
        if (callback <= image.image_base || callback - image.image_base > UINT32_MAX) break;
        callbacks.push_back(static_cast<std::uint32_t>(callback - image.image_base));
    }
    return callbacks;
}

CodeLookup pe_code_lookup(const PeImage& image, const std::vector<PeName>& names, std::vector<PdataEntry> pdata,
                          std::uint64_t base) {
    CodeLookup lookup;
    // The entries are sorted and unique: the entry point, the TLS callbacks and the named
    // functions.
    if (image.entry_point != 0) lookup.entries.push_back(base + image.entry_point);
    for (const std::uint32_t callback : pe_tls_callbacks(image)) lookup.entries.push_back(base + callback);
    for (const PeName& name : names) lookup.entries.push_back(base + name.rva);
    std::sort(lookup.entries.begin(), lookup.entries.end());
    lookup.entries.erase(std::unique(lookup.entries.begin(), lookup.entries.end()), lookup.entries.end());

    // Both lambdas share this one table, which lives as long as any copy of lookup.
    const auto table = std::make_shared<const std::vector<PdataEntry>>(std::move(pdata));
    lookup.function_bounds = [table, base](std::uint64_t address, std::uint64_t* start, std::uint64_t* end) {
        if (address < base || address - base > UINT32_MAX) return false;
        const auto rva = static_cast<std::uint32_t>(address - base);
        const auto after = std::upper_bound(table->begin(), table->end(), rva,
                                            [](std::uint32_t value, const PdataEntry& entry) { return value < entry.begin; });
        // after is the first entry beginning above rva, so its predecessor holds rva only if rva
        // is below that entry's end. A chained part reports the chain's head as start; with the
        // example above, 0x1250 gives start 0x1000 and end 0x1280.
        if (after == table->begin() || rva >= std::prev(after)->end) return false;
        *start = base + std::prev(after)->function_start;
        *end = base + std::prev(after)->end;
        return true;
    };
    lookup.described = [table, base](std::uint64_t start, std::uint64_t end) {
        // Gives true when any .pdata entry begins in [start, end).
        const auto first = std::lower_bound(table->begin(), table->end(), start,
                                            [base](const PdataEntry& entry, std::uint64_t value) { return base + entry.begin < value; });
        return first != table->end() && base + first->begin < end;
    };
    return lookup;
}

void find_pe_writers(const PeImage& image, const CodeLookup& lookup, std::uint64_t base, std::vector<FoundWrite>* writes,
                     std::size_t* unconfirmed) {
    for (const PeSection& section : image.sections) {
        if (!section.executable || section.size == 0) continue;
        const std::uint64_t start = base + section.rva;
        // Each executable section is searched alone, with its whole span as the range; writes from
        // all sections are appended and then sorted by vaddr.
        find_writers(image.bytes + section.offset, start, section.size, {{start, start + section.size}}, lookup,
                     image.is_32_bit ? CodeFamily::x86_32 : CodeFamily::x86_64, writes, unconfirmed);
    }
    std::sort(writes->begin(), writes->end(), [](const FoundWrite& a, const FoundWrite& b) { return a.vaddr < b.vaddr; });
}
