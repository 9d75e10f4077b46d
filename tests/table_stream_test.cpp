// The output table reaches `fd` row by row: a host that exits without the end
// hook, that ends the process through a malformed "-fti", or that flushes
// `fd` mid-run finds every complete row in the file; a killed host loses no
// more than the stream's own buffer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "generator.h"
#include "kvo3_daq_user.h"
#include "plugin_harness.h"
#include "standin_host.h"
#include "text_writer.h"

namespace {

// 4000 events of three values and a 16 x 16 camera: some 4 MB of rows,
// far more than any buffer on the way.
const std::string many_rows =
    "channels 3 V\nchannel CAM\ngenerate 4000 seed 9 time 1268654400:0\n"
    "gen-single V count 3\ngen-image CAM 16 16 1\n";

// The first `rows` rows of a table, with its header row.
std::string head_rows(const std::string& table, std::size_t rows) {
  std::size_t at = 0;
  for (std::size_t k = 0; k <= rows; ++k) {
    at = table.find('\n', at);
    if (at == std::string::npos) return table;
    ++at;
  }
  return table.substr(0, at);
}

std::size_t count_lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// The table of a whole run that ends with its end hook.
std::string reference_table(const std::vector<std::string>& words) {
  harness::work_dir dir;
  auto model = harness::parse_run(many_rows);
  const auto r = harness::run_plugin(model, words);
  EXPECT_EQ(r.init, 0);
  return dir.read("user_out.txt");
}

enum class ending { exit_call, fti_exit, kill };

struct ending_case {
  std::string title;
  ending how;
  std::vector<std::string> words;
  friend void PrintTo(const ending_case& c, std::ostream* os) { *os << c.title; }
};

class HostEndsWithoutTheEndHook : public testing::TestWithParam<ending_case> {};

// The run goes through every event in a child process, which then ends as
// the case says, without the end hook.
TEST_P(HostEndsWithoutTheEndHook, KeepsTheRowsHandedToFd) {
  const ending_case& c = GetParam();
  const std::string want = reference_table(c.words);
  ASSERT_EQ(count_lines(want), 4001u);

  harness::work_dir dir;
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto model = harness::parse_run(many_rows);
    const auto r = harness::run_plugin(model, c.words, false);
    if (r.init != 0) std::_Exit(100);
    switch (c.how) {
      case ending::exit_call: std::exit(3);
      case ending::fti_exit: {
        // A second run whose "-fti" has no list ends the process itself.
        static char host[] = "host", fti[] = "-fti", bad[] = "-x";
        char* argv[] = {host, fti, bad, nullptr};
        standin::reader_2010 reader(model);
        harness::capture([&] { kvo3_user_init_2010(3, argv, &reader); });
        std::_Exit(101);  // not reached: the start hook exits with status 1
      }
      case ending::kill: raise(SIGKILL);
    }
    std::_Exit(102);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::string got = dir.read("user_out.txt");
  if (c.how == ending::kill) {
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // What reached the file is the table's beginning, short of at most the
    // stream's buffer.
    ASSERT_LE(got.size(), want.size());
    EXPECT_TRUE(want.compare(0, got.size(), got) == 0);
    EXPECT_GE(got.size() + kvo3::text_writer::stream_buffer_size, want.size());
  } else {
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.how == ending::exit_call ? 3 : 1);
    EXPECT_EQ(count_lines(got), 4001u);
    EXPECT_TRUE(got == want) << "the table differs from the complete run's";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostEndsWithoutTheEndHook,
                         testing::Values(ending_case{"ExitTab", ending::exit_call, {}},
                                         ending_case{"ExitHdf5", ending::exit_call, {"-hdf5"}},
                                         ending_case{"MalformedFtiExit", ending::fti_exit, {}},
                                         ending_case{"Sigkill", ending::kill, {}}),
                         harness::by_title());

// A host that flushes fd between events finds the header and every row of
// the events so far, and nothing of a later one.
TEST(HostFlushesFd, SeesEveryCompleteRow) {
  for (const bool hdf5 : {false, true}) {
    SCOPED_TRACE(hdf5 ? "HDF5 layout" : "tab layout");
    const std::vector<std::string> words = hdf5 ? std::vector<std::string>{"-hdf5"} : std::vector<std::string>{};
    const std::string want = reference_table(words);

    harness::work_dir dir;
    auto model = harness::parse_run(many_rows);
    static char host[] = "host", hdf5_word[] = "-hdf5";
    char* argv[] = {host, hdf5_word, nullptr};
    standin::reader_2010 reader(model);
    standin::event_accessor accessor;
    standin::event_source events(model);
    std::vector<std::string> seen;  // the file after 0, 1, ... events, at the checkpoints
    const std::vector<std::size_t> checkpoints = {0, 1, 2, 17, 1000, 3999};
    std::size_t done = 0;
    harness::capture([&] {
      ASSERT_EQ(kvo3_user_init_2010(hdf5 ? 2 : 1, argv, &reader), 0);
      auto look = [&] {
        std::fflush(fd);
        seen.push_back(test_support::read_file("user_out.txt"));
      };
      look();
      while (standin::event_data* ev = events.next()) {
        accessor.set_event(*ev);
        ASSERT_EQ(kvo3_user_loop(&accessor), 0);
        ++done;
        if (std::find(checkpoints.begin(), checkpoints.end(), done) != checkpoints.end()) look();
      }
      kvo3_user_end_2010(&reader);
    });
    ASSERT_EQ(done, 4000u);
    ASSERT_EQ(seen.size(), checkpoints.size());
    for (std::size_t k = 0; k < checkpoints.size(); ++k) {
      EXPECT_EQ(count_lines(seen[k]), checkpoints[k] + 1) << "after " << checkpoints[k] << " events";
      EXPECT_TRUE(seen[k] == head_rows(want, checkpoints[k])) << "after " << checkpoints[k] << " events";
    }
  }
}

}  // namespace
