// The stand-in host's event accessor: channel selection, both generations'
// flags and headers, and the answer of every query.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "standin_host.h"
#include "plugin_harness.h"
#include "standin_objects.h"

using namespace standin;
using harness::channel;

namespace {

// Events of both lookup sizes: the first channel of a name wins.
TEST(EventAccessor, SetPropSelectsTheFirstChannelOfThatName) {
  // With no extra channels the event has 4, with 20 it has 24, so both ways of looking up a name
  // must give the same answers.
  for (std::size_t extra : {std::size_t{0}, std::size_t{20}}) {
    SCOPED_TRACE(extra);
    event_data ev;
    for (std::size_t k = 0; k < extra; ++k) ev.channels.push_back(channel("F" + std::to_string(k), 1));
    ev.channels.push_back(channel("CAM:1", 4));
    ev.channels.push_back(channel("CAM", 3));
    ev.channels.push_back(channel("CAM:1", 2));  // later duplicate: never selected
    ev.channels.push_back(channel("Z", 5));
    event_accessor acc;
    acc.set_event(ev);
    struct row {
      const char* name;
      int type;
    };
    // SetProp returns the type of the channel it selects and 0 for an unknown name. CAM:1 must
    // give 4, from the earlier of its two channels, not 2. The last four rows are near misses: a
    // prefix, another case, a trailing space, and the bare F that the filler names begin with.
    // Only an exact match counts.
    const row rows[] = {{"CAM:1", 4}, {"CAM", 3}, {"Z", 5}, {"CAM:", 0}, {"cam", 0}, {"CAM:1 ", 0}, {"F", 0}};
    for (const row& w : rows) {
      // SetProp takes a pointer to non-const characters, so the literal is copied into a string of
      // its own first.
      std::string name = w.name;
      EXPECT_EQ(acc.SetProp(name.data()), w.type) << w.name;
    }
  }
}

// One accessor over events of several channel layouts, each large enough for
// the lookup that is kept across events: a layout seen before, one changed in
// place (same event object, one name renamed), duplicates that move, a small
// event between. Every name is asked for in the event's order, in reverse
// and once more out of order, and the answer is that of a plain search.
TEST(EventAccessor, SetPropFollowsEachEventsOwnChannelLayout) {
  // Types are numbered from 1 by position, so the type SetProp returns tells which channel was
  // picked, and 0 remains free for an unknown name. CH9 at index 9 of the plain list answers 10.
  auto layout = [](std::vector<std::string> names) {
    event_data ev;
    int type = 1;
    for (const std::string& n : names) ev.channels.push_back(channel(n, type++));
    return ev;
  };
  std::vector<std::string> a;
  for (int k = 0; k < 12; ++k) a.push_back("CH" + std::to_string(k));
  std::vector<std::string> dup = a;  // duplicates, the first of each earlier than before
  // CH9 now stands first at index 3 and must answer 4 instead of 10. A position remembered from
  // the plain layout would give the wrong channel.
  dup[3] = "CH9";
  dup[7] = "CH1";
  dup[11] = "CH9";
  // CH1 moves from type 2 to type 1 and so on down the list, CH0 is gone, and NEW takes the last
  // place with type 12.
  std::vector<std::string> shifted(a.begin() + 1, a.end());  // same names but one, moved by one
  shifted.push_back("NEW");
  std::vector<std::string> nul = a;  // a name with a NUL inside answers for its text up to it
  // The explicit length 5 keeps the NUL and the x after it, which a plain literal conversion would
  // cut off. Read as a C string the name is CH1, but the channel at index 1 comes first and still
  // wins with type 2.
  nul[5] = std::string("CH1\0x", 5);
  std::vector<event_data> events = {layout(a),       layout(a),   layout(dup), layout(a), layout({"CH0", "CH9", "CH9"}),
                                    layout(shifted), layout(dup), layout(nul), layout(a)};
  // This is a reference into the vector, so the vector must not grow from here on. Until it is
  // renamed, the event has the same layout as the one before it.
  event_data& renamed = events[1];  // renamed after its first use, before its second
  // Indices into the events above. Event 1 comes up at steps 1 and 4, and event 4 is the small one
  // with three channels.
  std::vector<std::size_t> order = {0, 1, 2, 3, 1, 4, 5, 6, 7, 8};
  event_accessor acc;
  bool renamed_yet = false;
  for (std::size_t step = 0; step < order.size(); ++step) {
    event_data& ev = events[order[step]];
    // The step test skips the first use at step 1, so the rename happens at step 4, after the
    // accessor has already seen this very object under its old names.
    if (&ev == &renamed && step > 1 && !renamed_yet) {
      // CH10 now stands first at index 4 and must answer 5; the channel at index 10, of type 11,
      // is hidden behind it. A lookup that recognised the event by its address alone would still
      // find CH4.
      ev.channels[4].full_name = "CH10";  // now a duplicate of a later name, and CH4 gone
      renamed_yet = true;
    }
    SCOPED_TRACE(step);
    acc.set_event(ev);
    // The names are copied because SetProp takes a pointer to non-const characters, and the
    // event's own strings should not be handed out for that.
    std::vector<std::string> asked;
    for (const channel_data& c : ev.channels) asked.push_back(c.full_name);
    for (auto it = ev.channels.rbegin(); it != ev.channels.rend(); ++it) asked.push_back(it->full_name);
    // Names that some layouts have and others lack, together with CH, CH99 and the empty name,
    // which are in none of them.
    for (const char* n : {"CH4", "CH11", "CH1", "NEW", "CH", "CH99", "CH9", ""}) asked.push_back(n);
    for (std::string& n : asked) {
      // The reference answer: the first channel whose name is equal as a C string, or 0. Using
      // strcmp makes a name with a NUL inside end there, just as it does for SetProp.
      int want = 0;
      for (const channel_data& c : ev.channels)
        if (std::strcmp(c.full_name.c_str(), n.c_str()) == 0) {
          want = c.type;
          break;
        }
      EXPECT_EQ(acc.SetProp(n.data()), want) << n;
      char* got = nullptr;
      // The query succeeds even for a name the event lacks, and gives back the name that was asked
      // for.
      ASSERT_EQ(acc.GetChanInfo(&got, nullptr, nullptr, nullptr), 0);
      EXPECT_STREQ(got, n.c_str());
    }
  }
  // Guards the test itself: if the order list changed so that event 1 came up only once, the
  // renaming would silently go untested.
  EXPECT_TRUE(renamed_yet);
}

// Selects a channel with nonzero data first, so that zeros after the unknown name show that
// nothing of channel A is left over.
TEST(EventAccessor, UnknownNameIsAnImplicitEmptyChannel) {
  event_data ev;
  ev.channels.push_back(channel("A", 2));
  ev.channels[0].block.pulse = 9;
  ev.channels[0].chan_status = 5;
  ev.channels[0].spectrum.members.resize(2);
  event_accessor acc;
  acc.set_event(ev);
  char a[] = "A";
  acc.SetProp(a);
  ASSERT_EQ(acc.Nmemb, 2);

  char missing[] = "NOPE:3";
  EXPECT_EQ(acc.SetProp(missing), 0);
  EXPECT_EQ(acc.Nmemb, 0);
  // The outputs start at 1, so a zero afterwards proves that the query wrote them. A query that
  // left them alone would fail the test.
  unsigned tup = 1, tlow = 1;
  int length = 1, pulse = 1, mask = 1, status = 1, items = 1;
  EXPECT_EQ(acc.GetServBlockInfo(&tup, &tlow, &length, &pulse, &mask, &status, &items), 0);
  EXPECT_EQ(tup + tlow, 0u);
  // The OR of the values is 0 only if every one of them is 0, so one check covers all five.
  EXPECT_EQ(length | pulse | mask | status | items, 0);
  char* name = nullptr;
  int type = 1, error = 1, len = 1;
  ASSERT_EQ(acc.GetChanInfo(&name, &type, &error, &len), 0);
  EXPECT_STREQ(name, "NOPE:3");
  EXPECT_EQ(type | error | len, 0);
  int n = 1;
  EXPECT_FALSE(acc.GetValNamPrm(nullptr, nullptr, nullptr, &n, nullptr));
  EXPECT_EQ(n, 0);
  // An empty channel still answers the block and name queries with success, while the spectrum and
  // image queries report failure.
  EXPECT_EQ(acc.GetSpectPar(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr), -1);
  EXPECT_NE(acc.GetImagePar(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(acc.GetImage(), nullptr);
  // The header differs from the image here: it is not null but an empty one whose length is 0.
  ASSERT_NE(acc.GetImageHeader(), nullptr);
  EXPECT_EQ(acc.GetImageHeader()->length, 0);
}

// A channel is selected by its full name, but GetChanInfo reports chan_name when one is set. B is
// therefore found as B and reported as B.stored, while A:1, which was given no other name, reports
// its full name.
TEST(EventAccessor, ChannelNameDefaultsToTheFullName) {
  event_data ev;
  ev.channels.push_back(channel("A:1", 1));
  ev.channels.push_back(channel("B", 1));
  ev.channels[1].chan_name = "B.stored";
  event_accessor acc;
  acc.set_event(ev);
  char* name = nullptr;
  char a[] = "A:1", b[] = "B";
  acc.SetProp(a);
  ASSERT_EQ(acc.GetChanInfo(&name, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(name, "A:1");
  acc.SetProp(b);
  ASSERT_EQ(acc.GetChanInfo(&name, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(name, "B.stored");
}

// A generation with the two data flags that an event of it must raise.
struct generation_row {
  int generation;
  bool d2010, d2024;
};

// Lets GoogleTest print the generation of a failing case instead of the bytes of the struct.
void PrintTo(const generation_row& r, std::ostream* os) { *os << r.generation; }

class EventAccessorGeneration : public ::testing::TestWithParam<generation_row> {};

// The data flags are right as soon as the event is set, but the channel header stays null until
// SetProp selects a channel.
TEST_P(EventAccessorGeneration, FlagsAndHeadersFollowTheEventGeneration) {
  const generation_row g = GetParam();
  event_data ev;
  ev.generation = g.generation;
  ev.channels.push_back(channel("A", 5));
  event_accessor acc;
  acc.set_event(ev);
  EXPECT_EQ(acc.data_2010, g.d2010);
  EXPECT_EQ(acc.data_2024, g.d2024);
  EXPECT_EQ(acc.ChanHeader_2010, nullptr);
  char a[] = "A";
  acc.SetProp(a);
  // Both known generations fill ChanHeader_2010; only the server block header has a separate
  // pointer for each generation. An event of neither generation gets no header at all.
  EXPECT_EQ(acc.ChanHeader_2010 != nullptr, g.d2010 || g.d2024);
  EXPECT_EQ(acc.SrvbHeader_2010 != nullptr, g.d2010);
  EXPECT_EQ(acc.SrvbHeader_2024 != nullptr, g.d2024);
  EXPECT_EQ(acc.GetChanHead_2010(), acc.ChanHeader_2010);
  EXPECT_EQ(acc.GetServBlockHead_2010(), g.d2010 ? acc.SrvbHeader_2010 : nullptr);
}

// 1999 stands for a generation that is neither of the two, so both flags must stay false.
INSTANTIATE_TEST_SUITE_P(All, EventAccessorGeneration,
                         ::testing::Values(generation_row{2010, true, false}, generation_row{2024, false, true},
                                           generation_row{1999, false, false}),
                         [](const ::testing::TestParamInfo<generation_row>& i) {
                           return "Gen" + std::to_string(i.param.generation);
                         });

// The same stored numbers are read through the 32-bit and the 64-bit queries. The narrow ones keep
// the low 32 bits and still report success.
TEST(EventAccessor, EventAndPulseNumbersHaveTheirGenerationsWidth) {
  event_data ev;
  ev.number = 0x100000005ull;
  ev.type = 3;
  ev.length = 11;
  // Larger than INT_MAX, so the value survives only if it stays unsigned all the way.
  ev.tup = 4000000000u;
  ev.tlow = 999999;
  ev.status = -7;
  ev.blocks = 2;
  ev.channels.push_back(channel("A", 1));
  // The low 32 bits are 0x80000001, which read as a signed int is INT_MIN + 1. The 2024 query must
  // return all 64 bits.
  ev.channels[0].block.pulse = 0xFFFFFFFF80000001ull;
  ev.channels[0].block.tup = 17;
  event_accessor acc;
  acc.set_event(ev);

  unsigned number = 0, length = 0, tup = 0, tlow = 0;
  int type = 0, status = 0, blocks = 0;
  ASSERT_EQ(acc.GetEventInfo(&number, &type, &length, &tup, &tlow, &status, &blocks), 0);
  // 0x100000005 loses its bit 32 here and leaves 5.
  EXPECT_EQ(number, 5u);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(length, 11u);
  EXPECT_EQ(tup, 4000000000u);
  EXPECT_EQ(tlow, 999999u);
  EXPECT_EQ(status, -7);
  EXPECT_EQ(blocks, 2);
  uint64_t number64 = 0;
  ASSERT_EQ(acc.GetEventInfo_2024(&number64, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(number64, 0x100000005ull);

  char a[] = "A";
  acc.SetProp(a);
  int pulse = 0;
  uint64_t pulse64 = 0;
  unsigned btup = 0;
  ASSERT_EQ(acc.GetServBlockInfo(&btup, nullptr, nullptr, &pulse, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(pulse, INT_MIN + 1);
  EXPECT_EQ(btup, 17u);
  ASSERT_EQ(acc.GetServBlockInfo_2024(nullptr, nullptr, nullptr, &pulse64, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(pulse64, 0xFFFFFFFF80000001ull);
}

// Each group of queries has its own failure switch in the event data. Only nonzero is required;
// the exact value is left open.
TEST(EventAccessor, FailingQueriesReturnNonzero) {
  event_data ev;
  ev.info_fails = true;
  ev.channels.push_back(channel("A", 1));
  ev.channels[0].block.fails = true;
  ev.channels[0].info_fails = true;
  event_accessor acc;
  EXPECT_NE(acc.GetEventInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0) << "no event yet";
  acc.set_event(ev);
  EXPECT_NE(acc.GetEventInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_NE(acc.GetEventInfo_2024(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  // The channel switch plays no part yet, because no channel has been selected.
  EXPECT_NE(acc.GetChanInfo(nullptr, nullptr, nullptr, nullptr), 0) << "before SetProp";
  char a[] = "A";
  // Selection is independent of the switches: SetProp still finds the channel and returns its
  // type, and only the queries after it fail.
  EXPECT_EQ(acc.SetProp(a), 1);
  EXPECT_NE(acc.GetServBlockInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_NE(acc.GetServBlockInfo_2024(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_NE(acc.GetChanInfo(nullptr, nullptr, nullptr, nullptr), 0);
}

// GetServBlockInfo answers from whichever block was selected last, by SetImage, SetFast or
// SetProp. The distinct tup values 10, 20 and 30 show which one that is.
TEST(EventAccessor, EventBlocksAnswerUntilSetPropAndSetEventClearsThem) {
  event_data ev;
  ev.image_block = server_block{};
  ev.image_block->tup = 10;
  ev.fast_block = server_block{};
  ev.fast_block->tup = 20;
  ev.channels.push_back(channel("A", 1));
  ev.channels[0].block.tup = 30;
  event_data bare;
  event_accessor acc;
  acc.set_event(ev);
  unsigned tup = 0;
  // Returns the tup of the selected block, or -1 when the query fails. Clearing tup first keeps an
  // earlier answer from being taken for a new one.
  auto block_tup = [&]() {
    tup = 0;
    return acc.GetServBlockInfo(&tup, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0 ? static_cast<int>(tup)
                                                                                                 : -1;
  };
  EXPECT_EQ(block_tup(), -1) << "nothing selected";
  // Index 0 selects the event's image block and returns 1, while index 1 finds nothing and returns
  // 0.
  EXPECT_EQ(acc.SetImage(1), 0);
  EXPECT_EQ(acc.SetImage(0), 1);
  EXPECT_EQ(block_tup(), 10);
  EXPECT_EQ(acc.SetFast(0), 1);
  EXPECT_EQ(block_tup(), 20);
  char a[] = "A";
  acc.SetProp(a);
  EXPECT_EQ(block_tup(), 30);
  // The new event has no blocks. The selection must go with the old event, or the query would go
  // on answering 30 from channel A.
  acc.set_event(bare);
  EXPECT_EQ(block_tup(), -1);
  EXPECT_EQ(acc.SetImage(0), 0);
  EXPECT_EQ(acc.SetFast(0), 0);
  EXPECT_EQ(block_tup(), -1);
}

// A caller may pass null for any output it does not want. The calls must get through without
// writing, and the return codes must stay what they would be with real outputs, such as -1 for
// entry 5 of a list of one.
TEST(EventAccessor, NullOutputsAreSkipped) {
  event_data ev;
  ev.image_block = server_block{};
  ev.channels.push_back(channel("A", 3));
  // The data is filled in so that the queries have something to deliver; with an empty channel
  // several of them would fail before they reached their outputs.
  channel_data& c = ev.channels[0];
  c.values.entries = {{"x", true, 1.0f}};
  c.spectrum.members.resize(1);
  c.spectrum.roi.present = true;
  c.frame.par.fails = false;
  event_accessor acc;
  acc.set_event(ev);
  EXPECT_EQ(acc.GetEventInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  acc.SetImage(0);
  EXPECT_EQ(acc.GetServBlockInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  char a[] = "A";
  acc.SetProp(a);
  EXPECT_EQ(acc.GetChanInfo(nullptr, nullptr, nullptr, nullptr), 0);
  acc.GetValNamPrm(nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(acc.GetValNamChan(nullptr, nullptr, 0), 0);
  EXPECT_EQ(acc.GetValNamChan(nullptr, nullptr, 5), -1);
  EXPECT_EQ(acc.GetSpectPar(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(acc.GetRoiPar(nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(acc.GetImagePar(nullptr, nullptr, nullptr, nullptr), 0);
  acc.GetImageSize(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST(EventAccessor, ValuesAndNameValueEntries) {
  event_data ev;
  ev.channels.push_back(channel("S", 2));
  ev.channels[0].values.single = true;
  ev.channels[0].values.value = 1.5f;
  // The channel has no entries, so a count of 4 can only come from this field. Channel L below
  // sets no count and reports the size of its list, 2.
  ev.channels[0].values.count = 4;
  ev.channels.push_back(channel("L", 2));
  ev.channels[1].values.entries = {{"A", true, 2.5f}, {"ignored", false, -3.0f}};
  event_accessor acc;
  acc.set_event(ev);

  char s[] = "S", l[] = "L";
  acc.SetProp(s);
  // Any non-null address will do for these two. They are never dereferenced and only serve to show
  // that the call overwrites them with null.
  kvo3_name_value_block* block = reinterpret_cast<kvo3_name_value_block*>(&ev);
  kvo3_name_value_channel* entries = reinterpret_cast<kvo3_name_value_channel*>(&ev);
  char* comment = s;
  int id = 5, n = 0;
  EXPECT_TRUE(acc.GetValNamPrm(&block, &id, &comment, &n, &entries));
  EXPECT_EQ(n, 4) << "the given count wins";
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(entries, nullptr);
  EXPECT_EQ(comment, nullptr);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(acc.GetSingle(0), 1.5f);
  // The channel holds one value, at index 0; other indices read as 0.
  EXPECT_EQ(acc.GetSingle(1), 0.0f);

  acc.SetProp(l);
  // The result follows the single flag, not the presence of data: L has two entries but is not
  // marked single, so the answer is false.
  EXPECT_FALSE(acc.GetValNamPrm(nullptr, nullptr, nullptr, &n, nullptr));
  EXPECT_EQ(n, 2);
  struct row {
    int k;
    int rc;
    const char* name;
    float value;
  };
  // Entry 1 is marked as having no name, so its name comes back null while its value of -3 is
  // still delivered. Indices 2 and -1 lie outside the list and return -1, with the outputs set to
  // null and 0 rather than left alone.
  const row rows[] = {{0, 0, "A", 2.5f}, {1, 0, nullptr, -3.0f}, {2, -1, nullptr, 0.0f}, {-1, -1, nullptr, 0.0f}};
  for (const row& w : rows) {
    char* name = s;
    // Preset to a value that is in no row, so an output that was not written shows up.
    float value = 99.0f;
    EXPECT_EQ(acc.GetValNamChan(&name, &value, w.k), w.rc) << w.k;
    if (w.name) {
      EXPECT_STREQ(name, w.name);
    } else {
      EXPECT_EQ(name, nullptr) << w.k;
    }
    EXPECT_EQ(value, w.value) << w.k;
  }
}

TEST(EventAccessor, SpectrumMembersStatisticsAndRoi) {
  event_data ev;
  ev.channels.push_back(channel("SP", 3));
  // A reference into the event, used further down to change the data while the channel is
  // selected.
  spectrum_data& sp = ev.channels[0].spectrum;
  sp.members.resize(3);
  // In order: does not fail, start 1.5, increment 0.25, 2 data points, 3 groups, group increment
  // 7, statistics present, then the statistics and the two values.
  sp.members[0] = {false, 1.5f, 0.25f, 2, 3, 7.0f, true, {}, {1.0f, 2.0f}};
  sp.members[0].stat.mask = 5;
  sp.members[1].fails = true;
  sp.members[2].ndata = 9;  // no statistics
  sp.roi.present = true;
  sp.roi.block.stat.start1 = 4.0f;
  sp.roi.block.stat.inc1 = 0.5f;
  sp.roi.block.stat.ndata1 = 12;
  event_accessor acc;
  acc.set_event(ev);
  char name[] = "SP";
  acc.SetProp(name);
  EXPECT_EQ(acc.Nmemb, 3);

  float start = 0, inc = 0, ginc = 0;
  float* values = nullptr;
  int ndata = 0, groups = 0;
  kvo3_spect_statistics_2010* stat = nullptr;
  ASSERT_EQ(acc.GetSpectPar(&start, &inc, &values, &ndata, 0, &groups, &ginc, &stat), 0);
  EXPECT_EQ(start, 1.5f);
  EXPECT_EQ(inc, 0.25f);
  EXPECT_EQ(ndata, 2);
  EXPECT_EQ(groups, 3);
  EXPECT_EQ(ginc, 7.0f);
  // Values and statistics are handed out as pointers into the event itself, not as copies, so the
  // event must outlive their use.
  EXPECT_EQ(values, sp.members[0].values.data());
  EXPECT_EQ(stat, &sp.members[0].stat);
  // Set to a non-null address first, so that the null below proves that a member without
  // statistics clears the pointer.
  stat = reinterpret_cast<kvo3_spect_statistics_2010*>(&ev);
  ASSERT_EQ(acc.GetSpectPar(nullptr, nullptr, nullptr, &ndata, 2, nullptr, nullptr, &stat), 0);
  EXPECT_EQ(ndata, 9);
  EXPECT_EQ(stat, nullptr);
  // Member 1 is marked as failing, 3 is one past the last, and -1 lies before the first; all of
  // them return -1.
  for (int member : {1, 3, -1})
    EXPECT_EQ(acc.GetSpectPar(nullptr, nullptr, nullptr, nullptr, member, nullptr, nullptr, nullptr), -1) << member;
  EXPECT_EQ(acc.GetSpectVal(0, 1), 2.0f);
  // Member 0 holds two values, so index 2 is just past the end. Bad indices and the absent member
  // 5 read as 0 instead of failing.
  EXPECT_EQ(acc.GetSpectVal(0, 2), 0.0f);
  EXPECT_EQ(acc.GetSpectVal(0, -1), 0.0f);
  EXPECT_EQ(acc.GetSpectVal(5, 0), 0.0f);

  void* roi = nullptr;
  float rstart = 0, rinc = 0;
  float* rvalues = nullptr;
  int count = 0;
  ASSERT_EQ(acc.GetRoiPar(&roi, &rstart, &rinc, &rvalues, &count, 0), 0);
  EXPECT_EQ(roi, &sp.roi.block);
  // Start, increment and count come from the statistics inside the ROI block, and the values
  // pointer leads to the data array there.
  EXPECT_EQ(rstart, 4.0f);
  EXPECT_EQ(rinc, 0.5f);
  EXPECT_EQ(count, 12);
  EXPECT_EQ(rvalues, sp.roi.block.stat.data1);
  // Changed without another SetProp: the query reads the event at the time of the call. The same
  // holds for the reset below, after which no ROI is present.
  sp.roi.fails = true;
  EXPECT_EQ(acc.GetRoiPar(&roi, nullptr, nullptr, nullptr, nullptr, 0), -1);
  sp.roi = roi_data{};
  EXPECT_EQ(acc.GetRoiPar(&roi, nullptr, nullptr, nullptr, nullptr, 0), -1);

  // An explicit nmemb takes precedence over the number of members, so Nmemb becomes 7 although the
  // list holds 3. The channel is selected again because SetProp is what fills Nmemb.
  sp.nmemb = 7;
  acc.SetProp(name);
  EXPECT_EQ(acc.Nmemb, 7);
}

TEST(EventAccessor, ImageParametersSizeAndBuffer) {
  event_data ev;
  ev.channels.push_back(channel("CAM", 4));
  frame_data& f = ev.channels[0].frame;
  // In order: does not fail, 2 frames, compression 1, 2 bytes per pixel, length 12.
  f.par = {false, 2, 1, 2, 12};
  f.xstart = 1;
  f.xinc = 2;
  f.nx = 3;
  f.ystart = 4;
  f.yinc = 5;
  f.ny = 2;
  f.pixels.assign(12, 0xAB);
  f.header.width = 640;
  event_accessor acc;
  acc.set_event(ev);
  char name[] = "CAM";
  acc.SetProp(name);
  int nframe = 0, compr = 0, bpp = 0, len = 0;
  ASSERT_EQ(acc.GetImagePar(&nframe, &compr, &bpp, &len), 0);
  EXPECT_EQ(nframe, 2);
  EXPECT_EQ(compr, 1);
  EXPECT_EQ(bpp, 2);
  EXPECT_EQ(len, 12);
  int g[6] = {};
  // The result is nx times ny times bpp: 3 x 2 x 2 = 12. The frame count of 2 does not enter, or
  // it would be 24.
  EXPECT_EQ(acc.GetImageSize(&g[0], &g[1], &g[2], &g[3], &g[4], &g[5]), 12);
  EXPECT_EQ(std::vector<int>(g, g + 6), (std::vector<int>{1, 2, 3, 4, 5, 2}));
  EXPECT_EQ(acc.GetImage(), f.pixels.data());
  EXPECT_EQ(acc.GetImageHeader(), &f.header);

  struct row {
    int nx, ny, bpp;
    int expected;
  };
  // Products outside the int range are clamped to its nearer end. 100000 x 100000 x 4 is
  // 40000000000 and gives INT_MAX; with one negative factor it gives INT_MIN. In the fourth row
  // two negative factors make the result positive, and like the third row its product is beyond 64
  // bits as well. A width of 0 gives 0.
  const row rows[] = {
      {100000, 100000, 4, INT_MAX},         {-100000, 100000, 4, INT_MIN}, {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
      {INT_MIN, INT_MAX, INT_MIN, INT_MAX}, {1024, 1024, 2, 2097152},      {0, 5, 2, 0}};
  for (const row& w : rows) {
    f.nx = w.nx;
    f.ny = w.ny;
    f.par.bpp = w.bpp;
    EXPECT_EQ(acc.GetImageSize(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), w.expected)
        << w.nx << "x" << w.ny << "x" << w.bpp;
  }
  // A given size replaces the computed one: the last row left a product of 0, yet 5 is returned.
  f.size_result = 5;
  EXPECT_EQ(acc.GetImageSize(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 5);
  f.par.fails = true;
  EXPECT_NE(acc.GetImagePar(&nframe, nullptr, nullptr, nullptr), 0);
}

}  // namespace
