// Long runs. 200,000 events with every data type: the plug-in's memory
// stays flat apart from the pulse-number list that grows by one entry per
// event. A shorter run through the driver is clean under valgrind memcheck
// (LeakSanitizer checks the same run in the sanitizer build).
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
#include "plugin_harness.h"
#include "standin_host.h"
#include "test_support.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// A run of `events` events over nine channels, one or more of every data
// type: marker, single value, name-value list, spectrum of two members with
// statistics, one-, two- and three-byte frames, control-system data (every
// fifth event's conversion fails) and an unknown type. Pulse numbers change
// with every event on TRIG and stay on the others.
std::string every_type_run(int events) {
  std::ostringstream s;
  s << "generation 2010\n"
       "channel TRIG\nchannel VAL\nchannel NV 1\nchannel SPEC\nchannel CAM8\nchannel CAM16\n"
       "channel EQ\nchannel OLD\nchannel RGB\n";
  for (int e = 1; e <= events; ++e) {
    s << "event " << e << " type 1 time " << 1262304000 + e / 10 << ":" << (e % 10) * 100000 << "\n";
    s << "fast-block time " << 1262304000 + e / 10 << ":" << (e % 10) * 100000 + 1 << " pulse " << e << "\n";
    s << "chan TRIG 1 pulse " << e << "\n";
    s << "chan VAL 2 pulse 7\nsingle " << e % 97 << ".25\n";
    s << "chan NV:1 2 pulse 7\nnv X " << e % 13 << "\nnv Y -2.5\n";
    s << "chan SPEC 3 pulse 7\nmember 0 1 8 1 0 1 2 3 4 5 6 7 " << e % 31 << "\nstat 0x7 1 2 3\n";
    s << "member 0.5 2 2 2 1 nan 1 inf 0\n";
    s << "chan CAM8 4 pulse 7\nframe 1 64\ngeometry 0 1 8 0 1 8\nfill " << e % 256 << "\nheader frame=" << e << "\n";
    s << "chan CAM16 4 pulse 7\nframe 2 32\ngeometry 0 1 4 0 1 4\nfill ramp\n";
    s << "chan EQ 5 pulse 7\n" << (e % 5 == 0 ? "eqdata-fails\n" : "");
    s << "chan OLD 9 pulse 7\n";
    s << "chan RGB 4 pulse 7\nframe 3 12\ngeometry 0 1 2 0 1 2\nfill 9\n";
  }
  return s.str();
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
  constexpr int templates = 8;
  constexpr int events = 200000;
  constexpr int warm = 2000;  // the table buffer, stdio and the lists' first growth
  harness::work_dir dir;
  standin::run_model model = harness::parse_run(every_type_run(templates));
  char w0[] = "host", w1[] = "-out", w2[] = "/dev/null", w3[] = "-evstat", w4[] = "-xdump", w5[] = "d.xml",
       w6[] = "-imdump", w7[] = "img", w8[] = "-imbin", w9[] = "-hdf5";
  char* argv[] = {w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, nullptr};
  ASSERT_EQ(mkdir("img", 0700), 0);
  standin::reader_2010 reader(model);
  standin::event_accessor accessor;

  long at_warm = 0, peak = 0, at_half = 0, at_end = 0;
  int failed = 0;
  const auto console = harness::capture([&] {
    ASSERT_EQ(kvo3_user_init_2010(10, argv, &reader), 0);
    for (int k = 0; k < events; ++k) {
      standin::event_data& ev = model.events[static_cast<std::size_t>(k % templates)];
      ev.number = static_cast<uint64_t>(k) + 1;
      ev.channels[0].block.pulse = static_cast<uint64_t>(k) + 1;  // TRIG: a new pulse every event
      accessor.set_event(ev);
      if (kvo3_user_loop(&accessor) != 0) ++failed;
      if (k + 1 == warm) at_warm = resident_kib();
      if ((k + 1) % 10000 == 0) {
        const long now = resident_kib();
        peak = std::max(peak, now);
        if (k + 1 == events / 2) at_half = now;
      }
    }
    at_end = resident_kib();
    kvo3_user_end_2010(&reader);
  });

  EXPECT_EQ(failed, 0);
  ASSERT_EQ(eventids[0].size(), static_cast<std::size_t>(events));
  for (int i = 1; i < 9; ++i) EXPECT_EQ(eventids[i].size(), i == 7 ? 0u : 1u) << i;  // OLD: unknown type
  // The one growing list holds 4 bytes per entry (its capacity at most
  // twice that); nothing else may grow by more than 1 MiB.
  const long list_kib = static_cast<long>(eventids[0].capacity() * sizeof(int) / 1024);
  const long bound = list_kib + 1024;
  std::cout << "long run: " << events << " events; RSS " << at_warm << " KiB after " << warm
            << " events, " << at_half << " KiB at half, " << at_end << " KiB at the end, peak of the samples "
            << peak << " KiB; pulse list " << list_kib << " KiB\n";
  EXPECT_LE(peak - at_warm, bound);
  EXPECT_LE(at_end - at_half, bound);
  // Every frame reached the binary image files, and every conversion
  // failure was reported.
  const std::string bin8 = test_support::read_file("img/CAM8.bin");
  std::size_t frames = 0;
  for (std::size_t p = 0; (p = bin8.find("\n8 8 1\n", p)) != std::string::npos; ++p) ++frames;
  EXPECT_EQ(frames, static_cast<std::size_t>(events));
  std::size_t failures = 0, expected = 0;
  for (std::size_t p = 0; (p = console.out.find("!!!Failed to extract data of type EqData!!!\n", p)) != std::string::npos;
       ++p)
    ++failures;
  for (int k = 0; k < events; ++k) expected += (k % templates + 1) % 5 == 0;
  EXPECT_EQ(failures, expected);
}

// The same kind of run through the driver, shorter: under valgrind memcheck
// in the normal build, directly in the sanitizer build (where
// LeakSanitizer checks the driver's exit).
TEST(LongRun, ShortRunIsCleanUnderTheMemoryChecker) {
  const bool valgrind = !sanitized && std::system("valgrind --version >/dev/null 2>&1") == 0;
  if (!sanitized && !valgrind) GTEST_SKIP() << "valgrind is not installed";
  harness::work_dir dir;
  ASSERT_EQ(mkdir("img", 0700), 0);
  test_support::write_file(dir.path() + "/every.run", every_type_run(300));
  std::vector<std::string> cmd;
  if (valgrind) cmd = {"valgrind", "--error-exitcode=1", "--leak-check=full", "--quiet"};
  for (const char* w : {KVO3_DRIVER_PATH, "every.run", "--", "-evstat", "-xdump", "d.xml", "-imdump", "img", "-imbin"})
    cmd.emplace_back(w);
  const auto r = test_support::run_process(cmd, 600);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("kvo3_standin_run: 300 events, 0 failed\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ERROR SUMMARY"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
  const std::string table = dir.read("user_out.txt");
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 301);
}

}  // namespace
