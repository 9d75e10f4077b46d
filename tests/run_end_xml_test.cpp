// The XML channel description at the end of a run: which descriptors are
// selected and in what order, which parameter-table entries are passed, the
// file named by "-xdump", no description without it, and a failing write.
// The stand-in's dump_chan_desr writes what it is handed, so its file shows
// the selection and the parameter list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kvo3_daq_user.h"
#include "plugin_harness.h"
#include "standin_host.h"
#include "xml_description.h"

namespace {

using harness::printf_text;

// With --noout xmllint prints nothing for a well-formed file, so any text on its error stream
// counts as a failure beside the exit code. The tool has to be installed where the tests run.
void expect_valid_xml(const std::string& path) {
  const auto r = test_support::run_process({"xmllint", "--noout", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// Attribute text of an ASCII name.
std::string escaped(std::string_view name) {
  // Each input character is mapped once and the result is not scanned again, so the ampersand of
  // an inserted entity is not escaped a second time: a&b gives a&amp;b.
  std::string s;
  for (char ch : name) {
    switch (ch) {
      case '&': s += "&amp;"; break;
      case '<': s += "&lt;"; break;
      case '>': s += "&gt;"; break;
      case '"': s += "&quot;"; break;
      case '\'': s += "&apos;"; break;
      default: s += ch;
    }
  }
  return s;
}

// The stand-in's document for a selection of descriptor names and the
// given parameter entries.
std::string document(const std::vector<std::string>& selection, const std::string& entries = "") {
  // The index of a channel line is its position in the selection, not in the channel table. For
  // the selection B, A of a table A, B the file has B at 0 and A at 1.
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<channel-description>\n  <channels>\n";
  for (std::size_t k = 0; k < selection.size(); ++k)
    s += "    <channel index=\"" + std::to_string(k) + "\" name=\"" + escaped(selection[k]) + "\"/>\n";
  return s + "  </channels>\n  <parameters>\n" + entries + "  </parameters>\n</channel-description>\n";
}

// ---------------------------------------------------------------- selection

struct selection_case {
  const char* title;
  std::string run;
  // Descriptor names expected in the file, in that order and with repeats.
  std::vector<std::string> selection;
};

// Found by the test library through the argument's namespace. It makes failure messages show the
// title instead of the bytes of the struct.
void PrintTo(const selection_case& c, std::ostream* os) { *os << c.title; }

// The selection walks the descriptors and adds one element for each table entry of the same name.
// With A, A, B in the table and descriptors A, A, B, each A adds two and B adds one, hence five
// elements. The walk stops early only when a descriptor brings the count to exactly nchans.
const selection_case selection_cases[] = {
    {"NoMatchStillWritesTheFile", "channel A\ndescriptor Z\ndescriptor a\n", {}},
    {"EmptyDescriptorList", "channel A\nno-descriptors\n", {}},
    {"DescriptorOrderNotTableOrder", "channel A\nchannel B\ndescriptor B\ndescriptor Z\ndescriptor A\n", {"B", "A"}},
    {"TwoEntriesOfOneChannelSelectItTwice", "channel X 1\nchannel X 2\ndescriptor X\n", {"X", "X"}},
    // The walk stops after B: the second A is not selected again.
    {"StopsOnceTheSelectionHoldsNchans",
     "channel A\nchannel B\ndescriptor A\ndescriptor B\ndescriptor C\ndescriptor A\n",
     {"A", "B"}},
    // 2, then 4, then 5 elements: never exactly 3, so the walk runs to the end.
    {"EqualNamesRunPastNchans",
     "channel A\nchannel A\nchannel B\ndescriptor A\ndescriptor A\ndescriptor B\n",
     {"A", "A", "A", "A", "B"}},
    {"FewerMatchesRunToTheEnd",
     "channel A\nchannel B\nchannel C\ndescriptor C\ndescriptor Z\ndescriptor A\n",
     {"C", "A"}},
    {"WholeCaseSensitiveNames",
     "channel AB\ndescriptor A\ndescriptor ab\ndescriptor ABC\ndescriptor \"AB \"\ndescriptor AB\n",
     {"AB"}},
    // Default descriptors: one per distinct name, in table order.
    {"DefaultDescriptors", "channel A\nchannel B 3\nchannel A 1\n", {"A", "A", "B"}},
    {"NamesNeedingEscapes", "channel \"<a&b>\\\"q\\\"'s\"\nchannel \"x&y\"\n", {"<a&b>\"q\"'s", "x&y"}},
    {"Run2024", "generation 2024\nchannel A\nchannel B\ndescriptor B\ndescriptor A\n", {"B", "A"}},
};

class RunEndXmlSelection : public testing::TestWithParam<selection_case> {};

// The exact comparison pins order and repeats, while xmllint judges independently whether the
// escaped names form valid XML, which document() could get wrong in the same way as the writer.
TEST_P(RunEndXmlSelection, FileShowsTheSelectedDescriptorsInOrder) {
  const selection_case& c = GetParam();
  harness::work_dir dir;
  auto model = harness::parse_run(c.run);
  const auto r = harness::run_plugin(model, {"-xdump"});
  ASSERT_EQ(r.init, 0) << r.out;
  EXPECT_EQ(r.end, 0);
  // The host is asked for its descriptor list once per run, even when that list is empty or
  // nothing in it matches.
  EXPECT_EQ(r.descr_list_calls, 1);
  EXPECT_EQ(dir.read("user_descr.xml"), document(c.selection));
  expect_valid_xml(dir.path() + "/user_descr.xml");
  EXPECT_EQ(r.out.find("Failed to dump"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Table, RunEndXmlSelection, testing::ValuesIn(selection_cases), harness::by_title());

// The word after "-xdump" is taken as the file name, and the "-hdf5" behind it must still be read
// as an option of its own. The default name must then not appear, and the table is written as
// usual.
TEST(RunEndXmlFile, WrittenToTheFileNamedAfterXdump) {
  harness::work_dir dir;
  auto model = harness::parse_run("channel A\nevent 1\nchan A 5\n");
  const auto r = harness::run_plugin(model, {"-xdump", "named.xml", "-hdf5"});
  EXPECT_EQ(r.end, 0);
  EXPECT_EQ(dir.read("named.xml"), document({"A"}));
  expect_valid_xml(dir.path() + "/named.xml");
  EXPECT_FALSE(dir.exists("user_descr.xml"));
  EXPECT_TRUE(dir.exists("user_out.txt"));
}

// The built-in demo through the driver, which loads the plug-in as a host does.
TEST(RunEndXmlFile, DemoRunThroughTheDriver) {
  // The driver runs as a separate process and its output names are relative, so the shell first
  // changes into the temporary directory. The plug-in's own words follow the "--".
  test_support::temp_dir dir;
  const auto r = test_support::run_process(
      {"/bin/sh", "-c", "cd '" + dir.path() + "' && '" KVO3_DRIVER_PATH "' -- -xdump"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(test_support::file_exists(dir.file("user_out.txt")));
  const std::string xml = test_support::read_file(dir.file("user_descr.xml"));
  const std::string doc = document({"TRIGGER", "BPM.X", "SPECTRUM", "CAMERA", "VACUUM", "OLD.DEVICE"});
  // Only the part up to the parameter section is compared, because the entries after it depend on
  // the spectra and frames of the demo data.
  const std::string channels = doc.substr(0, doc.find("  <parameters>\n"));
  EXPECT_EQ(xml.substr(0, channels.size()), channels);
  expect_valid_xml(dir.file("user_descr.xml"));
  // VACUUM's conversion fails in one of the six events.
  const std::string msg = "!!!Failed to extract data of type EqData!!!\n";
  // Exactly one occurrence is wanted: the first search must succeed and a second one, started one
  // character further on, must find nothing.
  const size_t at = r.out.find(msg);
  EXPECT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(msg, at + 1), std::string::npos);
}

// ---------------------------------------------------------------- no "-xdump"

struct generation_case {
  const char* title;
  const char* run;
};

void PrintTo(const generation_case& c, std::ostream* os) { *os << c.title; }

const generation_case generations[] = {
    {"Run2010", "channel A\ndescriptor A\nevent 1\nchan A 5\n"},
    {"Run2024", "generation 2024\nchannel A\ndescriptor A\nevent 1\nchan A 5\n"},
};

class RunEndXmlWithoutXdump : public testing::TestWithParam<generation_case> {};

// Uses "-evstat" so that the event-ID file proves the end hook did its work. The missing
// description then comes from the missing option and not from a hook that stopped early.
TEST_P(RunEndXmlWithoutXdump, NoDescriptorListNoFile) {
  harness::work_dir dir;
  auto model = harness::parse_run(GetParam().run);
  const auto r = harness::run_plugin(model, {"-evstat"});
  ASSERT_EQ(r.init, 0);
  EXPECT_EQ(r.end, 0);
  EXPECT_EQ(r.descr_list_calls, 0);
  // The parameter table exists only for the description, so without the option it stays null and
  // code that fills it has to test for that.
  EXPECT_EQ(spectprms, nullptr);
  EXPECT_FALSE(dir.exists("user_descr.xml"));
  EXPECT_TRUE(dir.exists("user_evids.txt"));
}

INSTANTIATE_TEST_SUITE_P(Table, RunEndXmlWithoutXdump, testing::ValuesIn(generations), harness::by_title());

// ---------------------------------------------------------------- parameter list

std::string g9(float v) { return printf_text("%.9g", static_cast<double>(v)); }

// g9 prints nine significant digits, which is enough to tell any two floats apart. The strings it
// returns live until the whole call has finished, so the pointers taken from them stay valid while
// the text is formatted.
std::string spectrum_xml(int k, const kvo3_spect_header_2010& h) {
  return printf_text(
      "      <spectrum index=\"%d\" start=\"%s\" inc=\"%s\" ndata=\"%d\" groups=\"%d\" "
      "group_inc=\"%s\"/>\n",
      k, g9(h.start).c_str(), g9(h.inc).c_str(), h.ndata, h.groups, g9(h.group_inc).c_str());
}

std::string frame_xml(const kvo3_image_ext_frame_head& h) {
  return printf_text(
             "      <frame index=\"0\" width=\"%d\" height=\"%d\" aoi_width=\"%d\" aoi_height=\"%d\" "
             "x_start=\"%d\" y_start=\"%d\" bpp=\"%d\" ebitpp=\"%d\" hbin=\"%d\" vbin=\"%d\" "
             "source_format=\"%d\" image_format=\"%d\" frame=\"%u\" event=\"%u\" ",
             h.width, h.height, h.aoi_width, h.aoi_height, h.x_start, h.y_start, h.bpp, h.ebitpp, h.hbin, h.vbin,
             h.source_format, h.image_format, h.frame, h.event) +
         "scale_x=\"" + g9(h.scale_x) + "\" scale_y=\"" + g9(h.scale_y) + "\" image_rotation=\"" + g9(h.image_rotation) +
         "\" fspare2=\"" + g9(h.fspare2) + "\" fspare3=\"" + g9(h.fspare3) + "\" fspare4=\"" + g9(h.fspare4) + "\" " +
         printf_text("image_flags=\"%d\" ispare2=\"%d\" ispare3=\"%d\" ispare4=\"%d\" length=\"%d\"/>\n", h.image_flags,
                     h.ispare2, h.ispare3, h.ispare4, h.length);
}

// index counts the entries that are passed on, not their place in the parameter table, so a
// skipped entry leaves no gap in the numbering.
std::string entry_xml(int index, const std::string& name, int num, const std::string& records) {
  return "    <entry index=\"" + std::to_string(index) + "\" name=\"" + escaped(name) + "\" num=\"" +
         std::to_string(num) + "\">\n" + records + "    </entry>\n";
}

// Makes a plain C array holding the records in list order. The length is not stored with it, so
// whoever puts it into an entry must set num to the same count.
kvo3_spect_header_2010* spectra(std::initializer_list<kvo3_spect_header_2010> records) {
  auto* p = static_cast<kvo3_spect_header_2010*>(std::calloc(records.size(), sizeof(kvo3_spect_header_2010)));
  std::size_t k = 0;
  for (const auto& r : records) p[k++] = r;
  return p;
}

// Nearly every field gets a value of its own, so that two swapped fields show up in the text: seed
// 100 gives width 101, height 102 and event 107. The frame number lies above the signed range to
// catch a %d, and one third needs all nine digits.
kvo3_image_ext_frame_head* frame_header(int seed) {
  auto* h = static_cast<kvo3_image_ext_frame_head*>(std::calloc(1, sizeof(kvo3_image_ext_frame_head)));
  *h = {seed + 1,
        seed + 2,
        seed + 3,
        seed + 4,
        seed + 5,
        seed + 6,
        2,
        12,
        1,
        2,
        3,
        4,
        4000000000u,
        static_cast<unsigned>(seed) + 7u,
        0.5f,
        1.0f / 3.0f,
        -90.0f,
        1e-3f,
        2.5f,
        -7.25f,
        -1,
        8,
        9,
        10,
        640 * 480 * 2};
  return h;
}

// The start hook sets every entry to its name and sub-channel number; the
// entries are then given headers here, as the spectrum and image cells would.
TEST(RunEndXmlParameterList, OnlyNamedEntriesWithANumberAndHeadersArePassed) {
  harness::work_dir dir;
  auto model = harness::parse_run(
      "channel SPEC\nchannel CAM\nchannel EMPTY 4\nchannel ZERO 0\nchannel NONAME\n"
      "channel \"B<&\\\"'\" 1\nchannel NEG\n");
  // Both hooks are called directly so that the table can be filled between them, which a complete
  // run would not allow.
  standin::reader_2010 reader(model);
  const harness::start_words w = harness::plugin_words({"-xdump", "-nodump"});
  int init = -9;
  harness::capture([&] { init = kvo3_user_init_2010(w.argc, w.argv, &reader); });
  ASSERT_EQ(init, 0);
  ASSERT_NE(spectprms, nullptr);
  // Confirms the starting point the cases below rely on: num begins as the sub-channel number, 4
  // for EMPTY and 0 for ZERO, before any header is attached.
  ASSERT_EQ(spectprms[2].num, 4);
  ASSERT_EQ(spectprms[3].num, 0);

  // Values such as 2e-3f and -0.1f have no exact binary form, so a writer that printed fewer
  // digits would give a different text.
  const kvo3_spect_header_2010 s0 = {0.5f, 0.25f, 100, 1, 0.0f}, s1 = {-1.5f, 2e-3f, 7, 3, 12.5f},
                               s2 = {1e6f, -0.1f, 2048, 2, 3.75f};
  // num is also the number of spectrum records that follow params, so it has to agree with the two
  // records stored next.
  spectprms[0].num = 2;  // SPEC: two spectrum members
  spectprms[0].params = spectra({s0, s1});
  spectprms[1].num = 1;  // CAM: a frame
  spectprms[1].iparams = frame_header(100);
  // EMPTY: num 4 from its sub-channel, no headers: left out.
  spectprms[3].params = spectra({s2});  // ZERO: num 0 from its sub-channel: left out
  spectprms[4].name = nullptr;  // NONAME: no name: left out
  spectprms[4].num = 1;
  spectprms[4].params = spectra({s2});
  spectprms[5].params = spectra({s2});  // B<&"': num 1, a spectrum and a frame
  spectprms[5].iparams = frame_header(200);
  spectprms[6].iparams = frame_header(300);  // NEG: num -1 is not 0: passed
  // A copy of the entry as handed to the end hook, to show afterwards that building the passed
  // list did not alter the table.
  const dim_params before = spectprms[0];

  int end = -9;
  const auto c = harness::capture([&] { end = kvo3_user_end_2010(&reader); });
  EXPECT_EQ(end, 0);
  EXPECT_EQ(c.out.find("Failed to dump"), std::string::npos) << c.out;

  // Leaving an entry out of the parameter list does not touch the selection: all seven channels
  // still appear among the descriptors.
  const std::vector<std::string> all = {"SPEC", "CAM", "EMPTY", "ZERO", "NONAME", "B<&\"'", "NEG"};
  const std::string entries = entry_xml(0, "SPEC", 2, spectrum_xml(0, s0) + spectrum_xml(1, s1)) +
                              entry_xml(1, "CAM", 1, frame_xml(*spectprms[1].iparams)) +
                              entry_xml(2, "B<&\"'", 1, spectrum_xml(0, s2) + frame_xml(*spectprms[5].iparams)) +
                              entry_xml(3, "NEG", -1, "");
  EXPECT_EQ(dir.read("user_descr.xml"), document(all, entries));
  expect_valid_xml(dir.path() + "/user_descr.xml");
  // The entries stay as they were.
  EXPECT_EQ(spectprms[0].name, before.name);
  EXPECT_EQ(spectprms[0].num, 2);
  EXPECT_EQ(spectprms[0].params, before.params);
}

// Plain values attach no headers. A keeps num 3 from its sub-channel number, which alone must not
// be enough to pass the entry.
TEST(RunEndXmlParameterList, UnfilledEntriesGiveNoEntries) {
  harness::work_dir dir;
  auto model = harness::parse_run("channel A 3\nchannel B\nevent 1\nchan A:3 5\nchan B 9\n");
  const auto r = harness::run_plugin(model, {"-xdump"});
  EXPECT_EQ(r.end, 0);
  EXPECT_EQ(dir.read("user_descr.xml"), document({"A", "B"}));
}

// ---------------------------------------------------------------- failure

struct failure_case {
  const char* title;
  const char* xfile;
  int code;  // the stand-in's result
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.title; }

// The two rows fail at different stages and so with different codes: a missing directory fails
// when the file is opened, while /dev/full opens normally and refuses the data written to it.
const failure_case failures[] = {
    {"MissingDirectory", "missing/descr.xml", standin::dump_error_open},
    {"FullDevice", "/dev/full", standin::dump_error_write},
};

class RunEndXmlDumpFailure : public testing::TestWithParam<failure_case> {};

// A description that cannot be written does not fail the run: the end hook still returns 0, and
// the host's code is printed as the last line, after the summary.
TEST_P(RunEndXmlDumpFailure, ReportsTheHostsResult) {
  const failure_case& c = GetParam();
  harness::work_dir dir;
  auto model = harness::parse_run("channel A\nevent 1\nchan A 5\n");
  const auto r = harness::run_plugin(model, {"-xdump", c.xfile});
  EXPECT_EQ(r.end, 0);
  const std::string tail = "   Bad chans: 0\n" + printf_text("Failed to dump XML description file error: %d\n", c.code);
  // Checked first because the subtraction below would wrap for a shorter output and substr would
  // throw.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_FALSE(dir.exists("missing"));
}

INSTANTIATE_TEST_SUITE_P(Table, RunEndXmlDumpFailure, testing::ValuesIn(failures), harness::by_title());

}  // namespace
