/*
 * Reads a PE image file whole from disk into the PeFacts kept for the run, and names the function
 * that holds an RVA. read_image parses the bytes with read_pe_image and collects the .pdata
 * ranges, the executable sections and the names. It then runs the writer search with a base of 0,
 * so every address it keeps is an RVA. pe_facts caches the result by path, unreadable results
 * included, so a path is parsed at most once. pe_function_at depends on names and functions both
 * being sorted by RVA, as pe_names and pe_pdata return them.
 */
#include "objects_pe.h"

#include <algorithm>
#include <cstdio>
#include <map>

#ifdef _WIN32
#include <windows.h>
#endif

#include "pe_image.h"

namespace {

bool read_file(const std::string& path, std::vector<std::uint8_t>* bytes) {
#ifdef _WIN32
    // With a length of -1, the count includes the terminating null, so wide is sized to hold it. A
    // count of 0 is failure, and the file is never opened.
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
    // A read error gives false even when some bytes were already appended; read_image then keeps
    // its default, unreadable facts.
    const bool good = std::ferror(in) == 0;
    std::fclose(in);
    return good;
}

// The image file read whole, and its facts by RVA.
PeFacts read_image(const std::string& path) {
    PeFacts facts;
    std::vector<std::uint8_t> bytes;
    PeImage image;
    // On any failure the facts stay default, with readable false, and the cache keeps them that
    // way.
    if (!read_file(path, &bytes) || read_pe_image(bytes.data(), bytes.size(), &image) != PeRead::read) return facts;
    facts.readable = true;
    facts.is_32_bit = image.is_32_bit;
    facts.image_base = image.image_base;
    facts.entry_point = image.entry_point;
    std::vector<PeName> names = pe_names(image);
    std::vector<PdataEntry> pdata = pe_pdata(image);
    for (const PdataEntry& entry : pdata) facts.functions.emplace_back(entry.begin, entry.end);
    for (const PeSection& section : image.sections) {
        if (section.executable && section.size != 0) facts.code_sections.emplace_back(section.rva, section.rva + section.size);
    }
    // A base of 0 keeps the lookup's addresses, and so every FoundWrite's vaddr, as RVAs. pdata
    // can be moved here because its ranges were already copied into functions above.
    const CodeLookup lookup = pe_code_lookup(image, names, std::move(pdata), 0);
    find_pe_writers(image, lookup, 0, &facts.writes, &facts.unconfirmed);
    // The names are moved out only after pe_code_lookup has read them.
    for (PeName& name : names) facts.names.emplace_back(name.rva, std::move(name.name));
    return facts;
}

} // namespace

const PeFacts& pe_facts(const std::string& path) {
    // A std::map never moves its nodes on insertion, so each reference returned stays valid for
    // the run.
    static std::map<std::string, PeFacts> cache;
    auto found = cache.find(path);
    if (found == cache.end()) found = cache.emplace(path, read_image(path)).first;
    return found->second;
}

bool pe_function_at(const PeFacts& facts, std::uint32_t rva, std::string* name, std::uint32_t* offset) {
    // Finds the last name at or before rva. For example, with names at 0x1000 and 0x1200, rva
    // 0x1210 gives start 0x1200 and an offset of 0x10.
    auto after = std::upper_bound(facts.names.begin(), facts.names.end(), rva,
                                  [](std::uint32_t value, const auto& entry) { return value < entry.first; });
    if (after == facts.names.begin()) return false;
    const std::uint32_t start = std::prev(after)->first;
    const std::string& found = std::prev(after)->second;
    // Named only within its own section, and not past the start of another
    // function .pdata knows but nothing names.
    const auto same_section = [&](const std::pair<std::uint32_t, std::uint32_t>& section) {
        // With a section of [0x1000, 0x3000), a name at 0x2F00 does not cover rva 0x3010, because
        // rva must end inside the same section.
        return start >= section.first && start < section.second && rva < section.second;
    };
    if (std::none_of(facts.code_sections.begin(), facts.code_sections.end(), same_section)) return false;
    // (A part of a function apart from it, as g++'s "f.cold", has a symbol of its own.)
    auto function = std::upper_bound(facts.functions.begin(), facts.functions.end(), std::make_pair(rva, UINT32_MAX));
    // The innermost .pdata range holding rva must not begin after the name. With a name at 0x1000
    // and a .pdata function [0x1100, 0x1180), rva 0x1120 falls to that unnamed function and gives
    // false.
    if (function != facts.functions.begin() && rva < std::prev(function)->second && std::prev(function)->first > start) {
        return false;
    }
    *name = found;
    *offset = rva - start;
    return true;
}
