// Spectrum cells in both layouts: members, statistics, value limits,
// "Invalid", float-to-int; the zero check, the ROI summary and the header
// capture; and a whole run of value and spectrum channels through the driver.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "kvo3_daq_user.h"
#include "plugin_harness.h"
#include "test_support.h"

namespace {

using harness::printf_text;

// Chooses both how the plugin is started (hdf5 adds the word -hdf5, tab adds nothing) and which
// expected text a case is compared with.
enum class layout { tab, hdf5 };

// The rows of the table without the header row and without the event
// columns (four tab-ended fields, or three comma-ended ones).
std::string cells_of(const std::string& t, layout l) { return harness::cells_of_rows(t, l == layout::hdf5); }

// Reads the file the plugin wrote into the work directory, so it has to come after the run.
std::string cells(const harness::work_dir& dir, layout l) { return cells_of(dir.read("user_out.txt"), l); }

// The console lines that begin with one of the prefixes, in order.
std::string lines_with(const std::string& out, std::initializer_list<const char*> prefixes) {
  std::string s;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    // A last line without a newline still counts. With "ROI" alone, end becomes 2, the piece is 2
    // + 1 - 0 = 3 characters long, and at moves to 3, which ends the loop.
    if (end == std::string::npos) end = out.size() - 1;
    const std::string line = out.substr(at, end + 1 - at);
    // The loop does not stop at the first match, so a line that fits two prefixes would be added
    // twice. Pass prefixes that cannot both begin the same line.
    for (const char* p : prefixes)
      if (line.rfind(p, 0) == 0) s += line;
    at = end + 1;
  }
  return s;
}

// The leading blank belongs to the statistic, so several can be joined without a separator: S(2,
// 0.5f) gives " [2]:5.000000e-01". The blank before the first value is added by the expected
// strings themselves.
std::string S(int j, float v) { return printf_text(" [%d]:%e", j, static_cast<double>(v)); }  // member form
// Has a blank on both sides, so two in a row are parted by two blanks, and the text after the last
// one follows a blank of its own as well.
std::string SE(int j, float v) { return printf_text(" [%d]:%e ", j, static_cast<double>(v)); }  // empty member
// A precision without digits counts as zero, so one significant digit is left: 300 becomes
// "3e+02".
std::string V(float v) { return printf_text("%.e", static_cast<double>(v)); }
// The bits of the float read as a signed integer, not its rounded value: 1.5 gives 1069547520, and
// -2.5 gives -1071644672 because the sign bit is set.
std::string D(float v) { return printf_text("%d", std::bit_cast<int32_t>(v)); }

// Values 1..n on a run-file line, and the first `count` of them as written.
std::string numbers(int n) {
  // Starts with a blank so that it can be appended straight to the header fields of a member line:
  // numbers(3) is " 1 2 3".
  std::string s;
  for (int k = 1; k <= n; ++k) s += " " + std::to_string(k);
  return s;
}
// Blanks stand only between values. Many neighbours share one text (10, 11 and 12 are all
// "1e+01"), so for long lists the comparison checks how many values were written more than which
// ones.
std::string written(int count) {
  std::string s;
  for (int k = 1; k <= count; ++k) s += (k > 1 ? " " : "") + V(static_cast<float>(k));
  return s;
}

// One row of the table, run once in each layout. The body may hold several members, each line
// adding to channel A, or be empty for a spectrum without members.
struct spectrum_case {
  const char* title;
  std::string body;  // the data lines of channel A (type 3) in event 1
  // Further plugin words; the test itself appends -hdf5, so it does not belong here.
  std::vector<std::string> words;
  // Goes into the global nbunch. By the table, 0 limits a member to 100 values, 7 to seven, and -1
  // writes none, while -dumpall overrides the limit in each case.
  int nbunch_value;
  std::string want_tab;  // the cell, without its terminator
  std::string want_hdf5;
};

