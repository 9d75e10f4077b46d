// Writing the output table and the event-ID file onto a full device: the
// loss is reported once per file with what it lost, and the run goes on
// with its results.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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
  EXPECT_NE(r.out.find("kvo3_user_end(): ./user_evids.txt: lines from channel 0 on are lost !!!\n"), std::string::npos);
  EXPECT_EQ(fdids, nullptr);
}

// The first `n` lines of `text`.
std::string first_lines(const std::string& text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t k = 0; k < n && at != std::string::npos; ++k) {
    at = text.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? text : text.substr(0, at);
}

struct limit_case {
  std::string title;
  std::size_t past_row_end;  // the file-size limit, in bytes past the end of row 1000
  friend void PrintTo(const limit_case& c, std::ostream* os) { *os << c.title; }
};

class FileSizeLimit : public testing::TestWithParam<limit_case> {};

// A file-size limit (RLIMIT_FSIZE) stops the table's writes at a byte of
// its own choosing: at the end of row 1000 or inside row 1001. Either way
// the table keeps exactly the header and rows 1 to 1000, and names event
// 1001 as the first row lost.
TEST_P(FileSizeLimit, CutsTheTableBackToItsLastWholeRow) {
  harness::work_dir dir;
  auto model = harness::parse_run(many_events(3000));
  const auto whole = harness::run_plugin(model, {"-out", "whole.txt"});
  ASSERT_EQ(whole.err, "");
  const std::string want = dir.read("whole.txt");
  const std::string kept = first_lines(want, 1001);
  ASSERT_LT(kept.size() + GetParam().past_row_end, want.size());

  signal(SIGXFSZ, SIG_IGN);
  const rlim_t limit = kept.size() + GetParam().past_row_end;
  const struct rlimit lim = {limit, limit};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto again = harness::parse_run(many_events(3000));
  const auto r = harness::run_plugin(again, {"-out", "cut.txt"});
  EXPECT_EQ(r.init, 0);
  EXPECT_EQ(r.loops, std::vector<int>(3000, 0));
  EXPECT_EQ(r.end, 0);
  const std::string got = dir.read("cut.txt");
  EXPECT_EQ(got.size(), kept.size());
  EXPECT_TRUE(got == kept);
  EXPECT_EQ(r.err, "kvo3_daq_user: failed to write cut.txt: " + std::string(std::strerror(EFBIG)) +
                       "; rows from event 1001 on are lost\n");
  EXPECT_NE(r.out.find("kvo3_user_end(): cut.txt: rows from event 1001 on are lost !!!\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, FileSizeLimit,
                         testing::Values(limit_case{"AtARowEnd", 0}, limit_case{"InsideARow", 10}), harness::by_title());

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
