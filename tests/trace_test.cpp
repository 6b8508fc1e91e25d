// flush_trace's naming of bits and callers, and its reports' text.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_text.h"
#include "report.h"
#include "trace.h"

namespace {

using Names = std::vector<std::string>;

struct BitsCase {
    const char* name;
    FpModeBits before;
    FpModeBits after;
    Names on;
    Names off;
};

const BitsCase kBitsCases[] = {
#if defined(FLUSH_CHECK_ARCH_X86)
    {"flushing_on", 0x1F80, 0x9FC0, {"FTZ", "DAZ"}, {}},
    {"flushing_off", 0x9FC0, 0x1F80, {}, {"FTZ", "DAZ"}},
    // Exception flags are status: raising one is no change of mode.
    {"flag_raised", 0x1F80, 0x1FA0, {}, {}},
    {"round_toward_zero", 0x1F80, 0x7F80, {"RC0", "RC1"}, {}},
    {"divide_by_zero_unmasked_with_flags", 0x1F80, 0x1D81, {}, {"ZM"}},
#else
    {"flushing_on", 0x00000000, 0x01000000, {"FZ"}, {}},
    {"flushing_off", 0x01000000, 0x00000000, {}, {"FZ"}},
    {"round_toward_zero_and_default_nan", 0x00000000, 0x02C00000, {"DN", "RMode0", "RMode1"}, {}},
#endif
};

class NamedBits : public testing::TestWithParam<BitsCase> {};

TEST_P(NamedBits, SwitchedOnAndOff) {
    EXPECT_EQ(bits_switched_on(GetParam().before, GetParam().after), GetParam().on);
    EXPECT_EQ(bits_switched_off(GetParam().before, GetParam().after), GetParam().off);
    EXPECT_EQ(mode_changed(GetParam().before, GetParam().after), !GetParam().on.empty() || !GetParam().off.empty());
}

INSTANTIATE_TEST_SUITE_P(Changes, NamedBits, testing::ValuesIn(kBitsCases),
                         [](const testing::TestParamInfo<BitsCase>& info) { return info.param.name; });

CodePlace place(const char* object, const char* function) {
    CodePlace at;
    at.object = object;
    at.function = function;
    at.known = true;
    return at;
}

// The caller named in a report: the first frame outside the C, math and
// loader libraries, and only where the writer itself is in one of them.
TEST(FirstCaller, IsTheFirstFrameOutsideTheSystemLibraries) {
    Change change;
    change.place = place("/usr/lib/x86_64-linux-gnu/libm.so.6", "fesetround");
    change.backtrace = {change.place, place("/usr/lib/x86_64-linux-gnu/libc.so.6", "qsort"),
                        place("/opt/app/libtasks.so", "run_task"), place("/opt/app/app", "main")};
    const CodePlace* caller = first_outside_system_libraries(change);
    ASSERT_NE(caller, nullptr);
    EXPECT_EQ(caller->function, "run_task");

    // The program's own writer needs no caller to be named.
    change.place = place("/opt/app/app", "set_mode");
    change.backtrace = {change.place, place("/opt/app/app", "main")};
    EXPECT_EQ(first_outside_system_libraries(change), nullptr);

    // A static program's fesetround, linked into the program: its caller.
    change.place = place("/opt/app/static_app", "__fesetround");
    change.backtrace = {change.place, place("/opt/app/static_app", "round_up"), place("/opt/app/static_app", "main")};
    caller = first_outside_system_libraries(change);
    ASSERT_NE(caller, nullptr);
    EXPECT_EQ(caller->function, "round_up");

    // Nothing outside them: no caller, rather than a wrong one.
    change.place = place("/usr/lib/x86_64-linux-gnu/libc.so.6", "setcontext");
    change.backtrace = {change.place, place("/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", "_dl_start_user")};
    EXPECT_EQ(first_outside_system_libraries(change), nullptr);
}

struct JsonCase {
    const char* name;
    std::string text;
    std::string json;
};

const JsonCase kJsonCases[] = {
    {"plain", "/usr/lib/libm.so.6", "\"/usr/lib/libm.so.6\""},
    {"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"newline_and_tab", "a\nb\tc", "\"a\\u000ab\\u0009c\""},
    {"utf8_kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
    // Bytes that are no UTF-8 (a file name is bytes): lone surrogates.
    {"stray_byte", "a\xff" "b", "\"a\\udcffb\""},
    {"truncated_sequence", "\xc3", "\"\\udcc3\""},
    {"overlong_encoding", "\xc0\xaf", "\"\\udcc0\\udcaf\""},
    {"encoded_surrogate", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
};

class JsonText : public testing::TestWithParam<JsonCase> {};

TEST_P(JsonText, EveryFileNameIsValidJson) { EXPECT_EQ(json_string(GetParam().text), GetParam().json); }

INSTANTIATE_TEST_SUITE_P(Names, JsonText, testing::ValuesIn(kJsonCases),
                         [](const testing::TestParamInfo<JsonCase>& info) { return info.param.name; });

// Every record of the text report stays on one line, whatever the names.
TEST(TextReport, KeepsEachRecordOnOneLine) {
    Process process;
    process.pid = 42;
    process.command = "/tmp/odd\nname";
    Change change;
    change.thread = 43;
    change.place = place("/tmp/lib\nx.so", "set\nmode");
    change.when = "run time";
    // Flushing switched on, in this processor's register (FTZ and DAZ in
    // MXCSR, FZ in FPCR or FPSCR).
    const BitsCase& flushing_on = kBitsCases[0];
    change.before = flushing_on.before;
    change.after = flushing_on.after;
    change.count = 3;
    process.changes.push_back(change);
    process.still_running = true;

    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    write_lines(out, {process}, true);
    std::rewind(out);
    char line[1024];
    std::vector<std::string> lines;
    while (std::fgets(line, sizeof line, out) != nullptr) lines.emplace_back(line);
    std::fclose(out);
    for (const std::string& text : lines) EXPECT_EQ(text.rfind("flush_trace: ", 0), 0u) << text;
    ASSERT_GE(lines.size(), 3u);
    std::string switched_on;
    for (const std::string& name : flushing_on.on) switched_on += (switched_on.empty() ? "" : ", ") + name;
    EXPECT_NE(lines[0].find(switched_on +
                            " switched on by set\\nmode in /tmp/lib\\nx.so, at run time, thread 43, 3 times"),
              std::string::npos)
        << lines[0];
    // Let go of while running: what it did afterwards is not vouched for.
    EXPECT_EQ(lines.back(),
              "flush_trace: the mode changed in 1 of 1 traced process, and 1 process went on unwatched after flush_trace "
              "let go\n");
}

} // namespace