// Bit k gets the value k.5, so a printed statistic shows which entry it was read from. The table
// below uses this string in its own initialiser, so it must stay defined above it: objects of one
// source file are initialised in order of definition.
const std::string stat_all_values = [] {
  std::string s;
  for (int k = 0; k < 32; ++k) s += " " + std::to_string(k) + ".5";
  return s;
}();

// A member line holds start, inc, ndata, groups and group_inc, then the values. "0 1 4 3 0" thus
// has 4 * 3 = 12 values, and a group number below one counts as one group, giving 4. A stat line
// holds a mask and the values for its set bits: 0x5 with 1 and 0.5 fills entries 0 and 2. stat-all
// lists all 32 entries, of which mask 0x8000000A prints 1, 3 and 31.
const spectrum_case spectrum_cases[] = {
    {"StatisticsAndValues",
     "member 0 1 2 1 0 1 300\nstat 0x5 1 0.5\n",
     {},
     0,
     "{[" + S(0, 1) + S(2, 0.5f) + " " + V(1) + " " + V(300) + "]}",
     "[[" + S(0, 1) + S(2, 0.5f) + " " + V(1) + " " + V(300) + "]]"},
    {"StatisticsInBitOrderUpToBit31",
     "member 0 1 1 1 0 2\nstat-all 0x8000000A" + stat_all_values + "\n",
     {},
     0,
     "{[" + S(1, 1.5f) + S(3, 3.5f) + S(31, 31.5f) + " " + V(2) + "]}",
     "[[" + S(1, 1.5f) + S(3, 3.5f) + S(31, 31.5f) + " " + V(2) + "]]"},
    {"StatisticsNotCheckedForFiniteness",
     "member 0 1 1 1 0 2\nstat 0x3 inf nan\n",
     {},
     0,
     "{[" + S(0, HUGE_VALF) + S(1, NAN) + " " + V(2) + "]}",
     "[[" + S(0, HUGE_VALF) + S(1, NAN) + " " + V(2) + "]]"},
    {"NostatLeavesStatisticsOut",
     "member 0 1 1 1 0 2\nstat 0x3 1 2\n",
     {"-nostat"},
     0,
     "{[" + V(2) + "]}",
     "[[" + V(2) + "]]"},
    {"ZeroMaskWritesNoBlank", "member 0 1 1 1 0 2\nstat 0\n", {}, 0, "{[" + V(2) + "]}", "[[" + V(2) + "]]"},
    {"SecondMemberFails",
     "member 0 1 1 1 0 4\nmember-fails\n",
     {},
     0,
     "{[" + V(4) + "]\tNo data\t,}",
     "[[" + V(4) + "][],]"},
    {"OnlyMemberFails", "member-fails\n", {}, 0, "{No data\t,}", "[[],]"},
    {"TwoMembers",
     "member 0 1 1 1 0 4\nmember 0 1 1 1 0 4\n",
     {},
     0,
     "{[" + V(4) + "]\t[" + V(4) + "]}",
     "[[" + V(4) + "][" + V(4) + "]]"},
    {"EmptyMemberWithStatistics",
     "member 0 1 0 1 0\nstat 0x2 2\n",
     {},
     0,
     "{" + SE(1, 2) + " Not found\t}",
     "[" + SE(1, 2) + " []]"},
    {"EmptyMemberBetweenMembers",
     "member 0 1 1 1 0 4\nmember 0 1 0 1 0 9\nstat 0x5 1 3\nmember 0 1 1 1 0 5\n",
     {},
     0,
     "{[" + V(4) + "]\t" + SE(0, 1) + SE(2, 3) + " Not found\t[" + V(5) + "]}",
     "[[" + V(4) + "]" + SE(0, 1) + SE(2, 3) + " [][" + V(5) + "]]"},
    {"EmptyMemberNostat", "member 0 1 0 1 0\nstat 0x2 2\n", {"-nostat"}, 0, "{Not found\t}", "[[]]"},
    {"NoMembers", "", {}, 0, "{}", "[]"},
    {"NegativeMemberCount", "member 0 1 1 1 0 4\nnmemb -1\n", {}, 0, "{}", "[]"},
    {"InvalidValues",
     "member 0 1 7 1 0 nan -inf inf bits:7FA00001 bits:FFFFFFFF -0 bits:7F7FFFFF\n",
     {},
     0,
     "{[Invalid Invalid Invalid Invalid Invalid " + V(-0.0f) + " " + V(FLT_MAX) + "]}",
     "[[Invalid Invalid Invalid Invalid Invalid " + V(-0.0f) + " " + V(FLT_MAX) + "]]"},
    {"ConvertedValues",
     "member 0 1 5 1 0 1 -2.5 0 bits:FFFFFFFF inf\nstat 0x1 1\n",
     {"-fti", "A"},
     0,
     "{[" + S(0, 1) + " 1065353216 " + D(-2.5f) + " 0 Invalid Invalid]}",
     "[[" + S(0, 1) + " 1065353216 " + D(-2.5f) + " 0 Invalid Invalid]]"},
    {"ThreeGroups", "member 0 1 4 3 0" + numbers(12) + "\n", {}, 0, "{[" + written(12) + "]}", "[[" + written(12) + "]]"},
    {"OneGroup", "member 0 1 4 1 0" + numbers(12) + "\n", {}, 0, "{[" + written(4) + "]}", "[[" + written(4) + "]]"},
    {"ZeroGroups", "member 0 1 4 0 0" + numbers(12) + "\n", {}, 0, "{[" + written(4) + "]}", "[[" + written(4) + "]]"},
    {"NegativeGroups", "member 0 1 4 -2 0" + numbers(12) + "\n", {}, 0, "{[" + written(4) + "]}", "[[" + written(4) + "]]"},
    {"NegativeNdata", "member 0 1 -3 2 0 1 2\n", {}, 0, "{[]}", "[[]]"},
    {"NbunchZeroMeansAHundred",
     "member 0 1 150 1 0" + numbers(150) + "\n",
     {},
     0,
     "{[" + written(100) + "]}",
     "[[" + written(100) + "]]"},
    {"DumpallWritesAll",
     "member 0 1 150 1 0" + numbers(150) + "\n",
     {"-dumpall"},
     0,
     "{[" + written(150) + "]}",
     "[[" + written(150) + "]]"},
    {"NbunchSeven", "member 0 1 10 1 0" + numbers(10) + "\n", {}, 7, "{[" + written(7) + "]}", "[[" + written(7) + "]]"},
    {"NbunchAboveTheValues",
     "member 0 1 3 1 0" + numbers(10) + "\n",
     {},
     7,
     "{[" + written(3) + "]}",
     "[[" + written(3) + "]]"},
    {"NbunchNegativeWritesNoValues",
     "member 0 1 10 1 0" + numbers(10) + "\nstat 0x1 1\n",
     {},
     -1,
     "{[" + S(0, 1) + " ]}",
     "[[" + S(0, 1) + " ]]"},
    {"NbunchNegativeDumpall",
     "member 0 1 10 1 0" + numbers(10) + "\n",
     {"-dumpall"},
     -1,
     "{[" + written(10) + "]}",
     "[[" + written(10) + "]]"},
};

