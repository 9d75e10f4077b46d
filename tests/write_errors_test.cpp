// Writing the output table and the event-ID file onto a full device: the
// loss is reported once per file with what it lost, and the run goes on
// with its results.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kvo3_daq_user.h"
#include "plugin_harness.h"

namespace {

std::string many_events(int n) {
  std::string s = "channel A\nchannel B 1\n";
  for (int k = 1; k <= n; ++k) s += "event " + std::to_string(k) + "\nchan A 2 pulse " + std::to_string(k) + "\n";
  return s;
}

const std::string no_space = std::strerror(ENOSPC);

TEST(WriteErrors, FullDeviceUnderTheTableIsReportedOnce) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full on this machine";
  harness::work_dir dir;
  // Enough rows to need several chunks.
  auto model = harness::parse_run(many_events(30000));
  const auto r = harness::run_plugin(model, {"-out", "/dev/full"});
  EXPECT_EQ(r.init, 0);
  EXPECT_EQ(r.end, 0);
  for (int v : r.loops) ASSERT_EQ(v, 0);
  // Nothing reaches the device, the header row neither.
  EXPECT_EQ(r.err, "kvo3_daq_user: failed to write /dev/full: " + no_space + "; all of it is lost\n");
  EXPECT_NE(r.out.find("kvo3_user_end(): /dev/full: all of it is lost !!!\n"), std::string::npos);
  EXPECT_EQ(fd, nullptr);
}

TEST(WriteErrors, FullDeviceUnderTheEventIdFileIsReported) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full on this machine";
  harness::work_dir dir;
  ASSERT_EQ(symlink("/dev/full", "user_evids.txt"), 0);
  auto model = harness::parse_run(many_events(3));
  const auto r = harness::run_plugin(model, {"-evstat", "-nodump"});
  EXPECT_EQ(r.end, 0);
  EXPECT_EQ(r.err,
            "kvo3_daq_user: failed to write ./user_evids.txt: " + no_space + "; lines from channel 0 on are lost\n");
  EXPECT_NE(r.out.find("   Bad chans: 0\n"), std::string::npos);
  EXPECT_NE(r.out.find("kvo3_user_end(): ./user_evids.txt: lines from channel 0 on are lost !!!\n"),
            std::string::npos);
  EXPECT_EQ(fdids, nullptr);
}

TEST(WriteErrors, ASuccessfulRunReportsNothing) {
  harness::work_dir dir;
  auto model = harness::parse_run(many_events(30000));
  const auto r = harness::run_plugin(model, {"-evstat"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("are lost"), std::string::npos);
  const std::string table = dir.read("user_out.txt");
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 30001);
}

}  // namespace
