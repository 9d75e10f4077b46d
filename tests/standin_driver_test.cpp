// The stand-in host's driver: the hooks of the run's generation, the command
// line, run-file errors and exit statuses.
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

#include "driver.h"
#include "run_model.h"
#include "test_support.h"

using namespace standin;
using test_support::file_exists;
using test_support::read_file;
using test_support::run_process;
using test_support::temp_dir;
using test_support::write_file;

namespace {

// Builds the default run: channels A and B and three events, numbered 0x100000001, 2 and 3. The
// generation is set on the run and on its events alike, so a test that wants them to differ must
// change one of them afterwards.
run_model two_event_model(int generation) {
  run_model m;
  m.generation = generation;
  m.channels = {{"A", true, -1}, {"B", true, 2}};
  m.events.resize(3);
  // This number needs more than 32 bits. Its low 32 bits are 1, so a 2010 plug-in is expected to
  // log number=1 and a 2024 plug-in 4294967297.
  m.events[0].number = 0x100000001ull;
  m.events[1].number = 2;
  m.events[2].number = 3;
  for (event_data& e : m.events) e.generation = generation;
  return m;
}

// Calls run_session in the test process with the fake plug-in, passes the given words on to it and
// captures the driver's messages in a temporary file. A caller's model replaces the default one,
// and the generation argument then has no effect on the run.
std::string run_in_process(int generation, std::vector<std::string> words, int& status, std::string& err_text,
                           run_model* model = nullptr) {
  run_model local = two_event_model(generation);
  run_model& m = model ? *model : local;
  driver_options opt;
  opt.plugin = KVO3_FAKE_PLUGIN;
  opt.nbunch = 7;
  opt.outmode = -2;
  // The vector was taken by value, so the buffers handed over here stay valid until this function
  // returns, well after the session has ended.
  for (std::string& w : words) opt.words.push_back(w.data());
  std::FILE* err = std::tmpfile();
  char program[] = "prog-name";
  status = run_session(program, opt, m, err);
  // The stream was written by the session and is read back below; the rewind is needed between
  // writing and reading and puts the position at the first message.
  std::fflush(err);
  std::rewind(err);
  err_text.clear();
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, err)) > 0) err_text.append(buf, n);
  std::fclose(err);
  return err_text;
}

// The texts one generation is expected to leave in the plug-in's log: hook names, data flags and
// the first event's number as that generation's width shows it.
struct hook_row {
  int generation;
  const char* init;
  const char* end;
  const char* flags;
  const char* first_number;
};

// GoogleTest finds this overload by its name and prints the generation for a failing case instead
// of the raw bytes of the row.
void PrintTo(const hook_row& r, std::ostream* os) { *os << r.generation; }

// One generation per case: the plug-in's state lives as long as the process.
class DriverGeneration : public ::testing::TestWithParam<hook_row> {};

// Compares the whole log with one expected text, so an extra, absent or reordered hook call fails
// the test. All three loop lines are expected although one event fails: a failed event is counted
// in the driver's closing message, and the status stays 0.
TEST_P(DriverGeneration, RunsEveryHookOfTheRunsGeneration) {
  const hook_row w = GetParam();
  temp_dir dir;
  const std::string log = dir.file("log");
  int status = -1;
  std::string err;
  run_in_process(w.generation, {"log=" + log, "fail=1", "-xdump"}, status, err);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "kvo3_standin_run: 3 events, 1 failed\n");
  // The argument lines that both the start and the end hook log: the program name comes first,
  // then the three words in their given order, which makes the argc=4 expected below.
  auto words = [&](const char* hook) {
    const std::string h(hook);
    return h + " arg[0]=prog-name\n" + h + " arg[1]=log=" + log + "\n" + h + " arg[2]=fail=1\n" + h + " arg[3]=-xdump\n";
  };
  const std::string expected = std::string(w.init) + " argc=4 nbunch=7 outmode=-2 channels=2 null_argv_end=1\n" +
                               words(w.init) + "loop 0 " + w.flags + " info=0 number=" + w.first_number + "\n" +
                               "loop 1 " + w.flags + " info=0 number=2\n" + "loop 2 " + w.flags + " info=0 number=3\n" +
                               w.end + " events=3 loops=3\n" + words(w.end);
  EXPECT_EQ(read_file(log), expected);
}

