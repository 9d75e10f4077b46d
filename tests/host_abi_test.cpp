// The plug-in and the stand-in built against a second host header
// (tests/alt_host/daq_reader.h) that chooses every open type otherwise:
// the library then needs that host's symbols, whole runs give the same bytes
// as the default build, and tools/check-host-abi.sh names every mismatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::run_process;

// The unversioned dynamic symbols that `lib` needs (nm -D --undefined-only).
std::set<std::string> undefined_symbols(const std::string& lib) {
  // In the posix format nm puts the symbol's name first on its line, before a blank and the type
  // letter, which is what the split below relies on.
  const auto r = run_process({"nm", "-D", "--undefined-only", "--format=posix", lib});
  // A fatal ASSERT cannot be used in a function that returns a value. If nm fails, the set is
  // empty or short and the callers' count checks fail as well.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> names;
  std::size_t at = 0;
  while (at < r.out.size()) {
    // The last line may lack a newline: find then gives npos, which min turns into the text's
    // size, and the next start lies past the end and stops the loop.
    const std::size_t end = std::min(r.out.find('\n', at), r.out.size());
    const std::string line = r.out.substr(at, end - at);
    at = end + 1;
    // A line without a blank is taken whole, since find gives npos and substr accepts that as a
    // length.
    const std::string name = line.substr(0, line.find(' '));
    // Names with an '@' carry a symbol version, as those of the C library do. They are dropped
    // because the host's own symbols are looked up by their plain names.
    if (!name.empty() && name.find('@') == std::string::npos) names.insert(name);
  }
  return names;
}

// Host symbols whose types the two headers choose differently, under each
// header's mangling; a member that only the default header declares has no
// second name.
struct abi_pair {
  // Text for failure messages; it takes no part in the comparison.
  const char* what;
  const char* default_name;
  const char* alt_name;
};

// The parameter types are part of a C++ function's symbol, so another choice of type is another
// symbol. In the first row PvS_i reads void*, the same again, int, while PhS_l reads unsigned
// char*, the same again, long. A plain function's return type is not encoded, but one that returns
// the library's new std::string gets the tag B5cxx11, which is how event_name_itoa differs
// although its argument is int in both.
const abi_pair open_types[] = {
    {"kvo3_swap2 buffer and count", "_Z10kvo3_swap2PvS_i", "_Z10kvo3_swap2PhS_l"},
    {"create_isodate_from_sec seconds and flag", "_Z23create_isodate_from_seclPcb", "_Z23create_isodate_from_secxPci"},
    {"event_name_itoa text", "_Z15event_name_itoai", "_Z15event_name_itoaB5cxx11i"},
    {"kvo3_daq_to_eqdata raw headers",
     "_Z18kvo3_daq_to_eqdataP22kvo3_event_slot_headerP21kvo3_srvb_header_2010P21kvo3_chan_header_"
     "2010PP6EqDatab",
     "_Z18kvo3_daq_to_eqdataP8daq_slotP14sblock_head_v1PvPP6EqDatai"},
    {"kvo3_daq_to_eqdata_2024 raw headers",
     "_Z23kvo3_daq_to_eqdata_2024P22kvo3_event_slot_headerP21kvo3_srvb_header_2024P21kvo3_chan_"
     "header_2010PP6EqDatab",
     "_Z23kvo3_daq_to_eqdata_2024PKvP14sblock_head_v2S0_PP6EqDatai"},
    {"GetEventInfo_2024 64-bit number", "_ZN16kvo3_daq_getdata17GetEventInfo_2024EPmPiPjS2_S2_S1_S1_",
     "_ZN16kvo3_daq_getdata17GetEventInfo_2024EPyPiPjS2_S2_S1_S1_"},
    {"GetServBlockInfo_2024 64-bit pulse", "_ZN16kvo3_daq_getdata21GetServBlockInfo_2024EPjS0_PiPmS1_S1_S1_",
     "_ZN16kvo3_daq_getdata21GetServBlockInfo_2024EPjS0_PiPyS1_S1_S1_"},
    {"GetValNamPrm block and entries",
     "_ZN16kvo3_daq_getdata12GetValNamPrmEPP21kvo3_name_value_blockPiPPcS3_PP23kvo3_name_value_"
     "channel",
     "_ZN16kvo3_daq_getdata12GetValNamPrmEPPvPiPPcS2_S1_"},
    {"GetChanHead_2010, not declared by the second header", "_ZN16kvo3_daq_getdata16GetChanHead_2010Ev", nullptr},
    {"GetServBlockHead_2010, not declared by the second header", "_ZN16kvo3_daq_getdata21GetServBlockHead_2010Ev",
     nullptr},
};

