// flush_scan's reading of PE images (objects/pe_contents.cpp) and what the
// scan makes of them: DLLs and a program built with mingw-w64 for x86-64 and
// 32-bit x86 (pe_scan_tests.cmake), each switching FTZ and DAZ from one
// place; the linker's addresses (nm) to check the reader's against; and
// broken images made from them, each of which must give one clear problem,
// or none, and no crash.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "code_reach.h"
#include "judge.h"
#include "object_contents.h"

namespace {

constexpr std::size_t kReachBudget = 4'000'000;
constexpr const char kHeadersBroken[] = "not a readable PE image (truncated, or its headers are broken)";
constexpr const char kSectionPastEnd[] = "a section runs past the end of the file";

std::string fixture_path(const std::string& name) { return std::string(PE_SCAN_FIXTURES) + "/" + name; }

// Whether the cross compiler for a family was found (it builds the fixtures).
bool family_built(const std::string& family) {
    std::istringstream families(PE_SCAN_FAMILIES);
    std::string built;
    while (std::getline(families, built, ',')) {
        if (built == family) return true;
    }
    return false;
}

std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The linker's address of each symbol, from nm's listing beside the fixture.
std::uint64_t nm_address(const std::string& fixture, const std::string& symbol) {
    std::ifstream listing(fixture_path(fixture) + ".nm");
    std::string line;
    while (std::getline(listing, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name && name == symbol) return std::stoull(address, nullptr, 16);
    }
    ADD_FAILURE() << "nm lists no " << symbol << " in " << fixture;
    return 0;
}

std::vector<std::pair<std::uint64_t, std::string>> nm_imports(const std::string& fixture) {
    std::vector<std::pair<std::uint64_t, std::string>> imports;
    std::ifstream listing(fixture_path(fixture) + ".nm");
    std::string line;
    while (std::getline(listing, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        // (Type I: the slot the linker made for an import; mingw's own pointers named so are data.)
        if (fields >> address >> type >> name && type == "I" && name.compare(0, 6, "__imp_") == 0) {
            imports.emplace_back(std::stoull(address, nullptr, 16), name.substr(6));
        }
    }
    return imports;
}

// The family a fixture is built for, from its name ("dllmain_i686.dll").
std::string family_of(const std::string& fixture) {
    return fixture.find("_i686.") != std::string::npos ? "i686" : "x86_64";
}

// What flush_scan prints for a file.
std::string flush_scan_output(const std::string& options, const std::string& path) {
    const std::string command =
        std::string(FLUSH_SCAN_RUNNER) + " '" + FLUSH_SCAN_PROGRAM + "' " + options + " '" + path + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "(flush_scan did not start)";
    std::string output;
    char block[4096];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, pipe)) > 0) output.append(block, got);
    pclose(pipe);
    return output;
}

// One fixture: where its writer is and what reaches it. Symbols as nm
// spells them; the way and the line as flush_scan reports them.
struct FixtureCase {
    const char* file;
    ObjectKind kind;
    const char* writer;        // the function holding the writer, as the scan names it
    const char* writer_symbol;
    const char* root;          // the root that reaches the writer ("" where only a caller does)
    const char* root_symbol;   // the function the root starts
    const char* way;
    const char* line;          // flush_scan's, after "FILE: " (with -v where only a caller switches, or a program)
};

void PrintTo(const FixtureCase& c, std::ostream* out) { *out << c.file; }

class PeFixture : public testing::TestWithParam<FixtureCase> {
protected:
    void SetUp() override {
        if (!family_built(family_of(GetParam().file))) {
            GTEST_SKIP() << "no " << family_of(GetParam().file) << "-w64-mingw32-g++ here to build " << GetParam().file;
        }
        bytes = file_bytes(fixture_path(GetParam().file));
        ASSERT_FALSE(bytes.empty()) << GetParam().file;
        object = read_object_contents(bytes.data(), bytes.size());
    }
    std::vector<std::uint8_t> bytes;
    ObjectContents object;
};