// The last argument names the cases Gen2010 and Gen2024. Such names may hold only letters, digits
// and underscores, and must differ from each other.
INSTANTIATE_TEST_SUITE_P(
    Generations, DriverGeneration,
    ::testing::Values(hook_row{2010, "init_2010", "end_2010", "data_2010=1 data_2024=0", "1"},
                      hook_row{2024, "init_2024", "end_2024", "data_2010=0 data_2024=1", "4294967297"}),
    [](const ::testing::TestParamInfo<hook_row>& i) { return "Gen" + std::to_string(i.param.generation); });

// Calls run_session directly because run_in_process always sets the path of the fake plug-in.
TEST(Driver, MissingPluginFailsWithStatus1) {
  run_model m = two_event_model(2010);
  driver_options opt;
  opt.plugin = "/no/such/plugin.so";
  std::FILE* err = std::tmpfile();
  char program[] = "p";
  EXPECT_EQ(run_session(program, opt, m, err), 1);
  std::rewind(err);
  // The buffer starts zeroed and the read leaves its last byte alone, so the text is always
  // terminated.
  char buf[512] = {};
  EXPECT_GT(std::fread(buf, 1, sizeof buf - 1, err), 0u);
  std::fclose(err);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // reason that follows the path is left open.
  EXPECT_EQ(std::string(buf).rfind("kvo3_standin_run: cannot load plug-in /no/such/plugin.so: ", 0), 0u) << buf;
}

// The word init=-4 makes the start hook return -4. The log must then hold neither a loop nor an
// end line: a run that was not set up is not closed either.
TEST(Driver, NegativeStartResultStopsTheRun) {
  temp_dir dir;
  const std::string log = dir.file("log");
  int status = -1;
  std::string err;
  run_in_process(2010, {"log=" + log, "init=-4"}, status, err);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "kvo3_standin_run: kvo3_user_init_2010 returned -4, the run is not set up\n");
  const std::string text = read_file(log);
  EXPECT_EQ(text.find("loop"), std::string::npos);
  EXPECT_EQ(text.find("end_"), std::string::npos);
}

TEST(Driver, UnknownGenerationIsRefusedBeforeThePluginRuns) {
  temp_dir dir;
  const std::string log = dir.file("log");
  run_model m = two_event_model(2010);
  // Only the run's generation changes; the events keep 2010. The 2010 passed to the helper below
  // feeds just its unused default model.
  m.generation = 2017;
  int status = -1;
  std::string err;
  run_in_process(2010, {"log=" + log}, status, err, &m);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "kvo3_standin_run: run generation 2017 is neither 2010 nor 2024\n");
  // The plug-in was given this log path, so the absent file shows that it never got as far as
  // writing.
  EXPECT_FALSE(file_exists(log));
}