// Each pair is checked in both directions: a plug-in must need its own header's name and must not
// need the other's. Testing presence alone would miss a library that refers to both spellings.
TEST(SecondHostHeader, PlugInNeedsThatHostsSymbols) {
  const std::set<std::string> def = undefined_symbols(KVO3_PLUGIN_PATH);
  const std::set<std::string> alt = undefined_symbols(KVO3_ALT_PLUGIN);
  for (const abi_pair& p : open_types) {
    EXPECT_EQ(def.count(p.default_name), 1u) << p.what;
    EXPECT_EQ(alt.count(p.default_name), 0u) << p.what;
    // The null test has to come first, because count() would build a std::string from the pointer.
    if (p.alt_name != nullptr) {
      EXPECT_EQ(alt.count(p.alt_name), 1u) << p.what;
      EXPECT_EQ(def.count(p.alt_name), 0u) << p.what;
    }
  }
  // What both headers declare alike binds to the same names.
  for (const char* same :
       {"_ZN16kvo3_daq_getdata7SetPropEPc", "nbunch", "outmode", "_ZN20kvo3_daq_reader_201016get_channel_nameEiPi"}) {
    // nbunch and outmode are variables, whose symbols are the bare names without a type. This loop
    // therefore shows that both builds refer to them, not that their types agree.
    EXPECT_EQ(def.count(same), 1u) << same;
    EXPECT_EQ(alt.count(same), 1u) << same;
  }
}

// Every regular file below `dir`, by relative path, with its content.
std::map<std::string, std::string> files_below(const std::string& dir) {
  // Keys are paths relative to the directory, so that runs made in different temporary directories
  // can be compared name by name.
  std::map<std::string, std::string> files;
  // Directories themselves are skipped, so an empty img/ leaves no entry in the map.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      files[e.path().lexically_relative(dir).string()] = test_support::read_file(e.path().string());
  return files;
}

// This is a printf format whose single %s takes the generation; a literal percent sign added here
// would have to be doubled. The first event number is 6 below 4294967296, so numbers counting up
// from it reach the 32-bit limit within the 40 events.
const char* const generated_run =
    "generation %s\n"
    "channels 3 V\nchannels 2 NV\nchannels 2 SPEC\nchannel CAM\nchannel CAM16\nchannels 2 EQ\n"
    "channel T\n"
    "generate 40 seed 11 first 4294967290 time 1600000000:0\n"
    "gen-single V count 3\n"
    "gen-nv NV 4 count 2\n"
    "gen-spectrum SPEC 2 16 stat 0x7 count 2\n"
    "gen-image CAM 5 4 1\n"
    "gen-image CAM16 3 2 2\n"
    "gen-eqdata EQ count 2\n"
    "gen-marker T\n"
    "gen-faults missing-frame 0.2 failed-query 0.2 bad-status 0.1 nan 0.05\n";

// One row of the table at the end of the suite. The rows are brace-initialised by position, so the
// order of these members matters.
struct whole_run {
  const char* name;
  const char* run;  // a run file of the source tree, or "gen2010"/"gen2024"
  // Options for the driver itself, placed before the run file; the words below go after the "--".
  std::vector<std::string> driver_args;
  std::vector<std::string> words;
};