// Each writer: found once, at the linker's address of its function, named
// (demangled where C++), and reached from the root the loader runs.
TEST_P(PeFixture, FindsTheWriterAndWhatReachesIt) {
    const FixtureCase& c = GetParam();
    ASSERT_TRUE(object.is_object);
    EXPECT_EQ(object.problem, "");
    EXPECT_EQ(object.family, family_of(c.file) == "i686" ? CodeFamily::x86_32 : CodeFamily::x86_64);
    EXPECT_EQ(object.kind, c.kind);
    ASSERT_EQ(object.writes.size(), 1u);
    const std::uint64_t writer = object.writes[0].vaddr;
    const std::uint8_t* code = object_bytes_at(object, writer, 3);
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(code[0] == 0x0F && code[1] == 0xAE && ((code[2] >> 3) & 7) == 2) << "no LDMXCSR at 0x" << std::hex << writer;
    std::string name;
    std::uint64_t start = 0;
    ASSERT_TRUE(object_function_at(object, writer, &name, &start));
    EXPECT_EQ(name, c.writer);
    EXPECT_EQ(start, nm_address(c.file, c.writer_symbol));

    const ObjectFinding finding = judge_object(c.file, object);
    ASSERT_EQ(finding.writers.size(), 1u);
    EXPECT_EQ(finding.writers[0].where, c.writer);
    EXPECT_EQ(finding.writers[0].way, c.way);
    if (c.root[0] == '\0') {
        EXPECT_EQ(finding.writers[0].when, When::called);
        EXPECT_EQ(std::count(object.exported.begin(), object.exported.end(), start), 1) << "not exported";
        return;
    }
    EXPECT_EQ(finding.writers[0].when, When::load);
    // (The C run time has constructors and TLS callbacks of its own.)
    const std::uint64_t root_address = nm_address(c.file, c.root_symbol);
    bool reached = false;
    for (const CodeRoot& root : object.roots) {
        if (root.from != c.root || root.address != root_address) continue;
        EXPECT_FALSE(root.at_import);
        for (const ReachedWriter& found : reach_from(object, root.address, kReachBudget).writers) {
            reached = reached || found.address == object.writes[0].vaddr;
        }
    }
    EXPECT_TRUE(reached) << "no root " << c.root << " at " << c.root_symbol << " reaches the writer";
}

// The scan's line for the file. (Where only a caller switches, or the
// file is a program, the line is -v's.)
TEST_P(PeFixture, FlushScanNamesIt) {
    const FixtureCase& c = GetParam();
    const bool verbose = c.root[0] == '\0' || c.kind == ObjectKind::program;
    const std::string path = fixture_path(c.file);
    const std::string output = flush_scan_output(verbose ? "-v" : "", path);
    EXPECT_EQ(output.substr(0, output.find('\n')), path + ": " + c.line);
}

// The import address table: each slot the linker names __imp_X holds X,
// and the code followed from the entry point calls imports through it
// (x86-64 through RIP-relative slots, 32-bit x86 through absolute ones).
TEST_P(PeFixture, KnowsTheImportsThroughTheirSlots) {
    const FixtureCase& c = GetParam();
    const std::vector<std::pair<std::uint64_t, std::string>> imports = nm_imports(c.file);
    ASSERT_FALSE(imports.empty());
    for (const auto& [slot, symbol] : imports) {
        // 32-bit C's names: an underscore before, a __stdcall function's argument size after.
        std::string function = symbol;
        if (family_of(c.file) == "i686" && !function.empty() && function[0] == '_') function.erase(0, 1);
        if (family_of(c.file) == "i686" && function.find('@') != std::string::npos) function.erase(function.find('@'));
        auto found = object.slots.find(slot);
        ASSERT_NE(found, object.slots.end()) << symbol;
        EXPECT_EQ(found->second.address, 0u) << symbol;
        const std::string& name = found->second.name;
        EXPECT_TRUE(name.size() > function.size() + 1 && name.compare(name.size() - function.size() - 1, std::string::npos,
                                                                    "!" + function) == 0)
            << symbol << " is named " << name;
    }
    ASSERT_NE(object.roots.size(), 0u);
    const Reach reach = reach_from(object, object.roots.front().address, kReachBudget);
    EXPECT_EQ(object.roots.front().from, "the entry point");
    bool imported = false;
    for (const ReachedImport& import : reach.imports) imported = imported || import.name.find(".dll!") != std::string::npos;
    EXPECT_TRUE(imported) << "nothing imported is called from the entry point";
}

