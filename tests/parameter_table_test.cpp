// The parameter table's shared `num`: whichever of an entry's two arrays is
// not null holds `num` records, also when a spectrum raises `num` after a
// frame header was captured; the captured header stays.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvo3_daq_user.h"
#include "plugin_harness.h"

namespace {

const std::string frame_event =
    "event 1\nchan X 4 pulse 1\nframe 1 4\ngeometry 0 1 2 0 1 2\nfill ramp\n"
    "header width=2 height=2 frame=77 scale_x=1.5 ispare4=-9\n";

std::vector<unsigned char> bytes_of(const kvo3_image_ext_frame_head& h) {
  const auto* p = reinterpret_cast<const unsigned char*>(&h);
  return {p, p + sizeof h};
}

TEST(ParameterTable, SpectrumAfterAFrameGrowsTheFrameArrayWithIt) {
  harness::work_dir dir;
  // The frame alone: the header as captured.
  std::vector<unsigned char> captured;
  {
    auto model = harness::parse_run("channel X\n" + frame_event);
    const auto r = harness::run_plugin(model, {"-xdump"});
    ASSERT_EQ(r.init, 0);
    ASSERT_NE(spectprms, nullptr);
    ASSERT_EQ(spectprms[0].num, 1);
    ASSERT_NE(spectprms[0].iparams, nullptr);
    captured = bytes_of(spectprms[0].iparams[0]);
  }
  // The same frame, then a spectrum of three members on the same channel.
  auto model = harness::parse_run("channel X\n" + frame_event +
                                  "event 2\nchan X 3 pulse 2\nmember 0 1 1 1 0 4\nmember 0 1 1 1 0 5\n"
                                  "member 1 2 1 1 0 6\n");
  const auto r = harness::run_plugin(model, {"-xdump"});
  ASSERT_EQ(r.init, 0);
  ASSERT_NE(spectprms, nullptr);
  const dim_params& e = spectprms[0];
  ASSERT_EQ(e.num, 3);
  ASSERT_NE(e.params, nullptr);
  ASSERT_NE(e.iparams, nullptr);
  EXPECT_EQ(e.params[2].start, 1.0f);
  EXPECT_EQ(e.params[2].inc, 2.0f);
  // Three frame records: the captured header, then two zeroed ones.
  EXPECT_EQ(bytes_of(e.iparams[0]), captured);
  const std::vector<unsigned char> zero(sizeof(kvo3_image_ext_frame_head), 0);
  EXPECT_EQ(bytes_of(e.iparams[1]), zero);
  EXPECT_EQ(bytes_of(e.iparams[2]), zero);
  // The description shows the three spectra and the one frame.
  const std::string xml = dir.read("user_descr.xml");
  EXPECT_NE(xml.find("num=\"3\""), std::string::npos) << xml;
}

// A frame after a spectrum finds num records to hold, and fills the first.
TEST(ParameterTable, FrameAfterASpectrumGetsNumRecords) {
  harness::work_dir dir;
  auto model = harness::parse_run("channel X\nevent 1\nchan X 3 pulse 1\nmember 0 1 1 1 0 4\nmember 0 1 1 1 0 5\n" +
                                  frame_event.substr(std::strlen("event 1\n")).insert(0, "event 2\n"));
  const auto r = harness::run_plugin(model, {"-xdump"});
  ASSERT_EQ(r.init, 0);
  ASSERT_NE(spectprms, nullptr);
  const dim_params& e = spectprms[0];
  ASSERT_EQ(e.num, 2);
  ASSERT_NE(e.iparams, nullptr);
  EXPECT_EQ(e.iparams[0].frame, 77u);
  EXPECT_EQ(e.iparams[0].ispare4, -9);
  const std::vector<unsigned char> zero(sizeof(kvo3_image_ext_frame_head), 0);
  EXPECT_EQ(bytes_of(e.iparams[1]), zero);
}

}  // namespace
