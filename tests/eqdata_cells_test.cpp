// Control-system data cells (type 5): an empty cell before its terminator,
// the conversion failure messages per event generation, no-dump mode.
#include <gtest/gtest.h>

#include <string>

#include "kvo3_daq_user.h"
#include "plugin_harness.h"

namespace {

using harness::printf_text;

std::string iso(unsigned tup) { return harness::iso_date(tup); }

std::string tab_event(int type, unsigned evid, uint64_t evid64, unsigned tup, unsigned tlow) {
  std::string s = evid != 0 ? printf_text("[%s]%d", event_name_itoa(type), evid)
                            : printf_text("[%s]%lu", event_name_itoa(type), evid64);
  return s + "\t\t" + printf_text("%d:%d", tup, tlow) + "\t" + iso(tup) + "\t";
}

std::string hdf5_event(unsigned evid, uint64_t evid64, unsigned tup, unsigned tlow) {
  std::string s = evid != 0 ? printf_text("%d", evid) : printf_text("%lu", evid64);
  return s + "," + printf_text("%d:%d", tup, tlow) + "," + iso(tup) + ",";
}

std::string rows(const harness::work_dir& dir) {
  const std::string t = dir.read("user_out.txt");
  return t.substr(t.find('\n') + 1);
}

// What the per-event hooks printed: everything after the start hook's list.
std::string loop_output(const std::string& out) {
  const std::string end = "kvo3_user_init()===== CHANNELS END ==============\n";
  const size_t at = out.find(end);
  return at == std::string::npos ? "<no channel list>" : out.substr(at + end.size());
}

// ---------------------------------------------------------------- empty cells

struct cell_case {
  const char* title;
  std::string run;
  std::vector<std::string> words;
  std::string want;  // rows of the table
};

// Type 9 channels around the type 5 one give default cells, so each
// terminator is visible.
const cell_case cell_cases[] = {
    {"TabMiddle",
     "channel X\nchannel EQ\nchannel Y\nevent 3 type 1 time 100:7\nchan X 9\nchan EQ 5\nchan Y 9\n",
     {},
     tab_event(1, 3, 0, 100, 7) + "Not found\t\tNot found\n"},
    {"TabLast",
     "channel X\nchannel EQ\nevent 3 type 1 time 100:7\nchan X 9\nchan EQ 5\n",
     {},
     tab_event(1, 3, 0, 100, 7) + "Not found\t\n"},
    {"TabOnly", "channel EQ\nevent 3 type 1 time 100:7\nchan EQ 5\n", {}, tab_event(1, 3, 0, 100, 7) + "\n"},
    {"Hdf5Middle",
     "channel X\nchannel EQ\nchannel Y\nevent 3 type 1 time 100:7\nchan X 9\nchan EQ 5\nchan Y 9\n",
     {"-hdf5"},
     hdf5_event(3, 0, 100, 7) + "[],,[]\n"},
    {"Hdf5Last",
     "channel X\nchannel EQ\nevent 3 type 1 time 100:7\nchan X 9\nchan EQ 5\n",
     {"-hdf5"},
     hdf5_event(3, 0, 100, 7) + "[],\n"},
    {"Hdf5Only", "channel EQ\nevent 3 time 100:7\nchan EQ 5\n", {"-hdf5"}, hdf5_event(3, 0, 100, 7) + "\n"},
    {"Tab2024SubChannel",
     "generation 2024\nchannel EQ 4\nchannel Y\nevent 8589934592 type 2 time 5:6\nchan EQ:4 5\nchan Y 9\n",
     {},
     tab_event(2, 0, 8589934592ull, 5, 6) + "\tNot found\n"},
    {"FailedConversionIsEmptyToo",
     "channel X\nchannel EQ\nchannel Y\nevent 3 time 100:7\nchan X 9\nchan EQ 5\neqdata-fails\nchan Y 9\n",
     {"-hdf5"},
     hdf5_event(3, 0, 100, 7) + "[],,[]\n"},
};

void PrintTo(const cell_case& c, std::ostream* os) { *os << c.title; }

class EqdataCellEmpty : public testing::TestWithParam<cell_case> {};

TEST_P(EqdataCellEmpty, OnlyTheTerminatorFollowsThePrecedingColumn) {
  const cell_case& c = GetParam();
  harness::work_dir dir;
  auto model = harness::parse_run(c.run);
  const auto r = harness::run_plugin(model, c.words);
  ASSERT_EQ(r.init, 0) << r.out;
  EXPECT_EQ(r.loops, std::vector<int>(model.events.size(), 0));
  EXPECT_EQ(rows(dir), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, EqdataCellEmpty, testing::ValuesIn(cell_cases), harness::by_title());

// ---------------------------------------------------------------- conversion failures

const char* const msg2010 = "!!!Failed to extract data of type EqData!!!\n";
const char* const msg2024 = "!!!Failed to extract data of type EqData (2024)!!!\n";

// Three events over two type 5 channels: both fail, none fails, the first
// fails. A conversion handed the wrong generation's block header fails in the
// stand-in too, so the quiet middle event shows the right headers are passed.
std::string three_events(const char* event_options) {
  const std::string ev = std::string(" ") + event_options + "\n";
  return "channel A\nchannel B 1\n"
         "event 1" +
         ev +
         "chan A 5\neqdata-fails\nchan B:1 5\neqdata-fails\n"
         "event 2" +
         ev +
         "chan A 5\nchan B:1 5\n"
         "event 3" +
         ev + "chan A 5\neqdata-fails\nchan B:1 5\n";
}

struct failure_case {
  const char* title;
  std::string run;
  std::vector<std::string> words;
  std::string want;  // console output of the per-event hooks
  int event_generation = 0;  // when set, every event's own generation
};

const failure_case failure_cases[] = {
    {"Run2010", three_events(""), {}, std::string(msg2010) + msg2010 + msg2010},
    {"Run2024", "generation 2024\n" + three_events(""), {"-hdf5"}, std::string(msg2024) + msg2024 + msg2024},
    // The event's own generation decides, not the reader's. A run file holds
    // one generation (as a raw file does), so the events are set in the model.
    {"Events2010InA2024Run", "generation 2024\n" + three_events(""), {}, std::string(msg2010) + msg2010 + msg2010, 2010},
    {"Events2024InA2010Run", three_events(""), {}, std::string(msg2024) + msg2024 + msg2024, 2024},
    {"NoDump2010", three_events(""), {"-nodump"}, ""},
    {"NoDump2024", "generation 2024\n" + three_events(""), {"-nodump"}, ""},
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.title; }

class EqdataCellConversionFailure : public testing::TestWithParam<failure_case> {};

TEST_P(EqdataCellConversionFailure, OneMessagePerChannelAndEvent) {
  const failure_case& c = GetParam();
  harness::work_dir dir;
  auto model = harness::parse_run(c.run);
  if (c.event_generation != 0)
    for (auto& e : model.events) e.generation = c.event_generation;
  const auto r = harness::run_plugin(model, c.words, false);
  ASSERT_EQ(r.init, 0) << r.out;
  EXPECT_EQ(r.loops, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(loop_output(r.out), c.want);
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Table, EqdataCellConversionFailure, testing::ValuesIn(failure_cases), harness::by_title());

TEST(EqdataCellConversionFailure, RowGoesOnAndPulseNumbersAreRecorded) {
  harness::work_dir dir;
  auto model = harness::parse_run(
      "channel EQ\nchannel Y\nevent 4 time 9:1\nchan EQ 5 pulse 41\neqdata-fails\nchan Y 9\n"
      "event 5 time 9:2\nchan EQ 5 pulse 42\neqdata-fails\nchan Y 9\n");
  const auto r = harness::run_plugin(model, {"-evstat"});
  EXPECT_EQ(r.loops, (std::vector<int>{0, 0}));
  EXPECT_EQ(rows(dir), tab_event(0, 4, 0, 9, 1) + "\tNot found\n" + tab_event(0, 5, 0, 9, 2) + "\tNot found\n");
  EXPECT_EQ(dir.read("user_evids.txt"), "Chan:EQ\t41,42\nChan:Y\t\n");
}

}  // namespace