// GoogleTest finds this through the argument's namespace, so it must stay beside the type. A
// failure then names the row instead of dumping the bytes of the struct.
void PrintTo(const spectrum_case& c, std::ostream* os) { *os << c.title; }

using spectrum_param = std::tuple<spectrum_case, layout>;

class SpectrumCell : public testing::TestWithParam<spectrum_param> {};

// Runs one row in one layout and compares the whole row of output, so a stray blank or a missing
// terminator fails the test.
TEST_P(SpectrumCell, BytesMatchTheExpectedCell) {
  const auto& [c, l] = GetParam();
  harness::work_dir dir;
  // A global is set here rather than an option, so it has to happen before the run. Rows with 0
  // assign it too, which keeps the limit of an earlier row from carrying over.
  nbunch = c.nbunch_value;
  // B follows A, so A's cell is followed by the inner terminator.
  auto model = harness::parse_run("channel A\nchannel B\nevent 1\nchan A 3\n" + c.body + "chan B 1\n");
  // A copy, because the test parameter is const and the layout may add a word.
  std::vector<std::string> words = c.words;
  if (l == layout::hdf5) words.push_back("-hdf5");
  const auto r = harness::run_plugin(model, words);
  // Stops here if the start failed, since the output would then say nothing about the cell.
  ASSERT_EQ(r.init, 0);
  // Only the terminator after A's cell depends on the layout; B's own cell is "1" and a tab in
  // both. For ZeroMaskWritesNoBlank the rows are "{[2e+00]}", tab, "1", tab, newline, and
  // "[[2e+00]],1", tab, newline.
  EXPECT_EQ(cells(dir, l), (l == layout::tab ? c.want_tab + "\t" : c.want_hdf5 + ",") + "1\t\n");
  // No row asks for the zero check or holds a ROI block, so neither kind of message may appear.
  EXPECT_EQ(lines_with(r.out, {"ALL ZEROS", "ROI", "IMAGE"}), "");
}