// The name becomes the last part of the test's name, so it has to be unique in the table and made
// of letters, digits and underscores.
std::string test_name(const testing::TestParamInfo<whole_run>& info) { return info.param.name; }
// Without this overload googletest would print a failing parameter as raw bytes. It is found
// through the argument's namespace and must stay in the same one as the type.
void PrintTo(const whole_run& w, std::ostream* os) { *os << w.name; }

class WholeRun : public testing::TestWithParam<whole_run> {};

// The same run through the three builds, each driver with its own plug-in, in
// directories of their own: every file written and both outputs are equal.
TEST_P(WholeRun, SameBytesAsTheDefaultBuild) {
  const whole_run& w = GetParam();
  test_support::temp_dir def;
  test_support::temp_dir alt;
  // For the two generated cases this path names no real file; it is replaced below once the text
  // has been written.
  std::string run = std::string(KVO3_SOURCE_DIR "/") + w.run;
  const std::string gen(w.run);
  // The generated run file gets a directory apart from the three output directories, so it does
  // not show up among the compared results.
  test_support::temp_dir in;
  if (gen == "gen2010" || gen == "gen2024") {
    char text[1024];
    // The template with its year fits well within the 1024 bytes. snprintf would cut a longer one
    // without any failure here, so the buffer has to grow with the template.
    std::snprintf(text, sizeof text, generated_run, gen == "gen2010" ? "2010" : "2024");
    run = in.file("generated.run");
    test_support::write_file(run, text);
  }
  // results, outs, drivers, plugins, builds and dirs share one index: 0 is the default build that
  // the other two are compared with.
  std::map<std::string, std::string> results[3];
  std::string outs[3];
  const char* const drivers[] = {KVO3_DRIVER_PATH, KVO3_ALT_DRIVER, KVO3_CONST_DRIVER};
  const char* const plugins[] = {KVO3_PLUGIN_PATH, KVO3_ALT_PLUGIN, KVO3_CONST_PLUGIN};
  const char* const builds[] = {"default header", "second header", "third header"};
  test_support::temp_dir third;
  const std::string dirs[] = {def.path(), alt.path(), third.path()};
  for (int b = 0; b < 3; ++b) {
    // Several cases pass img/ as the image directory. It is made in every run, and where it stays
    // empty files_below does not see it.
    fs::create_directory(dirs[b] + "/img");
    // env -C changes the directory for the child alone and then becomes the driver, so the exit
    // status is the driver's. Output with relative names lands in this build's directory, and no
    // build-specific output path has to be passed on the command line.
    std::vector<std::string> argv = {"env", "-C", dirs[b], drivers[b], "--plugin", plugins[b]};
    argv.insert(argv.end(), w.driver_args.begin(), w.driver_args.end());
    argv.push_back(run);
    // The separator is passed even when there are no words after it, so all cases use the same
    // form of command line.
    argv.push_back("--");
    argv.insert(argv.end(), w.words.begin(), w.words.end());
    const auto r = run_process(argv, 300);
    // A failed run ends the test here, as a comparison of partial output would only add noise.
    ASSERT_EQ(r.exit_code, 0) << builds[b] << ": " << r.err;
    results[b] = files_below(dirs[b]);
    // The marker keeps the two streams apart. Without it, "a" on output and "b" on error would
    // equal "ab" on output and nothing on error.
    outs[b] = r.out + "\n--- stderr\n" + r.err;
  }
  // Three runs that wrote nothing would compare equal, so the main table must exist before the
  // comparison means anything.
  ASSERT_TRUE(results[0].count("user_out.txt")) << "no table written";
  for (int b = 1; b < 3; ++b) {
    EXPECT_EQ(outs[0], outs[b]) << builds[b];
    // Equal sizes, together with the lookup of every default name below, prove that the sets of
    // names are the same; an extra file in the other build would show up here.
    ASSERT_EQ(results[0].size(), results[b].size()) << builds[b];
    for (const auto& [name, content] : results[0]) {
      // This must be fatal: the operator[] in the next check would otherwise insert an empty entry
      // for a missing name.
      ASSERT_TRUE(results[b].count(name)) << name << " only in the default build's run, not the " << builds[b] << "'s";
      // The comparison is made inside EXPECT_TRUE so that a mismatch prints the file's name and
      // not two whole files, which may be binary.
      EXPECT_TRUE(results[b][name] == content) << name << " differs in the " << builds[b] << "'s run";
    }
  }
}

