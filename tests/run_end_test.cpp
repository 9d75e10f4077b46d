// End of run: statistics lines, the event-ID file, closing the table.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kvo3_daq_user.h"
#include "plugin_harness.h"

namespace {

// Both ends are included, so events(100, 199) gives 100 events, and a start above the end gives an
// empty text. chan_line follows every event line and must end with its own newline.
std::string events(uint64_t from, uint64_t to, const std::string& chan_line = "") {
  std::string s;
  for (uint64_t n = from; n <= to; ++n) s += "event " + std::to_string(n) + "\n" + chan_line;
  return s;
}

// A missing marker gives an empty text, so the comparison fails with a readable difference where
// substr would throw.
std::string tail_from(const std::string& out, const char* marker) {
  const size_t at = out.find(marker);
  return at == std::string::npos ? "" : out.substr(at);
}

// Efficiency is (events - bad channels - 1) / (last - first) * 100, here (100 - 0 - 1) / (199 -
// 100) * 100 = 100. The 4 empty events are printed but do not enter it.
TEST(RunEndRunSummary, EfficiencyOfAFullRunIsAHundred) {
  harness::work_dir dir;
  auto model = harness::parse_run("channel A\ncounts 100 4\n" + events(100, 199));
  const auto r = harness::run_plugin(model, {"-nodump"});
  EXPECT_EQ(tail_from(r.out, "READER"),
            "READER FINISHED statistics: events: 100  empty_events:4\nEvent efficiency: 100.000000 \n"
            "   Bad chans: 0\n");
}

// first and last are the values expected in first_event and last_event after the run; last may be
// the smaller one, since they follow arrival and not size.
struct summary_case {
  const char* title;
  std::string run;
  uint64_t first, last;
  std::string summary;  // from "READER" on
};

void PrintTo(const summary_case& c, std::ostream* os) { *os << c.title; }

// When both event numbers are 0 the efficiency line is left out. The wrapped divisor makes the
// quotient so small that it prints as 0.000000. The expected -11.111112 depends on single
// precision, as a double would print -11.111111, and "-nan" is how glibc prints the NaN that 0 / 0
// yields on x86, so both texts are tied to the arithmetic used.
const summary_case summaries[] = {
    {"NoEventNumbers", "channel A\nevent 0\nevent 0\n", 0, 0,
     "READER FINISHED statistics: events: 2  empty_events:0\n   Bad chans: 0\n"},
    {"NoEvents", "channel A\n", 0, 0, "READER FINISHED statistics: events: 0  empty_events:0\n   Bad chans: 0\n"},
    // (2 - 0 - 1) / 0: infinite.
    {"EqualFirstAndLast", "channel A\nevent 8\nevent 8\n", 8, 8,
     "READER FINISHED statistics: events: 2  empty_events:0\nEvent efficiency: inf \n   Bad chans: 0\n"},
    // (1 - 0 - 1) / 0: not a number.
    {"OneEvent", "channel A\nevent 8\n", 8, 8,
     "READER FINISHED statistics: events: 1  empty_events:0\nEvent efficiency: -nan \n   Bad chans: 0\n"},
    // 10 - 50 wraps to 2^64 - 40.
    {"LastBelowFirstWraps", "channel A\nevent 50\nevent 10\n", 50, 10,
     "READER FINISHED statistics: events: 2  empty_events:0\nEvent efficiency: 0.000000 \n   Bad chans: 0\n"},
    // (10 - 10 - 1) / 9 * 100
    {"BadChannelsLowerIt", "channel A\ncounts 10 1\n" + events(1, 10, "chan A 0 status 1\n"), 1, 10,
     "READER FINISHED statistics: events: 10  empty_events:1\nEvent efficiency: -11.111112 \n   Bad chans: 10\n"},
    // (2 - 0 - 1) / 100 * 100
    {"Wide2024Numbers", "generation 2024\nchannel A\nevent 4294967296\nevent 4294967396\n", 4294967296ull, 4294967396ull,
     "READER FINISHED statistics: events: 2  empty_events:0\nEvent efficiency: 1.000000 \n   Bad chans: 0\n"},
};

class RunEndSummary : public testing::TestWithParam<summary_case> {};

TEST_P(RunEndSummary, MatchesTheCounters) {
  const summary_case& c = GetParam();
  harness::work_dir dir;
  auto model = harness::parse_run(c.run);
  const auto r = harness::run_plugin(model, {"-nodump"});
  EXPECT_EQ(r.end, 0);
  EXPECT_EQ(first_event, c.first);
  EXPECT_EQ(last_event, c.last);
  EXPECT_EQ(tail_from(r.out, "READER"), c.summary);
}

INSTANTIATE_TEST_SUITE_P(Table, RunEndSummary, testing::ValuesIn(summaries), harness::by_title());

// Here file is the expected content of user_evids.txt, not a path.
struct id_file_case {
  const char* title;
  std::string run;
  std::vector<std::string> words;
  std::string file;
};

void PrintTo(const id_file_case& c, std::ostream* os) { *os << c.title; }

// Every channel's line, in table order, also for a channel without pulse
// numbers; repeated numbers once; 2010 numbers as signed 32-bit integers.
const id_file_case id_files[] = {
    {"Numbers2010",
     "channel A\nchannel B\nchannel A 2\n"
     "event 1\nchan A 2 pulse 5\nchan B 0 pulse 9\nchan A:2 3 pulse 4294967295\n"
     "event 2\nchan A 2 pulse 7\nchan A:2 3 pulse 2147483648\n",
     {"-evstat"},
     "Chan:A\t5,7\nChan:B\t\nChan:A\t-1,-2147483648\n"},
    {"Numbers2024",
     "generation 2024\nchannel A\nchannel B\n"
     "event 1\nchan A 2 pulse 18446744073709551615\n"
     "event 2\nchan A 2 pulse 4294967296\nchan B 1 pulse 3\n",
     {"-evstat", "-nodump"},
     "Chan:A\t18446744073709551615,4294967296\nChan:B\t3\n"},
    {"RepeatsOnce",
     "channel A\nevent 1\nchan A 2 pulse 5\nevent 2\nchan A 2 pulse 5\nevent 3\nchan A 2 pulse 6\n",
     {"-evstat", "-nodump"},
     "Chan:A\t5,6\n"},
};

class RunEndEventIdLines : public testing::TestWithParam<id_file_case> {};

// Numbers appear in order of arrival, not sorted: 18446744073709551615 comes before 4294967296. In
// a 2010 run 4294967295 is 2^32 - 1 and prints as -1, and 2147483648 prints as -2147483648. A
// subchannel is not shown, so "A" and "A:2" both give a line starting "Chan:A". The file is the
// same kind of list with or without "-nodump".
TEST_P(RunEndEventIdLines, ListEveryChannelsPulseNumbers) {
  const id_file_case& c = GetParam();
  harness::work_dir dir;
  auto model = harness::parse_run(c.run);
  const auto r = harness::run_plugin(model, c.words);
  EXPECT_EQ(r.end, 0);
  EXPECT_EQ(dir.read("user_evids.txt"), c.file);
}

INSTANTIATE_TEST_SUITE_P(Table, RunEndEventIdLines, testing::ValuesIn(id_files), harness::by_title());

TEST(RunEndEventIdFile, NotWrittenWithoutEvstat) {
  harness::work_dir dir;
  auto model = harness::parse_run("channel A\nevent 1\nchan A 2 pulse 5\n");
  harness::run_plugin(model, {});
  EXPECT_FALSE(dir.exists("user_evids.txt"));
}

// A directory in the file's place makes the open fail even for root, which permission bits would
// not. The reason goes to stderr and the plugin's own message to stdout, after the summary; the
// end result stays 0.
TEST(RunEndEventIdFile, OpenFailureIsReportedAndTheRunEnds) {
  harness::work_dir dir;
  ASSERT_EQ(mkdir("user_evids.txt", 0755), 0);  // a directory cannot be opened for writing
  auto model = harness::parse_run("channel A\nevent 1\nchan A 2 pulse 5\n");
  const auto r = harness::run_plugin(model, {"-evstat"});
  EXPECT_EQ(r.end, 0);
  EXPECT_EQ(r.err, std::string("fopen: ") + std::strerror(EISDIR) + "\n");
  EXPECT_NE(r.out.find("   Bad chans: 0\nkvo3_user_end2010(): failed to open event IDs file for writing\n"),
            std::string::npos);
  // The table is still completed and closed.
  EXPECT_EQ(fd, nullptr);
  EXPECT_EQ(dir.read("user_out.txt").back(), '\n');
}

TEST(RunEnd, ClosesTheTableAndForgetsTheStream) {
  harness::work_dir dir;
  auto model = harness::parse_run("channel A\nevent 1\n");
  const auto r = harness::run_plugin(model, {"-hdf5"});
  EXPECT_EQ(r.end, 0);
  EXPECT_EQ(fd, nullptr);
  const std::string t = dir.read("user_out.txt");
  // Without a newline find gives npos, and npos + 1 wraps to 0, so the text is empty and the check
  // fails cleanly.
  EXPECT_EQ(t.substr(0, t.find('\n') + 1), "EventId,Time,TimeISO,A\n");
  // Two line ends are the header and the single event's row, so the last row is terminated too.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 2);
}

}  // namespace
