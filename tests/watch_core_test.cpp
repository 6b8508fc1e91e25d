// The bookkeeping every watcher shares: what a register read at a stop and a
// watched write record, and what a process's record says of its start, its
// exit and its threads that ended unread.
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "watch_core.h"

namespace {

constexpr FpModeBits kPlain = 0;
constexpr FpModeBits kFlushing = kFlushDenormals;
constexpr FpModeBits lowest_bit(FpModeBits bits) { return bits & (FpModeBits{0} - bits); }
// A bit of the register that is no mode bit (a status flag on x86).
constexpr FpModeBits kNotMode = lowest_bit(~mode_bits_of(~FpModeBits{0}));

struct Recorded {
    FpModeBits before, after;
    bool watched;
    bool operator==(const Recorded& other) const {
        return before == other.before && after == other.after && watched == other.watched;
    }
};

void PrintTo(const Recorded& r, std::ostream* out) {
    *out << std::hex << "{" << r.before << " -> " << r.after << (r.watched ? ", watched}" : ", unwatched}");
}

// A thread last seen with `seen`, found with `found` at a stop; where
// `write`, a watched write of `value` is carried out there, or, where not
// `carried_out`, the thread is gone before it could be.
struct SeenCase {
    const char* name;
    ThreadMode seen;
    FpModeBits found;
    bool write;
    FpModeBits value;
    std::vector<Recorded> recorded;
    ThreadMode seen_after;
    bool carried_out = true;
};

const SeenCase kSeenCases[] = {
    // A thread's first read is its start, never a change.
    {"first_read", {false, 0}, kFlushing, false, 0, {}, {true, kFlushing}},
    {"read_as_last_seen", {true, kPlain}, kPlain, false, 0, {}, {true, kPlain}},
    {"read_changed_unwatched", {true, kPlain}, kFlushing, false, 0, {{kPlain, kFlushing, false}}, {true, kFlushing}},
    // A status flag raised is no change, but the thread is seen with it.
    {"read_with_a_flag_raised", {true, kPlain}, kPlain | kNotMode, false, 0, {}, {true, kPlain | kNotMode}},
    {"write_switches", {true, kPlain}, kPlain, true, kFlushing, {{kPlain, kFlushing, true}}, {true, kFlushing}},
    {"write_of_an_unknown_thread", {false, 0}, kPlain, true, kFlushing, {{kPlain, kFlushing, true}}, {true, kFlushing}},
    // Changed behind the watcher's back, then written back: both seen, in order.
    {"write_after_an_unwatched_change", {true, kPlain}, kFlushing, true, kPlain,
     {{kPlain, kFlushing, false}, {kFlushing, kPlain, true}}, {true, kPlain}},
    {"write_of_the_same_mode", {true, kFlushing}, kFlushing, true, kFlushing, {}, {true, kFlushing}},
    {"write_of_a_flag_alone", {true, kPlain}, kPlain, true, kPlain | kNotMode, {}, {true, kPlain | kNotMode}},
    // Killed at the stop: the write is still the one it made, but the
    // thread keeps the register it had, so that its last read (at its
    // end) is no change behind the watcher's back.
    {"write_of_a_thread_gone_first", {true, kPlain}, kPlain, true, kFlushing, {{kPlain, kFlushing, true}},
     {true, kPlain}, false},
    {"unwatched_change_then_gone", {true, kPlain}, kFlushing, true, kPlain,
     {{kPlain, kFlushing, false}, {kFlushing, kPlain, true}}, {true, kFlushing}, false},
};

class SeenMode : public testing::TestWithParam<SeenCase> {};

TEST_P(SeenMode, RecordsWhatChangedAndSeesTheThreadWithItsLastValue) {
    const SeenCase& c = GetParam();
    ThreadMode seen = c.seen;
    std::vector<Recorded> recorded;
    const ChangeRecorder record = [&](FpModeBits before, FpModeBits after, bool watched) {
        recorded.push_back({before, after, watched});
    };
    if (c.write) {
        const bool carried_out = see_watched_write(seen, c.found, c.value, record, [&] { return c.carried_out; });
        EXPECT_EQ(carried_out, c.carried_out);
    } else {
        see_register(seen, c.found, record);
    }
    EXPECT_EQ(recorded, c.recorded);
    EXPECT_EQ(seen.known, c.seen_after.known);
    EXPECT_EQ(seen.mode, c.seen_after.mode);
}

INSTANTIATE_TEST_SUITE_P(Stops, SeenMode, testing::ValuesIn(kSeenCases),
                         [](const testing::TestParamInfo<SeenCase>& info) { return info.param.name; });

TEST(ProcessRecord, HoldsItsStartAndExitOnlyWhereTheyWereRead) {
    std::vector<Process> processes;
    ChangeBook book;
    add_process_record(processes, 1, "first");
    book.record = add_process_record(processes, 2, "second");
    Process& record = record_of(processes, book);
    EXPECT_EQ(record.pid, 2);
    EXPECT_EQ(record.command, "second");

    record_start(record, ThreadMode{false, kFlushing});
    EXPECT_FALSE(record.start_known);
    record_start(record, ThreadMode{true, kFlushing});
    EXPECT_TRUE(record.start_known);
    EXPECT_EQ(record.mode_at_start, kFlushing);

    record_exit(record, ThreadMode{true, kPlain});
    EXPECT_TRUE(record.exit_known);
    EXPECT_EQ(record.mode_at_exit, kPlain);
    // Its last thread unread after all: its exit is not known.
    record_exit(record, ThreadMode{false, kFlushing});
    EXPECT_FALSE(record.exit_known);
}

TEST(ProcessRecord, CountsTheThreadsThatEndedUnread) {
    Process record;
    count_unread_end(record, true);
    EXPECT_EQ(record.unread_threads, 0u);
    count_unread_end(record, false);
    count_unread_end(record, false);
    EXPECT_EQ(record.unread_threads, 2u);
}

} // namespace