// (x86-64's crtfastmath switches both bits; 32-bit x86's only FTZ for
// sure, DAZ where FXSAVE's mask says the processor has it.)
const FixtureCase kFixtures[] = {
    {"constructor_x86_64.dll", ObjectKind::shared, "ctor_switch_on", "ctor_switch_on", "__CTOR_LIST__", "ctor_switch_on",
     "__CTOR_LIST__", "switches FTZ, DAZ on at load: ctor_switch_on, from __CTOR_LIST__"},
    {"constructor_i686.dll", ObjectKind::shared, "ctor_switch_on", "_ctor_switch_on", "__CTOR_LIST__", "_ctor_switch_on",
     "__CTOR_LIST__", "switches FTZ, DAZ on at load: ctor_switch_on, from __CTOR_LIST__"},
    {"tls_callback_x86_64.dll", ObjectKind::shared, "tls_switch_on", "tls_switch_on", "a TLS callback", "tls_switch_on",
     "a TLS callback", "switches FTZ, DAZ on at load: tls_switch_on, from a TLS callback"},
    {"tls_callback_i686.dll", ObjectKind::shared, "tls_switch_on", "_tls_switch_on@12", "a TLS callback",
     "_tls_switch_on@12", "a TLS callback", "switches FTZ, DAZ on at load: tls_switch_on, from a TLS callback"},
    {"dllmain_x86_64.dll", ObjectKind::shared, "DllMain", "DllMain", "the entry point", "DllMainCRTStartup",
     "the entry point \u2192 DllMainCRTStartup \u2192 __DllMainCRTStartup",
     "switches FTZ, DAZ on at load: DllMain, from the entry point \u2192 DllMainCRTStartup \u2192 __DllMainCRTStartup"},
    {"dllmain_i686.dll", ObjectKind::shared, "DllMain", "_DllMain@12", "the entry point", "_DllMainCRTStartup@12",
     "the entry point \u2192 DllMainCRTStartup \u2192 __DllMainCRTStartup",
     "switches FTZ, DAZ on at load: DllMain, from the entry point \u2192 DllMainCRTStartup \u2192 __DllMainCRTStartup"},
    {"exported_x86_64.dll", ObjectKind::shared, "pe_scan::switch_on()", "_ZN7pe_scan9switch_onEv", "", "", "",
     "switches FTZ, DAZ on when called: pe_scan::switch_on()"},
    {"exported_i686.dll", ObjectKind::shared, "pe_scan::switch_on()", "__ZN7pe_scan9switch_onEv", "", "", "",
     "switches FTZ, DAZ on when called: pe_scan::switch_on()"},
    {"program_x86_64.exe", ObjectKind::program, "main", "main", "the entry point", "mainCRTStartup",
     "the entry point \u2192 mainCRTStartup \u2192 __tmainCRTStartup",
     "the program switches FTZ, DAZ on at load: main, from the entry point \u2192 mainCRTStartup \u2192 __tmainCRTStartup"},
    {"program_i686.exe", ObjectKind::program, "main", "_main", "the entry point", "_mainCRTStartup",
     "the entry point \u2192 mainCRTStartup \u2192 __tmainCRTStartup",
     "the program switches FTZ, DAZ on at load: main, from the entry point \u2192 mainCRTStartup \u2192 __tmainCRTStartup"},
    {"fast_math_x86_64.dll", ObjectKind::shared, "set_fast_math", "set_fast_math", "__CTOR_LIST__", "set_fast_math",
     "__CTOR_LIST__", "switches FTZ, DAZ on at load: set_fast_math, from __CTOR_LIST__"},
    {"fast_math_i686.dll", ObjectKind::shared, "set_fast_math_sse", "_set_fast_math_sse", "__CTOR_LIST__",
     "_set_fast_math", "__CTOR_LIST__ \u2192 set_fast_math",
     "switches FTZ on; switches DAZ on on some paths at load: set_fast_math_sse, from __CTOR_LIST__ \u2192 set_fast_math"},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, PeFixture, testing::ValuesIn(kFixtures),
                         [](const testing::TestParamInfo<FixtureCase>& info) {
                             std::string name = info.param.file;
                             for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// Stripped of the symbol table, an image names code by its exports alone,
// and a name covers its own function's code: not the unnamed code after
// it (the writer of constructor_*, after the export pe_scan_marker). The
// addresses are those of the image before it was stripped.
struct StrippedCase {
    const char* file;
    const char* unstripped;
    const char* where;          // the writer's, as the scan names it ("": by its address)
    const char* writer_symbol;  // the writer's function, where its bounds are known
};
void PrintTo(const StrippedCase& c, std::ostream* out) { *out << c.file; }

class PeStripped : public testing::TestWithParam<StrippedCase> {};

TEST_P(PeStripped, NamesOnlyWhatTheExportsCover) {
    const StrippedCase& c = GetParam();
    if (!family_built(family_of(c.unstripped))) {
        GTEST_SKIP() << "no " << family_of(c.unstripped) << "-w64-mingw32-g++ here to build " << c.file;
    }
    const std::vector<std::uint8_t> bytes = file_bytes(fixture_path(c.file));
    const ObjectContents object = read_object_contents(bytes.data(), bytes.size());
    ASSERT_EQ(object.writes.size(), 1u);
    const ObjectFinding finding = judge_object(c.file, object);
    ASSERT_EQ(finding.writers.size(), 1u);
    std::string expected = c.where[0] != '\0' ? c.where : "code at ";
    if (c.writer_symbol[0] != '\0') {
        std::ostringstream address;
        address << "code at 0x" << std::hex << nm_address(c.unstripped, c.writer_symbol);
        expected = address.str();
    }
    EXPECT_EQ(finding.writers[0].where.substr(0, expected.size()), expected);
    if (c.where[0] == '\0') {
        std::string name;
        std::uint64_t start = 0;
        EXPECT_FALSE(object_function_at(object, object.writes[0].vaddr, &name, &start)) << "named " << name;
    }
}

const StrippedCase kStripped[] = {
    // .pdata bounds the unnamed function.
    {"constructor_x86_64_stripped.dll", "constructor_x86_64.dll", "", "ctor_switch_on"},
    // Nothing bounds it: where decoding found it from is not its name.
    {"constructor_i686_stripped.dll", "constructor_i686.dll", "", ""},
    {"exported_x86_64_stripped.dll", "exported_x86_64.dll", "pe_scan::switch_on()", ""},
    {"exported_i686_stripped.dll", "exported_i686.dll", "pe_scan::switch_on()", ""},
};

INSTANTIATE_TEST_SUITE_P(Images, PeStripped, testing::ValuesIn(kStripped),
                         [](const testing::TestParamInfo<StrippedCase>& info) {
                             std::string name = info.param.file;
                             for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// Broken images, made from a fixture: each must be read without a crash,
// as an object with one clear problem (what could be read kept), or as no
// object at all; and the scan must judge what was read.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    if (offset + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}
void put_u32(std::vector<std::uint8_t>* bytes, std::size_t offset, std::uint32_t value) {
    if (offset + 4 <= bytes->size()) std::memcpy(bytes->data() + offset, &value, 4);
}
void put_u16(std::vector<std::uint8_t>* bytes, std::size_t offset, std::uint16_t value) {
    if (offset + 2 <= bytes->size()) std::memcpy(bytes->data() + offset, &value, 2);
}
std::size_t pe_header(const std::vector<std::uint8_t>& bytes) { return u32_at(bytes, 0x3C); }
std::size_t section_table(const std::vector<std::uint8_t>& bytes) {
    const std::size_t pe = pe_header(bytes);
    return pe + 24 + (bytes[pe + 20] | bytes[pe + 21] << 8);
}
std::size_t section_count(const std::vector<std::uint8_t>& bytes) {
    const std::size_t pe = pe_header(bytes);
    return bytes[pe + 6] | bytes[pe + 7] << 8;
}
// The section header of the section named so.
std::size_t section_header(const std::vector<std::uint8_t>& bytes, const char* name) {
    for (std::size_t i = 0; i < section_count(bytes); ++i) {
        const std::size_t header = section_table(bytes) + 40 * i;
        if (std::strncmp(reinterpret_cast<const char*>(bytes.data() + header), name, 8) == 0) return header;
    }
    ADD_FAILURE() << "no section " << name;
    return 0;
}
void fill_random(std::vector<std::uint8_t>* bytes, std::size_t from) {
    std::mt19937 random(20261213); // its numbers are the same everywhere
    for (std::size_t i = from; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>(random());
}

struct BrokenCase {
    const char* name;
    void (*make)(std::vector<std::uint8_t>* bytes);
    bool is_object;
    const char* problem;
    std::size_t writes; // found in what could be read (kAny: garbage's own)
};
constexpr std::size_t kAny = ~std::size_t{0};

const BrokenCase kBroken[] = {
    {"only_MZ", [](std::vector<std::uint8_t>* b) { b->resize(2); }, true, kHeadersBroken, 0},
    {"cut_in_the_DOS_header", [](std::vector<std::uint8_t>* b) { b->resize(0x3E); }, true, kHeadersBroken, 0},
    {"cut_before_the_PE_header", [](std::vector<std::uint8_t>* b) { b->resize(pe_header(*b) + 2); }, true,
     kHeadersBroken, 0},
    {"cut_in_the_optional_header", [](std::vector<std::uint8_t>* b) { b->resize(pe_header(*b) + 24 + 60); }, true,
     kHeadersBroken, 0},
    {"cut_in_the_section_table", [](std::vector<std::uint8_t>* b) { b->resize(section_table(*b) + 50); }, true,
     kHeadersBroken, 0},
    {"cut_in_the_code",
     [](std::vector<std::uint8_t>* b) { b->resize(u32_at(*b, section_header(*b, ".text") + 20) + 0x40); }, true,
     kSectionPastEnd, 0},
    {"code_past_the_end", [](std::vector<std::uint8_t>* b) { put_u32(b, section_header(*b, ".text") + 20, 0x7FFFFFF0); },
     true, kSectionPastEnd, 0},
    // The rest read, the writer found.
    {"data_past_the_end",
     [](std::vector<std::uint8_t>* b) { put_u32(b, section_header(*b, ".data") + 20, static_cast<std::uint32_t>(b->size() - 8)); },
     true, kSectionPastEnd, 1},
    {"symbols_past_the_end", [](std::vector<std::uint8_t>* b) { put_u32(b, pe_header(*b) + 12, 0xFFFFFF00); }, true, "",
     1},
    {"tables_past_the_end",
     [](std::vector<std::uint8_t>* b) {
         const std::size_t directories = pe_header(*b) + 24 + (b->at(pe_header(*b) + 24) == 0x0B && b->at(pe_header(*b) + 25) == 0x01 ? 96 : 112);
         for (std::size_t d = 0; d < 16; ++d) put_u32(b, directories + 8 * d, 0xFFFFF000); // every directory's RVA
     },
     true, "", 1},
    {"a_DOS_program", [](std::vector<std::uint8_t>* b) { (*b)[pe_header(*b)] = 'X'; }, false, "", 0},
    {"another_processors", [](std::vector<std::uint8_t>* b) { put_u16(b, pe_header(*b) + 4, 0xAA64); }, false, "", 0},
    {"garbage_after_MZ", [](std::vector<std::uint8_t>* b) { fill_random(b, 2); }, true, kHeadersBroken, 0},
    {"garbage_after_the_headers", [](std::vector<std::uint8_t>* b) { fill_random(b, section_table(*b) + 40 * section_count(*b)); },
     true, "", kAny},
};

struct BrokenParam {
    const BrokenCase* broken;
    const char* fixture;
};
void PrintTo(const BrokenParam& p, std::ostream* out) { *out << p.broken->name << " of " << p.fixture; }

class PeBroken : public testing::TestWithParam<BrokenParam> {};

TEST_P(PeBroken, GivesOneClearProblem) {
    const BrokenCase& c = *GetParam().broken;
    if (!family_built(family_of(GetParam().fixture))) {
        GTEST_SKIP() << "no " << family_of(GetParam().fixture) << "-w64-mingw32-g++ here to build " << GetParam().fixture;
    }
    std::vector<std::uint8_t> bytes = file_bytes(fixture_path(GetParam().fixture));
    ASSERT_GT(bytes.size(), 0x1000u);
    c.make(&bytes);
    // Exactly as long as made: past its end lies nothing to read.
    std::vector<std::uint8_t> exact(bytes);
    exact.shrink_to_fit();
    const ObjectContents object = read_object_contents(exact.data(), exact.size());
    EXPECT_EQ(object.is_object, c.is_object);
    EXPECT_EQ(object.problem, c.problem);
    const ObjectFinding finding = judge_object(c.name, object);
    EXPECT_EQ(finding.writers.size(), object.writes.size());
    if (c.writes != kAny) {
        EXPECT_EQ(object.writes.size(), c.writes);
    }
}

std::vector<BrokenParam> broken_params() {
    std::vector<BrokenParam> params;
    for (const BrokenCase& c : kBroken) {
        for (const char* fixture : {"constructor_x86_64.dll", "constructor_i686.dll"}) params.push_back({&c, fixture});
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(Images, PeBroken, testing::ValuesIn(broken_params()),
                         [](const testing::TestParamInfo<BrokenParam>& info) {
                             return std::string(info.param.broken->name) + "_" + family_of(info.param.fixture);
                         });

} // namespace
