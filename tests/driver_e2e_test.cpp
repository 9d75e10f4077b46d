// Whole runs through the driver binary, which loads the built plug-in with
// dlopen as a host does; the output files are compared byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "kvo3_host.h"
#include "plugin_harness.h"
#include "test_support.h"

namespace {

using harness::printf_text;

// Feeds a small run script to the driver through a shell and checks the table, the event-id file
// and the console text it leaves behind. The expected rows are written out by hand, so a change to
// run_text must be matched in the first test. The second test gives the same script to the harness
// inside the test process and requires equal files from both ways of running. The last one starts
// the driver without a script and checks just the shape of the output.
const char* const run_text =
    "# two generations' worth of row features in one small run\n"
    "channel A\n"
    "channel B 3\n"
    "event 100 type 1 time 1700000000:5 status 0x10\n"
    "fast-block time 1700000001:6 status 0x20\n"
    "chan A 9 pulse 5\n"
    "chan B:3 0 pulse 6 status 2\n"
    "event 101 type 2 time 1700000002:7\n"
    "chan A 9 pulse 5\n"
    "chan B:3 0 info-fails\n"
    "event 102 type 1 time 1700000003:8\n";

TEST(DriverRun, WritesTheTableAndTheEventIdFile) {
  test_support::temp_dir dir;
  test_support::write_file(dir.file("run.txt"), run_text);
  // The output files appear in the current directory, hence the cd. Words before the -- are for
  // the driver, those after it for the plug-in.
  const auto r = test_support::run_process(
      {"/bin/sh", "-c", "cd '" + dir.path() + "' && '" KVO3_DRIVER_PATH "' --outmode 1 run.txt -- -evstat"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string head =
      "EventId\tTime\t\t\tEvHeadStatus\t\t\tSrvBlockStatus\t\t\tChanStatus\t\t\tA\t"
      "SrvBlockStatus\t\t\tChanStatus\t\t\tB:3\n";
  const auto ev = [](int type, unsigned n, unsigned tup, unsigned tlow) {
    return printf_text("[%s]%d\t\t%d:%d\t", event_name_itoa(type), n, tup, tlow) + harness::iso_date(tup) + "\t";
  };
  // Event 100 shows the fast block's time and status instead of the header's. Event 101 breaks off
  // at B:3 after the server block status, so its row ends without a channel status or cell. Event
  // 102 lists no channels and gets default cells.
  const std::string want = head + ev(1, 100, 1700000001, 6) +
                           "0x20\t\t\t0x0\t\t\t0x0\t\t\tNot found\t0x0\t\t\t0x2\t\t\tNot found\n" +
                           ev(2, 101, 1700000002, 7) + "0x0\t\t\t0x0\t\t\t0x0\t\t\tNot found\t0x0\t\t\t\n" +
                           ev(1, 102, 1700000003, 8) +
                           "0x0\t\t\t0x0\t\t\t0x0\t\t\tNot found\t0x0\t\t\t0x0\t\t\tNot found\n";
  EXPECT_EQ(test_support::read_file(dir.file("user_out.txt")), want);
  // Type 9 is no data type: no pulse numbers are recorded for it.
  EXPECT_EQ(test_support::read_file(dir.file("user_evids.txt")), "Chan:A\t\nChan:B\t\n");
  EXPECT_NE(r.out.find("kvo3_user_loop(): failed to get Server Block info\n"), std::string::npos);
  // The value is worked out in float and then widened, 1 / 2 * 100 = 50.
  EXPECT_NE(r.out.find(printf_text("Event efficiency: %f \n",
                                   static_cast<double>(static_cast<float>(3 - 1 - 1) / 2.0f * 100.0f))),
            std::string::npos)
      << r.out;
}

TEST(DriverRun, SameBytesAsTheInProcessRun) {
  std::string in_process;
  {
    harness::work_dir dir;
    auto model = harness::parse_run(run_text);
    harness::run_plugin(model, {"-hdf5", "-evstat"});
    // Read while the work_dir still exists; the string is declared outside the block to outlive
    // it.
    in_process = dir.read("user_out.txt") + dir.read("user_evids.txt");
  }
  test_support::temp_dir dir;
  test_support::write_file(dir.file("run.txt"), run_text);
  const auto r = test_support::run_process(
      {"/bin/sh", "-c", "cd '" + dir.path() + "' && '" KVO3_DRIVER_PATH "' run.txt -- -hdf5 -evstat"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(test_support::read_file(dir.file("user_out.txt")) + test_support::read_file(dir.file("user_evids.txt")),
            in_process);
}

TEST(DriverRun, DemoRunCompletes) {
  test_support::temp_dir dir;
  const auto r = test_support::run_process(
      {"/bin/sh", "-c", "cd '" + dir.path() + "' && '" KVO3_DRIVER_PATH "' -- -evstat"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string table = test_support::read_file(dir.file("user_out.txt"));
  // rfind() with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(table.rfind("EventId\tTime\t\t\t", 0), 0u);
  EXPECT_EQ(table.back(), '\n');
  EXPECT_TRUE(test_support::file_exists(dir.file("user_evids.txt")));
}

}  // namespace
