#include "objects_pe.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <map>

#ifdef _WIN32
#include <windows.h>
#endif

#include "writer_scan.h"

namespace {

// The image file's bytes, read whole; every read is checked against its end.
struct Image {
    std::vector<std::uint8_t> bytes;

    bool has(std::uint64_t offset, std::uint64_t size) const {
        return offset <= bytes.size() && size <= bytes.size() - offset;
    }
    std::uint64_t number(std::uint64_t offset, std::size_t size) const {
        std::uint64_t value = 0;
        if (has(offset, size)) std::memcpy(&value, bytes.data() + offset, size); // PE is little-endian, as are we
        return value;
    }
    std::uint32_t u32(std::uint64_t offset) const { return static_cast<std::uint32_t>(number(offset, 4)); }
    std::uint16_t u16(std::uint64_t offset) const { return static_cast<std::uint16_t>(number(offset, 2)); }
    std::uint8_t u8(std::uint64_t offset) const { return static_cast<std::uint8_t>(number(offset, 1)); }
};

struct Section {
    std::uint32_t rva;
    std::uint32_t size;   // of what the file holds
    std::uint32_t offset; // in the file
    bool executable;
};

constexpr std::uint32_t kScnCntCode = 0x00000020;
constexpr std::uint32_t kScnMemExecute = 0x20000000;
constexpr std::uint8_t kUnwindChained = 0x4;
constexpr int kLongestChain = 32; // a longer chain of unwind information is taken for a loop

bool read_file(const std::string& path, std::vector<std::uint8_t>* bytes) {
#ifdef _WIN32
    const int length = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(length > 0 ? static_cast<std::size_t>(length) : 1, L'\0');
    if (length <= 0 || MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), length) != length) return false;
    std::FILE* in = _wfopen(wide.c_str(), L"rb");
#else
    std::FILE* in = std::fopen(path.c_str(), "rb");
#endif
    if (in == nullptr) return false;
    std::uint8_t block[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, in)) > 0) bytes->insert(bytes->end(), block, block + got);
    const bool good = std::ferror(in) == 0;
    std::fclose(in);
    return good;
}

const Section* section_at(const std::vector<Section>& sections, std::uint64_t rva) {
    for (const Section& section : sections) {
        if (rva >= section.rva && rva < std::uint64_t{section.rva} + section.size) return &section;
    }
    return nullptr;
}

// The file offset of size bytes at rva; false where the file does not hold them.
bool file_offset(const Image& image, const std::vector<Section>& sections, std::uint64_t rva, std::uint64_t size,
                 std::uint64_t* offset) {
    const Section* section = section_at(sections, rva);
    if (section == nullptr || rva + size > std::uint64_t{section->rva} + section->size) return false;
    *offset = section->offset + (rva - section->rva);
    return image.has(*offset, size);
}

std::string string_at(const Image& image, std::uint64_t offset) {
    std::string text;
    while (image.has(offset, 1) && image.bytes[offset] != 0) text += static_cast<char>(image.bytes[offset++]);
    return text;
}

// C++ names as the source spells them (mingw g++ mangles as the Itanium ABI does).
std::string demangled(const std::string& name) {
    if (name.compare(0, 2, "_Z") != 0) return name;
    int status = 0;
    char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string result = status == 0 && plain != nullptr ? plain : name;
    std::free(plain);
    return result;
}

// The export table's named functions (forwarders, which name another DLL's, left out).
void read_exports(const Image& image, const std::vector<Section>& sections, std::uint32_t rva, std::uint32_t size, PeFacts* facts) {
    std::uint64_t table = 0;
    if (rva == 0 || !file_offset(image, sections, rva, 40, &table)) return;
    const std::uint32_t functions = image.u32(table + 20);
    const std::uint32_t names = image.u32(table + 24);
    std::uint64_t addresses = 0, name_pointers = 0, ordinals = 0;
    if (!file_offset(image, sections, image.u32(table + 28), std::uint64_t{functions} * 4, &addresses) ||
        !file_offset(image, sections, image.u32(table + 32), std::uint64_t{names} * 4, &name_pointers) ||
        !file_offset(image, sections, image.u32(table + 36), std::uint64_t{names} * 2, &ordinals)) {
        return;
    }
    for (std::uint32_t i = 0; i < names; ++i) {
        const std::uint16_t ordinal = image.u16(ordinals + std::uint64_t{i} * 2);
        if (ordinal >= functions) continue;
        const std::uint32_t function = image.u32(addresses + std::uint64_t{ordinal} * 4);
        if (function == 0 || (function >= rva && function < std::uint64_t{rva} + size)) continue;
        std::uint64_t name = 0;
        if (!file_offset(image, sections, image.u32(name_pointers + std::uint64_t{i} * 4), 1, &name)) continue;
        facts->names.emplace_back(function, demangled(string_at(image, name)));
    }
}

