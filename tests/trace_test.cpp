// flush_trace's reading of the preload's events and its naming of bits.
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

TEST(ReadEvents, FollowsProcessesThroughForkExecAndDlopen) {
    const std::string events =
        "start\t100\t1\t1f80\t9fc0\t/bin/with%09tab\t/lib/libb.so\t/lib/liba.so\n"
        "dlopen\t100\t9fc0\t1fc0\tlibplugin.so\t/opt/libplugin.so\t/opt/libdep.so\n"
        "fork\t101\t100\t1fc0\n"
        "exec\t101\t1fc0\t/bin/static\n"
        "untraced\t101\tstatically linked: the loader ignores LD_PRELOAD\t/bin/static\n"
        "run_time\t100\t1fc0\t1f80\n"
        "exit\t100\t1f80\texit\n"
        "garbage line\n";
    const std::vector<Process> processes = read_events(events);
    ASSERT_EQ(processes.size(), 3u);

    const Process& first = processes[0];
    EXPECT_EQ(first.pid, 100);
    EXPECT_EQ(first.command, "/bin/with\ttab");
    EXPECT_EQ(first.mode_at_start, 0x1F80u);
    ASSERT_EQ(first.changes.size(), 3u);
    EXPECT_EQ(first.changes[0].when, "start-up");
    EXPECT_EQ(first.changes[0].candidates, (Names{"/lib/libb.so", "/lib/liba.so"}));
    EXPECT_EQ(first.changes[0].loaded_by, "/bin/with\ttab");
    EXPECT_EQ(first.changes[1].when, "dlopen");
    EXPECT_EQ(first.changes[1].loaded_by, "/opt/libplugin.so");
    EXPECT_EQ(first.changes[1].candidates, (Names{"/opt/libplugin.so", "/opt/libdep.so"}));
    EXPECT_EQ(first.changes[2].when, "run time");
    EXPECT_EQ(first.changes[2].object, "");
    EXPECT_TRUE(first.exit_known);
    EXPECT_EQ(first.mode_at_exit, 0x1F80u);

    const Process& child = processes[1];
    EXPECT_EQ(child.pid, 101);
    EXPECT_EQ(child.command, "/bin/with\ttab"); // the parent's, until the exec
    EXPECT_EQ(child.mode_at_start, 0x1FC0u);
    EXPECT_TRUE(child.exit_known);

    const Process& untraced = processes[2];
    EXPECT_FALSE(untraced.traced);
    EXPECT_EQ(untraced.command, "/bin/static");
    EXPECT_EQ(untraced.reason, "statically linked: the loader ignores LD_PRELOAD");
    EXPECT_TRUE(any_change(processes));
}

TEST(ReadEvents, AProcessWithoutAnExitRecordHasNoModeAtExit) {
    const std::vector<Process> processes = read_events("start\t7\t1\t1f80\t1f80\t/bin/true\n");
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_TRUE(processes[0].changes.empty());
    EXPECT_FALSE(processes[0].exit_known);
    EXPECT_FALSE(any_change(processes));
}

} // namespace
