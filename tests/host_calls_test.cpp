// The plug-in's calls through types that the host header chooses, over
// accessors and functions declared here in other ways than host/ does.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host_calls.h"

namespace {

namespace host = kvo3::host;

// Two pointers to distinct objects stand for raw headers.
int chan_object = 0;
int block_object = 0;
kvo3_chan_header_2010* const some_chan = reinterpret_cast<kvo3_chan_header_2010*>(&chan_object);
kvo3_srvb_header_2010* const some_block = reinterpret_cast<kvo3_srvb_header_2010*>(&block_object);

// An accessor that declares the fields only.
struct fields_only {
  int data_2010 = 0;
  int data_2024 = 0;
  kvo3_chan_header_2010* ChanHeader_2010 = some_chan;
  kvo3_srvb_header_2010* SrvbHeader_2010 = some_block;
};

// An accessor that also declares the queries, answering other pointers
// (typed void*) so that the test sees which one was used.
struct with_queries : fields_only {
  int calls = 0;
  void* GetChanHead_2010() {
    ++calls;
    return &block_object;
  }
  void* GetServBlockHead_2010() {
    ++calls;
    return &chan_object;
  }
};

struct flags_case {
  int d2010, d2024;
  bool chan, block;  // whether the fields are answered
};

TEST(HostCalls, RawHeadersReadFromTheFieldsWithoutTheQueries) {
  const flags_case cases[] = {{0, 0, false, false}, {1, 0, true, true}, {0, 1, true, false}, {1, 1, true, true}};
  for (const flags_case& c : cases) {
    fields_only d;
    d.data_2010 = c.d2010;
    d.data_2024 = c.d2024;
    EXPECT_EQ(host::chan_head_of(&d), c.chan ? some_chan : nullptr) << c.d2010 << c.d2024;
    EXPECT_EQ(host::srvb_head_2010_of(&d), c.block ? some_block : nullptr) << c.d2010 << c.d2024;
  }
}

TEST(HostCalls, RawHeadersFromTheQueriesWhereDeclared) {
  with_queries d;  // flags clear: the fields alone would answer none
  EXPECT_EQ(static_cast<void*>(host::chan_head_of(&d)), static_cast<void*>(&block_object));
  EXPECT_EQ(static_cast<void*>(host::srvb_head_2010_of(&d)), static_cast<void*>(&chan_object));
  EXPECT_EQ(d.calls, 2);
}

// A 2024 accessor whose 64-bit numbers are unsigned long long.
struct numbers_ull {
  bool write = true;
  unsigned long long* seen = nullptr;
  int GetEventInfo_2024(unsigned long long* number, int* type, unsigned*, unsigned*, unsigned*, int*, int*) {
    seen = number;
    if (write && number != nullptr) *number = 0xFFFFFFFF00000001ull;
    if (type != nullptr) *type = 7;
    return 3;
  }
  int GetServBlockInfo_2024(unsigned*, unsigned*, int*, unsigned long long* pulse, int*, int*, int*) {
    seen = pulse;
    if (write && pulse != nullptr) *pulse = 0x8000000000000000ull;
    return 4;
  }
};

TEST(HostCalls, SixtyFourBitNumbersOfAnotherSpelling) {
  numbers_ull d;
  uint64_t number = 0;
  int type = 0;
  EXPECT_EQ(host::event_info_2024(&d, &number, &type, nullptr, nullptr, nullptr, nullptr, nullptr), 3);
  EXPECT_EQ(number, 0xFFFFFFFF00000001ull);
  EXPECT_EQ(type, 7);
  uint64_t pulse = 0;
  EXPECT_EQ(host::serv_block_info_2024(&d, nullptr, nullptr, nullptr, &pulse, nullptr, nullptr, nullptr), 4);
  EXPECT_EQ(pulse, 0x8000000000000000ull);
  // An absent output stays absent; an unwritten one keeps its value.
  EXPECT_EQ(host::serv_block_info_2024(&d, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 4);
  EXPECT_EQ(d.seen, nullptr);
  d.write = false;
  pulse = 12345;
  host::serv_block_info_2024(&d, nullptr, nullptr, nullptr, &pulse, nullptr, nullptr, nullptr);
  EXPECT_EQ(pulse, 12345u);
}

struct frames {
  char buffer[4] = {1, 2, 3, 4};
  char* GetImage() { return buffer; }
};
struct names {
  const char* get_channel_name(int i, int* sub) {
    *sub = i;
    return "NAME";
  }
};

TEST(HostCalls, ResultsOfOtherPointerTypes) {
  frames f;
  EXPECT_EQ(host::frame_of(&f), reinterpret_cast<unsigned char*>(f.buffer));
  names n;
  int sub = -1;
  char* name = host::channel_name(&n, 5, &sub);
  EXPECT_STREQ(name, "NAME");
  EXPECT_EQ(sub, 5);
}

TEST(HostCalls, EventNameTexts) {
  const char* none = nullptr;
  EXPECT_EQ(host::text_of(none), "(null)");
  char word[] = "PHYS";
  char* mutable_text = word;
  EXPECT_EQ(host::text_of(mutable_text), "PHYS");
  const std::string owned = "CALIB";
  EXPECT_EQ(host::text_of(owned), "CALIB");
  const std::string empty;
  EXPECT_EQ(host::text_of(empty), "");
}

// A conversion declared with other raw-header types and an int flag.
struct eq_call {
  const void* slot = &chan_object;
  const void* block = nullptr;
  const void* chan = nullptr;
  EqData** out = nullptr;
  int copy = -1;
} last_eq;
int other_eqdata(const void* slot, short* block, void* chan, EqData** out, int copy) {
  last_eq = {slot, block, chan, out, copy};
  return 9;
}

TEST(HostCalls, ControlSystemConversionOfOtherTypes) {
  EqData* eq = nullptr;
  EXPECT_EQ(host::to_eqdata(&other_eqdata, some_block, some_chan, &eq), 9);
  EXPECT_EQ(last_eq.slot, nullptr);
  EXPECT_EQ(last_eq.block, static_cast<const void*>(some_block));
  EXPECT_EQ(last_eq.chan, static_cast<const void*>(some_chan));
  EXPECT_EQ(last_eq.out, &eq);
  EXPECT_EQ(last_eq.copy, 0);
}

TEST(HostCalls, PointersKeepTheirAddress) {
  int x = 0;
  EXPECT_EQ(host::pointer_as<void*>(&x), static_cast<void*>(&x));
  EXPECT_EQ(host::pointer_as<int*>(static_cast<void*>(&x)), &x);
  const void* cv = &x;
  EXPECT_EQ(host::pointer_as<unsigned char*>(cv), reinterpret_cast<unsigned char*>(&x));
  EXPECT_EQ(host::pointer_as<uint16_t*>(&x), reinterpret_cast<uint16_t*>(&x));
  EXPECT_EQ(host::pointer_as<short*>(nullptr), nullptr);
}

}  // namespace
