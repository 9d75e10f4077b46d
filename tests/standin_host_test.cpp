// The stand-in host: readers, event accessor, host functions, XML writer,
// plug-in loader and driver.
#include <dlfcn.h>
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

#include "driver.h"
#include "plugin_loader.h"
#include "standin_host.h"
#include "standin_objects.h"
#include "test_support.h"
#include "xml_description.h"

using namespace standin;
using test_support::file_exists;
using test_support::read_file;
using test_support::run_process;
using test_support::temp_dir;
using test_support::write_file;

namespace {

// Fills in just the name and type; the other members keep their defaults, so a test sets the ones
// it cares about through ev.channels[k] afterwards.
channel_data channel(const std::string& name, int type) {
  channel_data c;
  c.full_name = name;
  c.type = type;
  return c;
}

// The C library's own "%.9g" text of a float.
std::string g9(float v) {
  // Nine significant digits are enough to bring a 32-bit float back exactly. The longest such
  // text, sign and exponent included, is far shorter than 64 bytes.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}

// ---------------------------------------------------------------- readers

template <typename Reader>
void check_channel_names() {
  // Written once and run for both reader types, so the two have to answer alike for the same
  // model.
  run_model m;
  // The third entry has its name flag off and still carries a sub-channel of 7. The expected row
  // for index 2 is a null name with *sub left at 77, so that 7 must not leak out.
  m.channels = {{"A", true, -1}, {"B", true, 3}, {"", false, 7}};
  Reader r(m);
  EXPECT_EQ(r.get_number_of_channels(), 3);
  struct row {
    int index;
    const char* name;  // null: no name
    int sub;           // expected *sub (sentinel 77 when untouched)
  };
  // Covers one index below the table, each index inside it and one past its end. The nameless
  // entry and the two outside indexes are expected to look the same to the caller.
  const row rows[] = {{-1, nullptr, 77}, {0, "A", -1}, {1, "B", 3},
                      {2, nullptr, 77},  {3, nullptr, 77}};
  for (const row& w : rows) {
    // Reset for each row, otherwise a value written for an earlier index could pass for an
    // untouched one.
    int sub = 77;
    const char* got = r.get_channel_name(w.index, &sub);
    if (w.name) {
      ASSERT_NE(got, nullptr) << w.index;
      EXPECT_STREQ(got, w.name) << w.index;
      // Compares addresses, not text: the pointer has to lead into the model's own string. The
      // cast is reached with a named row, so the -1 row never becomes a huge index.
      EXPECT_EQ(got, m.channels[static_cast<std::size_t>(w.index)].name.c_str())
          << "names stay owned by the reader";
    } else {
      EXPECT_EQ(got, nullptr) << w.index;
    }
    EXPECT_EQ(sub, w.sub) << w.index;
  }
  // Changed after the reader was built, and the reader has to report it: the count is looked up in
  // the model at call time, and a set channel_count wins over the table's size of 3.
  m.channel_count = 9;
  EXPECT_EQ(r.get_number_of_channels(), 9);
}

TEST(Reader, ChannelNamesAndSubChannels2010) { check_channel_names<reader_2010>(); }
TEST(Reader, ChannelNamesAndSubChannels2024) { check_channel_names<reader_2024>(); }

// With no count given, the four stored events are counted. Setting events_count to 100 then
// overrides that for both readers, although they were constructed earlier and just four events
// exist.
TEST(Reader, EventCounts) {
  run_model m;
  m.events.resize(4);
  m.empty_events = 2;
  reader_2010 r10(m);
  reader_2024 r24(m);
  EXPECT_EQ(r10.get_number_of_events(), 4);
  EXPECT_EQ(r24.get_number_of_empty_events(), 2);
  m.events_count = 100;
  EXPECT_EQ(r10.get_number_of_events(), 100);
  EXPECT_EQ(r24.get_number_of_events(), 100);
}

// Five table entries give three descriptors: the second B is a duplicate, the nameless entry is
// skipped, and B stays ahead of A because the order is that of first appearance, not alphabetical.
TEST(Reader, DefaultDescriptorsOnePerDistinctNameInTableOrder) {
  run_model m;
  const std::string longname(300, 'x');
  m.channels = {{"B", true, 0}, {"A", true, -1}, {"B", true, 1}, {"", false, -1},
                {longname, true, -1}};
  reader_2010 r(m);
  std::vector<chan_descr_2010*>* d = r.get_descr_list();
  ASSERT_EQ(d->size(), 3u);
  EXPECT_STREQ((*d)[0]->daq_name, "B");
  EXPECT_STREQ((*d)[1]->daq_name, "A");
  // A name of 300 characters is cut to 255, which leaves the last of the 256 bytes for the
  // terminator checked next.
  EXPECT_EQ(std::string((*d)[2]->daq_name), longname.substr(0, 255));
  EXPECT_EQ((*d)[2]->daq_name[255], '\0');
}

// A given list replaces the derived one and is not tidied: C is listed although no channel has
// that name, and its repetition stays.
TEST(Reader, GivenDescriptorsAreUsedAsListed) {
  run_model m;
  m.channels = {{"A", true, -1}};
  m.descriptors = std::vector<std::string>{"C", "A", "C"};
  reader_2024 r(m);
  std::vector<chan_descr_2010*>* d = r.get_descr_list();
  ASSERT_EQ(d->size(), 3u);
  EXPECT_STREQ((*d)[0]->daq_name, "C");
  EXPECT_STREQ((*d)[1]->daq_name, "A");
  EXPECT_STREQ((*d)[2]->daq_name, "C");
  // The two C entries must be separate objects, not one descriptor listed twice.
  EXPECT_NE((*d)[0], (*d)[2]);
}

// ---------------------------------------------------------------- accessor

// Events of both lookup sizes: the first channel of a name wins.
TEST(Accessor, SetPropSelectsTheFirstChannelOfThatName) {
  // Gives events of 4 and of 24 channels. The fillers go in first, so in the larger event the
  // wanted channels sit behind 20 others.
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
    // The rows with type 0 are near misses: a prefix, another letter case, a trailing blank and
    // the common start of the filler names. Matching is exact, and a miss yields 0 instead of the
    // closest channel.
    const row rows[] = {{"CAM:1", 4}, {"CAM", 3}, {"Z", 5}, {"CAM:", 0}, {"cam", 0},
                        {"CAM:1 ", 0}, {"F", 0}};
    for (const row& w : rows) {
      // SetProp takes a char*, so each literal is copied into a string that may be written to.
      std::string name = w.name;
      EXPECT_EQ(acc.SetProp(name.data()), w.type) << w.name;
    }
  }
}

// First selects a channel full of non-zero data and then an unknown name, so anything kept from
// the earlier selection would show up in the answers.
TEST(Accessor, UnknownNameIsAnImplicitEmptyChannel) {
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
  // The outputs start at 1, so a zero afterwards proves that the call wrote it.
  unsigned tup = 1, tlow = 1;
  int length = 1, pulse = 1, mask = 1, status = 1, items = 1;
  EXPECT_EQ(acc.GetServBlockInfo(&tup, &tlow, &length, &pulse, &mask, &status, &items), 0);
  EXPECT_EQ(tup + tlow, 0u);
  // The bitwise OR is zero only if each of the operands is zero, so one check covers all five,
  // negative values included.
  EXPECT_EQ(length | pulse | mask | status | items, 0);
  char* name = nullptr;
  int type = 1, error = 1, len = 1;
  // The query succeeds for a channel that the event does not hold, and the name it gives back is
  // the one that was asked for.
  ASSERT_EQ(acc.GetChanInfo(&name, &type, &error, &len), 0);
  EXPECT_STREQ(name, "NOPE:3");
  EXPECT_EQ(type | error | len, 0);
  int n = 1;
  EXPECT_FALSE(acc.GetValNamPrm(nullptr, nullptr, nullptr, &n, nullptr));
  EXPECT_EQ(n, 0);
  // Unlike the block and channel queries above, the spectrum and image parameter calls fail here,
  // because the implicit channel has no members and no frame.
  EXPECT_EQ(acc.GetSpectPar(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr), -1);
  EXPECT_NE(acc.GetImagePar(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(acc.GetImage(), nullptr);
  // The image header is the exception to the null image: it is still a valid pointer, to a header
  // whose length is 0.
  ASSERT_NE(acc.GetImageHeader(), nullptr);
  EXPECT_EQ(acc.GetImageHeader()->length, 0);
}

TEST(Accessor, ChannelNameDefaultsToTheFullName) {
  event_data ev;
  ev.channels.push_back(channel("A:1", 1));
  ev.channels.push_back(channel("B", 1));
  // A stored name matters for what GetChanInfo reports, not for selection: the channel is still
  // found as B and then reports B.stored.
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

struct generation_row {
  int generation;
  bool d2010, d2024;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the year in its messages;
// without it a failing case would show the raw bytes of the struct.
void PrintTo(const generation_row& r, std::ostream* os) { *os << r.generation; }

class AccessorGeneration : public ::testing::TestWithParam<generation_row> {};

// One channel header type serves both generations, while the server block header has a field for
// each, of which at most one is set. The 1999 row belongs to neither generation and gets no header
// at all.
TEST_P(AccessorGeneration, FlagsAndHeadersFollowTheEventGeneration) {
  const generation_row g = GetParam();
  event_data ev;
  ev.generation = g.generation;
  ev.channels.push_back(channel("A", 5));
  event_accessor acc;
  acc.set_event(ev);
  EXPECT_EQ(acc.data_2010, g.d2010);
  EXPECT_EQ(acc.data_2024, g.d2024);
  // set_event decides the generation flags at once, but the header pointers stay null until a
  // channel has been selected.
  EXPECT_EQ(acc.ChanHeader_2010, nullptr);
  char a[] = "A";
  acc.SetProp(a);
  EXPECT_EQ(acc.ChanHeader_2010 != nullptr, g.d2010 || g.d2024);
  EXPECT_EQ(acc.SrvbHeader_2010 != nullptr, g.d2010);
  EXPECT_EQ(acc.SrvbHeader_2024 != nullptr, g.d2024);
  EXPECT_EQ(acc.GetChanHead_2010(), acc.ChanHeader_2010);
  // The 2010 getter has to return null for a 2024 event instead of handing out the other
  // generation's header.
  EXPECT_EQ(acc.GetServBlockHead_2010(), g.d2010 ? acc.SrvbHeader_2010 : nullptr);
}

INSTANTIATE_TEST_SUITE_P(All, AccessorGeneration,
                         ::testing::Values(generation_row{2010, true, false},
                                           generation_row{2024, false, true},
                                           generation_row{1999, false, false}),
                         [](const ::testing::TestParamInfo<generation_row>& i) {
                           // Gives readable case names such as Gen2010; GoogleTest accepts only
                           // letters, digits and underscores here.
                           return "Gen" + std::to_string(i.param.generation);
                         });

TEST(Accessor, EventAndPulseNumbersHaveTheirGenerationsWidth) {
  event_data ev;
  // One bit above the 32-bit range: the older call is expected to return the low half, 5, and the
  // 2024 call the full 0x100000005.
  ev.number = 0x100000005ull;
  ev.type = 3;
  ev.length = 11;
  // Larger than INT_MAX, so a detour through a signed int would show.
  ev.tup = 4000000000u;
  ev.tlow = 999999;
  ev.status = -7;
  ev.blocks = 2;
  ev.channels.push_back(channel("A", 1));
  // The low 32 bits are 0x80000001, which read as a signed int is -2147483647, that is INT_MIN +
  // 1. The 64-bit query must return the number unchanged.
  ev.channels[0].block.pulse = 0xFFFFFFFF80000001ull;
  ev.channels[0].block.tup = 17;
  event_accessor acc;
  acc.set_event(ev);

  unsigned number = 0, length = 0, tup = 0, tlow = 0;
  int type = 0, status = 0, blocks = 0;
  ASSERT_EQ(acc.GetEventInfo(&number, &type, &length, &tup, &tlow, &status, &blocks), 0);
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

TEST(Accessor, FailingQueriesReturnNonzero) {
  event_data ev;
  ev.info_fails = true;
  ev.channels.push_back(channel("A", 1));
  ev.channels[0].block.fails = true;
  ev.channels[0].info_fails = true;
  event_accessor acc;
  // Asked before set_event, so the accessor has to cope with having no event instead of reading
  // through an empty pointer.
  EXPECT_NE(acc.GetEventInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0)
      << "no event yet";
  acc.set_event(ev);
  EXPECT_NE(acc.GetEventInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_NE(acc.GetEventInfo_2024(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_NE(acc.GetChanInfo(nullptr, nullptr, nullptr, nullptr), 0) << "before SetProp";
  char a[] = "A";
  // The failure flags concern the info queries, not selection: SetProp still finds the channel and
  // returns its type, and the calls after it fail on their own account.
  EXPECT_EQ(acc.SetProp(a), 1);
  EXPECT_NE(acc.GetServBlockInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_NE(acc.GetServBlockInfo_2024(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_NE(acc.GetChanInfo(nullptr, nullptr, nullptr, nullptr), 0);
}

// The accessor has one current server block, which SetImage, SetFast and SetProp each replace in
// turn. The values 10, 20 and 30 tell which of them is answering.
TEST(Accessor, EventBlocksAnswerUntilSetPropAndSetEventClearsThem) {
  event_data ev;
  ev.image_block = server_block{};
  ev.image_block->tup = 10;
  ev.fast_block = server_block{};
  ev.fast_block->tup = 20;
  ev.channels.push_back(channel("A", 1));
  ev.channels[0].block.tup = 30;
  // Has neither event blocks nor channels, so after switching to it nothing may answer.
  event_data bare;
  event_accessor acc;
  acc.set_event(ev);
  unsigned tup = 0;
  // Folds status and value into one number: -1 for a failed query, else the block's tup. Clearing
  // tup first keeps an earlier block's value from being returned again.
  auto block_tup = [&]() {
    tup = 0;
    return acc.GetServBlockInfo(&tup, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0
               ? static_cast<int>(tup)
               : -1;
  };
  EXPECT_EQ(block_tup(), -1) << "nothing selected";
  // These setters return 1 when a block was selected and 0 when not, the reverse of the query
  // calls, where 0 means success. Index 1 is refused although the event has an image block.
  EXPECT_EQ(acc.SetImage(1), 0);
  EXPECT_EQ(acc.SetImage(0), 1);
  EXPECT_EQ(block_tup(), 10);
  EXPECT_EQ(acc.SetFast(0), 1);
  EXPECT_EQ(block_tup(), 20);
  char a[] = "A";
  acc.SetProp(a);
  EXPECT_EQ(block_tup(), 30);
  // Switching events must drop the selection too; otherwise the query would go on answering 30
  // from the previous event.
  acc.set_event(bare);
  EXPECT_EQ(block_tup(), -1);
  EXPECT_EQ(acc.SetImage(0), 0);
  EXPECT_EQ(acc.SetFast(0), 0);
  EXPECT_EQ(block_tup(), -1);
}

// The event holds one of everything the queries look for, so the calls get as far as writing their
// outputs, where each null pointer has to be skipped.
TEST(Accessor, NullOutputsAreSkipped) {
  event_data ev;
  ev.image_block = server_block{};
  ev.channels.push_back(channel("A", 3));
  channel_data& c = ev.channels[0];
  c.values.entries = {{"x", true, 1.0f}};
  c.spectrum.members.resize(1);
  c.spectrum.roi.present = true;
  // Lets GetImagePar take its success path; a failing query would return before it came to the
  // null outputs.
  c.frame.par.fails = false;
  event_accessor acc;
  acc.set_event(ev);
  EXPECT_EQ(acc.GetEventInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  // Selects the event's image block, so the block query below has something to answer from before
  // any SetProp.
  acc.SetImage(0);
  EXPECT_EQ(acc.GetServBlockInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  char a[] = "A";
  acc.SetProp(a);
  EXPECT_EQ(acc.GetChanInfo(nullptr, nullptr, nullptr, nullptr), 0);
  // The return value is not a status: it tells a single value (true) from a list of entries
  // (false), as the next test checks, so it is left alone here.
  acc.GetValNamPrm(nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(acc.GetValNamChan(nullptr, nullptr, 0), 0);
  // Entry 5 does not exist, and the range check has to work with null outputs as well.
  EXPECT_EQ(acc.GetValNamChan(nullptr, nullptr, 5), -1);
  EXPECT_EQ(acc.GetSpectPar(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(acc.GetRoiPar(nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(acc.GetImagePar(nullptr, nullptr, nullptr, nullptr), 0);
  acc.GetImageSize(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST(Accessor, ValuesAndNameValueEntries) {
  event_data ev;
  ev.channels.push_back(channel("S", 2));
  ev.channels[0].values.single = true;
  ev.channels[0].values.value = 1.5f;
  ev.channels[0].values.count = 4;
  ev.channels.push_back(channel("L", 2));
  ev.channels[1].values.entries = {{"A", true, 2.5f}, {"ignored", false, -3.0f}};
  event_accessor acc;
  acc.set_event(ev);

  char s[] = "S", l[] = "L";
  acc.SetProp(s);
  // These casts make pointers that are non-null but never followed. They serve to show that the
  // call overwrites its outputs with null instead of leaving them alone.
  kvo3_name_value_block* block = reinterpret_cast<kvo3_name_value_block*>(&ev);
  kvo3_name_value_channel* entries = reinterpret_cast<kvo3_name_value_channel*>(&ev);
  char* comment = s;
  int id = 5, n = 0;
  EXPECT_TRUE(acc.GetValNamPrm(&block, &id, &comment, &n, &entries));
  // The channel has no entries at all, yet reports 4, because a set count takes precedence over
  // the number of entries.
  EXPECT_EQ(n, 4) << "the given count wins";
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(entries, nullptr);
  EXPECT_EQ(comment, nullptr);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(acc.GetSingle(0), 1.5f);
  // A single value sits at index 0; other indexes read as 0.
  EXPECT_EQ(acc.GetSingle(1), 0.0f);

  acc.SetProp(l);
  // For a list the result is false and, with no count given, n is the number of entries, 2. The
  // nameless entry counts too.
  EXPECT_FALSE(acc.GetValNamPrm(nullptr, nullptr, nullptr, &n, nullptr));
  EXPECT_EQ(n, 2);
  struct row {
    int k;
    int rc;
    const char* name;
    float value;
  };
  // Entry 1 has its name flag off, so the name comes back null while the value -3 is still
  // delivered with status 0. Outside the list, on either side, the status is -1 and both outputs
  // are cleared.
  const row rows[] = {{0, 0, "A", 2.5f}, {1, 0, nullptr, -3.0f}, {2, -1, nullptr, 0.0f},
                      {-1, -1, nullptr, 0.0f}};
  for (const row& w : rows) {
    // Both outputs start with wrong values, so the rows that expect null and 0 show that the call
    // has reset them.
    char* name = s;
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

TEST(Accessor, SpectrumMembersStatisticsAndRoi) {
  event_data ev;
  ev.channels.push_back(channel("SP", 3));
  spectrum_data& sp = ev.channels[0].spectrum;
  sp.members.resize(3);
  // In order: not failing, start, increment, ndata, groups, group increment, statistics present,
  // the statistics block and the two values. The assertions on member 0 below read them back in
  // this sense.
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
  // The values and the statistics are handed out as pointers into the event itself, so the event
  // has to outlive their use.
  EXPECT_EQ(values, sp.members[0].values.data());
  EXPECT_EQ(stat, &sp.members[0].stat);
  // Preset to something non-null, because member 2 has no statistics and the call must say so with
  // a null instead of keeping the old pointer.
  stat = reinterpret_cast<kvo3_spect_statistics_2010*>(&ev);
  ASSERT_EQ(acc.GetSpectPar(nullptr, nullptr, nullptr, &ndata, 2, nullptr, nullptr, &stat), 0);
  EXPECT_EQ(ndata, 9);
  EXPECT_EQ(stat, nullptr);
  // A member marked as failing, the one just past the end and a negative index are all answered
  // alike, with -1.
  for (int member : {1, 3, -1})
    EXPECT_EQ(acc.GetSpectPar(nullptr, nullptr, nullptr, nullptr, member, nullptr, nullptr, nullptr), -1)
        << member;
  // GetSpectVal has no status to return, so a position or member out of range simply reads as 0.
  EXPECT_EQ(acc.GetSpectVal(0, 1), 2.0f);
  EXPECT_EQ(acc.GetSpectVal(0, 2), 0.0f);
  EXPECT_EQ(acc.GetSpectVal(0, -1), 0.0f);
  EXPECT_EQ(acc.GetSpectVal(5, 0), 0.0f);

  void* roi = nullptr;
  float rstart = 0, rinc = 0;
  float* rvalues = nullptr;
  int count = 0;
  // The region's start, increment, count and values come from the first data set of its statistics
  // block (start1, inc1, ndata1, data1), not from fields of their own.
  ASSERT_EQ(acc.GetRoiPar(&roi, &rstart, &rinc, &rvalues, &count, 0), 0);
  EXPECT_EQ(roi, &sp.roi.block);
  EXPECT_EQ(rstart, 4.0f);
  EXPECT_EQ(rinc, 0.5f);
  EXPECT_EQ(count, 12);
  EXPECT_EQ(rvalues, sp.roi.block.stat.data1);
  // Changed without selecting the channel again, and it still takes effect: the query reads the
  // event's data at the time of the call.
  sp.roi.fails = true;
  EXPECT_EQ(acc.GetRoiPar(&roi, nullptr, nullptr, nullptr, nullptr, 0), -1);
  sp.roi = roi_data{};
  EXPECT_EQ(acc.GetRoiPar(&roi, nullptr, nullptr, nullptr, nullptr, 0), -1);

  // An explicit nmemb wins over the three stored members. Nmemb is a plain field that is filled
  // when a channel is selected, hence the second SetProp.
  sp.nmemb = 7;
  acc.SetProp(name);
  EXPECT_EQ(acc.Nmemb, 7);
}

TEST(Accessor, ImageParametersSizeAndBuffer) {
  event_data ev;
  ev.channels.push_back(channel("CAM", 4));
  frame_data& f = ev.channels[0].frame;
  // In order: not failing, 2 frames, compression 1, 2 bytes per pixel and a length of 12.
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
  // The size is computed as nx * ny * bpp, here 3 * 2 * 2 = 12, and the six outputs follow the
  // order start, increment and count, first for x and then for y.
  EXPECT_EQ(acc.GetImageSize(&g[0], &g[1], &g[2], &g[3], &g[4], &g[5]), 12);
  EXPECT_EQ(std::vector<int>(g, g + 6), (std::vector<int>{1, 2, 3, 4, 5, 2}));
  EXPECT_EQ(acc.GetImage(), f.pixels.data());
  EXPECT_EQ(acc.GetImageHeader(), &f.header);

  struct row {
    int nx, ny, bpp;
    int expected;
  };
  // Products outside the int range are clamped with their sign kept: 100000 * 100000 * 4 is 4e10
  // and becomes INT_MAX. The rows of INT_MIN and INT_MAX multiply to about 2^93, beyond 64 bits as
  // well, so a plain 64-bit product would not do.
  const row rows[] = {{100000, 100000, 4, INT_MAX}, {-100000, 100000, 4, INT_MIN},
                      {INT_MAX, INT_MAX, INT_MAX, INT_MAX}, {INT_MIN, INT_MAX, INT_MIN, INT_MAX},
                      {1024, 1024, 2, 2097152}, {0, 5, 2, 0}};
  for (const row& w : rows) {
    f.nx = w.nx;
    f.ny = w.ny;
    f.par.bpp = w.bpp;
    EXPECT_EQ(acc.GetImageSize(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), w.expected)
        << w.nx << "x" << w.ny << "x" << w.bpp;
  }
  // A given size_result bypasses the computation. The last row left nx at 0, so the product would
  // be 0, not 5.
  f.size_result = 5;
  EXPECT_EQ(acc.GetImageSize(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 5);
  f.par.fails = true;
  EXPECT_NE(acc.GetImagePar(&nframe, nullptr, nullptr, nullptr), 0);
}

// ---------------------------------------------------------------- host functions

TEST(HostFunctions, EventTypeNames) {
  const char* known[] = {"NONE", "PHYS", "CALIB", "PED", "START", "STOP", "EMPTY", "SLOW"};
  for (int t = 0; t < 8; ++t) EXPECT_STREQ(event_name_itoa(t), known[t]);
  // Codes outside 0 to 7 get a made-up name with the number in it, such as TYPE42 or TYPE-1. The
  // extremes check that the negative sign and all ten digits fit.
  for (int t : {8, 42, -1, INT_MIN, INT_MAX}) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "TYPE%d", t);
    EXPECT_STREQ(event_name_itoa(t), expected);
  }
}

TEST(HostFunctions, IsoDateInUtc) {
  struct row {
    time_t t;
    const char* text;
  };
  // Picks the epoch, an ordinary date, the leap day of 2000 (a century year divisible by 400), the
  // largest unsigned 32-bit second count, which a signed 32-bit type could not hold, and one
  // second before the epoch.
  const row rows[] = {{0, "1970-01-01T00:00:00Z"},
                      {1700000000, "2023-11-14T22:13:20Z"},
                      {951782400, "2000-02-29T00:00:00Z"},
                      {4294967295, "2106-02-07T06:28:15Z"},
                      {-1, "1969-12-31T23:59:59Z"}};
  for (const row& w : rows) {
    char text[64];
    // With no zero byte left in the buffer, the comparison can succeed only if the function writes
    // the terminator itself.
    std::memset(text, 'x', sizeof text);
    create_isodate_from_sec(w.t, text, true);
    EXPECT_STREQ(text, w.text);
  }
}

TEST(HostFunctions, IsoDateInLocalTimeCarriesTheOffset) {
  struct row {
    const char* tz;
    const char* text;
  };
  // POSIX zone strings count hours west of Greenwich, so the signs look reversed: XYZ-2 is two
  // hours ahead and prints +02:00, while XYZ+3:30 is behind and moves the epoch to 20:30 of the
  // day before.
  const row rows[] = {{"XYZ-2", "1970-01-01T02:00:00+02:00"},
                      {"XYZ+3:30", "1969-12-31T20:30:00-03:30"},
                      {"UTC0", "1970-01-01T00:00:00+00:00"}};
  for (const row& w : rows) {
    // The zone belongs to the whole process; tzset makes the C library take up the new value
    // before the conversion.
    setenv("TZ", w.tz, 1);
    tzset();
    char text[64];
    create_isodate_from_sec(0, text, false);
    EXPECT_STREQ(text, w.text) << w.tz;
  }
}

// The year of the largest 64-bit time does not fit the C library's broken-down time, so the
// conversion fails. The function then writes an all-zero date of the usual length instead of
// leaving the buffer as it was.
TEST(HostFunctions, IsoDateOfAnUnrepresentableTime) {
  char text[64];
  std::memset(text, 'x', sizeof text);
  create_isodate_from_sec(std::numeric_limits<time_t>::max(), text, true);
  EXPECT_STREQ(text, "0000-00-00T00:00:00Z");
}

TEST(HostFunctions, Swap2InPlaceAndIntoAnotherBuffer) {
  const unsigned char source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct row {
    int nwords;
    std::vector<unsigned char> expected;
  };
  // The count is in 16-bit words, not bytes: 3 swaps the first six bytes and leaves 7 and 8 alone.
  // Zero and negative counts change nothing.
  const row rows[] = {{0, {1, 2, 3, 4, 5, 6, 7, 8}},
                      {1, {2, 1, 3, 4, 5, 6, 7, 8}},
                      {3, {2, 1, 4, 3, 6, 5, 7, 8}},
                      {4, {2, 1, 4, 3, 6, 5, 8, 7}},
                      {-2, {1, 2, 3, 4, 5, 6, 7, 8}}};
  for (const row& w : rows) {
    std::vector<unsigned char> in(source, source + 8);
    // Source and destination are the same buffer, so both bytes of a pair must be read before
    // either is written.
    kvo3_swap2(in.data(), in.data(), w.nwords);
    EXPECT_EQ(in, w.expected) << "in place, " << w.nwords;
    // The output starts with the source's bytes, so the same expected row also shows that nothing
    // past the last swapped word was touched. The source itself must stay as it was.
    std::vector<unsigned char> src(source, source + 8), out(source, source + 8);
    kvo3_swap2(src.data(), out.data(), w.nwords);
    EXPECT_EQ(out, w.expected) << "copy, " << w.nwords;
    EXPECT_EQ(src, std::vector<unsigned char>(source, source + 8));
  }
}

TEST(HostFunctions, EqDataConversionThroughTheChannelHeader) {
  event_data ev;
  ev.channels.push_back(channel("EQ:1", 5));
  // Needs more than 32 bits. The converted object has to carry the full number even for a 2010
  // event, whose GetServBlockInfo call returns an int.
  ev.channels[0].block.pulse = 0x123456789ull;
  ev.channels[0].data_length = 64;
  ev.channels.push_back(channel("EQ2", 5));
  ev.channels.push_back(channel("BAD", 5));
  ev.channels[2].eqdata.fails = true;
  event_accessor acc;
  acc.set_event(ev);
  char eq1[] = "EQ:1", eq2[] = "EQ2", bad[] = "BAD";

  acc.SetProp(eq1);
  EqData* out = nullptr;
  // The conversion is given nothing but the two header pointers, yet has to come up with the
  // channel's name, pulse and length. The headers therefore lead back to the selected channel.
  ASSERT_EQ(kvo3_daq_to_eqdata(nullptr, acc.GetServBlockHead_2010(), acc.GetChanHead_2010(), &out,
                               false),
            0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->channel, "EQ:1");
  EXPECT_EQ(out->generation, 2010);
  EXPECT_EQ(out->pulse, 0x123456789ull);
  EXPECT_EQ(out->length, 64);
  // Kept for its address alone; the next successful conversion reuses this object, so a caller
  // that needs the old contents must copy them first.
  EqData* first = out;

  acc.SetProp(eq2);
  ASSERT_EQ(kvo3_daq_to_eqdata(nullptr, acc.SrvbHeader_2010, acc.ChanHeader_2010, &out, false), 0);
  EXPECT_EQ(out, first) << "the next conversion replaces the object";
  EXPECT_EQ(out->channel, "EQ2");

  acc.SetProp(bad);
  EXPECT_NE(kvo3_daq_to_eqdata(nullptr, acc.SrvbHeader_2010, acc.ChanHeader_2010, &out, false), 0);
  // A failed conversion also clears the output, so the previous object cannot be mistaken for a
  // new result.
  EXPECT_EQ(out, nullptr);

  acc.SetProp(eq1);
  // Has the same event and the same channel selected, yet its headers are its own. A block header
  // and a channel header from two different accessors must be refused as a pair.
  event_accessor other;
  other.set_event(ev);
  other.SetProp(eq1);
  EXPECT_NE(kvo3_daq_to_eqdata(nullptr, acc.SrvbHeader_2010, nullptr, &out, false), 0);
  EXPECT_NE(kvo3_daq_to_eqdata(nullptr, nullptr, acc.ChanHeader_2010, &out, false), 0);
  EXPECT_NE(kvo3_daq_to_eqdata(nullptr, other.SrvbHeader_2010, acc.ChanHeader_2010, &out, false), 0);
  EXPECT_NE(kvo3_daq_to_eqdata(nullptr, acc.SrvbHeader_2010, acc.ChanHeader_2010, nullptr, false), 0);
  EXPECT_NE(kvo3_daq_to_eqdata_2024(nullptr, acc.SrvbHeader_2024, acc.ChanHeader_2010, &out, false), 0)
      << "a 2010 event has no 2024 block header";
}

TEST(HostFunctions, EqDataConversion2024) {
  event_data ev;
  ev.generation = 2024;
  ev.channels.push_back(channel("EQ", 5));
  ev.channels[0].block.pulse = 0xFFFFFFFFFFull;
  event_accessor acc;
  acc.set_event(ev);
  char eq[] = "EQ";
  acc.SetProp(eq);
  EqData* out = nullptr;
  ASSERT_EQ(kvo3_daq_to_eqdata_2024(nullptr, acc.SrvbHeader_2024, acc.GetChanHead_2010(), &out, false), 0);
  EXPECT_EQ(out->generation, 2024);
  EXPECT_EQ(out->pulse, 0xFFFFFFFFFFull);
  // For a 2024 event the 2010 block getter returns null, so the older conversion is refused even
  // though the channel header is valid.
  EXPECT_NE(kvo3_daq_to_eqdata(nullptr, acc.GetServBlockHead_2010(), acc.GetChanHead_2010(), &out, false), 0);
}

// ---------------------------------------------------------------- XML description

void expect_valid_xml(const std::string& path) {
  // With --noout the tool prints nothing for a well-formed document, so an empty error stream
  // rules out warnings as well as errors.
  const auto r = run_process({"xmllint", "--noout", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

std::string xpath(const std::string& path, const std::string& expr) {
  const auto r = run_process({"xmllint", "--xpath", expr, path});
  EXPECT_EQ(r.exit_code, 0) << expr << ": " << r.err;
  // xmllint ends the value with a line feed of its own.
  EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n') << r.out;
  // Takes off exactly one character, so a value that itself ends in a line feed keeps its own.
  return r.out.substr(0, r.out.empty() ? 0 : r.out.size() - 1);
}

std::string hex(std::string_view bytes) {
  std::string h;
  char b[3];
  // The unsigned type matters: as a signed char, a byte such as 0xFF would be widened to a
  // negative int and print as ffffffff instead of ff.
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}

TEST(XmlDescription, AnyNameRoundTripsOrIsMarkedAsReplaced) {
  struct row {
    std::string bytes;
    std::string parsed;  // attribute value as an XML parser reads it back
    bool exact;
  };
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  // Each byte that cannot be kept becomes one replacement character: the surrogate ED A0 80 gives
  // three, the overlong C0 AF two, and the cut-off E2 82 two. In FF C3 ( the bracket survives,
  // since it is valid alone. 0x7F is legal in XML 1.0 and stays. Tab, line feed and carriage
  // return come back intact only if written as character references, because parsers turn the raw
  // characters in attributes into blanks.
  const std::vector<row> rows = {
      {"PLAIN.NAME/1", "PLAIN.NAME/1", true},
      {"a<b>&c\"d'e", "a<b>&c\"d'e", true},
      {"tab\there\nline\rcr", "tab\there\nline\rcr", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {std::string("c\x01t\x1f\x7f", 5), "c" + fffd + "t" + fffd + "\x7f", false},
      {"bad\xFF\xC3(\xE2\x82", "bad" + fffd + fffd + "(" + fffd + fffd, false},
      {"sur\xED\xA0\x80 over\xC0\xAF", "sur" + fffd + fffd + fffd + " over" + fffd + fffd, false},
      {"nonchar\xEF\xBF\xBF", "nonchar" + fffd + fffd + fffd, false},
  };
  // Sized in advance, with one extra element for the unterminated name, because descr keeps
  // pointers to the elements and a reallocation would invalidate them.
  std::vector<chan_descr_2010> storage(rows.size() + 1);
  std::vector<chan_descr_2010*> descr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::memset(&storage[i], 0, sizeof storage[i]);
    // Copies the bytes without a terminator; the zeros set just before provide it.
    std::memcpy(storage[i].daq_name, rows[i].bytes.data(), rows[i].bytes.size());
    descr.push_back(&storage[i]);
  }
  // A daq_name that fills all 256 bytes without a terminator.
  chan_descr_2010& full = storage.back();
  std::memset(full.daq_name, 'n', sizeof full.daq_name);
  descr.push_back(&full);
  // dim_params holds a bare char*, so these strings own the text. Like storage, the vectors get
  // their final size first so that the pointers taken below stay valid.
  std::vector<std::string> dim_names(rows.size());
  std::vector<dim_params> dims(rows.size());
  std::vector<dim_params*> dim_list;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    dim_names[i] = rows[i].bytes;
    dims[i] = {dim_names[i].data(), 0, nullptr, nullptr};
    dim_list.push_back(&dims[i]);
  }

  temp_dir dir;
  std::string path = dir.file("d.xml");
  ASSERT_EQ(dump_chan_desr(&descr, path.data(), DUMP_XML_FILE, 0, -1, nullptr, &dim_list), 0);
  expect_valid_xml(path);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    // XPath positions start at 1.
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(xpath(path, "string(/channel-description/channels/channel[" + n + "]/@name)"),
              rows[i].parsed);
    EXPECT_EQ(xpath(path, "string(/channel-description/parameters/entry[" + n + "]/@name)"),
              rows[i].parsed);
    // Counting the attribute tells a missing one from an empty one, which string() would both show
    // as empty text. An exact name must carry no name-hex at all.
    EXPECT_EQ(xpath(path, "count(/channel-description/channels/channel[" + n + "]/@name-hex)"),
              rows[i].exact ? "0" : "1");
    if (!rows[i].exact) {
      // The original bytes remain recoverable from the hex form even when several different names
      // would be replaced by the same text.
      EXPECT_EQ(xpath(path, "string(/channel-description/channels/channel[" + n + "]/@name-hex)"),
                hex(rows[i].bytes));
    }
  }
  // The unterminated name follows the table rows, so it is channel number rows.size() + 1. All 256
  // characters must appear and nothing from beyond the field.
  EXPECT_EQ(xpath(path, "string(/channel-description/channels/channel[" +
                            std::to_string(rows.size() + 1) + "]/@name)"),
            std::string(256, 'n'));
}

TEST(XmlDescription, DocumentLayoutWithHeadersAndFloats) {
  chan_descr_2010 a{}, b{};
  std::strcpy(a.daq_name, "SPEC");
  std::strcpy(b.daq_name, "CAM");
  // The null entry is left out of the document but still uses up its position, so CAM is expected
  // with index 2, not 1. The parameter list below has a gap of the same kind before index 3.
  std::vector<chan_descr_2010*> descr = {&a, nullptr, &b};

  // The second header holds NaN and both infinities, which are expected as the words nan, inf and
  // -inf, and a negative ndata, which is printed as it stands.
  kvo3_spect_header_2010 spect[2] = {{0.1f, -2.5e-7f, 100, 3, 1e30f},
                                     {NAN, INFINITY, -1, 0, -INFINITY}};
  kvo3_image_ext_frame_head frame{};
  frame.width = 640;
  frame.height = 480;
  frame.bpp = 2;
  // Above INT_MAX, so it shows that this field is printed as unsigned, while length below has to
  // print as -1.
  frame.frame = 4000000000u;
  frame.event = 7;
  frame.scale_x = 1.0f / 3.0f;
  // A quarter of the smallest normal float is a subnormal number, which must not be flushed to 0
  // in the output.
  frame.fspare4 = FLT_MIN / 4;
  frame.length = -1;
  char spec_name[] = "SPEC", cam_name[] = "CAM", empty_name[] = "E";
  dim_params d_spec = {spec_name, 2, spect, nullptr};
  dim_params d_cam = {cam_name, 1, nullptr, &frame};
  dim_params d_neg = {empty_name, -3, spect, &frame};  // no records for num < 0
  std::vector<dim_params*> dims = {&d_spec, &d_cam, nullptr, &d_neg};

  temp_dir dir;
  std::string path = dir.file("layout.xml");
  ASSERT_EQ(dump_chan_desr(&descr, path.data(), DUMP_XML_FILE, 0, -1, nullptr, &dims), 0);
  expect_valid_xml(path);

  auto f = g9;
  // The whole text is compared byte for byte, so indentation, attribute order and the closing tags
  // are all fixed here. A new field in either header type needs a matching change in this string.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<channel-description>\n"
      "  <channels>\n"
      "    <channel index=\"0\" name=\"SPEC\"/>\n"
      "    <channel index=\"2\" name=\"CAM\"/>\n"
      "  </channels>\n"
      "  <parameters>\n"
      "    <entry index=\"0\" name=\"SPEC\" num=\"2\">\n"
      "      <spectrum index=\"0\" start=\"" + f(0.1f) + "\" inc=\"" + f(-2.5e-7f) +
      "\" ndata=\"100\" groups=\"3\" group_inc=\"" + f(1e30f) + "\"/>\n"
      "      <spectrum index=\"1\" start=\"nan\" inc=\"inf\" ndata=\"-1\" groups=\"0\" "
      "group_inc=\"-inf\"/>\n"
      "    </entry>\n"
      "    <entry index=\"1\" name=\"CAM\" num=\"1\">\n"
      "      <frame index=\"0\" width=\"640\" height=\"480\" aoi_width=\"0\" aoi_height=\"0\" "
      "x_start=\"0\" y_start=\"0\" bpp=\"2\" ebitpp=\"0\" hbin=\"0\" vbin=\"0\" "
      "source_format=\"0\" image_format=\"0\" frame=\"4000000000\" event=\"7\" scale_x=\"" +
      f(1.0f / 3.0f) +
      "\" scale_y=\"0\" image_rotation=\"0\" fspare2=\"0\" fspare3=\"0\" fspare4=\"" +
      f(FLT_MIN / 4) +
      "\" image_flags=\"0\" ispare2=\"0\" ispare3=\"0\" ispare4=\"0\" length=\"-1\"/>\n"
      "    </entry>\n"
      "    <entry index=\"3\" name=\"E\" num=\"-3\">\n"
      "    </entry>\n"
      "  </parameters>\n"
      "</channel-description>\n";
  EXPECT_EQ(read_file(path), expected);
}

// An image capture made one frame header; a later spectrum of three members
// raised num to 3. Only the frame array's first header is read.
TEST(XmlDescription, OneFrameHeaderWhateverNum) {
  auto* spect = static_cast<kvo3_spect_header_2010*>(std::calloc(3, sizeof(kvo3_spect_header_2010)));
  // Allocated for a single header, so a writer that went on to num records would read past the end
  // of the block, which a memory checker can report.
  auto* frame = static_cast<kvo3_image_ext_frame_head*>(std::calloc(1, sizeof(kvo3_image_ext_frame_head)));
  ASSERT_TRUE(spect && frame);
  // Gives 10, 11 and 12, so the value of the third element shows that all three were read in
  // order.
  for (int k = 0; k < 3; ++k) spect[k].ndata = 10 + k;
  frame->width = 33;
  char name[] = "MIXED";
  dim_params d = {name, 3, spect, frame};
  std::vector<dim_params*> dims = {&d};
  temp_dir dir;
  std::string path = dir.file("mixed.xml");
  ASSERT_EQ(dump_chan_desr(nullptr, path.data(), DUMP_XML_FILE, 0, -1, nullptr, &dims), 0);
  expect_valid_xml(path);
  EXPECT_EQ(xpath(path, "count(//entry/spectrum)"), "3");
  EXPECT_EQ(xpath(path, "string(//entry/spectrum[3]/@ndata)"), "12");
  EXPECT_EQ(xpath(path, "count(//entry/frame)"), "1");
  EXPECT_EQ(xpath(path, "string(//entry/frame/@width)"), "33");
  std::free(spect);
  std::free(frame);
}

TEST(XmlDescription, FloatsRoundTrip) {
  // Chosen for the edges: negative zero, the largest and smallest magnitudes, a subnormal, and
  // 16777217, which is 2^24 + 1 and is already rounded to 16777216 when the literal is stored.
  const float values[] = {0.1f, -0.0f, FLT_MAX, -FLT_MAX, FLT_MIN, FLT_TRUE_MIN,
                          16777217.0f, 3.14159274f, 1e-10f};
  for (float v : values) {
    const std::string text = xml_float_text(v);
    EXPECT_EQ(text, g9(v));
    const float back = std::strtof(text.c_str(), nullptr);
    // Compares bits, because == would accept 0 for -0.
    EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
  // Checked apart from the loop: the C library may print a sign for a negative NaN, while the
  // writer is expected to give plain nan.
  EXPECT_EQ(xml_float_text(-NAN), "nan");
  EXPECT_EQ(xml_float_text(-INFINITY), "-inf");
}

TEST(XmlDescription, EmptyAndNullListsGiveAValidDocument) {
  temp_dir dir;
  std::string path = dir.file("empty.xml");
  ASSERT_EQ(dump_chan_desr(nullptr, path.data(), DUMP_XML_FILE, 0, -1, nullptr, nullptr), 0);
  expect_valid_xml(path);
  // One query covers both lists: the sum is 0 only if neither has an element.
  EXPECT_EQ(xpath(path, "count(//channel) + count(//entry)"), "0");
}

TEST(XmlDescription, FailuresReturnTheirCodes) {
  temp_dir dir;
  std::vector<chan_descr_2010*> none;
  std::string missing_dir = dir.file("no/such/dir.xml");
  // An existing directory cannot be opened for writing, so this gives the same code as a path
  // whose parent is missing.
  std::string as_dir = dir.path();
  // This Linux device opens normally and fails each write with a full-disk error. With buffered
  // output that may surface only on flushing or closing, so the writer has to check there too.
  std::string full = "/dev/full";
  std::string fine = dir.file("mode.xml");
  EXPECT_EQ(dump_chan_desr(&none, nullptr, DUMP_XML_FILE, 0, -1, nullptr, nullptr),
            dump_error_no_path);
  EXPECT_EQ(dump_chan_desr(&none, missing_dir.data(), DUMP_XML_FILE, 0, -1, nullptr, nullptr),
            dump_error_open);
  EXPECT_EQ(dump_chan_desr(&none, as_dir.data(), DUMP_XML_FILE, 0, -1, nullptr, nullptr),
            dump_error_open);
  EXPECT_EQ(dump_chan_desr(&none, full.data(), DUMP_XML_FILE, 0, -1, nullptr, nullptr),
            dump_error_write);
  for (int mode : {0, 1, 3, 7}) {
    EXPECT_EQ(dump_chan_desr(&none, fine.data(), mode, 0, -1, nullptr, nullptr), dump_error_mode);
    // An unsupported mode must be refused before the file is opened, or an empty file would be
    // left behind.
    EXPECT_FALSE(file_exists(fine));
  }
}

// ---------------------------------------------------------------- loader

TEST(Loader, HookSymbolsDemangleToTheHookSignatures) {
  struct row {
    const char* symbol;
    const char* signature;
  };
  // The loader looks hooks up by mangled name, which encodes the parameter types. Changing a
  // hook's signature changes its symbol, and this table catches a constant that was not changed
  // along with it.
  const row rows[] = {
      {hook_help_symbol, "kvo3_user_help()"},
      {hook_init_2010_symbol, "kvo3_user_init_2010(int, char**, kvo3_daq_reader_2010*)"},
      {hook_init_2024_symbol, "kvo3_user_init_2024(int, char**, kvo3_daq_reader_2024*)"},
      {hook_loop_symbol, "kvo3_user_loop(kvo3_daq_getdata*)"},
      {hook_end_2010_symbol, "kvo3_user_end_2010(kvo3_daq_reader_2010*)"},
      {hook_end_2024_symbol, "kvo3_user_end_2024(kvo3_daq_reader_2024*)"},
  };
  for (const row& w : rows) {
    const auto r = run_process({"c++filt", w.symbol});
    EXPECT_EQ(r.out, std::string(w.signature) + "\n");
  }
}

TEST(Loader, ResolvesEveryHookOfAPlugin) {
  plugin_hooks hooks;
  std::string error;
  ASSERT_TRUE(load_plugin(KVO3_FAKE_PLUGIN, hooks, error)) << error;
  ASSERT_NE(hooks.handle, nullptr);
  const std::pair<const char*, void*> pairs[] = {
      {hook_help_symbol, reinterpret_cast<void*>(hooks.help)},
      {hook_init_2010_symbol, reinterpret_cast<void*>(hooks.init_2010)},
      {hook_init_2024_symbol, reinterpret_cast<void*>(hooks.init_2024)},
      {hook_loop_symbol, reinterpret_cast<void*>(hooks.loop)},
      {hook_end_2010_symbol, reinterpret_cast<void*>(hooks.end_2010)},
      {hook_end_2024_symbol, reinterpret_cast<void*>(hooks.end_2024)}};
  for (const auto& [symbol, fn] : pairs) {
    EXPECT_NE(fn, nullptr) << symbol;
    // Looking up each symbol again in the same handle catches two hooks stored in each other's
    // place, which a check for non-null would miss.
    EXPECT_EQ(fn, dlsym(hooks.handle, symbol)) << symbol;
  }
}

TEST(Loader, MissingLibraryNamesItAndTheLoaderError) {
  temp_dir dir;
  const std::string path = dir.file("libnothere.so");
  plugin_hooks hooks;
  std::string error;
  EXPECT_FALSE(load_plugin(path, hooks, error));
  EXPECT_EQ(hooks.handle, nullptr);
  EXPECT_EQ(hooks.loop, nullptr);
  // Repeats the failing load to obtain the loader's own message. dlerror reports the latest
  // failure and clears it, so it has to be read straight after this call; the assertion guarantees
  // that there is a message to read.
  ASSERT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);
  EXPECT_EQ(error, "cannot load plug-in " + path + ": " + dlerror());
}

TEST(Loader, LibraryWithoutAHookNamesTheHook) {
  struct row {
    const char* library;
    std::string missing;
  };
  // The first library is reported for its help hook, the second for its loop hook, so the message
  // names the particular hook that was not found.
  const row rows[] = {
      {KVO3_HOOKLESS_PLUGIN, "kvo3_user_help() (symbol " + std::string(hook_help_symbol) + ")"},
      {KVO3_PARTIAL_PLUGIN,
       "kvo3_user_loop(kvo3_daq_getdata*) (symbol " + std::string(hook_loop_symbol) + ")"},
  };
  for (const row& w : rows) {
    plugin_hooks hooks;
    std::string error;
    EXPECT_FALSE(load_plugin(w.library, hooks, error));
    EXPECT_EQ(error, "plug-in " + std::string(w.library) + " has no hook " + w.missing);
    // A failed load leaves no half-filled table: the handle and the help hook are both null
    // afterwards.
    EXPECT_EQ(hooks.handle, nullptr);
    EXPECT_EQ(hooks.help, nullptr);
  }
}

// ---------------------------------------------------------------- driver

run_model two_event_model(int generation) {
  // Builds a run of three events and two named channels, with the run and its events all of the
  // given generation.
  run_model m;
  m.generation = generation;
  m.channels = {{"A", true, -1}, {"B", true, 2}};
  m.events.resize(3);
  // Exceeds 32 bits, so the plug-in's log shows which call it used: 1 from the 2010 query and
  // 4294967297 from the 2024 one.
  m.events[0].number = 0x100000001ull;
  m.events[1].number = 2;
  m.events[2].number = 3;
  for (event_data& e : m.events) e.generation = generation;
  return m;
}

// Runs one session with the fake plug-in inside the test process and returns what the driver wrote
// to its error stream. If a model is passed it replaces the default one, and the generation
// argument then has no effect on the run.
std::string run_in_process(int generation, std::vector<std::string> words, int& status,
                           std::string& err_text, run_model* model = nullptr) {
  run_model local = two_event_model(generation);
  run_model& m = model ? *model : local;
  driver_options opt;
  opt.plugin = KVO3_FAKE_PLUGIN;
  opt.nbunch = 7;
  opt.outmode = -2;
  // The options store raw pointers into words, which is taken by value and so stays alive and
  // writable until the session is over.
  for (std::string& w : words) opt.words.push_back(w.data());
  std::FILE* err = std::tmpfile();
  char program[] = "prog-name";
  status = run_session(program, opt, m, err);
  // The stream was just written to; it must be flushed and set back to its start before it can be
  // read.
  std::fflush(err);
  std::rewind(err);
  err_text.clear();
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, err)) > 0) err_text.append(buf, n);
  std::fclose(err);
  return err_text;
}

// The pieces of the plug-in's log that differ between the generations; the expected text is put
// together around them.
struct hook_row {
  int generation;
  const char* init;
  const char* end;
  const char* flags;
  const char* first_number;
};

void PrintTo(const hook_row& r, std::ostream* os) { *os << r.generation; }

// One generation per case: the plug-in's state lives as long as the process.
class DriverGeneration : public ::testing::TestWithParam<hook_row> {};

TEST_P(DriverGeneration, RunsEveryHookOfTheRunsGeneration) {
  const hook_row w = GetParam();
  temp_dir dir;
  const std::string log = dir.file("log");
  int status = -1;
  std::string err;
  // fail=1 is an instruction to the plug-in, not to the driver. One failed event is counted in the
  // summary, but the run goes on to the last event and still ends with status 0.
  run_in_process(w.generation, {"log=" + log, "fail=1", "-xdump"}, status, err);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "kvo3_standin_run: 3 events, 1 failed\n");
  // The plug-in logs its arguments in the init hook and again in the end hook, so the same four
  // lines are expected twice, each time with that hook's name in front.
  auto words = [&](const char* hook) {
    const std::string h(hook);
    return h + " arg[0]=prog-name\n" + h + " arg[1]=log=" + log + "\n" + h +
           " arg[2]=fail=1\n" + h + " arg[3]=-xdump\n";
  };
  // Fixes the order of the hooks: init once, loop for each of the three events, end once. The
  // argument count of 4 is the program name plus three words, and null_argv_end=1 records that the
  // argument array ends with a null pointer.
  const std::string expected =
      std::string(w.init) + " argc=4 nbunch=7 outmode=-2 channels=2 null_argv_end=1\n" +
      words(w.init) + "loop 0 " + w.flags + " info=0 number=" + w.first_number + "\n" +
      "loop 1 " + w.flags + " info=0 number=2\n" + "loop 2 " + w.flags +
      " info=0 number=3\n" + w.end + " events=3 loops=3\n" + words(w.end);
  EXPECT_EQ(read_file(log), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Generations, DriverGeneration,
    ::testing::Values(hook_row{2010, "init_2010", "end_2010", "data_2010=1 data_2024=0", "1"},
                      hook_row{2024, "init_2024", "end_2024", "data_2010=0 data_2024=1",
                               "4294967297"}),
    [](const ::testing::TestParamInfo<hook_row>& i) {
      return "Gen" + std::to_string(i.param.generation);
    });

TEST(Driver, MissingPluginExitsWithStatus2) {
  run_model m = two_event_model(2010);
  driver_options opt;
  opt.plugin = "/no/such/plugin.so";
  std::FILE* err = std::tmpfile();
  char program[] = "p";
  EXPECT_EQ(run_session(program, opt, m, err), 2);
  std::rewind(err);
  // Zero-filled and read one byte short, so the text is terminated whatever its length.
  char buf[512] = {};
  EXPECT_GT(std::fread(buf, 1, sizeof buf - 1, err), 0u);
  std::fclose(err);
  // rfind with position 0 tests for a prefix. The rest of the line is the system loader's own
  // wording and is not compared.
  EXPECT_EQ(std::string(buf).rfind("kvo3_standin_run: cannot load plug-in /no/such/plugin.so: ", 0), 0u)
      << buf;
}

TEST(Driver, NegativeStartResultStopsTheRun) {
  temp_dir dir;
  const std::string log = dir.file("log");
  int status = -1;
  std::string err;
  // init=-4 makes the plug-in's start hook return that value. A negative result ends the session
  // with status 1, and neither the loop nor the end hook may appear in the log.
  run_in_process(2010, {"log=" + log, "init=-4"}, status, err);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "kvo3_standin_run: kvo3_user_init_2010 returned -4, the run is not set up\n");
  const std::string text = read_file(log);
  EXPECT_EQ(text.find("loop"), std::string::npos);
  EXPECT_EQ(text.find("end_"), std::string::npos);
}

TEST(Driver, UnknownGenerationIsRefusedBeforeThePluginRuns) {
  temp_dir dir;
  const std::string log = dir.file("log");
  run_model m = two_event_model(2010);
  // Only the run's generation is changed; the events stay at 2010. The refusal therefore rests on
  // the run itself, and with no log file written the plug-in never got as far as its start hook.
  m.generation = 2017;
  int status = -1;
  std::string err;
  run_in_process(2010, {"log=" + log}, status, err, &m);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(err, "kvo3_standin_run: run generation 2017 is neither 2010 nor 2024\n");
  EXPECT_FALSE(file_exists(log));
}

TEST(Driver, CommandLineErrorsExitWithStatus2) {
  struct row {
    std::vector<std::string> args;
    std::string message;
  };
  // Covers both ways of giving a value, as a separate word and after an equals sign. 99999999999
  // consists of digits only but does not fit an int, so it is refused like x7 instead of being cut
  // down.
  const std::vector<row> rows = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--nbunch", "x7"}, "--nbunch needs an integer, not 'x7'"},
      {{"--outmode=99999999999"}, "--outmode needs an integer, not '99999999999'"},
      {{"--plugin"}, "--plugin needs a value"},
      {{"a.run", "b.run"}, "more than one run file ('a.run', 'b.run')"},
  };
  for (const row& w : rows) {
    // These cases start the real driver program, since exit status and the split between output
    // and error streams can be seen only from outside.
    std::vector<std::string> argv = {KVO3_DRIVER_PATH};
    argv.insert(argv.end(), w.args.begin(), w.args.end());
    const auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 2) << w.message;
    EXPECT_EQ(r.err, "kvo3_standin_run: " + w.message + " (see --help)\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Driver, HelpPrintsTheUsage) {
  const auto r = run_process({KVO3_DRIVER_PATH, "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, driver_usage);
  EXPECT_EQ(r.err, "");
}

TEST(Driver, PluginHelpCallsTheHelpHookOnly) {
  // The run file does not exist, and the exit status is still 0: asking for the plug-in's help
  // ends the program before any run file is opened.
  const auto r = run_process({KVO3_DRIVER_PATH, "--plugin", KVO3_FAKE_PLUGIN, "--plugin-help",
                              "/no/such/file.run"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "fake plug-in help\n");
  EXPECT_EQ(r.err, "");
  // The macro is joined to the option text as adjacent string literals, so it has to expand to a
  // literal.
  const auto bad = run_process({KVO3_DRIVER_PATH, "--plugin=" KVO3_HOOKLESS_PLUGIN, "--plugin-help"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "kvo3_standin_run: plug-in " KVO3_HOOKLESS_PLUGIN
                     " has no hook kvo3_user_help() (symbol _Z14kvo3_user_helpv)\n");
}

// A run file that cannot be read or parsed stops the driver before the
// plug-in is touched.
TEST(Driver, BadRunFileExitsWithItsLocation) {
  temp_dir dir;
  const std::string log = dir.file("log");
  const std::string garbage = dir.file("garbage.run");
  write_file(garbage, "%%% this is no run file %%%\n");
  const std::string missing = dir.file("missing.run");
  struct row {
    std::string file;
    std::string prefix;
  };
  // A file that was read but not understood is reported with its line number, a file that could
  // not be opened with its name alone.
  const row rows[] = {{garbage, garbage + ":1: "}, {missing, missing + ": "}};
  for (const row& w : rows) {
    const auto r = run_process(
        {KVO3_DRIVER_PATH, "--plugin", KVO3_FAKE_PLUGIN, w.file, "--", "log=" + log});
    EXPECT_EQ(r.exit_code, 2) << w.file;
    EXPECT_EQ(r.err.rfind(w.prefix, 0), 0u) << r.err;
    // The first line feed must be the last character, so the message is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_GT(r.err.size(), w.prefix.size() + 1) << "with a message";
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(log));
  }
}

// A raw file holds the events of one generation, so a run file whose events
// are not all of the reader's generation is refused at the first such line.
TEST(Driver, RunFileMixingGenerationsIsRefusedWithItsLine) {
  temp_dir dir;
  const std::string log = dir.file("log");
  struct row {
    std::string text;
    std::string message;
  };
  const row rows[] = {
      {"channel A\nevent 1\nevent 2 gen 2024\n",
       ":3: event: gen: 2024 is not the run's generation 2010"},
      {"generation 2024\nevent 1\nchan A 1\nevent 2 gen 2010\n",
       ":4: event: gen: 2010 is not the run's generation 2024"},
      {"channel A\nevent 1\ngenerate 5 gen 2024\ngen-marker A\n",
       ":3: generate: gen: 2024 is not the run's generation 2010"},
  };
  for (const row& w : rows) {
    const std::string run = dir.file("mixed.run");
    write_file(run, w.text);
    const auto r = run_process({KVO3_DRIVER_PATH, "--plugin", KVO3_FAKE_PLUGIN, run, "--", "log=" + log});
    EXPECT_EQ(r.exit_code, 2) << w.text;
    EXPECT_EQ(r.err, run + w.message + " (a raw file holds events of one generation)\n");
    EXPECT_EQ(r.out, "");
    // The refusal comes before the plug-in's start hook, even though the events ahead of the bad
    // line were in order.
    EXPECT_FALSE(file_exists(log));
  }
}

}  // namespace