// The COFF symbol table's functions: external or static symbols defined in
// a section, typed as functions or in an executable one. Long names are in
// the string table that follows the symbols.
void read_coff_symbols(const Image& image, const std::vector<Section>& all_sections, std::uint32_t table,
                       std::uint32_t count, bool is_32_bit, PeFacts* facts) {
    constexpr std::size_t kSymbolSize = 18;
    constexpr std::uint8_t kExternal = 2, kStatic = 3;
    constexpr std::uint16_t kFunctionType = 0x20;
    const std::uint64_t strings = table + std::uint64_t{count} * kSymbolSize;
    if (table == 0 || !image.has(table, strings - table)) return;
    for (std::uint32_t i = 0; i < count; i += 1 + image.u8(table + std::uint64_t{i} * kSymbolSize + 17)) {
        const std::uint64_t symbol = table + std::uint64_t{i} * kSymbolSize;
        const std::uint8_t storage = image.u8(symbol + 16);
        const auto section = static_cast<std::int16_t>(image.u16(symbol + 12));
        if ((storage != kExternal && storage != kStatic) || section <= 0 ||
            static_cast<std::size_t>(section) > all_sections.size()) {
            continue;
        }
        const Section& holder = all_sections[static_cast<std::size_t>(section) - 1];
        if ((image.u16(symbol + 14) & 0x30) != kFunctionType && !holder.executable) continue;
        std::string name;
        if (image.u32(symbol) == 0) {
            name = string_at(image, strings + image.u32(symbol + 4));
        } else {
            for (std::size_t k = 0; k < 8 && image.bytes[symbol + k] != 0; ++k) name += static_cast<char>(image.bytes[symbol + k]);
        }
        if (name.empty() || name[0] == '.') continue; // section names and local labels
        if (is_32_bit && name[0] == '_') name.erase(0, 1); // 32-bit C names carry an underscore
        facts->names.emplace_back(holder.rva + image.u32(symbol + 8), demangled(name));
    }
}

// .pdata's function table: each entry's range, and the start of the function
// it is part of (where its unwind information chains to another entry's, the
// start of the first entry of the chain, as long as the parts adjoin: the
// function's code then runs on from there).
struct PdataEntry {
    std::uint32_t begin;
    std::uint32_t end;
    std::uint32_t function_start;
};

std::vector<PdataEntry> read_pdata(const Image& image, const std::vector<Section>& sections, std::uint32_t rva,
                                   std::uint32_t size) {
    std::vector<PdataEntry> entries;
    std::uint64_t table = 0;
    if (rva == 0 || !file_offset(image, sections, rva, size, &table)) return entries;
    for (std::uint64_t at = table; at + 12 <= table + size; at += 12) {
        const std::uint32_t begin = image.u32(at), end = image.u32(at + 4);
        if (begin == 0 && end == 0) break;
        if (begin >= end) continue;
        std::uint32_t start = begin, part_begin = begin;
        std::uint32_t unwind = image.u32(at + 8);
        for (int link = 0; link < kLongestChain; ++link) {
            std::uint64_t parent = 0;
            if (unwind & 1) {
                // An older form: the unwind field names the parent entry itself.
                if (!file_offset(image, sections, unwind & ~1u, 12, &parent)) break;
            } else {
                std::uint64_t info = 0;
                if (!file_offset(image, sections, unwind, 4, &info)) break;
                if (!((image.u8(info) >> 3) & kUnwindChained)) break;
                const std::uint32_t codes = (image.u8(info + 2) + 1u) & ~1u;
                if (!file_offset(image, sections, unwind + 4 + codes * 2, 12, &parent)) break;
            }
            const std::uint32_t parent_begin = image.u32(parent), parent_end = image.u32(parent + 4);
            if (parent_begin >= part_begin || parent_end != part_begin) break; // not adjoining: decoded on its own
            start = part_begin = parent_begin;
            unwind = image.u32(parent + 8);
        }
        entries.push_back(PdataEntry{begin, end, start});
    }
    std::sort(entries.begin(), entries.end(),
              [](const PdataEntry& a, const PdataEntry& b) { return a.begin < b.begin; });
    return entries;
}

// What the COFF and optional headers tell that the rest is read by.
struct Headers {
    std::uint16_t section_count = 0;
    std::uint32_t symbol_table = 0, symbol_count = 0;
    std::uint64_t optional = 0; // the optional header's offset, and its size
    std::uint16_t optional_size = 0;
    std::uint64_t directory_count = 0; // as the optional header says
    std::uint64_t directories = 0;     // their offset
};

