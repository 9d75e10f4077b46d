// Option words against the run settings they leave, and the help text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvo3_daq_user.h"
#include "plugin_harness.h"
#include "standin_host.h"

#include "help_text.inc"

namespace {

// The entries are joined with nothing between them and compared byte for byte with captured
// output, so each entry must bring its own line end.
std::string expected_help() {
  std::string s;
  for (const char* line : help_lines) s += line;
  return s;
}

// The defaults are what the plugin's globals hold when no option word is given, so a case only has
// to state what its words change. A null ftilist means that no list was given.
struct settings {
  std::string file = "./user_out.txt";
  std::string xfile = "./user_descr.xml";
  std::string imdir = "./";
  const char* ftilist = nullptr;
  bool zerocheck = false, imbin = false, evstatdump = false, nodump = false, dallval = false, nostat = false,
       nonvn = false, hdf5mode = false, dumpxml = false, imdump = false;
};

struct option_case {
  const char* title;
  std::vector<std::string> words;  // after word 0
  settings want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// option_case; reports then show the title.
void PrintTo(const option_case& c, std::ostream* os) { *os << c.title; }

// Starts from the defaults and lets the caller edit them, which keeps each table row down to the
// fields that differ.
settings with(std::function<void(settings&)> f) {
  settings s;
  f(s);
  return s;
}

// "-out" takes the next word whatever it is, while "-xdump" and "-imdump" take it only if it holds
// no dash anywhere. A refused word is then parsed as a word of its own: "-hdf5" after "-xdump"
// still switches on hdf5mode, and "my-dir" after "-imdump" is ignored as unknown, so imdir stays
// "./".
const option_case cases[] = {
    {"NoWords", {}, settings{}},
    {"EveryFlag",
     {"-zerocheck", "-imbin", "-evstat", "-nodump", "-dumpall", "-nostat", "-nonvn", "-hdf5"},
     with([](settings& s) {
       s.zerocheck = s.imbin = s.evstatdump = s.nodump = s.dallval = s.nostat = s.nonvn = s.hdf5mode = true;
     })},
    {"OutTakesNextWordEvenWithDash", {"-out", "-hdf5"}, with([](settings& s) { s.file = "-hdf5"; })},
    {"OutAsLastWordKeepsFile", {"-out"}, settings{}},
    {"LaterOutWins", {"-out", "a.txt", "-out", "b.txt"}, with([](settings& s) { s.file = "b.txt"; })},
    {"XdumpWithFile", {"-xdump", "d.xml"}, with([](settings& s) {
       s.dumpxml = true;
       s.xfile = "d.xml";
     })},
    {"XdumpThenOption", {"-xdump", "-hdf5"}, with([](settings& s) { s.dumpxml = s.hdf5mode = true; })},
    {"XdumpFileWithDashIsSkipped", {"-xdump", "my-descr.xml"}, with([](settings& s) { s.dumpxml = true; })},
    {"XdumpLast", {"-xdump"}, with([](settings& s) { s.dumpxml = true; })},
    {"ImdumpWithDir", {"-imdump", "frames"}, with([](settings& s) {
       s.imdump = true;
       s.imdir = "frames";
     })},
    {"ImdumpDirWithDashIsSkipped", {"-imdump", "my-dir", "-nostat"}, with([](settings& s) {
       s.imdump = true;
       s.nostat = true;
     })},
    {"ImdumpLast", {"-imdump"}, with([](settings& s) { s.imdump = true; })},
    {"FtiList", {"-fti", "A;B"}, with([](settings& s) { s.ftilist = "A;B"; })},
    {"FtiLastChangesNothing", {"-fti"}, settings{}},
    {"UnknownWordsIgnored", {"-HDF5", "-hdf55", "hdf5", "", "-", "-nodump"}, with([](settings& s) { s.nodump = true; })},
    {"ValueWordOfOutIsNotAnOption", {"-out", "-nodump", "-evstat"}, with([](settings& s) {
       s.file = "-nodump";
       s.evstatdump = true;
     })},
};

class OptionWords : public testing::TestWithParam<option_case> {};

TEST_P(OptionWords, LeaveTheirSettings) {
  const option_case& c = GetParam();
  harness::work_dir dir;
  auto model = harness::parse_run("channel A\n");
  harness::run_plugin(model, c.words, false);
  const settings& w = c.want;
  EXPECT_EQ(file, w.file);
  // None of the words in the table moves the event-ID file, so one fixed name is expected for
  // every case.
  EXPECT_STREQ(fileids, "./user_evids.txt");
  EXPECT_EQ(xfile, w.xfile);
  EXPECT_EQ(imdir, w.imdir);
  if (w.ftilist == nullptr)
    EXPECT_EQ(ftilist, nullptr);
  else
    EXPECT_STREQ(ftilist, w.ftilist);
  EXPECT_EQ(zerocheck, w.zerocheck);
  EXPECT_EQ(imbin, w.imbin);
  EXPECT_EQ(evstatdump, w.evstatdump);
  EXPECT_EQ(nodump, w.nodump);
  EXPECT_EQ(dallval, w.dallval);
  EXPECT_EQ(nostat, w.nostat);
  EXPECT_EQ(nonvn, w.nonvn);
  EXPECT_EQ(hdf5mode, w.hdf5mode);
  EXPECT_EQ(dumpxml, w.dumpxml);
  EXPECT_EQ(imdump, w.imdump);
}

INSTANTIATE_TEST_SUITE_P(Table, OptionWords, testing::ValuesIn(cases), harness::by_title());

// The settings keep pointers into argv and not copies, so the words must live for as long as the
// settings are read. Word 0 comes before the given ones, which puts "t.txt" at argv[2], "A" at
// argv[4] and "d.xml" at argv[6].
TEST(Options, PathSettingsPointAtTheWordsThemselves) {
  harness::work_dir dir;
  const harness::start_words w = harness::plugin_words({"-out", "t.txt", "-fti", "A", "-xdump", "d.xml"});
  // A null reader returns before any word is parsed.
  EXPECT_EQ(kvo3_user_init_2010(w.argc, w.argv, nullptr), -1);
  EXPECT_STREQ(file, "./user_out.txt");
  auto model = harness::parse_run("channel A\n");
  standin::reader_2010 reader(model);
  harness::capture([&] { EXPECT_EQ(kvo3_user_init_2010(w.argc, w.argv, &reader), 0); });
  // EXPECT_EQ on two char pointers compares addresses; EXPECT_STREQ would also pass for a copy of
  // the text.
  EXPECT_EQ(file, static_cast<const char*>(w.argv[2]));
  EXPECT_EQ(ftilist, w.argv[4]);
  EXPECT_EQ(xfile, static_cast<const char*>(w.argv[6]));
}

TEST(Options, HelpPrintsTheSixteenLines) {
  const auto c = harness::capture([] { kvo3_user_help(); });
  EXPECT_EQ(c.out, expected_help());
  EXPECT_EQ(c.err, "");
}

// For a list with a dash the init call ends the process, so this is to be called only inside a
// death test's child.
void init_with_fti_dash(const char* list) {
  auto model = harness::parse_run("channel A\n");
  const harness::start_words w = harness::plugin_words({"-nodump", "-fti", list});
  standin::reader_2010 reader(model);
  kvo3_user_init_2010(w.argc, w.argv, &reader);
}

// A dash at any place in the word after "-fti" counts, hence "A-B" and "AB-" beside "-hdf5". Exit
// code 99 tells an init that returned from one that ended the process with 1.
TEST(OptionsDeathTest, FtiFollowedByDashWordEndsTheProcess) {
  const std::string want = "No channels list is provided for float to int conversion\n" + expected_help();
  for (const char* list : {"-hdf5", "A-B", "AB-"}) {
    harness::work_dir dir;
    EXPECT_EXIT(
        {
          if (std::freopen("stdout.txt", "w", stdout) == nullptr) std::abort();
          init_with_fti_dash(list);
          std::exit(99);
        },
        testing::ExitedWithCode(1), "")
        << list;
    // The statement ran in a child process, so its stdout reaches this process only through the
    // file.
    EXPECT_EQ(dir.read("stdout.txt"), want) << list;
  }
}

}  // namespace
