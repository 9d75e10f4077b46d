// The stand-in host's host functions: event-type names, ISO dates, the byte
// swap and the EqData conversions.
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

// Types 0 to 7 have fixed names. Every other value tried, negative ones and both int limits
// included, is rendered as TYPE followed by the decimal number.
TEST(HostFunctions, EventTypeNames) {
  const char* known[] = {"NONE", "PHYS", "CALIB", "PED", "START", "STOP", "EMPTY", "SLOW"};
  for (int t = 0; t < 8; ++t) EXPECT_STREQ(event_name_itoa(t), known[t]);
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
  // The rows cover the epoch, a leap day in a century year, the largest unsigned 32-bit second
  // count and a time before the epoch. The last two fail if the seconds pass through a 32-bit
  // signed or an unsigned type.
  const row rows[] = {{0, "1970-01-01T00:00:00Z"},
                      {1700000000, "2023-11-14T22:13:20Z"},
                      {951782400, "2000-02-29T00:00:00Z"},
                      {4294967295, "2106-02-07T06:28:15Z"},
                      {-1, "1969-12-31T23:59:59Z"}};
  for (const row& w : rows) {
    char text[64];
    // Filling the buffer with x makes a missing terminator show up as trailing characters.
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
  // POSIX TZ offsets count westward, opposite to ISO 8601: XYZ-2 lies two hours east and prints
  // +02:00. XYZ+3:30 moves midnight back to 20:30 on the previous day.
  const row rows[] = {{"XYZ-2", "1970-01-01T02:00:00+02:00"},
                      {"XYZ+3:30", "1969-12-31T20:30:00-03:30"},
                      {"UTC0", "1970-01-01T00:00:00+00:00"}};
  for (const row& w : rows) {
    // The C library picks up the changed variable through tzset. The setting belongs to the whole
    // process and is not restored, so UTC0 remains in force after the last row.
    setenv("TZ", w.tz, 1);
    tzset();
    char text[64];
    create_isodate_from_sec(0, text, false);
    EXPECT_STREQ(text, w.text) << w.tz;
  }
}

TEST(HostFunctions, IsoDateOfAnUnrepresentableTime) {
  char text[64];
  std::memset(text, 'x', sizeof text);
  // The year of this time does not fit the int field of struct tm, so the calendar conversion
  // fails and a date of zeros is written in the usual format.
  create_isodate_from_sec(std::numeric_limits<time_t>::max(), text, true);
  EXPECT_STREQ(text, "0000-00-00T00:00:00Z");
}

// The count is in two-byte words, not bytes: 3 swaps the first six bytes and leaves 7 and 8 alone.
// Zero and negative counts change nothing.
TEST(HostFunctions, Swap2InPlaceAndIntoAnotherBuffer) {
  const unsigned char source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct row {
    int nwords;
    std::vector<unsigned char> expected;
  };
  const row rows[] = {{0, {1, 2, 3, 4, 5, 6, 7, 8}},
                      {1, {2, 1, 3, 4, 5, 6, 7, 8}},
                      {3, {2, 1, 4, 3, 6, 5, 7, 8}},
                      {4, {2, 1, 4, 3, 6, 5, 8, 7}},
                      {-2, {1, 2, 3, 4, 5, 6, 7, 8}}};
  for (const row& w : rows) {
    std::vector<unsigned char> in(source, source + 8);
    // Source and destination are the same buffer, so both bytes of a pair must be read before
    // either is overwritten.
    kvo3_swap2(in.data(), in.data(), w.nwords);
    EXPECT_EQ(in, w.expected) << "in place, " << w.nwords;
    // The output starts as a copy of the source, which lets one expected array serve both modes,
    // since bytes past the count keep their old values.
    std::vector<unsigned char> src(source, source + 8), out(source, source + 8);
    kvo3_swap2(src.data(), out.data(), w.nwords);
    EXPECT_EQ(out, w.expected) << "copy, " << w.nwords;
    EXPECT_EQ(src, std::vector<unsigned char>(source, source + 8));
  }
}

// The conversion receives only header pointers, yet the result carries the selected channel's
// name, pulse and length. SetProp must therefore select the channel before its headers are passed
// on.
TEST(HostFunctions, EqDataConversionThroughTheChannelHeader) {
  event_data ev;
  ev.channels.push_back(channel("EQ:1", 5));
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
  ASSERT_EQ(kvo3_daq_to_eqdata(nullptr, acc.GetServBlockHead_2010(), acc.GetChanHead_2010(), &out, false), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->channel, "EQ:1");
  EXPECT_EQ(out->generation, 2010);
  EXPECT_EQ(out->pulse, 0x123456789ull);
  EXPECT_EQ(out->length, 64);
  EqData* first = out;

  acc.SetProp(eq2);
  ASSERT_EQ(kvo3_daq_to_eqdata(nullptr, acc.SrvbHeader_2010, acc.ChanHeader_2010, &out, false), 0);
  // The returned object is reused, so a caller must take what it needs from it before converting
  // the next channel.
  EXPECT_EQ(out, first) << "the next conversion replaces the object";
  EXPECT_EQ(out->channel, "EQ2");

  acc.SetProp(bad);
  EXPECT_NE(kvo3_daq_to_eqdata(nullptr, acc.SrvbHeader_2010, acc.ChanHeader_2010, &out, false), 0);
  // A failed conversion also clears the output pointer, so the previous result cannot be mistaken
  // for a new one.
  EXPECT_EQ(out, nullptr);

  acc.SetProp(eq1);
  // A second accessor on the same event and channel has headers of its own. Pairing its block
  // header with the first accessor's channel header is refused, as is a null header or a null
  // output.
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

// The pulse needs 40 bits and must come through uncut.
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
  // GetServBlockHead_2010 is null for a 2024 event, so the 2010 conversion has no block header to
  // work from and fails.
  EXPECT_NE(kvo3_daq_to_eqdata(nullptr, acc.GetServBlockHead_2010(), acc.GetChanHead_2010(), &out, false), 0);
}

}  // namespace
