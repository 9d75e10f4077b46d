// End of run: statistics lines, the event-ID file, closing the table.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kvo3_daq_user.h"
#include "plugin_harness.h"

namespace {

using harness::printf_text;

// The summary exactly as the run's counters give it.
std::string summary(int events, int empty, uint64_t first, uint64_t last, int bad) {
  std::string s = printf_text("READER FINISHED statistics: events: %d  empty_events:%d\n", events, empty);
  if (first != 0 && last != 0) {
    const float e = static_cast<float>(events - bad - 1) / static_cast<float>(last - first) * 100.0f;
    s += printf_text("Event efficiency: %f \n", static_cast<double>(e));
  }
  return s + printf_text("   Bad chans: %d\n", bad);
}

std::string events(uint64_t from, uint64_t to, const std::string& chan_line = "") {
  std::string s;
  for (uint64_t n = from; n <= to; ++n) s += "event " + std::to_string(n) + "\n" + chan_line;
  return s;
}

std::string tail_from(const std::string& out, const char* marker) {
  const size_t at = out.find(marker);
  return at == std::string::npos ? "" : out.substr(at);
}

TEST(RunEndRunSummary, EfficiencyOfAFullRunIsAHundred) {
  harness::work_dir dir;
  auto model = harness::parse_run("channel A\ncounts 100 4\n" + events(100, 199));
  const auto r = harness::run_plugin(model, {"-nodump"});
  EXPECT_EQ(tail_from(r.out, "READER"),
            "READER FINISHED statistics: events: 100  empty_events:4\nEvent efficiency: 100.000000 \n"
            "   Bad chans: 0\n");
}

struct summary_case {
  const char* title;
  std::string run;
  int events, empty;
  uint64_t first, last;
  int bad;
};

void PrintTo(const summary_case& c, std::ostream* os) { *os << c.title; }

const summary_case summaries[] = {
    {"NoEventNumbers", "channel A\nevent 0\nevent 0\n", 2, 0, 0, 0, 0},
    {"NoEvents", "channel A\n", 0, 0, 0, 0, 0},
    {"EqualFirstAndLast", "channel A\nevent 8\nevent 8\n", 2, 0, 8, 8, 0},
    {"OneEvent", "channel A\nevent 8\n", 1, 0, 8, 8, 0},
    {"LastBelowFirstWraps", "channel A\nevent 50\nevent 10\n", 2, 0, 50, 10, 0},
    {"BadChannelsLowerIt", "channel A\ncounts 10 1\n" + events(1, 10, "chan A 0 status 1\n"), 10, 1, 1, 10, 10},
    {"Wide2024Numbers", "generation 2024\nchannel A\nevent 4294967296\nevent 4294967396\n", 2, 0, 4294967296ull,
     4294967396ull, 0},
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
  EXPECT_EQ(tail_from(r.out, "READER"), summary(c.events, c.empty, c.first, c.last, c.bad));
}

INSTANTIATE_TEST_SUITE_P(Table, RunEndSummary, testing::ValuesIn(summaries), harness::by_title());

TEST(RunEndEventIdFile, ListsEveryChannelsPulseNumbers2010) {
  harness::work_dir dir;
  auto model = harness::parse_run(
      "channel A\nchannel B\nchannel A 2\n"
      "event 1\nchan A 2 pulse 5\nchan B 0 pulse 9\nchan A:2 3 pulse 4294967295\n"
      "event 2\nchan A 2 pulse 7\nchan A:2 3 pulse 2147483648\n");
  const auto r = harness::run_plugin(model, {"-evstat"});
  EXPECT_EQ(r.end, 0);
  EXPECT_EQ(dir.read("user_evids.txt"), "Chan:A\t5,7\nChan:B\t\nChan:A\t-1,-2147483648\n");
}

TEST(RunEndEventIdFile, ListsEveryChannelsPulseNumbers2024) {
  harness::work_dir dir;
  auto model = harness::parse_run(
      "generation 2024\nchannel A\nchannel B\n"
      "event 1\nchan A 2 pulse 18446744073709551615\n"
      "event 2\nchan A 2 pulse 4294967296\nchan B 1 pulse 3\n");
  harness::run_plugin(model, {"-evstat", "-nodump"});
  EXPECT_EQ(dir.read("user_evids.txt"), "Chan:A\t18446744073709551615,4294967296\nChan:B\t3\n");
}

TEST(RunEndEventIdFile, NotWrittenWithoutEvstat) {
  harness::work_dir dir;
  auto model = harness::parse_run("channel A\nevent 1\nchan A 2 pulse 5\n");
  harness::run_plugin(model, {});
  EXPECT_FALSE(dir.exists("user_evids.txt"));
}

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
  EXPECT_EQ(t.substr(0, t.find('\n') + 1), "EventId,Time,TimeISO,A\n");
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 2);
}

}  // namespace