// The headers of a PE image, and what the facts take from them; false for
// a file that is not an image for x86-64 or 32-bit x86.
bool read_headers(const Image& image, Headers* headers, PeFacts* facts) {
    if (image.u16(0) != 0x5A4D) return false; // "MZ"
    const std::uint32_t pe = image.u32(0x3C);
    if (image.u32(pe) != 0x00004550) return false; // "PE\0\0"
    const std::uint64_t coff = pe + 4;
    const std::uint16_t machine = image.u16(coff);
    headers->section_count = image.u16(coff + 2);
    headers->symbol_table = image.u32(coff + 8);
    headers->symbol_count = image.u32(coff + 12);
    headers->optional_size = image.u16(coff + 16);
    headers->optional = coff + 20;
    const std::uint16_t magic = image.u16(headers->optional);
    // x86-64 images are PE32+, 32-bit x86 ones PE32: both read, decoded as their code is.
    if (!((machine == 0x8664 && magic == 0x20B) || (machine == 0x14C && magic == 0x10B))) return false;
    facts->is_32_bit = magic == 0x10B;
    facts->entry_point = image.u32(headers->optional + 16);
    facts->image_base = facts->is_32_bit ? image.u32(headers->optional + 28) : image.number(headers->optional + 24, 8);
    headers->directory_count = image.u32(headers->optional + (facts->is_32_bit ? 92 : 108));
    headers->directories = headers->optional + (facts->is_32_bit ? 96 : 112);
    return true;
}

// A data directory (0 exports, 3 exceptions, 9 TLS): 0s where the optional
// header holds none.
struct Directory {
    std::uint32_t rva = 0, size = 0;
};
Directory directory(const Image& image, const Headers& headers, std::uint64_t index) {
    Directory found;
    const std::uint64_t entry = headers.directories + index * 8;
    if (index < headers.directory_count && entry + 8 <= headers.optional + headers.optional_size) {
        found.rva = image.u32(entry);
        found.size = image.u32(entry + 4);
    }
    return found;
}

// The section table; false where the file does not hold it.
bool read_sections(const Image& image, const Headers& headers, std::vector<Section>* sections) {
    const std::uint64_t table = headers.optional + headers.optional_size;
    if (!image.has(table, std::uint64_t{headers.section_count} * 40)) return false;
    for (std::uint16_t i = 0; i < headers.section_count; ++i) {
        const std::uint64_t header = table + std::uint64_t{i} * 40;
        const std::uint32_t virtual_size = image.u32(header + 8), raw_size = image.u32(header + 16);
        const std::uint32_t offset = image.u32(header + 20);
        const std::uint32_t characteristics = image.u32(header + 36);
        std::uint32_t size = virtual_size != 0 ? std::min(virtual_size, raw_size) : raw_size;
        if (!image.has(offset, size)) size = 0; // a truncated file: its code is not there to scan
        sections->push_back(Section{image.u32(header + 12), size, offset,
                                    (characteristics & (kScnMemExecute | kScnCntCode)) != 0});
    }
    return true;
}