// Works for any parameter tuple with a titled case first and the layout second, so the ROI suite
// uses it too. Test names must be unique and hold only letters, digits and underscores, hence the
// layout suffix and titles without blanks.
const auto layout_name = [](const auto& p) {
  return std::string(std::get<0>(p.param).title) + (std::get<1>(p.param) == layout::tab ? "_Tab" : "_Hdf5");
};

INSTANTIATE_TEST_SUITE_P(Table, SpectrumCell,
                         testing::Combine(testing::ValuesIn(spectrum_cases), testing::Values(layout::tab, layout::hdf5)),
                         layout_name);

// ---------------------------------------------------------------- zero check

struct zero_case {
  const char* title;
  std::string run;  // after "channel A\n"
  std::vector<std::string> words;
  // Kept apart from the check: one row sets 2 with a non-zero value in fourth place to show that
  // the scan reads past the limit.
  int nbunch_value;
  std::string want;  // the warnings
};

// The total is ndata times groups as a plain signed product: 2 * 2 gives 4, and -3 * 2 gives -6.
// The last number is 0 in these expected lines.
std::string zeros(int event, int total) {
  return printf_text("ALL ZEROS for %d total_data: %d st: %d\n", event, total, 0);
}

// A warning belongs to a single member: in EveryMember the first and third warn with totals 1 and
// 2, and the one between them, holding a 1, stays silent. With ndata -3 the listed 5 does not
// prevent the warning. Event 4294967295 comes out as -1 because it is printed with %d, while the
// 2024 generation prints 8589934592 in full.
const zero_case zero_cases[] = {
    {"ZerosOfEitherSign", "event 7\nchan A 3\nmember 0 1 3 1 0 0 -0 0\n", {"-zerocheck"}, 0, zeros(7, 3)},
    {"OffWithoutTheOption", "event 7\nchan A 3\nmember 0 1 3 1 0 0 -0 0\n", {}, 0, ""},
    {"NanIsNotZero", "event 7\nchan A 3\nmember 0 1 3 1 0 0 nan 0\n", {"-zerocheck"}, 0, ""},
    {"SubnormalIsNotZero", "event 7\nchan A 3\nmember 0 1 3 1 0 0 0 1e-45\n", {"-zerocheck"}, 0, ""},
    {"ScanGoesBeyondTheValueLimit", "event 7\nchan A 3\nmember 0 1 4 1 0 0 0 0 5\n", {"-zerocheck"}, 2, ""},
    {"GroupsCount", "event 7\nchan A 3\nmember 0 1 2 2 0 0 0 0 0\n", {"-zerocheck"}, 0, zeros(7, 4)},
    {"NegativeNdata", "event 7\nchan A 3\nmember 0 1 -3 2 0 5\n", {"-zerocheck"}, 0, zeros(7, -6)},
    {"EmptyMemberNotChecked", "event 7\nchan A 3\nmember 0 1 0 1 0\n", {"-zerocheck"}, 0, ""},
    {"EveryMember",
     "event 7\nchan A 3\nmember 0 1 1 1 0 0\nmember 0 1 1 1 0 1\nmember 0 1 2 1 0 0 0\n",
     {"-zerocheck"},
     0,
     zeros(7, 1) + zeros(7, 2)},
    {"EventNumberPrintedSigned", "event 4294967295\nchan A 3\nmember 0 1 1 1 0 0\n", {"-zerocheck"}, 0, zeros(-1, 1)},
    {"WideEventNumber",
     "generation 2024\nevent 8589934592\nchan A 3\nmember 0 1 1 1 0 0\n",
     {"-zerocheck"},
     0,
     printf_text("ALL ZEROS for %lu total_data: %d st: %d\n", 8589934592ul, 1, 0)},
};

