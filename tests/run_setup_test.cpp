// Start of run: results and messages, the header row, the channel table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kvo3_daq_user.h"
#include "plugin_harness.h"

namespace {

// These two lines are compared byte for byte, and their runs of equals signs differ in length.
const char* const list_head = "kvo3_user_init()==== CHANNELS ==============\n";
const char* const list_end = "kvo3_user_init()===== CHANNELS END ==============\n";

// Both results start at 0, so -1 can only come from the calls. hdf5mode staying false although
// "-hdf5" was passed shows that the reader is checked before the words are parsed.
TEST(RunStart, NullReaderReturnsMinusOneSilently) {
  harness::work_dir dir;
  const harness::start_words w = harness::plugin_words({"-hdf5"});
  int r10 = 0, r24 = 0;
  const auto c = harness::capture([&] {
    r10 = kvo3_user_init_2010(w.argc, w.argv, nullptr);
    r24 = kvo3_user_init_2024(w.argc, w.argv, nullptr);
  });
  EXPECT_EQ(r10, -1);
  EXPECT_EQ(r24, -1);
  EXPECT_EQ(c.out, "");
  EXPECT_FALSE(hdf5mode);
  EXPECT_FALSE(dir.exists("user_out.txt"));
}

// out and err are the complete texts expected, so an extra line in either stream fails the case.
struct failure_case {
  const char* title;
  const char* run;
  std::vector<std::string> words;
  int result;
  std::string out;
  std::string err;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.title; }

// The count is printed before it is judged, so even -3 shows up in the output. Zero, negative and
// more than 4096 channels all give -2. Channel numbers in messages count from 0, so the unnamed
// third channel is "channel 2", and a count of 2 with one entry fails at channel 1. In the last
// case the channel list is missing from the output: the table is opened before the list is
// printed.
const failure_case failures[] = {
    {"NoChannels", "", {}, -2, "CHANNELS: 0\nkvo3_user_init(): no channels in the reader !!!\n", ""},
    {"NoChannels2024",
     "generation 2024\n",
     {},
     -2,
     "CHANNELS: 0\nkvo3_user_init(): no channels in the reader !!!\n",
     ""},
    {"NegativeCountIsNoChannels",
     "channel A\nchannel-count -3\n",
     {},
     -2,
     "CHANNELS: -3\nkvo3_user_init(): no channels in the reader !!!\n",
     ""},
    {"MoreChannelsThanPulseLists",
     "channels 4097 C\n",
     {},
     -2,
     "CHANNELS: 4097\nkvo3_user_init(): too many channels: 4097, at most 4096 !!!\n",
     ""},
    {"UnnamedThirdChannel",
     "channel A\nchannel B 1\nchannel-unnamed\nchannel D\n",
     {},
     -4,
     "CHANNELS: 4\nkvo3_user_init(): failed to get channel 2 !!!\n",
     ""},
    {"CountBeyondEntries",
     "channel A\nchannel-count 2\n",
     {},
     -4,
     "CHANNELS: 2\nkvo3_user_init(): failed to get channel 1 !!!\n",
     ""},
    {"TableCannotBeOpened",
     "channel A\n",
     {"-out", "no/such/dir/t.txt"},
     -5,
     "CHANNELS: 1\nkvo3_user_init(): failed to open file for writing\n",
     std::string("fopen: ") + std::strerror(ENOENT) + "\n"},
};

class RunStartFailure : public testing::TestWithParam<failure_case> {};

TEST_P(RunStartFailure, ReturnsItsCodeAndMessage) {
  const failure_case& c = GetParam();
  harness::work_dir dir;
  auto model = harness::parse_run(c.run);
  const auto r = harness::run_plugin(model, c.words, false);
  EXPECT_EQ(r.init, c.result);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  // The default table must not appear after a failure, so setup may open it only once the channels
  // have been read.
  EXPECT_FALSE(dir.exists("user_out.txt"));
  // A failure halfway through the names must not leave a partly filled channel table behind.
  if (c.result == -4) {
    EXPECT_EQ(chans, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RunStartFailure, testing::ValuesIn(failures), harness::by_title());

// Any outmode_value other than 0, also a negative one, asks for the status columns.
struct header_case {
  const char* title;
  std::string run;
  bool hdf5;
  int outmode_value;
  std::string header;
};

void PrintTo(const header_case& c, std::ostream* os) { *os << c.title; }

// The tab layout puts three tabs after Time and after each status column but one between channels;
// the comma layout adds TimeISO. EvHeadStatus appears once, while SrvBlockStatus and ChanStatus
// are repeated before each channel. Subchannel 0 is a real one and prints as ":0". The names of
// 300 characters fail if the row is ever built in a short fixed buffer.
const header_case headers[] = {
    {"TabPlain", "channel A\nchannel B 3\n", false, 0, "EventId\tTime\t\t\tA\tB:3\n"},
    {"Hdf5Plain", "channel A\nchannel B 3\n", true, 0, "EventId,Time,TimeISO,A,B:3\n"},
    {"TabStatus", "channel A\n", false, 1,
     "EventId\tTime\t\t\tEvHeadStatus\t\t\tSrvBlockStatus\t\t\tChanStatus\t\t\tA\n"},
    {"TabStatusTwo", "channel A\nchannel B 0\n", false, -4,
     "EventId\tTime\t\t\tEvHeadStatus\t\t\tSrvBlockStatus\t\t\tChanStatus\t\t\tA\t"
     "SrvBlockStatus\t\t\tChanStatus\t\t\tB:0\n"},
    {"Hdf5Status", "channel A\nchannel B 3\n", true, 1,
     "EventId,Time,TimeISO,EvHeadStatus,SrvBlockStatus,ChanStatus,A,SrvBlockStatus,ChanStatus,"
     "B:3\n"},
    {"LongNamesWrittenWhole",
     "channel \"" + std::string(300, 'x') + "\" 12345\nchannel \"" + std::string(300, 'y') + "\"\n", true, 0,
     "EventId,Time,TimeISO," + std::string(300, 'x') + ":12345," + std::string(300, 'y') + "\n"},
};

class RunStartHeaderRow : public testing::TestWithParam<header_case> {};

// The header is written during setup, so the host's outmode has to be set before the run. The runs
// have no events, which leaves the header as the whole file.
TEST_P(RunStartHeaderRow, HasTheColumnsOfTheLayout) {
  const header_case& c = GetParam();
  harness::work_dir dir;
  outmode = c.outmode_value;
  auto model = harness::parse_run(c.run);
  std::vector<std::string> words;
  if (c.hdf5) words.push_back("-hdf5");
  const auto r = harness::run_plugin(model, words);
  EXPECT_EQ(r.init, 0);
  EXPECT_EQ(dir.read("user_out.txt"), c.header);
}

INSTANTIATE_TEST_SUITE_P(Table, RunStartHeaderRow, testing::ValuesIn(headers), harness::by_title());

// A negative subchannel such as -7 is treated as none, so "C D" gets no suffix. The same list is
// expected with and without "-nodump".
TEST(RunStart, PrintsTheChannelList) {
  harness::work_dir dir;
  auto model = harness::parse_run("channel A\nchannel B 3\nchannel \"C D\" -7\n");
  for (const bool no_dump : {false, true}) {
    const auto r = harness::run_plugin(model,
                                       no_dump ? std::vector<std::string>{"-nodump"} : std::vector<std::string>{});
    EXPECT_EQ(r.init, 0);
    // The end-of-run summary starts with "READER" and is cut off here.
    EXPECT_EQ(r.out.substr(0, r.out.find("READER")),
              std::string("CHANNELS: 3\n") + list_head + "[0] \t A\n[1] \t B:3\n[2] \t C D\n" + list_end);
  }
  // The second run had "-nodump": the table of the first stays as it was.
  EXPECT_EQ(dir.read("user_out.txt"), "EventId\tTime\t\t\tA\tB:3\tC D\n");
}

TEST(RunStart, NoDumpOpensNoTable) {
  harness::work_dir dir;
  auto model = harness::parse_run("channel A\nevent 1\n");
  const auto r = harness::run_plugin(model, {"-nodump"});
  EXPECT_EQ(r.init, 0);
  EXPECT_EQ(fd, nullptr);
  EXPECT_FALSE(dir.exists("user_out.txt"));
}

// A channel without a subchannel is stored as -1. In the parameter table num starts as the
// subchannel number, -1 and 3 here, and not as a count of records; both arrays stay null until
// data arrives.
TEST(RunStart, ChannelTableKeepsTheReadersNames) {
  harness::work_dir dir;
  auto model = harness::parse_run("channel A\nchannel B 3\n");
  standin::run_model& m = model;
  const auto r = harness::run_plugin(m, {"-xdump"}, false);
  ASSERT_EQ(r.init, 0);
  ASSERT_EQ(nchans, 2);
  EXPECT_STREQ(chans[0], "A");
  EXPECT_STREQ(chans[1], "B");
  EXPECT_EQ(subchans[0], -1);
  EXPECT_EQ(subchans[1], 3);
  EXPECT_EQ(do_conv, nullptr);
  ASSERT_NE(spectprms, nullptr);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(spectprms[i].name, chans[i]);
    EXPECT_EQ(spectprms[i].num, subchans[i]);
    EXPECT_EQ(spectprms[i].params, nullptr);
    EXPECT_EQ(spectprms[i].iparams, nullptr);
  }
}

TEST(RunStart, NoParameterTableWithoutXdump) {
  harness::work_dir dir;
  auto model = harness::parse_run("channel A\n");
  EXPECT_EQ(harness::run_plugin(model, {}, false).init, 0);
  EXPECT_EQ(spectprms, nullptr);
}

// The search runs from the channel name into the list: a name is converted if it occurs somewhere
// in "CHAN.A". So "A" and "CHAN" match, while "CHAN.AB" is longer than the list and does not. The
// subchannel plays no part, which is why both CHAN 1 and CHAN 2 are set.
TEST(RunStart, FtiListMatchesNamesAsSubstrings) {
  harness::work_dir dir;
  auto model = harness::parse_run(
      "channel CHAN.A\nchannel CHAN 1\nchannel A\nchannel CHAN.AB\nchannel CHAN 2\nchannel B\n");
  const auto r = harness::run_plugin(model, {"-fti", "CHAN.A"}, false);
  ASSERT_EQ(r.init, 0);
  ASSERT_NE(do_conv, nullptr);
  const int want[] = {1, 1, 1, 0, 1, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(do_conv[i], want[i]) << chans[i];
}

// Setup clears the lists of both generations, even without "-evstat", so numbers from an earlier
// run cannot leak into this one. It stops at the channel count: with two channels, indexes 0 and 1
// are emptied and index 2 keeps its 4.
TEST(RunStart, EmptiesThePulseListsOfTheTable) {
  harness::work_dir dir;
  eventids[0] = {1, 2};
  eventids64[1] = {3};
  eventids[2] = {4};
  auto model = harness::parse_run("channel A\nchannel B\n");
  ASSERT_EQ(harness::run_plugin(model, {}, false).init, 0);
  EXPECT_TRUE(eventids[0].empty());
  EXPECT_TRUE(eventids64[1].empty());
  EXPECT_EQ(eventids[2], std::vector<int>{4});
}

}  // namespace
