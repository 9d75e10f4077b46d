// Allocation failures: for each phase of a run (start, events, end) every
// allocation the plug-in makes in it is failed in turn, one per child
// process, and the child's results are checked against a run without
// failures. Each failure must give its own message and result or its
// fallback; none may crash, and in the sanitizer build none may
// leak (the child exits normally, so LeakSanitizer checks it).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "failing_alloc.h"
#include "kvo3_daq_user.h"
#include "plugin_harness.h"
#include "standin_host.h"

namespace {

// A marker channel whose full name needs more than the 255-character buffer.
const std::string long_name(300, 'L');

// Seven channels of every data type, three events; each channel delivers
// data in every event and a new pulse number each time.
std::string fixture(int generation) {
  // The order of the channel lines fixes the channel numbers that the tests expect in messages: A
  // is 0 and the channel with the long name is 6, seven in all.
  std::string s = "generation " + std::to_string(generation) + "\n";
  s += "channel A\nchannel B 3\nchannel SPEC\nchannel CAM\nchannel EQ\nchannel MARK\n";
  s += "channel " + long_name + "\n";
  // Event e carries pulse number e * 10, so the pulses are 10, 20 and 30. The events test builds
  // its expected pulse messages from the same formula, so the two must change together.
  for (int e = 1; e <= 3; ++e) {
    const std::string p = " pulse " + std::to_string(e * 10);
    s += "event " + std::to_string(e) + " time 1262304000:" + std::to_string(e * 1000) + "\n";
    s += "chan A 2" + p + "\nsingle " + std::to_string(e) + ".5\n";
    s += "chan B:3 2" + p + "\nnv X 1\nnv Y " + std::to_string(e) + "\n";
    s += "chan SPEC 3" + p + "\nmember 0 1 2 1 0 1 " + std::to_string(e) + "\nstat 0x1 4\n";
    s += "member 0 1 1 1 0 3\n";
    s += "chan CAM 4" + p + " \nframe 1 4\ngeometry 0 1 2 0 1 2\npixels 1 2 3 " + std::to_string(e) + "\n";
    s += "header frame=" + std::to_string(e) + "\n";
    s += "chan EQ 5" + p + "\nchan MARK 1" + p + "\nchan " + long_name + " 1" + p + "\n";
  }
  return s;
}

// Names the hook during which child_run arms the failure; allocations in the other two phases of
// that child then succeed.
enum class phase { start, events, end };

// What one child did, put together by run_child from its exit status, its result.txt and the files
// it left. Fields whose line is absent from result.txt keep the defaults given here, for example
// end and loops after a failed init.
struct outcome {
  int status = -1;  // exit code (125: an exception left a hook), or 128 + signal
  int init = 0;
  std::vector<int> loops;
  int end = 0;
  bool injected = false;
  // Allocations counted in the armed phase. The run with fail_at 0 supplies the upper bound of
  // each test's loop through it.
  long counted = 0;
  bool conv_null = false;
  bool spect_null = false;
  std::string out;
  std::string err;
  std::map<std::string, std::string> files;  // what the run wrote, by path
};

// A file that cannot be opened reads as an empty string, so a child that died early still yields
// an outcome, and its status tells the failure.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Plays the host for one run: init, one loop call per event, then end, with the allocator armed
// around the phase p only. Callers name just Reader; Base, the interface class the hooks take, is
// deduced from the two function pointers, and a pointer to the Reader object converts to it.
template <class Reader, class Base>
void child_run(standin::run_model& model, std::vector<char*>& argv, phase p, long fail_at,
               int (*init)(int, char**, Base*), int (*end)(Base*), std::ostream& result) {
  Reader reader(model);
  standin::event_accessor accessor;
  // The last element of argv is the terminating null pointer, which argc does not count.
  const int argc = static_cast<int>(argv.size()) - 1;
  if (p == phase::start) failing_alloc::arm(fail_at);
  const int started = init(argc, argv.data(), &reader);
  failing_alloc::disarm();
  // Results go to the caller's stream as lines of a key and its values, the form run_child parses.
  // The two globals are looked at straight after init, before the events or the end hook can
  // change them.
  result << "init " << started << "\n";
  result << "conv_null " << (do_conv == nullptr) << "\nspect_null " << (spectprms == nullptr) << "\n";
  // After a failed init neither the event hook nor the end hook is called.
  if (started == 0) {
    // Armed once before the loop, not per event, so fail_at numbers the allocations through all
    // the events.
    if (p == phase::events) failing_alloc::arm(fail_at);
    result << "loops";
    for (standin::event_data& ev : model.events) {
      accessor.set_event(ev);
      result << " " << kvo3_user_loop(&accessor);
    }
    result << "\n";
    failing_alloc::disarm();
    if (p == phase::end) failing_alloc::arm(fail_at);
    result << "end " << end(&reader) << "\n";
    failing_alloc::disarm();
  }
  result << "injected " << failing_alloc::st().injected << "\ncounted " << failing_alloc::st().counted << "\n";
}

// Runs the fixture in a child process with the fail_at-th allocation of
// phase p failing (0: none) and collects what it did.
outcome run_child(int generation, const std::vector<std::string>& words, phase p, long fail_at) {
  test_support::temp_dir dir;
  // Text still buffered in the parent's streams would be copied by fork and could be written a
  // second time by the child.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  if (pid == 0) {
    // The plug-in's relative output paths, such as d.xml and img, then land in this child's own
    // directory. Setup failures leave with _exit, which skips the exit handlers inherited from the
    // test process.
    if (chdir(dir.path().c_str()) != 0) _exit(120);
    std::filesystem::create_directory("img");
    std::FILE* out = std::freopen("stdout.txt", "w", stdout);
    std::FILE* err = std::freopen("stderr.txt", "w", stderr);
    if (out == nullptr || err == nullptr) _exit(121);
    try {
      standin::run_model model = harness::parse_run(fixture(generation));
      std::vector<std::string> kept{"host"};
      kept.insert(kept.end(), words.begin(), words.end());
      static std::vector<std::string> storage;  // the plug-in keeps pointers to its words
      // The pointers in argv lead into these strings, so storage must not be changed once argv is
      // built.
      storage = kept;
      std::vector<char*> argv;
      for (std::string& w : storage) argv.push_back(w.data());
      argv.push_back(nullptr);
      std::ostringstream result;
      if (generation == 2024)
        child_run<standin::reader_2024>(model, argv, p, fail_at, kvo3_user_init_2024, kvo3_user_end_2024, result);
      else
        child_run<standin::reader_2010>(model, argv, p, fail_at, kvo3_user_init_2010, kvo3_user_end_2010, result);
      // The temporary stream is closed at the end of this statement, so result.txt is complete
      // before the process exits.
      std::ofstream("result.txt") << result.str();
    } catch (...) {
      std::fprintf(stderr, "an exception left a hook\n");
      // _exit does not flush stdio, so without this call the message above would be lost.
      std::fflush(nullptr);
      _exit(125);
    }
    std::fflush(nullptr);
    std::exit(0);  // normal exit: the sanitizer build checks for leaks here
  }
  int status = 0;
  // A signal can interrupt the wait before the child ends; only that case is retried.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome o;
  // A child killed by signal 11 gives 139. A leak report from LeakSanitizer also shows up here, as
  // a nonzero exit code.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const std::filesystem::path base(dir.path());
  o.out = read_all(base / "stdout.txt");
  o.err = read_all(base / "stderr.txt");
  std::istringstream result(read_all(base / "result.txt"));
  std::string line;
  while (std::getline(result, line)) {
    std::istringstream l(line);
    std::string key;
    l >> key;
    if (key == "init") l >> o.init;
    if (key == "end") l >> o.end;
    if (key == "injected") l >> o.injected;
    if (key == "counted") l >> o.counted;
    if (key == "conv_null") l >> o.conv_null;
    if (key == "spect_null") l >> o.spect_null;
    if (key == "loops")
      for (int v; l >> v;) o.loops.push_back(v);
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(base)) {
    if (!e.is_regular_file()) continue;
    // Paths are taken relative to the child's directory so that the file maps of two runs in
    // different directories can be compared directly.
    const std::string rel = std::filesystem::relative(e.path(), base).string();
    // These three belong to the harness: the first two are kept in out and err, and the third
    // holds counters that differ between runs.
    if (rel == "stdout.txt" || rel == "stderr.txt" || rel == "result.txt") continue;
    o.files[rel] = read_all(e.path());
  }
  return o;
}

