// Long runs. 200,000 generated events with every data type: the plug-in's
// memory stays flat apart from the pulse-number lists, which grow by one
// entry per event. A shorter run through the driver is clean under valgrind
// memcheck (LeakSanitizer checks the same run in the sanitizer build).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kvo3_daq_user.h"
#include "generator.h"
#include "plugin_harness.h"
#include "standin_host.h"
#include "test_support.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// A generated run over nine channels, one or more of every data type:
// marker, single value, name-value list, spectrum of two members of two
// groups with statistics, frames of one, two and three bytes per pixel,
// control-system data, and a channel no event delivers (the default cell).
// One explicit event comes first, then `events` generated ones with faults
// of every kind. Every generated channel has a new pulse number in every
// event, so its pulse-number list grows by one entry per event.
std::string generated_run(int events) {
  std::ostringstream s;
  s << "generation 2010\n"
       "channel TRIG\nchannel VAL\nchannel NV 1\nchannel SPEC\nchannel CAM8\nchannel CAM16\n"
       "channel RGB\nchannel EQ\nchannel OLD\n"
       "event 1 type 1 time 1262304000:0\nchan OLD 9 pulse 1\n"
    << "generate " << events << " seed 11 first 2 time 1262304000:100000 period 100000\n"
    << "gen-marker TRIG\ngen-single VAL range -5 5\ngen-nv NV 4 sub 1\n"
       "gen-spectrum SPEC 2 16 groups 2 stat 0x7\ngen-image CAM8 8 8 1\ngen-image CAM16 4 4 2 bits 12\n"
       "gen-image RGB 2 2 3\ngen-eqdata EQ\n"
       "gen-faults missing-frame 0.01 failed-query 0.01 bad-status 0.001 nan 0.01\n";
  return s.str();
}

constexpr int generated_channels = 8;  // all but OLD

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// Bytes held by the pulse-number lists of the generated channels.
long lists_kib() {
  std::size_t bytes = 0;
  for (int i = 0; i < generated_channels; ++i) bytes += eventids[i].capacity() * sizeof(int);
  return static_cast<long>(bytes / 1024);
}

// Resident set of this process in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(LongRun, MemoryStaysFlatApartFromThePulseList) {
  if (sanitized) GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine; RSS says nothing there";
  constexpr int events = 200000;
  constexpr int warm = 2000;  // the table buffer, stdio and the lists' first growth
  harness::work_dir dir;
  standin::run_model model = harness::parse_run(generated_run(events));
  const harness::start_words w = harness::plugin_words(
      {"-out", "/dev/null", "-evstat", "-xdump", "d.xml", "-imdump", "img", "-imbin", "-hdf5"});
  ASSERT_EQ(mkdir("img", 0700), 0);
  standin::reader_2010 reader(model);
  standin::event_accessor accessor;

  long at_warm = 0, lists_at_warm = 0, at_half = 0, lists_at_half = 0, peak = 0, at_end = 0;
  int seen = 0;
  int failed = 0;
  const auto console = harness::capture([&] {
    ASSERT_EQ(kvo3_user_init_2010(w.argc, w.argv, &reader), 0);
    standin::event_source source(model);
    while (standin::event_data* ev = source.next()) {
      accessor.set_event(*ev);
      if (kvo3_user_loop(&accessor) != 0) ++failed;
      ++seen;
      if (seen == warm) {
        at_warm = resident_kib();
        lists_at_warm = lists_kib();
      }
      if (seen % 10000 == 0) {
        const long now = resident_kib();
        peak = std::max(peak, now);
        if (seen == events / 2) {
          at_half = now;
          lists_at_half = lists_kib();
        }
      }
    }
    at_end = resident_kib();
    kvo3_user_end_2010(&reader);
  });

  ASSERT_EQ(seen, events + 1);
  EXPECT_EQ(failed, 0);
  for (int i = 0; i < generated_channels; ++i) EXPECT_EQ(eventids[i].size(), static_cast<std::size_t>(events)) << i;
  EXPECT_EQ(eventids[8].size(), 0u);  // OLD: never delivered
  // The resident set may grow by what the lists grew, plus 1 MiB.
  const long lists_at_end = lists_kib();
  std::cout << "long run: " << events << " generated events; RSS " << at_warm << " KiB after " << warm << " events, "
            << at_half << " KiB at half, " << at_end << " KiB at the end, highest sample " << peak
            << " KiB; pulse lists " << lists_at_warm << ", " << lists_at_half << ", " << lists_at_end << " KiB\n";
  EXPECT_LE(peak - at_warm, lists_at_end - lists_at_warm + 1024);
  EXPECT_LE(at_end - at_half, lists_at_end - lists_at_half + 1024);
  // The run did its work: frames appended (all but the missing and the
  // invalid ones, about 2 percent), conversion failures and bad channels
  // reported, the image writer never refused.
  const std::size_t frames = count_of(test_support::read_file("img/CAM8.bin"), "\n8 8 1\n");
  EXPECT_GT(frames, static_cast<std::size_t>(events) * 95 / 100);
  EXPECT_LT(frames, static_cast<std::size_t>(events));
  EXPECT_GT(count_of(console.out, "!!!Failed to extract data of type EqData!!!\n"), 0u);
  EXPECT_GT(count_of(console.out, " Image.nframe:") + count_of(console.out, "No image parameters availanle\n"), 0u);
  EXPECT_EQ(count_of(console.out, "Failed to dump image"), 0u);
  EXPECT_NE(
      console.out.find(harness::printf_text("READER FINISHED statistics: events: %d  empty_events:%d\n", events + 1, 0)),
      std::string::npos);
}

// The same kind of run through the driver, shorter: under valgrind memcheck
// in the normal build, directly in the sanitizer build (where
// LeakSanitizer checks the driver's exit).
TEST(LongRun, ShortRunIsCleanUnderTheMemoryChecker) {
  const bool valgrind = !sanitized && std::system("valgrind --version >/dev/null 2>&1") == 0;
  if (!sanitized && !valgrind) GTEST_SKIP() << "valgrind is not installed";
  harness::work_dir dir;
  ASSERT_EQ(mkdir("img", 0700), 0);
  test_support::write_file(dir.path() + "/every.run", generated_run(300));
  std::vector<std::string> cmd;
  if (valgrind) cmd = {"valgrind", "--error-exitcode=1", "--leak-check=full", "--quiet"};
  for (const char* w : {KVO3_DRIVER_PATH, "every.run", "--", "-evstat", "-xdump", "d.xml", "-imdump", "img", "-imbin"})
    cmd.emplace_back(w);
  const auto r = test_support::run_process(cmd, 600);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("kvo3_standin_run: 301 events, 0 failed\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ERROR SUMMARY"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
  const std::string table = dir.read("user_out.txt");
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 302);
}

}  // namespace