// The words are ordered: img/ is the value of -imdump and V0,V1 follows -fti, so such pairs must
// stay adjacent when the list is edited.
const std::vector<std::string> all_words = {"-evstat",    "-xdump", "-imdump", "img/", "-dumpall",
                                            "-zerocheck", "-nonvn", "-fti",    "V0,V1"};
const std::vector<std::string> all_words_hdf5 = {"-hdf5", "-evstat", "-xdump", "-imdump", "img/", "-imbin"};

// Ten cases, each run through three builds. Both layouts and both generations are covered, as are
// a run of failures and runs with few or many outputs.
INSTANTIATE_TEST_SUITE_P(
    Runs, WholeRun,
    testing::Values(whole_run{"DemoTab", "runs/demo.run", {}, {}}, whole_run{"DemoHdf5", "runs/demo.run", {}, {"-hdf5"}},
                    whole_run{"DemoEveryOutput",
                              "runs/demo.run",
                              {"--outmode", "1", "--nbunch", "3"},
                              {"-evstat", "-xdump", "-imdump", "img/", "-dumpall", "-zerocheck", "-fti", "BPM.X"}},
                    whole_run{"DemoEveryOutputHdf5", "runs/demo.run", {"--outmode", "1"}, all_words_hdf5},
                    whole_run{"Types2024", "fuzz/seeds/runs/types-2024.run", {"--outmode", "1"}, all_words},
                    whole_run{"Types2024Hdf5", "fuzz/seeds/runs/types-2024.run", {}, all_words_hdf5},
                    whole_run{"Failures", "fuzz/seeds/runs/failures.run", {"--outmode", "1"}, all_words},
                    whole_run{"Generated2010", "gen2010", {"--outmode", "1", "--nbunch", "5"}, all_words},
                    whole_run{"Generated2024", "gen2024", {"--outmode", "1"}, all_words},
                    whole_run{"Generated2024Hdf5", "gen2024", {}, all_words_hdf5}),
    test_name);

// A plug-in built against one header does not load into a host of the
// other: the loader names a symbol it cannot resolve.
TEST(SecondHostHeader, DefaultPlugInDoesNotLoadIntoTheSecondHost) {
  test_support::temp_dir dir;
  const auto r = run_process(
      {"env", "-C", dir.path(), KVO3_ALT_DRIVER, "--plugin", KVO3_PLUGIN_PATH, KVO3_SOURCE_DIR "/runs/demo.run"});
  // Status 1 means that the driver itself reported the failure; a crash on an unresolved call
  // would end it by a signal instead.
  EXPECT_EQ(r.exit_code, 1);
  // Just the prefix _Z of a mangled name is required, because which of the unresolved symbols the
  // loader reports first is not fixed.
  EXPECT_NE(r.err.find("undefined symbol: _Z"), std::string::npos) << r.err;
  // The absent table shows that loading failed before the run began, not halfway through it.
  EXPECT_FALSE(test_support::file_exists(dir.file("user_out.txt")));
}

// A host whose symbols are in its executable runs the plug-in as the
// driver does, which the check above promises.
TEST(ExportedHost, RunsThePlugInLikeTheDriver) {
  test_support::temp_dir a;
  test_support::temp_dir b;
  // Neither command names a plug-in or a run file, so this also compares what the two programs use
  // when they are told nothing.
  const std::vector<std::string> words = {"--", "-evstat", "-xdump"};
  std::vector<std::string> host = {"env", "-C", a.path(), KVO3_EXPORTED_HOST};
  std::vector<std::string> driver = {"env", "-C", b.path(), KVO3_DRIVER_PATH};
  host.insert(host.end(), words.begin(), words.end());
  driver.insert(driver.end(), words.begin(), words.end());
  const auto h = run_process(host);
  const auto d = run_process(driver);
  ASSERT_EQ(h.exit_code, 0) << h.err;
  ASSERT_EQ(d.exit_code, 0) << d.err;
  // Standard output must agree as well as the files; the error text is shown on failure but not
  // compared.
  EXPECT_EQ(h.out, d.out);
  for (const char* f : {"user_out.txt", "user_evids.txt", "user_descr.xml"})
    EXPECT_EQ(test_support::read_file(a.file(f)), test_support::read_file(b.file(f))) << f;
}

