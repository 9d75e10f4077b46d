// The stand-in host's reader classes: channel names, event counts, descriptors.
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
#include "standin_objects.h"

using namespace standin;

namespace {

// Shared body for both reader types; Reader must be constructible from a run_model and offer the
// two getters used here.
template <typename Reader>
void check_channel_names() {
  run_model m;
  // The third entry's false flag makes its name come back as null, and its 7 must not reach the
  // caller.
  m.channels = {{"A", true, -1}, {"B", true, 3}, {"", false, 7}};
  Reader r(m);
  EXPECT_EQ(r.get_number_of_channels(), 3);
  struct row {
    int index;
    const char* name;  // null: no name
    int sub;  // expected *sub (sentinel 77 when untouched)
  };
  // Indices -1 and 3 lie just outside the table's 0..2. They behave like unnamed channel 2: null
  // result, *sub left at 77.
  const row rows[] = {{-1, nullptr, 77}, {0, "A", -1}, {1, "B", 3}, {2, nullptr, 77}, {3, nullptr, 77}};
  for (const row& w : rows) {
    int sub = 77;
    const char* got = r.get_channel_name(w.index, &sub);
    if (w.name) {
      ASSERT_NE(got, nullptr) << w.index;
      EXPECT_STREQ(got, w.name) << w.index;
      // Comparing addresses, not text: the result points into the model's own string, so the model
      // must outlive it.
      EXPECT_EQ(got, m.channels[static_cast<std::size_t>(w.index)].name.c_str()) << "names stay owned by the reader";
    } else {
      EXPECT_EQ(got, nullptr) << w.index;
    }
    EXPECT_EQ(sub, w.sub) << w.index;
  }
  // Set after the reader was built, yet the next call returns 9 and not the table's 3: the reader
  // consults the model at call time.
  m.channel_count = 9;
  EXPECT_EQ(r.get_number_of_channels(), 9);
}

TEST(Reader, ChannelNamesAndSubChannels2010) { check_channel_names<reader_2010>(); }
TEST(Reader, ChannelNamesAndSubChannels2024) { check_channel_names<reader_2024>(); }

TEST(Reader, EventCounts) {
  run_model m;
  m.events.resize(4);
  m.empty_events = 2;
  reader_2010 r10(m);
  reader_2024 r24(m);
  EXPECT_EQ(r10.get_number_of_events(), 4);
  EXPECT_EQ(r24.get_number_of_empty_events(), 2);
  // An explicit count wins over the four stored events, again for readers that already exist.
  m.events_count = 100;
  EXPECT_EQ(r10.get_number_of_events(), 100);
  EXPECT_EQ(r24.get_number_of_events(), 100);
}

// Five channels give three descriptors: the second B is a duplicate and the unnamed entry is
// skipped.
TEST(Reader, DefaultDescriptorsOnePerDistinctNameInTableOrder) {
  run_model m;
  // Longer than the 256-byte daq_name, so 255 characters and the terminator remain.
  const std::string longname(300, 'x');
  m.channels = {{"B", true, 0}, {"A", true, -1}, {"B", true, 1}, {"", false, -1}, {longname, true, -1}};
  reader_2010 r(m);
  std::vector<chan_descr_2010*>* d = r.get_descr_list();
  ASSERT_EQ(d->size(), 3u);
  EXPECT_STREQ((*d)[0]->daq_name, "B");
  EXPECT_STREQ((*d)[1]->daq_name, "A");
  EXPECT_EQ(std::string((*d)[2]->daq_name), longname.substr(0, 255));
  EXPECT_EQ((*d)[2]->daq_name[255], '\0');
}

TEST(Reader, GivenDescriptorsAreUsedAsListed) {
  run_model m;
  m.channels = {{"A", true, -1}};
  // C is absent from the channel table and listed twice; a given list is neither checked against
  // the table nor stripped of duplicates.
  m.descriptors = std::vector<std::string>{"C", "A", "C"};
  reader_2024 r(m);
  std::vector<chan_descr_2010*>* d = r.get_descr_list();
  ASSERT_EQ(d->size(), 3u);
  EXPECT_STREQ((*d)[0]->daq_name, "C");
  EXPECT_STREQ((*d)[1]->daq_name, "A");
  EXPECT_STREQ((*d)[2]->daq_name, "C");
  // Equal names still get separate objects, so a change to one leaves the other alone.
  EXPECT_NE((*d)[0], (*d)[2]);
}

}  // namespace
