// Rows of the output table: event columns, status columns, default cells,
// terminators, failures, no-dump mode, bad channels and pulse numbers.
#include <gtest/gtest.h>

#include <string>

#include "kvo3_daq_user.h"
#include "plugin_harness.h"

namespace {

using harness::printf_text;

// Event columns as printf writes them.
std::string tab_event(int type, unsigned evid, uint64_t evid64, unsigned tup, unsigned tlow) {
  // A non-zero evid selects the 32-bit form, zero selects evid64. A 2010 event numbered 0
  // therefore also takes the %lu branch and prints 0. Because evid goes through %d, large numbers
  // come out signed: 4294967295 is expected as -1.
  std::string s = evid != 0 ? printf_text("[%s]%d", event_name_itoa(type), evid)
                            : printf_text("[%s]%lu", event_name_itoa(type), evid64);
  // The trailing tab belongs to the event columns, so a case can append its first cell or status
  // column directly.
  return s + "\t\t" + printf_text("%d:%d", tup, tlow) + "\t" + harness::iso_date(tup) + "\t";
}

// Same choice between evid and evid64 as in tab_event, but without the event type name and with
// one comma after each column.
std::string hdf5_event(unsigned evid, uint64_t evid64, unsigned tup, unsigned tlow) {
  std::string s = evid != 0 ? printf_text("%d", evid) : printf_text("%lu", evid64);
  return s + "," + printf_text("%d:%d", tup, tlow) + "," + harness::iso_date(tup) + ",";
}

// The table without its header row.
std::string rows(const harness::work_dir& dir) {
  const std::string t = dir.read("user_out.txt");
  // If the text holds no line end, find gives npos, npos + 1 wraps to 0 and the whole text is
  // returned, so a missing header row shows up as a mismatch instead of an exception.
  return t.substr(t.find('\n') + 1);
}

struct row_case {
  const char* title;
  std::string run;
  std::vector<std::string> words;
  // Copied into the plug-in's global outmode before the run. In these cases 1 adds one status
  // column after the event columns and two before each channel's cell, and 0 adds none.
  int outmode_value;
  std::string want;
};

// googletest finds this overload through the parameter's type and prints the title instead of the
// raw bytes of the struct.
void PrintTo(const row_case& c, std::ostream* os) { *os << c.title; }

// B is listed with sub-channel 3, so a run line that gives it data must call it B:3.
const char* const two_channels = "channel A\nchannel B 3\n";

// The time and status are expected from the last block present: 10:1 from the event header, 20:2
// once there is an image block, 30:3 once there is a fast block, with or without an image block. A
// listed channel with no chan line still gets its default cell, "Not found" in tab form and []
// with -hdf5. In HighBitsPrintedSigned the low time word 4000000000 is expected as -294967296.
const row_case row_cases[] = {
    {"Tab2010",
     std::string(two_channels) + "event 7 type 1 time 1600000000:250\nchan A 9\n",
     {},
     0,
     tab_event(1, 7, 0, 1600000000, 250) + "Not found\tNot found\n"},
    {"Hdf52010",
     std::string(two_channels) + "event 7 type 1 time 1600000000:250\n",
     {"-hdf5"},
     0,
     hdf5_event(7, 0, 1600000000, 250) + "[],[]\n"},
    {"Tab2024WideNumber",
     std::string("generation 2024\n") + two_channels + "event 1099511627776 type 2 time 5:6\n",
     {},
     0,
     tab_event(2, 0, 1099511627776ull, 5, 6) + "Not found\tNot found\n"},
    {"Hdf52024",
     std::string("generation 2024\n") + two_channels + "event 12 time 5:6\n",
     {"-hdf5"},
     0,
     hdf5_event(0, 12, 5, 6) + "[],[]\n"},
    {"Event2010NumberedZeroUsesWideForm",
     std::string(two_channels) + "event 0 type 3\n",
     {},
     0,
     tab_event(3, 0, 0, 0, 0) + "Not found\tNot found\n"},
    {"HighBitsPrintedSigned",
     std::string(two_channels) + "event 4294967295 time 4294967295:4000000000\n",
     {"-hdf5"},
     0,
     hdf5_event(4294967295u, 0, 4294967295u, 4000000000u) + "[],[]\n"},
    {"TimeFromEventHeader",
     std::string("channel A\n") + "event 1 time 10:1 status 0x11\n",
     {"-hdf5"},
     1,
     hdf5_event(1, 0, 10, 1) + "0x11,0x0,0x0,[]\n"},
    {"TimeFromImageBlock",
     std::string("channel A\n") + "event 1 time 10:1 status 0x11\nimage-block time 20:2 status 0x22\n",
     {"-hdf5"},
     1,
     hdf5_event(1, 0, 20, 2) + "0x22,0x0,0x0,[]\n"},
    {"TimeFromFastBlock",
     std::string("channel A\n") +
         "event 1 time 10:1 status 0x11\nimage-block time 20:2 status 0x22\nfast-block time 30:3 status "
         "0xABCDEF12\n",
     {"-hdf5"},
     1,
     hdf5_event(1, 0, 30, 3) + "0xABCDEF12,0x0,0x0,[]\n"},
    {"FastBlockAlone",
     std::string("channel A\n") + "event 1 time 10:1 status 1\nfast-block time 30:3 status 3\n",
     {},
     0,
     tab_event(0, 1, 0, 30, 3) + "Not found\n"},
    {"StatusColumnsTab",
     std::string(two_channels) + "event 2 status -1\nchan A 0 sb-status 5 status 6\nchan B:3 7 sb-status 0x7f\n",
     {},
     1,
     tab_event(0, 2, 0, 0, 0) + "0xFFFFFFFF\t\t\t0x5\t\t\t0x6\t\t\tNot found\t0x7F\t\t\t0x0\t\t\tNot found\n"},
    {"DefaultCellForEveryOtherType",
     "channel A\nchannel B\nchannel C\nchannel D\nevent 1\nchan A 0\nchan B -1\nchan C 6\nchan D "
     "2147483647\n",
     {"-hdf5"},
     0,
     hdf5_event(1, 0, 0, 0) + "[],[],[],[]\n"},
};

class EventRow : public testing::TestWithParam<row_case> {};

TEST_P(EventRow, IsWrittenPieceByPiece) {
  const row_case& c = GetParam();
  harness::work_dir dir;
  // Must be set before run_plugin, because the hooks run inside that call.
  outmode = c.outmode_value;
  auto model = harness::parse_run(c.run);
  const auto r = harness::run_plugin(model, c.words);
  ASSERT_EQ(r.init, 0);
  for (int v : r.loops) EXPECT_EQ(v, 0);
  EXPECT_EQ(rows(dir), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, EventRow, testing::ValuesIn(row_cases), harness::by_title());

TEST(EventRow, FirstAndLastEventNumbers) {
  harness::work_dir dir;
  auto model = harness::parse_run(
      "channel A\nevent 0\nevent 5\nevent 9 info-fails\nevent 3\nevent 0\nchan A 0 info-fails\n");
  const auto r = harness::run_plugin(model, {"-nodump"});
  EXPECT_EQ(r.loops, (std::vector<int>{0, 0, -1, 0, -1}));
  // The leading event 0 does not count as the first event, so 5 does. The last value is 0 although
  // that event's hook returned -1: the number is taken even when a channel of the event fails,
  // otherwise 3 would remain.
  EXPECT_EQ(first_event, 5u);
  EXPECT_EQ(last_event, 0u);
}

struct failure_case {
  const char* title;
  std::string generation;
  std::string failing_chan;  // chan line of the third channel
  int outmode_value;
  std::string message;
  std::string partial;  // what the third channel left before the line end
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.title; }

// The partial text shows the order of the writes. When the channel info fails, the server block
// status 0x4 is already in the row if status columns are on; when the server block itself fails,
// nothing of the third channel is there.
const failure_case failure_cases[] = {
    {"ChanInfo2010", "2010", "chan C 0 info-fails sb-status 4", 0,
     "kvo3_user_loop(): failed to get Server Block info\n", ""},
    {"ChanInfoWithStatus", "2010", "chan C 0 info-fails sb-status 4", 1,
     "kvo3_user_loop(): failed to get Server Block info\n", "0x4,"},
    {"ServerBlock2010", "2010", "chan C 0 sb-fails", 1, "kvo3_user_loop(): failed to get Server Block info\n", ""},
    {"ServerBlock2024", "2024", "chan C 0 sb-fails", 1, "kvo3_user_loop(): failed to get Server Block info 2024\n", ""},
};

class EventRowChannelFailure : public testing::TestWithParam<failure_case> {};

// The broken row keeps what was written and ends with a line end, so the
// next event's row starts on its own line.
TEST_P(EventRowChannelFailure, EndsTheRowAndTheHook) {
  const failure_case& c = GetParam();
  harness::work_dir dir;
  outmode = c.outmode_value;
  // A and B succeed, C fails and D is not reached. Event 2 has no chan lines, so its row consists
  // of default cells and shows that the run recovers.
  auto model = harness::parse_run("generation " + c.generation +
                                  "\nchannel A\nchannel B\nchannel C\nchannel D\n"
                                  "event 1\nchan A 0 pulse 11\nchan B 0 pulse 12\n" +
                                  c.failing_chan + " pulse 13\nchan D 0 pulse 14\nevent 2\n");
  const auto r = harness::run_plugin(model, {"-hdf5", "-evstat"});
  // The failure ends the hook for event 1 alone; event 2 is still processed and returns 0.
  EXPECT_EQ(r.loops, (std::vector<int>{-1, 0}));
  const std::string status = c.outmode_value != 0 ? "0x0,0x0," : "";
  const std::string ev_status = c.outmode_value != 0 ? "0x0," : "";
  const unsigned evid = 1;
  const uint64_t evid64 = 1;
  // A 2024 event carries its number in evid64, so evid is passed as 0 to make hdf5_event choose
  // the wide form.
  const bool wide = c.generation == "2024";
  // For ChanInfoWithStatus the first row ends, after its event columns, in
  // 0x0,0x0,0x0,[],0x0,0x0,[],0x4, and a line end: the event status, two whole channels, then the
  // piece left by C.
  EXPECT_EQ(rows(dir), hdf5_event(wide ? 0 : evid, wide ? evid64 : 0, 0, 0) + ev_status + status + "[]," + status +
                           "[]," + c.partial + "\n" + hdf5_event(wide ? 0 : 2, wide ? 2 : 0, 0, 0) + ev_status +
                           status + "[]," + status + "[]," + status + "[]," + status + "[]\n");
  EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  // Types 0 record no pulse numbers; the hook stopped at the third channel.
  EXPECT_EQ(first_event, 1u);
  EXPECT_EQ(last_event, 2u);
}

INSTANTIATE_TEST_SUITE_P(Table, EventRowChannelFailure, testing::ValuesIn(failure_cases), harness::by_title());

TEST(EventRow, FailedEventInfoWritesNothing) {
  harness::work_dir dir;
  auto model = harness::parse_run("channel A\nevent 4 info-fails\n");
  const auto r = harness::run_plugin(model, {});
  EXPECT_EQ(r.loops, std::vector<int>{-1});
  // The header row is all there is. Unlike a channel failure, a failed event info adds no line
  // end, as no row was begun.
  EXPECT_EQ(dir.read("user_out.txt"), "EventId\tTime\t\t\tA\n");
  EXPECT_NE(r.out.find("kvo3_user_loop(): failed to get event info\n"), std::string::npos);
  EXPECT_EQ(first_event, 0u);
  EXPECT_EQ(last_event, 0u);
}

TEST(EventRow, BadChannelsAreCountedReportedAndStillWritten) {
  harness::work_dir dir;
  auto model = harness::parse_run(
      "channel A\nchannel B\n"
      "event 1\nchan A 0 status 1 imagepar 3 4 -5 6 pulse 7\nchan B 9 status -2 pulse 8\n"
      "event 2\nchan A 0 status 1 imagepar 3 4 -5 6 pulse 7\n");
  const auto r = harness::run_plugin(model, {"-hdf5"});
  // Bad channels are counted per event, not per name: A and B in event 1 and A again in event 2
  // make 3. A negative status counts as well.
  EXPECT_EQ(bad_chans, 3);
  const std::string with_par = printf_text(" Image.nframe:%d  compr:%d bpp:%d len:%d\n", 3, 4, -5, 6);
  const std::string no_par = "No image parameters availanle\n";
  const size_t a = r.out.find(with_par);
  const size_t b = r.out.find(no_par);
  // Searching from a + 1 finds the second report for A, the one from event 2. The comparisons
  // below then prove that reports come in event and channel order.
  const size_t c = r.out.find(with_par, a + 1);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(rows(dir), hdf5_event(1, 0, 0, 0) + "[],[]\n" + hdf5_event(2, 0, 0, 0) + "[],[]\n");
}

TEST(EventRowPulseNumbers, RepeatsAreDroppedOnlyWhenConsecutive) {
  for (const char* gen : {"2010", "2024"}) {
    SCOPED_TRACE(gen);
    harness::work_dir dir;
    std::string run = std::string("generation ") + gen + "\nchannel A\nchannel B\n";
    const uint64_t pulses[] = {5, 5, 6, 5};
    int k = 0;
    for (uint64_t p : pulses)
      run += "event " + std::to_string(++k) + "\nchan A 2 pulse " + std::to_string(p) + "\nchan B 3 pulse " +
             std::to_string(p + 4294967296ull) + "\n";
    auto model = harness::parse_run(run);
    harness::run_plugin(model, {});
    if (std::string(gen) == "2010") {
      // Index 0 is A and 1 is B, in the order of the channel list. From 5, 5, 6, 5 the second 5 is
      // dropped as it follows an equal number; the last one stays because 6 came between.
      EXPECT_EQ(eventids[0], (std::vector<int>{5, 6, 5}));
      EXPECT_EQ(eventids[1], (std::vector<int>{5, 6, 5}));  // low 32 bits
      EXPECT_TRUE(eventids64[0].empty());
    } else {
      EXPECT_EQ(eventids64[0], (std::vector<uint64_t>{5, 6, 5}));
      EXPECT_EQ(eventids64[1], (std::vector<uint64_t>{4294967301ull, 4294967302ull, 4294967301ull}));
      // The 2010 pass filled this list earlier in the same process, so it must have been emptied
      // before the 2024 run.
      EXPECT_TRUE(eventids[0].empty());
    }
  }
}

struct record_case {
  const char* title;
  int type;
  bool no_dump;
  bool recorded;
};

void PrintTo(const record_case& c, std::ostream* os) { *os << c.title; }

// With a table, types 1 to 5 record their pulse number and 0, 6 and -1 do not. With -nodump type 5
// drops out too, while 1 and 4 still record.
const record_case record_cases[] = {
    {"Type0", 0, false, false},      {"Type1", 1, false, true},        {"Type2", 2, false, true},
    {"Type3", 3, false, true},       {"Type4", 4, false, true},        {"Type5", 5, false, true},
    {"Type6", 6, false, false},      {"TypeMinus1", -1, false, false}, {"NoDumpType0", 0, true, false},
    {"NoDumpType1", 1, true, true},  {"NoDumpType4", 4, true, true},   {"NoDumpType5", 5, true, false},
    {"NoDumpType6", 6, true, false},
};

class EventRowPulseRecording : public testing::TestWithParam<record_case> {};

// Settings are process-wide, so every mode runs in a process of its own.
TEST_P(EventRowPulseRecording, DependsOnTheDataTypeAndTheMode) {
  const record_case& c = GetParam();
  harness::work_dir dir;
  auto model = harness::parse_run("channel A\nevent 1\nchan A " + std::to_string(c.type) + " pulse 42\n");
  std::vector<std::string> words;
  if (c.no_dump) words.push_back("-nodump");
  harness::run_plugin(model, words);
  EXPECT_EQ(eventids[0], c.recorded ? std::vector<int>{42} : std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(Table, EventRowPulseRecording, testing::ValuesIn(record_cases), harness::by_title());

TEST(EventRow, NoDumpTouchesNoTableButCountsBadChannels) {
  harness::work_dir dir;
  auto model = harness::parse_run(
      "channel A\nevent 1\nchan A 5 status 1 pulse 3\nevent 2\nchan A 2 status 1 pulse 4\n");
  const auto r = harness::run_plugin(model, {"-nodump"});
  EXPECT_EQ(r.loops, (std::vector<int>{0, 0}));
  EXPECT_FALSE(dir.exists("user_out.txt"));
  // Both events have status 1, so the bad channel count does not depend on the table being
  // written.
  EXPECT_EQ(bad_chans, 2);
  // Pulse 3 came with type 5, which is not recorded in this mode; pulse 4 came with type 2, which
  // is.
  EXPECT_EQ(eventids[0], std::vector<int>{4});
}

}  // namespace

namespace {

// Full names of every length reach the host whole: the host finds the
// channel's data only under its whole full name.
TEST(EventRow, FullNamesOfEveryLengthReachTheHostWhole) {
  // The suffix :12345 adds six characters, so 250 gives a full name of exactly 256. The lengths
  // sit on both sides of that size, with and without the suffix.
  for (const size_t length : {230u, 243u, 244u, 250u, 254u, 255u, 256u, 400u}) {
    SCOPED_TRACE(length);
    harness::work_dir dir;
    const std::string name(length, 'n');
    // Both channels share the name and differ in the sub-channel alone. Their different values,
    // 1.5 and 2.5, show that each cell was filled from its own channel and not from the other.
    auto model = harness::parse_run("channel \"" + name + "\" 12345\nchannel \"" + name + "\"\nevent 1\nchan \"" + name +
                                    ":12345\" 2 pulse 1\nsingle 1.5\nchan \"" + name + "\" 2 pulse 1\nsingle 2.5\n");
    const auto r = harness::run_plugin(model, {"-hdf5"});
    EXPECT_EQ(r.loops, std::vector<int>{0});
    EXPECT_EQ(harness::cells_of_rows(dir.read("user_out.txt"), true), "[[1.500000]],[[2.500000]]\n");
  }
}

}  // namespace