// ---------------------------------------------------------------- tools/check-host-abi.sh

struct abi_check {
  const char* name;
  std::vector<std::string> args;
  // The table uses 0 when all needs are met, 1 when some symbols are missing, and 2 for wrong
  // usage or a file that cannot be examined.
  int exit_code;
  std::vector<std::string> listed;  // demangled names it must list
  std::vector<std::string> not_listed;  // names it must not list
};

std::string check_name(const testing::TestParamInfo<abi_check>& info) { return info.param.name; }
void PrintTo(const abi_check& c, std::ostream* os) { *os << c.name; }

class CheckHostAbi : public testing::TestWithParam<abi_check> {};

// Statuses 0 and 1 are tied to their closing message. For status 2 just the status is checked
// here, and ErrorsNameTheFile looks at the texts.
TEST_P(CheckHostAbi, ListsWhatTheHostLacks) {
  const abi_check& c = GetParam();
  // With an empty args the script is called with no argument, which is the usage error case.
  std::vector<std::string> argv = {KVO3_CHECK_HOST_ABI};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const auto r = run_process(argv);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  // The blanks and the parenthesis around the name make this a match of the whole entry, so a
  // longer name that contains this one does not count.
  for (const std::string& s : c.listed)
    EXPECT_NE(r.out.find("  " + s + "  ("), std::string::npos) << s << "\n" << r.out;
  // This search is looser on purpose: the bare name may not occur anywhere in the output, whatever
  // surrounds it.
  for (const std::string& s : c.not_listed) EXPECT_EQ(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  if (c.exit_code == 0) {
    EXPECT_NE(r.out.find("the host exports all"), std::string::npos) << r.out;
  } else if (c.exit_code == 1) {
    EXPECT_NE(r.out.find("are not exported by"), std::string::npos) << r.out;
    // The hint: -rdynamic when the host exports none of them, else the header.
    const bool none = c.name == std::string("ExecutableAloneExportsNone");
    // Comparing "found" with the flag checks both directions: the hint must appear in that one
    // case and be absent from the other cases of status 1.
    EXPECT_EQ(r.out.find("link the host's executable with -rdynamic") != std::string::npos, none) << r.out;
    EXPECT_EQ(r.out.find("-DKVO3_HOST_INCLUDE_DIR") != std::string::npos, !none) << r.out;
  }
}

// --help and --version answer on standard output with status 0, under the
// script's own name.
TEST(CheckHostAbi, HelpAndVersion) {
  const auto help = run_process({KVO3_CHECK_HOST_ABI, "--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  // rfind with position 0 can match at the very start alone, so this tests for a prefix without
  // searching the rest.
  EXPECT_EQ(help.out.rfind("Usage: check-host-abi.sh [--plugin LIB] HOST [HOST...]\n", 0), 0u) << help.out;
  // A shell command in the help would mean that text beyond the usage description was printed.
  EXPECT_EQ(help.out.find("set -eu"), std::string::npos) << help.out;
  const auto version = run_process({KVO3_CHECK_HOST_ABI, "--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  // The text after the prefix is left unchecked, so a new version number does not break the test.
  EXPECT_EQ(version.out.rfind("check-host-abi.sh (kvo3_daq_user) ", 0), 0u) << version.out;
}

// The default plug-in's needs under the second header's choices.
const std::vector<std::string> default_needs = {
    "kvo3_swap2(void*, void*, int)",
    "create_isodate_from_sec(long, char*, bool)",
    "event_name_itoa(int)",
    "kvo3_daq_getdata::GetChanHead_2010()",
    "kvo3_daq_getdata::GetEventInfo_2024(unsigned long*, int*, unsigned int*, unsigned int*, unsigned int*, "
    "int*, int*)",
    "kvo3_daq_to_eqdata(kvo3_event_slot_header*, kvo3_srvb_header_2010*, kvo3_chan_header_2010*, EqData**, "
    "bool)",
};
// A selection of the second header's names in demangled form. long long and long stay different
// types even where both have 64 bits, so the names differ although the values would fit.
const std::vector<std::string> alt_needs = {
    "kvo3_swap2(unsigned char*, unsigned char*, long)",
    "create_isodate_from_sec(long long, char*, int)",
    "kvo3_daq_getdata::GetServBlockInfo_2024(unsigned int*, unsigned int*, int*, unsigned long long*, int*, "
    "int*, int*)",
    "kvo3_daq_to_eqdata_2024(void const*, sblock_head_v2*, void const*, EqData**, int)",
};
// Declared alike by both headers: never missing.
const std::vector<std::string> common = {"kvo3_daq_getdata::SetProp(char*)", "nbunch", "outmode", "dump_chan_desr"};

// Several hosts are examined together: the driver alone gives 1, but the driver with its library
// gives 0. The plug-ins and hosts are also crossed, so a mismatch is found in either direction.
// Where no plug-in is named, the expected names are those of the default one.
INSTANTIATE_TEST_SUITE_P(
    Hosts, CheckHostAbi,
    testing::Values(
        abi_check{"StandInLibraryHasEverything", {KVO3_STANDIN_LIB}, 0, {}, {}},
        abi_check{"ExplicitPlugInAndStandIn", {"--plugin", KVO3_PLUGIN_PATH, KVO3_STANDIN_LIB}, 0, {}, {}},
        abi_check{"ExecutableWithItsLibrary", {KVO3_DRIVER_PATH, KVO3_STANDIN_LIB}, 0, {}, {}},
        abi_check{"ExecutableExportingItsSymbols", {KVO3_EXPORTED_HOST}, 0, {}, {}},
        abi_check{
            "ExecutableExportingOtherTypes", {"--plugin", KVO3_ALT_PLUGIN, KVO3_EXPORTED_HOST}, 1, alt_needs, common},
        // The driver's host symbols are in its library, not in the executable.
        abi_check{"ExecutableAloneExportsNone", {KVO3_DRIVER_PATH}, 1, default_needs, {}},
        abi_check{"DefaultPlugInSecondHost", {"--plugin", KVO3_PLUGIN_PATH, KVO3_ALT_STANDIN}, 1, default_needs, common},
        abi_check{"SecondPlugInSecondHost", {"--plugin", KVO3_ALT_PLUGIN, KVO3_ALT_STANDIN}, 0, {}, {}},
        abi_check{"SecondPlugInDefaultHost", {"--plugin", KVO3_ALT_PLUGIN, KVO3_STANDIN_LIB}, 1, alt_needs, common},
        abi_check{"NoHostIsAUsageError", {}, 2, {}, {}},
        abi_check{"UnreadableHostIsAnError", {"/nonexistent/libhost.so"}, 2, {}, {}},
        abi_check{"NotAnObjectIsAnError", {KVO3_SOURCE_DIR "/runs/demo.run"}, 2, {}, {}}),
    check_name);

// Both kinds of bad input, an absent file and one that is no object file, must be named on the
// error stream so that the user can tell which argument was wrong.
TEST(CheckHostAbi, ErrorsNameTheFile) {
  const auto missing = run_process({KVO3_CHECK_HOST_ABI, "/nonexistent/libhost.so"});
  EXPECT_NE(missing.err.find("/nonexistent/libhost.so"), std::string::npos) << missing.err;
  const auto bad = run_process({KVO3_CHECK_HOST_ABI, KVO3_SOURCE_DIR "/runs/demo.run"});
  EXPECT_NE(bad.err.find("runs/demo.run"), std::string::npos) << bad.err;
  // Nothing may reach standard output, where a caller would take it for a list of symbols.
  EXPECT_EQ(bad.out, "");
}

}  // namespace
