// Configuring the project as a user does: the library needs neither the
// test nor the benchmark libraries, warnings are errors only when asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using test_support::run_process;

// Runs CMake on the source tree in a fresh build directory and judges the project's options by the
// exit code, the console text and the exported compile commands. Each test works in its own
// temp_dir, calls configure() with extra -D words and searches the returned strings. The project
// is not built here: the sources and flags a build would use are read from compile_commands.json.
// That text stays empty when the file does not exist, so a search that expects to find nothing
// proves something only once the exit code has been checked.
struct configured {
  int exit_code = -1;
  std::string output;
  std::string commands;  // compile_commands.json
};

configured configure(const test_support::temp_dir& dir, std::vector<std::string> extra) {
  std::vector<std::string> argv = {KVO3_CMAKE,
                                   "-S",
                                   KVO3_SOURCE_DIR,
                                   "-B",
                                   dir.file("build"),
                                   "-G",
                                   KVO3_GENERATOR,
                                   "-DCMAKE_CXX_COMPILER=" KVO3_CXX,
                                   "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const auto r = run_process(argv, 300);
  configured c;
  c.exit_code = r.exit_code;
  // CMake sends errors to stderr and status lines to stdout; joining them lets a test search one
  // string, but the order between the two streams is lost.
  c.output = r.out + r.err;
  const std::string json = dir.file("build/compile_commands.json");
  if (test_support::file_exists(json)) c.commands = test_support::read_file(json);
  return c;
}

// CMake treats a find_package() call for a package disabled this way as not found, so the results
// do not depend on what the machine has installed.
const std::vector<std::string> without_test_libraries = {"-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                                                         "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON",
                                                         "-DCMAKE_DISABLE_FIND_PACKAGE_HDF5=ON"};

TEST(Configure, LibraryNeedsNoTestLibraries) {
  test_support::temp_dir dir;
  const configured c = configure(dir, without_test_libraries);
  ASSERT_EQ(c.exit_code, 0) << c.output;
  EXPECT_NE(c.commands.find("/user/event_row.cpp"), std::string::npos);
  EXPECT_NE(c.commands.find("/standin/driver.cpp"), std::string::npos);
  // The searches cover whole paths, so the checkout itself must not lie under a directory named
  // tests, bench or fuzz.
  EXPECT_EQ(c.commands.find("/tests/"), std::string::npos);
  EXPECT_EQ(c.commands.find("/bench/"), std::string::npos);
  EXPECT_EQ(c.commands.find("/fuzz/"), std::string::npos);
}

TEST(Configure, WarningsAreErrorsOnlyWhenAsked) {
  test_support::temp_dir plain;
  const configured off = configure(plain, without_test_libraries);
  ASSERT_EQ(off.exit_code, 0) << off.output;
  EXPECT_NE(off.commands.find("-Wall"), std::string::npos);
  EXPECT_EQ(off.commands.find("-Werror"), std::string::npos);
  // CMake keeps option values in the build directory's cache, so the strict run gets a directory
  // of its own.
  test_support::temp_dir strict;
  std::vector<std::string> args = without_test_libraries;
  args.push_back("-DKVO3_WERROR=ON");
  const configured on = configure(strict, args);
  ASSERT_EQ(on.exit_code, 0) << on.output;
  EXPECT_NE(on.commands.find("-Werror"), std::string::npos);
}

TEST(Configure, TestsAskedForWithoutGoogleTestFail) {
  test_support::temp_dir dir;
  std::vector<std::string> args = without_test_libraries;
  args.push_back("-DKVO3_TESTS=ON");
  const configured c = configure(dir, args);
  EXPECT_NE(c.exit_code, 0);
  EXPECT_NE(c.output.find("GTest"), std::string::npos) << c.output;
}

TEST(Configure, MissingHostHeaderIsNamed) {
  test_support::temp_dir dir;
  std::vector<std::string> args = without_test_libraries;
  args.push_back("-DKVO3_HOST_INCLUDE_DIR=" + dir.path());
  const configured c = configure(dir, args);
  EXPECT_NE(c.exit_code, 0);
  EXPECT_NE(c.output.find(dir.path() + "/kvo3_host.h not found"), std::string::npos) << c.output;
}

TEST(Configure, HostHeaderUnderAnotherName) {
  test_support::temp_dir dir;
  std::vector<std::string> args = without_test_libraries;
  args.push_back("-DKVO3_HOST_INCLUDE_DIR=" KVO3_SOURCE_DIR "/tests/alt_host");
  args.push_back("-DKVO3_HOST_HEADER=daq_reader.h");
  const configured c = configure(dir, args);
  ASSERT_EQ(c.exit_code, 0) << c.output;
  // The generated header is compared whole, so a change to its comment line or line ends must be
  // made here too.
  EXPECT_EQ(test_support::read_file(dir.file("build/host_forward/kvo3_host.h")),
            "// The host's header under the name the plug-in includes.\n#include <daq_reader.h>\n");
  // A header that is not ours is a system header: its warnings are not ours.
  EXPECT_NE(c.commands.find("-isystem " KVO3_SOURCE_DIR "/tests/alt_host"), std::string::npos);
}

}  // namespace