// The functions' names by RVA, sorted: the exports', and the COFF symbol
// table's where no export names the place.
void read_names(const Image& image, const Headers& headers, const std::vector<Section>& sections, PeFacts* facts) {
    const Directory exports = directory(image, headers, 0);
    read_exports(image, sections, exports.rva, exports.size, facts);
    read_coff_symbols(image, sections, headers.symbol_table, headers.symbol_count, facts->is_32_bit, facts);
    std::stable_sort(facts->names.begin(), facts->names.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // One name a place: the export's, which comes first.
    facts->names.erase(std::unique(facts->names.begin(), facts->names.end(),
                                   [](const auto& a, const auto& b) { return a.first == b.first; }),
                       facts->names.end());
}

// Where code is entered that the image names, sorted: its entry point, TLS
// callbacks (as linked addresses), exports and function symbols.
std::vector<std::uint64_t> code_entries(const Image& image, const Headers& headers, const std::vector<Section>& sections,
                                        const PeFacts& facts) {
    std::vector<std::uint64_t> entries;
    if (facts.entry_point != 0) entries.push_back(facts.entry_point);
    const Directory tls_directory = directory(image, headers, 9);
    std::uint64_t tls = 0;
    const std::size_t pointer = facts.is_32_bit ? 4 : 8;
    if (tls_directory.rva != 0 && file_offset(image, sections, tls_directory.rva, 4 * pointer, &tls)) {
        const std::uint64_t callbacks = image.number(tls + 3 * pointer, pointer);
        std::uint64_t at = 0;
        for (std::uint64_t next = callbacks - facts.image_base;
             callbacks > facts.image_base && file_offset(image, sections, next, pointer, &at); next += pointer) {
            const std::uint64_t callback = image.number(at, pointer);
            if (callback <= facts.image_base) break;
            entries.push_back(callback - facts.image_base);
        }
    }
    for (const auto& [name_rva, name] : facts.names) entries.push_back(name_rva);
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    return entries;
}

// What .pdata tells the scan: the bounds of the function holding an
// address, and whether a range holds any function. The lookup reads `pdata`
// where it is: it must outlive the lookup.
void describe_functions(const std::vector<PdataEntry>& pdata, CodeLookup* lookup) {
    lookup->function_bounds = [&pdata](std::uint64_t address, std::uint64_t* start, std::uint64_t* end) {
        const auto after = std::upper_bound(pdata.begin(), pdata.end(), address,
                                            [](std::uint64_t value, const PdataEntry& entry) { return value < entry.begin; });
        if (after == pdata.begin() || address >= std::prev(after)->end) return false;
        *start = std::prev(after)->function_start;
        *end = std::prev(after)->end;
        return true;
    };
    lookup->described = [&pdata](std::uint64_t start, std::uint64_t end) {
        const auto first = std::lower_bound(pdata.begin(), pdata.end(), start,
                                            [](const PdataEntry& entry, std::uint64_t value) { return entry.begin < value; });
        return first != pdata.end() && first->begin < end;
    };
}

// The writers of the mode in the executable sections, by RVA.
void scan_code(const Image& image, const std::vector<Section>& sections, const CodeLookup& lookup, PeFacts* facts) {
    for (const Section& section : sections) {
        if (!section.executable || section.size == 0) continue;
        facts->code_sections.emplace_back(section.rva, section.rva + section.size);
        find_writers(image.bytes.data() + section.offset, section.rva, section.size,
                     {{section.rva, section.rva + section.size}}, lookup,
                     facts->is_32_bit ? CodeFamily::x86_32 : CodeFamily::x86_64, &facts->writes,
                     &facts->unconfirmed);
    }
    std::sort(facts->writes.begin(), facts->writes.end(),
              [](const FoundWrite& a, const FoundWrite& b) { return a.vaddr < b.vaddr; });
}

PeFacts read_image(const std::string& path) {
    PeFacts facts;
    Image image;
    Headers headers;
    std::vector<Section> sections;
    if (!read_file(path, &image.bytes) || !read_headers(image, &headers, &facts) ||
        !read_sections(image, headers, &sections)) {
        return facts;
    }
    facts.readable = true;
    read_names(image, headers, sections, &facts);
    // .pdata's function table is x86-64's: a 32-bit image has none.
    const Directory exceptions = directory(image, headers, 3);
    const std::vector<PdataEntry> pdata =
        facts.is_32_bit ? std::vector<PdataEntry>{} : read_pdata(image, sections, exceptions.rva, exceptions.size);
    for (const PdataEntry& entry : pdata) facts.functions.emplace_back(entry.begin, entry.end);
    CodeLookup lookup;
    lookup.entries = code_entries(image, headers, sections, facts);
    describe_functions(pdata, &lookup);
    scan_code(image, sections, lookup, &facts);
    return facts;
}

} // namespace

const PeFacts& pe_facts(const std::string& path) {
    static std::map<std::string, PeFacts> cache;
    auto found = cache.find(path);
    if (found == cache.end()) found = cache.emplace(path, read_image(path)).first;
    return found->second;
}

bool pe_function_at(const PeFacts& facts, std::uint32_t rva, std::string* name, std::uint32_t* offset) {
    auto after = std::upper_bound(facts.names.begin(), facts.names.end(), rva,
                                  [](std::uint32_t value, const auto& entry) { return value < entry.first; });
    if (after == facts.names.begin()) return false;
    const std::uint32_t start = std::prev(after)->first;
    const std::string& found = std::prev(after)->second;
    // Named only within its own section, and not past the start of another
    // function .pdata knows but nothing names.
    const auto same_section = [&](const std::pair<std::uint32_t, std::uint32_t>& section) {
        return start >= section.first && start < section.second && rva < section.second;
    };
    if (std::none_of(facts.code_sections.begin(), facts.code_sections.end(), same_section)) return false;
    // (A part of a function apart from it, as g++'s "f.cold", has a symbol of its own.)
    auto function = std::upper_bound(facts.functions.begin(), facts.functions.end(), std::make_pair(rva, UINT32_MAX));
    if (function != facts.functions.begin() && rva < std::prev(function)->second && std::prev(function)->first > start) {
        return false;
    }
    *name = found;
    *offset = rva - start;
    return true;
}