// Runs the real executable, since the exit status and the split between the two output streams
// belong to the process. Usage errors give 2, whereas a run that fails gives 1.
TEST(Driver, CommandLineErrorsExitWithStatus2) {
  struct row {
    std::vector<std::string> args;
    std::string message;
  };
  // The rows cover a value given as the next word and one given after an equals sign. 99999999999
  // consists of digits only but exceeds the int limit of 2147483647, so it is refused like x7.
  const std::vector<row> rows = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--nbunch", "x7"}, "--nbunch needs an integer, not 'x7'"},
      {{"--outmode=99999999999"}, "--outmode needs an integer, not '99999999999'"},
      {{"--plugin"}, "--plugin needs a value"},
      {{"a.run", "b.run"}, "more than one run file ('a.run', 'b.run')"},
  };
  for (const row& w : rows) {
    std::vector<std::string> argv = {KVO3_DRIVER_PATH};
    argv.insert(argv.end(), w.args.begin(), w.args.end());
    const auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 2) << w.message;
    EXPECT_EQ(r.err, "kvo3_standin_run: " + w.message + " (see --help)\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Driver, HelpPrintsTheUsage) {
  const auto r = run_process({KVO3_DRIVER_PATH, "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, driver_usage);
  EXPECT_EQ(r.err, "");
}

// The run file named here does not exist, yet the status is 0: with --plugin-help the driver does
// not get to reading it.
TEST(Driver, PluginHelpCallsTheHelpHookOnly) {
  const auto r = run_process({KVO3_DRIVER_PATH, "--plugin", KVO3_FAKE_PLUGIN, "--plugin-help", "/no/such/file.run"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "fake plug-in help\n");
  EXPECT_EQ(r.err, "");
  const auto bad = run_process({KVO3_DRIVER_PATH, "--plugin=" KVO3_HOOKLESS_PLUGIN, "--plugin-help"});
  EXPECT_EQ(bad.exit_code, 1);
  // The symbol is the mangled C++ name: 14 is the length of kvo3_user_help and the final v stands
  // for an empty parameter list.
  EXPECT_EQ(bad.err, "kvo3_standin_run: plug-in " KVO3_HOOKLESS_PLUGIN
                     " has no hook kvo3_user_help() (symbol _Z14kvo3_user_helpv)\n");
}

// A run file that cannot be read or parsed stops the driver before the
// plug-in is touched.
TEST(Driver, BadRunFileExitsWithItsLocation) {
  temp_dir dir;
  const std::string log = dir.file("log");
  const std::string garbage = dir.file("garbage.run");
  write_file(garbage, "%%% this is no run file %%%\n");
  const std::string missing = dir.file("missing.run");
  struct row {
    std::string file;
    std::string prefix;
  };
  const row rows[] = {{garbage, garbage + ":1: "}, {missing, missing + ": "}};
  for (const row& w : rows) {
    const auto r = run_process({KVO3_DRIVER_PATH, "--plugin", KVO3_FAKE_PLUGIN, w.file, "--", "log=" + log});
    EXPECT_EQ(r.exit_code, 1) << w.file;
    EXPECT_EQ(r.err.rfind(w.prefix, 0), 0u) << r.err;
    // The first newline must also be the last character, which limits the report to a single line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    // The added 1 is for the newline, so at least one character of message must follow the prefix.
    EXPECT_GT(r.err.size(), w.prefix.size() + 1) << "with a message";
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(log));
  }
}

// A raw file holds the events of one generation, so a run file whose events
// are not all of the reader's generation is refused at the first such line.
TEST(Driver, RunFileMixingGenerationsIsRefusedWithItsLine) {
  temp_dir dir;
  const std::string log = dir.file("log");
  struct row {
    std::string text;
    std::string message;
  };
  const row rows[] = {
      {"channel A\nevent 1\nevent 2 gen 2024\n", ":3: event: gen: 2024 is not the run's generation 2010"},
      {"generation 2024\nevent 1\nchan A 1\nevent 2 gen 2010\n",
       ":4: event: gen: 2010 is not the run's generation 2024"},
      {"channel A\nevent 1\ngenerate 5 gen 2024\ngen-marker A\n",
       ":3: generate: gen: 2024 is not the run's generation 2010"},
  };
  for (const row& w : rows) {
    // The rows share one path, so it can serve as the start of each expected message.
    const std::string run = dir.file("mixed.run");
    write_file(run, w.text);
    const auto r = run_process({KVO3_DRIVER_PATH, "--plugin", KVO3_FAKE_PLUGIN, run, "--", "log=" + log});
    EXPECT_EQ(r.exit_code, 1) << w.text;
    EXPECT_EQ(r.err, run + w.message + " (a raw file holds events of one generation)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(log));
  }
}

}  // namespace