void PrintTo(const zero_case& c, std::ostream* os) { *os << c.title; }

class SpectrumCellZeroCheck : public testing::TestWithParam<zero_case> {};

TEST_P(SpectrumCellZeroCheck, WarnsAboutAllZeroMembers) {
  const zero_case& c = GetParam();
  harness::work_dir dir;
  nbunch = c.nbunch_value;
  std::string run = c.run;
  const bool g2024 = run.rfind("generation", 0) == 0;
  // The channel line goes first, except that a generation line must stay ahead of it. "generation
  // 2024" is 15 characters long, so the channel line is then inserted at 16, just after the
  // newline.
  run.insert(g2024 ? run.find('\n') + 1 : 0, "channel A\n");
  auto model = harness::parse_run(run);
  const auto r = harness::run_plugin(model, c.words);
  EXPECT_EQ(lines_with(r.out, {"ALL ZEROS"}), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, SpectrumCellZeroCheck, testing::ValuesIn(zero_cases), harness::by_title());

// The check only reads: the cell is the same with and without it.
TEST(SpectrumCellZeroCheck, LeavesTheCellAsItIs) {
  harness::work_dir dir;
  auto model = harness::parse_run("channel A\nevent 1\nchan A 3\nmember 0 1 3 1 0 0 -0 0\nstat 0x1 0\n");
  const auto r = harness::run_plugin(model, {"-zerocheck"});
  // The sign of the negative zero survives as "-0e+00". A is the last channel here, so the row
  // ends directly after its cell.
  EXPECT_EQ(cells(dir, layout::tab), "{[" + S(0, 0) + " " + V(0) + " " + V(-0.0f) + " " + V(0) + "]}\n");
  // The total is 3: the statistic, also zero, is not counted among the values.
  EXPECT_EQ(lines_with(r.out, {"ALL ZEROS"}), zeros(1, 3));
}

// ---------------------------------------------------------------- ROI summary

struct roi_case {
  const char* title;
  std::string body;  // the data lines of channel A (type 3, stored name "A (stored)")
  std::string want;
};

// The parameters follow the printed line, not the roi line of a run file, which puts max and cofm
// before sigma: width, height, mean, max, cofm, sigma, start, inc, count, values.
std::string image_line(int w, int h, float mean, float paren, float max, float sig, float cofm, float start, float inc,
                       int n) {
  return printf_text("IMAGE %dx%d MEAN: %f (%f) MAX: %f  SIGMA: %f COFM: %f start:%f inc:%f ndata:%d\n", w, h,
                     static_cast<double>(mean), static_cast<double>(paren), static_cast<double>(max),
                     static_cast<double>(sig), static_cast<double>(cofm), static_cast<double>(start),
                     static_cast<double>(inc), n);
}

// The number in parentheses is the first ROI value when the count is at least one, else 0. Printed
// has 3 values starting with 7 and shows 7; a count of -2 shows 0 although a 7 follows, and is
// itself printed unchanged. The summary needs a member count of exactly one, and a failing member
// still counts.
const roi_case roi_cases[] = {
    {"Printed", "member 0 1 1 1 0 4\nroi 640 480 1.5 9 320 2 0.25 0.5 3 7 8 9\n",
     "ROI A (stored)\n" + image_line(640, 480, 1.5f, 7, 9, 2, 320, 0.25f, 0.5f, 3)},
    {"NoValuesGiveZero", "member 0 1 1 1 0 4\nroi -1 2 -1.5 0 0 0 0 0 0\n",
     "ROI A (stored)\n" + image_line(-1, 2, -1.5f, 0, 0, 0, 0, 0, 0, 0)},
    {"CountBelowOneGivesZero", "member 0 1 1 1 0 4\nroi 1 1 1 1 1 1 1 1 -2 7\n",
     "ROI A (stored)\n" + image_line(1, 1, 1, 0, 1, 1, 1, 1, 1, -2)},
    {"FailingMemberStillSummarised", "member-fails\nroi 1 2 3 4 5 6 7 8 1 9\n",
     "ROI A (stored)\n" + image_line(1, 2, 3, 9, 4, 6, 5, 7, 8, 1)},
    {"QueryFails", "member 0 1 1 1 0 4\nroi-fails\n", ""},
    {"NoBlock", "member 0 1 1 1 0 4\n", ""},
    {"TwoMembers", "member 0 1 1 1 0 4\nmember 0 1 1 1 0 4\nroi 1 2 3 4 5 6 7 8 1 9\n", ""},
    {"NoMembers", "roi 1 2 3 4 5 6 7 8 1 9\n", ""},
};

void PrintTo(const roi_case& c, std::ostream* os) { *os << c.title; }
void PrintTo(layout l, std::ostream* os) { *os << (l == layout::tab ? "tab" : "hdf5"); }

using roi_param = std::tuple<roi_case, layout>;

class SpectrumCellRoiSummary : public testing::TestWithParam<roi_param> {};

// Both layouts expect the same text, as the summary goes to the console and not into the cell. The
// stored name differs from the requested "A", which shows that the ROI line prints the stored one.
TEST_P(SpectrumCellRoiSummary, IsPrintedForOneMember) {
  const auto& [c, l] = GetParam();
  harness::work_dir dir;
  auto model = harness::parse_run("channel A\nevent 1\nchan A 3 name \"A (stored)\"\n" + c.body);
  const auto r = harness::run_plugin(
      model, l == layout::hdf5 ? std::vector<std::string>{"-hdf5"} : std::vector<std::string>{});
  EXPECT_EQ(lines_with(r.out, {"ROI", "IMAGE"}), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, SpectrumCellRoiSummary,
                         testing::Combine(testing::ValuesIn(roi_cases), testing::Values(layout::tab, layout::hdf5)),
                         layout_name);

// ---------------------------------------------------------------- header capture

void expect_record(const kvo3_spect_header_2010& r, float start, float inc, int ndata, int groups, float group_inc) {
  // Floats are compared by their bits, so 0 and -0 count as different.
  EXPECT_EQ(std::bit_cast<uint32_t>(r.start), std::bit_cast<uint32_t>(start));
  EXPECT_EQ(std::bit_cast<uint32_t>(r.inc), std::bit_cast<uint32_t>(inc));
  EXPECT_EQ(r.ndata, ndata);
  EXPECT_EQ(r.groups, groups);
  EXPECT_EQ(std::bit_cast<uint32_t>(r.group_inc), std::bit_cast<uint32_t>(group_inc));
}

void expect_zero(const kvo3_spect_header_2010& r) { expect_record(r, 0, 0, 0, 0, 0); }

// num starts at the sub-channel number: below the member count it becomes
// the member count, else it stays and sizes the array.
TEST(SpectrumCellHeaderCapture, ArraySizedByNumAndMemberCount) {
  harness::work_dir dir;
  auto model = harness::parse_run(
      "channel A\nchannel B 5\nchannel C 1\nchannel D\n"
      "event 1\n"
      "chan A 3\nmember 0.5 2 4 3 7 1\n"
      "chan B:5 3\nmember 1.5 -1 2 1 0\n"
      "chan C:1 3\nmember 1 2 3 4 5\nmember 6 7 8 9 10\nmember -1 -2 -3 0 -4\n"
      "chan D 3\nmember-fails\nmember 1 1 0 1 1\n");
  harness::run_plugin(model, {"-xdump"}, false);
  // The asserts on pointers end the test before a null one is indexed; the expectations on num let
  // it go on.
  ASSERT_NE(spectprms, nullptr);
  // Channel A names no sub-channel and has one member, so num becomes 1.
  EXPECT_EQ(spectprms[0].num, 1);
  ASSERT_NE(spectprms[0].params, nullptr);
  expect_record(spectprms[0].params[0], 0.5f, 2, 4, 3, 7);  // ndata per group
  // Sub-channel 5 is above the one member of B, so num stays 5 and the array has five records, of
  // which only the first was filled.
  EXPECT_EQ(spectprms[1].num, 5);
  ASSERT_NE(spectprms[1].params, nullptr);
  expect_record(spectprms[1].params[0], 1.5f, -1, 2, 1, 0);
  for (int k = 1; k < 5; ++k) expect_zero(spectprms[1].params[k]);
  // Sub-channel 1 is below the three members of C, so num rises to 3. The third member has ndata
  // -3 and is recorded as it is: only a count of zero means no data.
  EXPECT_EQ(spectprms[2].num, 3);
  ASSERT_NE(spectprms[2].params, nullptr);
  expect_record(spectprms[2].params[0], 1, 2, 3, 4, 5);
  expect_record(spectprms[2].params[1], 6, 7, 8, 9, 10);
  expect_record(spectprms[2].params[2], -1, -2, -3, 0, -4);
  // No member with data: nothing captured.
  EXPECT_EQ(spectprms[3].num, -1);
  EXPECT_EQ(spectprms[3].params, nullptr);
}

// Event 2 brings a failing member and one with ndata 0, and neither may touch a record. In event 3
// only the second member has data, so record 0 still holds the header of event 1 and record 1 that
// of event 3.
TEST(SpectrumCellHeaderCapture, RecordsKeepTheLastHeaderWithData) {
  harness::work_dir dir;
  auto model = harness::parse_run(
      "channel A 2\n"
      "event 1\nchan A:2 3\nmember 1 1 1 1 1\nmember 2 2 2 2 2\n"
      "event 2\nchan A:2 3\nmember-fails\nmember 9 9 0 9 9\n"
      "event 3\nchan A:2 3\nmember-fails\nmember 3 3 3 3 3\n");
  harness::run_plugin(model, {"-xdump"}, false);
  ASSERT_NE(spectprms, nullptr);
  // Sub-channel number and member count are both 2, so the array never has to grow and the older
  // records survive.
  EXPECT_EQ(spectprms[0].num, 2);
  ASSERT_NE(spectprms[0].params, nullptr);
  expect_record(spectprms[0].params[0], 1, 1, 1, 1, 1);
  expect_record(spectprms[0].params[1], 3, 3, 3, 3, 3);
}

// A member count above num replaces the array with a zeroed one.
TEST(SpectrumCellHeaderCapture, MoreMembersStartAFreshArray) {
  harness::work_dir dir;
  auto model = harness::parse_run(
      "channel A\n"
      "event 1\nchan A 3\nmember 1 1 1 1 1\n"
      "event 2\nchan A 3\nmember-fails\nmember 2 2 2 2 2\n");
  harness::run_plugin(model, {"-xdump"}, false);
  ASSERT_NE(spectprms, nullptr);
  EXPECT_EQ(spectprms[0].num, 2);
  ASSERT_NE(spectprms[0].params, nullptr);
  // Event 1 had filled this record with ones. Event 2 raises the count from 1 to 2, the old
  // content is not carried over, and its first member fails, so the record stays zero.
  expect_zero(spectprms[0].params[0]);
  expect_record(spectprms[0].params[1], 2, 2, 2, 2, 2);
}

// ---------------------------------------------------------------- through the driver

const char* const driver_run =
    "channel M\nchannel V\nchannel L\nchannel S\n"
    "event 1 time 10:0\n"
    "chan M 1\nchan V 2\nsingle 1.5\nchan L 2\nnv A 1.5\nnv-noname -2\n"
    "chan S 3\nmember 0 1 3 1 0 1 nan 300\nstat 0x4 0.5\nmember-fails\n"
    "event 2 time 11:0\n"
    "chan M 1\nchan V 2\nsingle 1\nchan L 2\nnv-count 0\nchan S 3\nmember 0 1 2 2 0 0 0 0 0\n";

class SpectrumCellDriverRun : public testing::TestWithParam<layout> {};

// The library loaded as a host loads it, with --nbunch 2: the expected bytes.
TEST_P(SpectrumCellDriverRun, WritesValueAndSpectrumCells) {
  const layout l = GetParam();
  test_support::temp_dir dir;
  test_support::write_file(dir.file("run.txt"), driver_run);
  const std::string words = l == layout::hdf5 ? " -hdf5" : "";
  // The cd makes run.txt and the output file resolve inside the temporary directory. The path
  // stands in single quotes for the shell, so it must not contain one itself.
  const auto r = test_support::run_process(
      {"/bin/sh", "-c",
       "cd '" + dir.path() + "' && '" KVO3_DRIVER_PATH "' --nbunch 2 run.txt -- -fti V -zerocheck" + words});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string a = printf_text("%s:%.2e", "A", 1.5);
  // A value without a name prints the text "(null)" in its place.
  const std::string n = printf_text("%s:%.2e", "(null)", -2.0);
  // -fti names V alone, so V shows its bits while the spectrum keeps its float form. The limit of
  // 2 cuts 1, nan, 300 down to "1e+00 Invalid" and the four zeros of event 2 down to two. An empty
  // list of named values gives "{}" or "[]".
  const std::string want = l == layout::tab
                               ? "1\t\t" + D(1.5f) + "\t\t\t{[" + a + "]\t[" + n + "]}\t{[" + S(2, 0.5f) + " " + V(1) +
                                     " Invalid]\tNo data\t,}\n" + "1\t\t1065353216\t\t\t{}\t{[" + V(0) + " " + V(0) +
                                     "]}\n"
                               : "1\t,[[" + D(1.5f) + "]],[[" + a + "][" + n + "]],[[" + S(2, 0.5f) + " " + V(1) +
                                     " Invalid][],]\n" + "1\t,[[1065353216]],[],[[" + V(0) + " " + V(0) + "]]\n";
  EXPECT_EQ(cells_of(test_support::read_file(dir.file("user_out.txt")), l), want);
  // Lines come in console order, not in the order of the prefixes: the unnamed value in event 1,
  // then the zeros of event 2. The total is 4 although only two values were written.
  EXPECT_EQ(lines_with(r.out, {"nm is NULL", "ALL ZEROS"}),
            "nm is NULL\n" + printf_text("ALL ZEROS for %d total_data: %d st: %d\n", 2, 4, 0));
}

INSTANTIATE_TEST_SUITE_P(Layouts, SpectrumCellDriverRun, testing::Values(layout::tab, layout::hdf5),
                         [](const testing::TestParamInfo<layout>& p) {
                           return std::string(p.param == layout::tab ? "Tab" : "Hdf5");
                         });

}  // namespace