// Each line gets its newline back, so it can be compared with the message constants, which end in
// one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l + "\n");
  return v;
}

// `got` is `ref` with zero or more of the `allowed` lines added; the added
// lines are returned.
bool adds_only(const std::string& got, const std::string& ref, const std::set<std::string>& allowed,
               std::vector<std::string>& added) {
  const std::vector<std::string> g = lines_of(got);
  const std::vector<std::string> r = lines_of(ref);
  std::size_t k = 0;
  added.clear();
  for (const std::string& l : g) {
    // The next reference line is matched first, and only a line that differs from it may count as
    // added. With reference a, b and output a, X, b, where X is allowed, k ends at 2 and added
    // holds X.
    if (k < r.size() && l == r[k]) {
      ++k;
    } else if (allowed.count(l) != 0) {
      added.push_back(l);
    } else {
      return false;
    }
  }
  // Reference lines left over mean that the output lost something.
  return k == r.size();
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string describe(long n, const outcome& o) {
  std::ostringstream s;
  s << "allocation " << n << ": status " << o.status << ", init " << o.init << ", end " << o.end << "\n--- stdout\n"
    << o.out << "--- stderr\n"
    << o.err;
  return s.str();
}

// Taken from the C library so that the expected stderr lines follow its wording of the error.
const std::string no_memory = std::strerror(ENOMEM);

struct walk_case {
  std::string title;
  int generation;
  friend void PrintTo(const walk_case& c, std::ostream* os) { *os << c.title; }
};

class AllocationFailures : public testing::TestWithParam<walk_case> {};

// Sorts each failed allocation by the init result, the stdout text and the two null flags, then
// checks what that kind of failure must leave behind.
TEST_P(AllocationFailures, StartOfRunGivesItsMessagesAndFallbacks) {
  const int gen = GetParam().generation;
  const std::vector<std::string> words{"-fti", "A", "-xdump", "d.xml", "-evstat"};
  const outcome ref = run_child(gen, words, phase::start, 0);
  ASSERT_EQ(ref.status, 0) << describe(0, ref);
  ASSERT_EQ(ref.init, 0);
  // Both pointers must be set in the reference run, so that a null one later can only come from
  // the injected failure.
  ASSERT_FALSE(ref.conv_null);
  ASSERT_FALSE(ref.spect_null);
  // The same run without a conversion list: what a failed do_conv gives.
  const outcome no_conv = run_child(gen, {"-xdump", "d.xml", "-evstat"}, phase::start, 0);
  ASSERT_EQ(no_conv.status, 0);

  const std::string head = "CHANNELS: 7\n";
  const std::string spect_msg = "Failed to create spectrum parameters structures\n";
  std::map<std::string, int> seen;
  for (long n = 1; n <= ref.counted; ++n) {
    const outcome o = run_child(gen, words, phase::start, n);
    SCOPED_TRACE(describe(n, o));
    ASSERT_EQ(o.status, 0) << "crashed or leaked";
    // Allocation n must be reached again in the child; otherwise the iteration would check a run
    // in which nothing failed.
    ASSERT_TRUE(o.injected) << "fewer allocations than in the run without failures";
    std::vector<std::string> added;
    // The chans and subchans failures share the result -3, so the message tells them apart.
    // Comparing the whole of stdout also shows that nothing else was printed.
    if (o.init == -3 && o.out == head + "kvo3_user_init(): failed to malloc chans !!!\n") {
      ++seen["chans"];
    } else if (o.init == -3 && o.out == head + "kvo3_user_init(): failed to malloc subchans !!!\n") {
      ++seen["subchans"];
    } else if (o.init == -5 && o.out == head + "kvo3_user_init(): failed to open file for writing\n") {
      EXPECT_EQ(o.err, "fopen: " + no_memory + "\n");
      ++seen["output table FILE"];
    } else if (o.init == 0 && o.conv_null) {
      // The start and its output go on as usual, but the files are those of the run without -fti.
      EXPECT_EQ(o.out, ref.out);
      EXPECT_EQ(o.files, no_conv.files);
      ++seen["do_conv"];
    } else if (o.init == 0 && o.spect_null) {
      EXPECT_TRUE(adds_only(o.out, ref.out, {spect_msg}, added));
      EXPECT_EQ(added, std::vector<std::string>{spect_msg});
      EXPECT_EQ(o.loops, ref.loops);
      EXPECT_EQ(o.end, 0);
      EXPECT_EQ(o.files.at("user_out.txt"), ref.files.at("user_out.txt"));
      EXPECT_EQ(o.files.at("user_evids.txt"), ref.files.at("user_evids.txt"));
      ++seen["spectprms"];
    } else {
      // Any other allocation has a fallback that changes nothing.
      EXPECT_EQ(o.init, 0);
      EXPECT_EQ(o.out, ref.out);
      EXPECT_EQ(o.err, ref.err);
      EXPECT_EQ(o.files, ref.files);
      ++seen["silent"];
    }
  }
  // Each named site must have been hit by exactly one allocation. A site that was never reached
  // reads as 0 from the map and fails too.
  for (const char* site : {"chans", "subchans", "do_conv", "spectprms", "output table FILE"})
    EXPECT_EQ(seen[site], 1) << site;
  std::cout << "start of run: " << ref.counted << " allocations failed in turn\n";
}

// Fails each allocation made during the three events. A failure may add at most one known message,
// and what is compared afterwards depends on which message it was.
TEST_P(AllocationFailures, EventsLoseNothingButWhatTheyReport) {
  const int gen = GetParam().generation;
  const std::vector<std::string> words{"-xdump", "d.xml", "-evstat", "-imdump", "img"};
  const outcome ref = run_child(gen, words, phase::events, 0);
  ASSERT_EQ(ref.status, 0) << describe(0, ref);
  ASSERT_EQ(ref.init, 0);
  const std::string dump_msg = "Failed to dump image CAM to file\n";
  const std::string name_msg = "kvo3_user_loop(): failed to form the full name of channel 6 !!!\n";
  for (long n = 1; n <= ref.counted; ++n) {
    const outcome o = run_child(gen, words, phase::events, n);
    SCOPED_TRACE(describe(n, o));
    ASSERT_EQ(o.status, 0) << "crashed or leaked";
    ASSERT_TRUE(o.injected) << "fewer allocations than in the run without failures";
    EXPECT_EQ(o.loops, ref.loops);
    EXPECT_EQ(o.end, 0);
    std::set<std::string> allowed{dump_msg, name_msg};
    // Any of the seven channels may lose any of the three pulses, which gives 21 possible messages
    // besides the two above.
    for (int ch = 0; ch < 7; ++ch)
      for (int e = 1; e <= 3; ++e)
        allowed.insert("kvo3_user_loop(): failed to record pulse number " + std::to_string(e * 10) + " of channel " +
                       std::to_string(ch) + " !!!\n");
    std::vector<std::string> added;
    EXPECT_TRUE(adds_only(o.out, ref.out, allowed, added));
    EXPECT_LE(added.size(), 1u);
    const bool dump_failed = contains(added, dump_msg);
    const bool name_cut = contains(added, name_msg);
    // Also true when the name was cut, so the pulse file is compared only if nothing was added or
    // just an image dump failed.
    const bool pulse_lost = !added.empty() && !dump_failed;
    // The table, and the headers captured for the XML description (every
    // channel has data again in a later event), are whole; a channel whose
    // name could not be formed is asked for by its cut name, which the host
    // does not know.
    if (name_cut) {
      const auto got = lines_of(o.files.at("user_out.txt"));
      const auto want = lines_of(ref.files.at("user_out.txt"));
      ASSERT_EQ(got.size(), want.size());
      int differ = 0;
      for (std::size_t k = 0; k < got.size(); ++k)
        if (got[k] != want[k]) {
          ++differ;
          EXPECT_TRUE(got[k].ends_with("\tNot found\n")) << got[k];
        }
      EXPECT_LE(differ, 1);
    } else {
      EXPECT_EQ(o.files.at("user_out.txt"), ref.files.at("user_out.txt"));
    }
    EXPECT_EQ(o.files.at("d.xml"), ref.files.at("d.xml"));
    if (!pulse_lost) {
      EXPECT_EQ(o.files.at("user_evids.txt"), ref.files.at("user_evids.txt"));
    }
    for (const auto& [name, content] : ref.files) {
      // Searching backwards from position 0 can match only at the start, so this keeps the paths
      // under img/.
      if (name.rfind("img/", 0) != 0) continue;
      // A failed dump may leave its image out, but an image that does exist must still equal the
      // reference.
      if (dump_failed && !o.files.count(name)) continue;
      ASSERT_TRUE(o.files.count(name)) << name;
      EXPECT_EQ(o.files.at(name), content) << name;
    }
    if (dump_failed) {
      EXPECT_NE(o.err.find("grab: can't open img/CAM_"), std::string::npos);
    } else {
      EXPECT_EQ(o.err, ref.err);
    }
  }
  std::cout << "events: " << ref.counted << " allocations failed in turn\n";
}

// The event ID file and the XML description fail independently: losing one must leave the other,
// and the output table, identical to the reference.
TEST_P(AllocationFailures, EndOfRunReportsWhatItCannotWrite) {
  const int gen = GetParam().generation;
  const std::vector<std::string> words{"-xdump", "d.xml", "-evstat"};
  const outcome ref = run_child(gen, words, phase::end, 0);
  ASSERT_EQ(ref.status, 0) << describe(0, ref);
  const std::string ids_msg = "kvo3_user_end2010(): failed to open event IDs file for writing\n";
  const std::string xml_msg = "kvo3_user_end(): no memory for the XML description !!!\n";
  for (long n = 1; n <= ref.counted; ++n) {
    const outcome o = run_child(gen, words, phase::end, n);
    SCOPED_TRACE(describe(n, o));
    ASSERT_EQ(o.status, 0) << "crashed or leaked";
    ASSERT_TRUE(o.injected) << "fewer allocations than in the run without failures";
    EXPECT_EQ(o.end, 0);
    EXPECT_EQ(o.files.at("user_out.txt"), ref.files.at("user_out.txt"));
    std::vector<std::string> added;
    EXPECT_TRUE(adds_only(o.out, ref.out, {ids_msg, xml_msg}, added));
    EXPECT_LE(added.size(), 1u);
    if (contains(added, ids_msg)) {
      EXPECT_EQ(o.err, "fopen: " + no_memory + "\n");
      // The failed open must leave no file behind.
      EXPECT_FALSE(o.files.count("user_evids.txt"));
    } else {
      EXPECT_EQ(o.files.at("user_evids.txt"), ref.files.at("user_evids.txt"));
    }
    if (contains(added, xml_msg)) {
      // Memory for the description runs out before its file is created, so no partial d.xml may
      // remain.
      EXPECT_FALSE(o.files.count("d.xml"));
    } else {
      EXPECT_EQ(o.files.at("d.xml"), ref.files.at("d.xml"));
    }
  }
  std::cout << "end of run: " << ref.counted << " allocations failed in turn\n";
}

INSTANTIATE_TEST_SUITE_P(Generations, AllocationFailures,
                         testing::Values(walk_case{"Run2010", 2010}, walk_case{"Run2024", 2024}), harness::by_title());

}  // namespace
