// flush_trace's reading of a PE image: which writers of MXCSR it finds and
// how, and the names it gives them. The fixture DLL is loaded for the RVAs of
// its places (each handed out by an export), and read from its file.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "objects_pe.h"

namespace {

struct Fixture {
    HMODULE module = nullptr;
    const PeFacts* facts = nullptr;
};

const Fixture& fixture() {
    static Fixture loaded = [] {
        Fixture f;
        f.module = LoadLibraryA(PE_READER_LIBRARY);
        f.facts = &pe_facts(PE_READER_LIBRARY);
        return f;
    }();
    return loaded;
}

std::uint32_t rva_of(const void* address) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address) -
                                      reinterpret_cast<std::uintptr_t>(fixture().module));
}

void* exported(const char* name) {
    FARPROC function = GetProcAddress(fixture().module, name);
    EXPECT_NE(function, nullptr) << name;
    return reinterpret_cast<void*>(function);
}

// The place an exported function hands out.
std::uint32_t handed_out(const char* name) {
    using Address = void* (*)();
    return rva_of(reinterpret_cast<Address>(exported(name))());
}

// The first LDMXCSR at or after rva in the loaded code (0F AE, ModRM reg 2).
std::uint32_t first_ldmxcsr(std::uint32_t rva) {
    const auto* code = reinterpret_cast<const std::uint8_t*>(fixture().module) + rva;
    for (std::uint32_t i = 0; i < 64; ++i) {
        if (code[i] == 0x0F && code[i + 1] == 0xAE && ((code[i + 2] >> 3) & 7) == 2) return rva + i;
    }
    ADD_FAILURE() << "no LDMXCSR near RVA " << rva;
    return 0;
}

const FoundWrite* write_at(std::uint32_t rva) {
    for (const FoundWrite& write : fixture().facts->writes) {
        if (write.vaddr == rva) return &write;
    }
    return nullptr;
}

std::string name_at(std::uint32_t rva, std::uint32_t* offset) {
    std::string name;
    return pe_function_at(*fixture().facts, rva, &name, offset) ? name : "(none)";
}

TEST(PeReader, ReadsTheImage) {
    ASSERT_NE(fixture().module, nullptr) << "LoadLibrary: error " << GetLastError();
    const PeFacts& facts = *fixture().facts;
    EXPECT_TRUE(facts.readable);
    EXPECT_FALSE(facts.is_32_bit);
    EXPECT_TRUE(std::is_sorted(facts.names.begin(), facts.names.end()));
    EXPECT_TRUE(std::is_sorted(facts.functions.begin(), facts.functions.end()));
}

// Each writer of the fixture: where it is found, what finds it (the
// boundary decoding started from), and the name it is reported under.
struct WriterCase {
    const char* label;
    std::uint32_t (*writer)();
    const char* name;     // the function pe_function_at names, "(none)" for none
    bool from_pdata;      // decoded from the start of the .pdata entry holding it
};

const WriterCase kWriterCases[] = {
    {"exported", [] { return first_ldmxcsr(rva_of(exported("exported_switch_on"))); }, "exported_switch_on", true},
    {"static_cpp", [] { return first_ldmxcsr(handed_out("hidden_switch_on_address")); },
     "(anonymous namespace)::hidden_switch_on(unsigned int)", true},
    // Stray bytes before it swallow it for any decode that starts earlier.
    {"pdata_only", [] { return handed_out("pdata_only_address"); }, "(none)", true},
    {"swept_section", [] { return handed_out("swept_address"); }, "(none)", false},
};

void PrintTo(const WriterCase& c, std::ostream* out) { *out << c.label; }

class PeWriter : public testing::TestWithParam<WriterCase> {};

TEST_P(PeWriter, FoundAndNamed) {
    ASSERT_NE(fixture().module, nullptr);
    const WriterCase& c = GetParam();
    const std::uint32_t rva = c.writer();
    const FoundWrite* write = write_at(rva);
    ASSERT_NE(write, nullptr) << "no writer at RVA " << rva;
    EXPECT_TRUE(write->write.valid);
    EXPECT_EQ(write->write.bytes[0], 0x0F);
    EXPECT_EQ(write->write.bytes[1], 0xAE);
    const auto& functions = fixture().facts->functions;
    const auto holder = std::find_if(functions.begin(), functions.end(),
                                     [&](const auto& range) { return range.first <= rva && rva < range.second; });
    if (c.from_pdata) {
        ASSERT_NE(holder, functions.end()) << "no .pdata entry holds the writer";
        EXPECT_EQ(write->from, holder->first);
    } else {
        EXPECT_EQ(holder, functions.end());
    }
    std::uint32_t offset = 0;
    EXPECT_EQ(name_at(rva, &offset), c.name);
}

INSTANTIATE_TEST_SUITE_P(Fixture, PeWriter, testing::ValuesIn(kWriterCases),
                         [](const testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.label); });

TEST(PeReader, NamesAnOffsetIntoTheFunction) {
    ASSERT_NE(fixture().module, nullptr);
    const std::uint32_t start = rva_of(exported("exported_switch_on"));
    const std::uint32_t writer = first_ldmxcsr(start);
    std::uint32_t offset = 0;
    EXPECT_EQ(name_at(writer, &offset), "exported_switch_on");
    EXPECT_EQ(offset, writer - start);
}

// LDMXCSR's bytes inside another instruction are no writer, and being inside
// a function .pdata describes, no doubt either.
TEST(PeReader, LookalikeInAnImmediateIsNoWriter) {
    ASSERT_NE(fixture().module, nullptr);
    const std::uint32_t lookalike = first_ldmxcsr(rva_of(exported("immediate_lookalike")));
    ASSERT_NE(lookalike, 0u);
    EXPECT_EQ(write_at(lookalike), nullptr);
    EXPECT_EQ(fixture().facts->unconfirmed, 0u);
}

TEST(PeReader, WhatIsNoImageIsUnreadable) {
    EXPECT_FALSE(pe_facts(TEST_SOURCE_FILE).readable);
    EXPECT_FALSE(pe_facts("no such file.dll").readable);
}

} // namespace
