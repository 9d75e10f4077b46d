// Marker, single-value and name-value cells in both layouts: every format,
// separators and closings, float-to-int rendering, missing names.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "kvo3_daq_user.h"
#include "plugin_harness.h"

namespace {

using harness::printf_text;

enum class layout { tab, hdf5 };

// The rows of the table without the header row and without the event
// columns (four tab-ended fields, or three comma-ended ones).
std::string cells(const harness::work_dir& dir, layout l) {
  // A run without -out leaves its table in user_out.txt; the harness needs the layout because the
  // event columns end in tabs or in commas.
  const std::string t = dir.read("user_out.txt");
  return harness::cells_of_rows(t, l == layout::hdf5);
}

// The search resumes one character after each match's start, so overlapping matches count too; a
// text without the piece gives 0.
size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::string F(double v) { return printf_text("%f", v); }
std::string F(float v) { return F(static_cast<double>(v)); }
std::string E2(const char* name, float v) { return printf_text("%s:%.2e", name, static_cast<double>(v)); }
std::string E2(float v) { return printf_text("%.2e", static_cast<double>(v)); }
// Integer text of the float's bit pattern, as a converted channel prints it: -1.0f is 0xBF800000,
// which reads as -1082130432.
std::string D(float v) { return printf_text("%d", std::bit_cast<int32_t>(v)); }
// The reverse of D's cast: makes a float from its pattern, for values such as the NaN 0xFFFFFFFF.
float bits(uint32_t b) { return std::bit_cast<float>(b); }

// One run described once with its expected bytes in both layouts; the test adds -hdf5 to words
// itself, so a case must not list it.
struct value_case {
  const char* title;
  std::string channels;  // run-level channel lines
  std::string body;  // the channel lines of event 1
  std::vector<std::string> words;
  std::string want_tab;  // the cells of the row, terminators included
  std::string want_hdf5;
  // The line is expected just for entries with a null name on a channel that is not converted;
  // -nonvn does not silence it.
  size_t nm_null;  // "nm is NULL" lines expected
};

const std::string one = "channel A\n";

// A cell's own tab comes before the separator between columns, so two markers give 1, tab, tab, 1,
// tab in the tab layout and 1, tab, comma, 1, tab in HDF5. ListEmpty covers counts of 0 and -2:
// the entry loop does not run and just the brackets are written. In ListConverted the pattern
// FFFFFFFF prints as -1, since it is read as a signed integer.
const value_case value_cases[] = {
    {"MarkerIsOneAndATab", "channel A\nchannel B\n", "chan A 1\nchan B 1\nsingle 7\n", {}, "1\t\t1\t\n", "1\t,1\t\n", 0},
    {"SingleValue", one, "chan A 2\nsingle 1.5\n", {}, F(1.5) + "\t\n", "[[" + F(1.5) + "]]\n", 0},
    {"SingleValueNonFinite",
     "channel A\nchannel B\n",
     "chan A 2\nsingle -inf\nchan B 2\nsingle bits:FFFFFFFF\n",
     {},
     F(-HUGE_VALF) + "\t\t" + F(bits(0xFFFFFFFFu)) + "\t\n",
     "[[" + F(-HUGE_VALF) + "]],[[" + F(bits(0xFFFFFFFFu)) + "]]\n",
     0},
    {"SingleValueIgnoresNonvn",
     one,
     "chan A 2\nsingle -0.125\n",
     {"-nonvn"},
     F(-0.125) + "\t\n",
     "[[" + F(-0.125) + "]]\n",
     0},
    {"SingleValueConverted", one, "chan A 2\nsingle 1\n", {"-fti", "A"}, "1065353216\t\n", "[[1065353216]]\n", 0},
    {"ConversionFollowsTheChannel",
     "channel A\nchannel B\n",
     "chan A 2\nsingle -1\nchan B 2\nsingle -1\n",
     {"-fti", "B"},
     F(-1.0) + "\t\t" + D(-1.0f) + "\t\n",
     "[[" + F(-1.0) + "]],[[" + D(-1.0f) + "]]\n",
     0},
    {"List",
     one,
     "chan A 2\nnv A 1.5\nnv B -2\n",
     {},
     "\t{[" + E2("A", 1.5f) + "]\t[" + E2("B", -2.0f) + "]}\n",
     "[[" + E2("A", 1.5f) + "][" + E2("B", -2.0f) + "]]\n",
     0},
    {"ListOfOneEntry", one, "chan A 2\nnv A 1.5\n", {}, "\t{[" + E2("A", 1.5f) + "]}\n", "[[" + E2("A", 1.5f) + "]]\n", 0},
    {"ListEmpty", "channel A\nchannel B\n", "chan A 2\nchan B 2\nnv X 1\nnv-count -2\n", {}, "\t{}\t\t{}\n", "[],[]\n", 0},
    {"ListKeepsNonFiniteValues",
     one,
     "chan A 2\nnv I -inf\nnv N nan\nnv Z -0\n",
     {},
     "\t{[" + E2("I", -HUGE_VALF) + "]\t[" + E2("N", NAN) + "]\t[" + E2("Z", -0.0f) + "]}\n",
     "[[" + E2("I", -HUGE_VALF) + "][" + E2("N", NAN) + "][" + E2("Z", -0.0f) + "]]\n",
     0},
    {"ListNonvn",
     one,
     "chan A 2\nnv A 1.5\nnv B -2\n",
     {"-nonvn"},
     "\t{[" + E2(1.5f) + "]\t[" + E2(-2.0f) + "]}\n",
     "[[" + E2(1.5f) + "][" + E2(-2.0f) + "]]\n",
     0},
    {"ListConverted",
     one,
     "chan A 2\nnv A 1\nnv B bits:FFFFFFFF\n",
     {"-fti", "A"},
     "\t{[A:1065353216]\t[B:-1]}\n",
     "[[A:1065353216][B:-1]]\n",
     0},
    {"ListConvertedNonvn",
     one,
     "chan A 2\nnv A 1\nnv B -2.5\n",
     {"-fti", "A", "-nonvn"},
     "\t{[1065353216]\t[" + D(-2.5f) + "]}\n",
     "[[1065353216][" + D(-2.5f) + "]]\n",
     0},
    {"MissingName",
     one,
     "chan A 2\nnv A 1\nnv-noname 1.5\n",
     {},
     "\t{[" + E2("A", 1.0f) + "]\t[" + E2("(null)", 1.5f) + "]}\n",
     "[[" + E2("A", 1.0f) + "][" + E2("(null)", 1.5f) + "]]\n",
     1},
    {"MissingNameNonvnStillReported",
     one,
     "chan A 2\nnv-noname 1.5\n",
     {"-nonvn"},
     "\t{[" + E2(1.5f) + "]}\n",
     "[[" + E2(1.5f) + "]]\n",
     1},
    {"MissingNameConvertedNotReported",
     one,
     "chan A 2\nnv-noname 1\n",
     {"-fti", "A"},
     "\t{[(null):1065353216]}\n",
     "[[(null):1065353216]]\n",
     0},
    // The stand-in's failed query gives a null name and 0.
    {"FailedEntryQueryWritesWhatItGave",
     one,
     "chan A 2\nnv A 1\nnv-count 2\n",
     {},
     "\t{[" + E2("A", 1.0f) + "]\t[" + E2("(null)", 0.0f) + "]}\n",
     "[[" + E2("A", 1.0f) + "][" + E2("(null)", 0.0f) + "]]\n",
     1},
};

// GoogleTest finds these overloads by the argument's namespace and prints the title in place of
// the object's raw bytes.
void PrintTo(const value_case& c, std::ostream* os) { *os << c.title; }
void PrintTo(layout l, std::ostream* os) { *os << (l == layout::tab ? "tab" : "hdf5"); }

using value_param = std::tuple<value_case, layout>;

class ValueCell : public testing::TestWithParam<value_param> {};

TEST_P(ValueCell, BytesMatchTheExpectedCell) {
  const auto& [c, l] = GetParam();
  harness::work_dir dir;
  auto model = harness::parse_run(c.channels + "event 1\n" + c.body);
  // The case is const, so the layout's option is added to a copy of its words.
  std::vector<std::string> words = c.words;
  if (l == layout::hdf5) words.push_back("-hdf5");
  const auto r = harness::run_plugin(model, words);
  ASSERT_EQ(r.init, 0);
  EXPECT_EQ(cells(dir, l), l == layout::tab ? c.want_tab : c.want_hdf5);
  // The message goes to the console, not into the table, so it is counted in the captured output,
  // which is shown on a mismatch.
  EXPECT_EQ(count_of(r.out, "nm is NULL\n"), c.nm_null) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Table, ValueCell,
                         testing::Combine(testing::ValuesIn(value_cases), testing::Values(layout::tab, layout::hdf5)),
                         [](const testing::TestParamInfo<value_param>& p) {
                           // Combine uses each title twice, and test names must be unique within
                           // the suite, so the layout is added.
                           return std::string(std::get<0>(p.param).title) +
                                  (std::get<1>(p.param) == layout::tab ? "_Tab" : "_Hdf5");
                         });

struct long_name_case {
  const char* title;
  size_t length;
  bool converted;
};

// The number -1.50e+00 takes 9 characters and the colon one. With 250 letters the text would be
// 260 long, so the cut leaves -1.5 after the colon; with 300 just 255 letters remain, without
// colon or number, converted or not.
const long_name_case long_names[] = {
    {"FitsExactly", 245, false},  // 245 + ":-1.50e+00" is 255 characters
    {"CutInTheNumber", 250, false},
    {"CutInTheName", 300, false},
    {"ConvertedCutToo", 300, true},
};

void PrintTo(const long_name_case& c, std::ostream* os) { *os << c.title; }

class ValueCellLongEntryName : public testing::TestWithParam<long_name_case> {};

// An entry text is cut to 255 characters, as the C library's snprintf into
// a 256-byte buffer cuts it.
TEST_P(ValueCellLongEntryName, IsCutTo255Characters) {
  const long_name_case& c = GetParam();
  harness::work_dir dir;
  auto model = harness::parse_run("channel A\nevent 1\nchan A 2\nnv X -1.5\n");
  const std::string name(c.length, 'n');
  model.events[0].channels[0].values.entries[0].name = name;
  std::vector<std::string> words = {"-hdf5"};
  if (c.converted) words.insert(words.end(), {"-fti", "A"});
  harness::run_plugin(model, words);
  // snprintf stores at most 255 characters and a terminator here, which is the limit put_entry
  // keeps with piece_max.
  char want[256];
  if (c.converted)
    std::snprintf(want, sizeof want, "%s:%d", name.c_str(), std::bit_cast<int32_t>(-1.5f));
  else
    std::snprintf(want, sizeof want, "%s:%.2e", name.c_str(), -1.5);
  // The brackets are outside the limit: put_entry measures from after the opening one and adds the
  // closing one after the cut, so a cut entry makes a cell of 259 characters.
  EXPECT_EQ(cells(dir, layout::hdf5), "[[" + std::string(want) + "]]\n");
}

INSTANTIATE_TEST_SUITE_P(Table, ValueCellLongEntryName, testing::ValuesIn(long_names), harness::by_title());

}  // namespace
