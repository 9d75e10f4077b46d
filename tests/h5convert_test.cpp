// The converter from HDF5-layout tables to HDF5 files: round trips of every
// data type through the stand-in driver, the plug-in and the converter, read
// back by h5py; the readings of ambiguous cells; malformed tables; options.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "generator.h"
#include "plugin_harness.h"
#include "test_support.h"

namespace {

using harness::printf_text;
using test_support::process_result;
using test_support::run_process;

// ------------------------------------------------------------------ h5py's view

struct h5_item {
  // Compared as text with strings such as "<f4" or "str", so the byte order and the width of a
  // number are part of each check, not only its value.
  std::string dtype;
  // The lengths joined by commas, "3,2,3" for three rows of two members of three values. It stays
  // empty for a scalar attribute, because the extraction in read_h5() then finds no further word.
  std::string shape;
  std::string filters;  // "<compression> <level> <shuffle>"
  // Joined by commas like the shape; the first number is the chunk's length along the rows, which
  // is the part ConvertCompression checks. Empty for attributes.
  std::string chunks;
  std::vector<std::string> values;
};

// What h5py reads: datasets by path, attributes as "path@name", groups in order.
struct h5_view {
  // Datasets and attributes share this map. The '@' in a key is what tells an attribute from a
  // dataset, and ConvertCompression relies on it to skip the attributes.
  std::map<std::string, h5_item> items;
  std::vector<std::string> groups;
  bool has(const std::string& path) const { return items.count(path) != 0; }
  // An unknown path gives a reference to one shared item of dtype "(missing)". A test that expects
  // the path then fails with a readable difference and goes on to its next item, where map::at
  // would throw.
  const h5_item& at(const std::string& path) const {
    static const h5_item none{"(missing)", "", "", "", {}};
    const auto it = items.find(path);
    return it == items.end() ? none : it->second;
  }
};

// Runs the listing script and parses its output by the first letter of each line: G a group, A an
// attribute, D a dataset, V one value of the A or D line before it. A failed script is reported
// with its standard error, and whatever it printed is still parsed.
h5_view read_h5(const std::string& file) {
  const process_result r = run_process({"/usr/bin/python3", KVO3_H5_LISTING, file});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  h5_view v;
  std::istringstream in(r.out);
  std::string line;
  // Points into v.items while later lines add to it. That holds because std::map does not move its
  // elements on insertion; in a vector or a hash table with open addressing the pointer would
  // dangle.
  h5_item* cur = nullptr;
  while (std::getline(in, line)) {
    // The text starts after the letter and one blank. An empty value therefore has to arrive as
    // "V" and a blank: substr(2) gives "" for a line of two characters and throws for one of a
    // single character.
    std::istringstream w(line.substr(2));
    if (line[0] == 'G') {
      v.groups.push_back(line.substr(2));
    } else if (line[0] == 'A') {
      std::string path, name;
      h5_item item;
      // Extraction splits at white space, so paths, attribute names and types must hold no blanks.
      // The shape comes last because it may be missing.
      w >> path >> name >> item.dtype >> item.shape;
      cur = &(v.items[path + "@" + name] = item);
    } else if (line[0] == 'D') {
      std::string path, compression, level, shuffle;
      h5_item item;
      // The order must match the script's columns. The three filter words are joined again below
      // so that a test can compare them as one text such as "gzip 4 True".
      w >> path >> item.dtype >> item.shape >> compression >> level >> shuffle >> item.chunks;
      item.filters = compression + " " + level + " " + shuffle;
      cur = &(v.items[path] = item);
    } else if (line[0] == 'V' && cur != nullptr) {
      // Takes the rest of the line whole instead of a word from the stream, so a name with a blank
      // such as "Invalid 2" stays one value.
      cur->values.push_back(line.substr(2));
    }
  }
  return v;
}

// ------------------------------------------------------------------ oracles

std::string bits(float f) { return printf_text("f:%08x", std::bit_cast<uint32_t>(f)); }

// What the table holds of a float, read back as a float.
float back(const std::string& text) { return std::strtof(text.c_str(), nullptr); }
// Six decimals, so small values are lost on the way: 1e-7f prints as 0.000000 and is expected back
// as zero. Expectations go through the same printf and strtof steps as the table's text instead of
// being compared with a tolerance.
std::string fixed(float v) { return bits(back(printf_text("%f", static_cast<double>(v)))); }  // single values
// Three significant digits: -0.5 becomes -5.00e-01. This form also tells a list of one value,
// [[4.00e+00]], from a single value, [[2.500000]].
std::string sci2(float v) { return bits(back(printf_text("%.2e", static_cast<double>(v)))); }  // list entries
// A precision of zero leaves one significant digit: -300 becomes -3e+02, 1e-5 becomes 1e-05. A tie
// such as 2.5 is rounded by printf here too, so the expected value follows the C library's choice.
std::string sci0(float v) { return bits(back(printf_text("%.e", static_cast<double>(v)))); }  // spectrum values
// Seven significant digits, so 0.25 is 2.500000e-01 and comes back exactly.
std::string sci6(float v) { return bits(back(printf_text("%e", static_cast<double>(v)))); }  // statistics
// The 32 bits of the float read as a signed integer: 1.0f is 0x3F800000, so "1065353216", and a
// float with its sign bit set gives a negative number.
std::string pattern(float v) { return std::to_string(std::bit_cast<int32_t>(v)); }  // "-fti"
// Kept as the text of its bits because NaN does not compare equal to itself as a float. A cell
// without data and a value marked Invalid give the same pattern, so tests that must tell them
// apart look at the masks.
const std::string no_float = bits(std::nanf(""));  // the fill value and "Invalid"

// Takes long long so that one helper serves signed values and unsigned 32-bit ones: -7 gives "-7"
// and 0xFFFFFFFF gives "4294967295", as h5py prints them for their types.
std::vector<std::string> ints(std::initializer_list<long long> v) {
  std::vector<std::string> out;
  for (long long x : v) out.push_back(std::to_string(x));
  return out;
}

// What a test asks of one item. Chunks and filters are left out, because the same values are
// expected whatever the compression.
struct expected_item {
  std::string path;  // dataset, or "group@attribute"
  std::string dtype;
  std::string shape;
  std::vector<std::string> values;
};

// Uses EXPECT and names the path in each message, so one run shows every item that differs. Items
// of the file that are not in `want` go unchecked.
void expect_items(const h5_view& v, const std::vector<expected_item>& want) {
  for (const expected_item& e : want) {
    const h5_item& got = v.at(e.path);
    EXPECT_EQ(got.dtype, e.dtype) << e.path;
    EXPECT_EQ(got.shape, e.shape) << e.path;
    EXPECT_EQ(got.values, e.values) << e.path;
  }
}

// ------------------------------------------------------------------ running

struct conversion {
  // Filled by run_and_convert() only; convert_table() writes the table itself and leaves this as
  // constructed.
  process_result driver;
  process_result convert;
  // Stays empty when the conversion fails, so each lookup in it then gives the "(missing)" item.
  h5_view h5;
};

// Runs the run file through the driver in the HDF5 layout, then the
// converter on the table, and reads the result.
conversion run_and_convert(const test_support::temp_dir& dir, const std::string& run, const std::string& driver_options,
                           const std::string& words, const std::string& convert_options) {
  // The file names are fixed: a second call with the same directory works on the same run.txt,
  // user_out.txt and user_out.h5. ConvertLayoutAttributes does this, and reads its first result
  // before the second call replaces it.
  test_support::write_file(dir.file("run.txt"), run);
  conversion c;
  // The shell changes into the directory because the table is written to the current one, as
  // user_out.txt. The options are pasted in without quotes so that the shell splits them into
  // words, which also means that an option holding a blank or a shell character needs quotes of
  // its own.
  c.driver = run_process(
      {"/bin/sh", "-c",
       "cd '" + dir.path() + "' && '" KVO3_DRIVER_PATH "' " + driver_options + " run.txt -- -hdf5 " + words});
  // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function that
  // returns a conversion cannot do.
  EXPECT_EQ(c.driver.exit_code, 0) << c.driver.err;
  // No output name is given, so this also exercises the name made from the table's: user_out.txt
  // becomes user_out.h5.
  c.convert = run_process(
      {"/bin/sh", "-c", "cd '" + dir.path() + "' && '" KVO3_H5CONVERT_PATH "' " + convert_options + " user_out.txt"});
  EXPECT_EQ(c.convert.exit_code, 0) << c.convert.err;
  // Reads the file only after a success; otherwise the listing script would fail as well and bury
  // the converter's own message.
  if (c.convert.exit_code == 0) c.h5 = read_h5(dir.file("user_out.h5"));
  return c;
}

// Converts a hand-written table.
conversion convert_table(const test_support::temp_dir& dir, const std::string& table, const std::string& options = "") {
  // Unlike run_and_convert(), this expects nothing of the exit code, since the fault tests want a
  // failure. Callers check convert.exit_code before they look at h5.
  test_support::write_file(dir.file("t.txt"), table);
  conversion c;
  c.convert = run_process(
      {"/bin/sh", "-c", "cd '" + dir.path() + "' && '" KVO3_H5CONVERT_PATH "' " + options + " t.txt"});
  if (c.convert.exit_code == 0) c.h5 = read_h5(dir.file("t.h5"));
  return c;
}

// Shell words that start the converter with tests/fixtures/io_trigger.cpp
// preloaded: once more than `after` bytes of `file` (a name in `dir`, or the
// start of one followed by '*') have been read or written, it does `action`
// there and then. ASan, which wants its runtime first among the libraries, is
// told to let the preloaded one go first.
std::string converter_triggered(const test_support::temp_dir& dir, const std::string& file, unsigned long long after,
                                const std::string& action) {
  // The directory is resolved to a path without symbolic links before the name is added;
  // canonical() throws if the directory does not exist. The name itself cannot be resolved, as it
  // may end in '*' or name a file that comes into being later.
  const std::string where = std::filesystem::canonical(dir.path()).string() + "/" + file;
  // The variables stand before the command in the same shell command, so they reach the converter
  // alone and not the rest of a caller's script. Single quotes keep the shell from expanding a '*'
  // in the name. The ASan part needs double quotes: it keeps options already set and adds the ':'
  // only when there are some.
  return "KVO3_TRIGGER_FILE='" + where + "' KVO3_TRIGGER_AFTER=" + std::to_string(after) + " KVO3_TRIGGER_DO='" +
         action +
         "' LD_PRELOAD='" KVO3_IO_TRIGGER
         "'"
         " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\""
         " '" KVO3_H5CONVERT_PATH "'";
}

// ------------------------------------------------------------------ round trips

struct round_trip_case {
  // Used to name the test through harness::by_title(). gtest wants such names to be unique within
  // a suite and made of letters, digits and underscores.
  const char* title;
  std::string run;
  std::string driver_options;  // e.g. "--outmode 1"
  // Stand before the run file on the driver's command line, while `words` come after the "--".
  std::string words;  // plug-in words besides -hdf5
  std::string convert_options;
  std::vector<expected_item> want;
};

// gtest prints a parameter with this operator. Without it a failing case would be shown as the raw
// bytes of the struct. The other case types below have one for the same reason.
std::ostream& operator<<(std::ostream& os, const round_trip_case& c) { return os << c.title; }

class ConvertRoundTrip : public testing::TestWithParam<round_trip_case> {};

// A directory of its own for each case keeps the fixed file names of run_and_convert() from
// meeting when tests run in parallel.
TEST_P(ConvertRoundTrip, DatasetsHoldWhatTheRunFilePutIn) {
  const round_trip_case& c = GetParam();
  test_support::temp_dir dir;
  const conversion r = run_and_convert(dir, c.run, c.driver_options, c.words, c.convert_options);
  expect_items(r.h5, c.want);
}

// Serves as input; the expected side comes from passing it through fixed(), where "%f" prints
// "nan" and strtof reads that back.
const float nanf_ = std::nanf("");
const float inf_ = INFINITY;

std::vector<round_trip_case> round_trip_cases() {
  std::vector<round_trip_case> v;
  v.push_back({"MarkersAndCellsWithoutData",
               "channel TRIG\nchannel EQ\nchannel GONE\n"
               "event 1 time 1600000000:5\nchan TRIG 1\nchan EQ 5\nchan GONE 9\n"
               "event 2 time 1600000001:6\nchan EQ 5\nchan GONE 9\n"
               "event 3 time 1600000002:7\nchan TRIG 1\nchan EQ 5\neqdata-fails\nchan GONE 0\n",
               "",
               "",
               "",
               {{"/events/number", "<u8", "3", ints({1, 2, 3})},
                {"/events/time_sec", "<u4", "3", ints({1600000000, 1600000001, 1600000002})},
                {"/events/time_usec", "<u4", "3", ints({5, 6, 7})},
                {"/events/time_iso",
                 "|S20",
                 "3",
                 {harness::iso_date(1600000000), harness::iso_date(1600000001), harness::iso_date(1600000002)}},
                {"/channels/TRIG@kind", "str", "", {"marker"}},
                {"/channels/TRIG/valid", "|u1", "3", ints({1, 0, 1})},
                {"/channels/EQ@kind", "str", "", {"none"}},
                {"/channels/EQ/valid", "|u1", "3", ints({0, 0, 0})},
                {"/channels/GONE@kind", "str", "", {"none"}},
                {"/channels/GONE/valid", "|u1", "3", ints({0, 0, 0})}}});
  {
    const float in[] = {1.5f, -0.125f, 0.1f, 1e-7f, 123456.789f, 3e38f, nanf_, -inf_};
    std::string run = "channel V 4\n";
    std::vector<std::string> want;
    for (int k = 0; k < 8; ++k) {
      run += printf_text("event %d\nchan V:4 2\nsingle %a\n", k + 1, static_cast<double>(in[k]));
      want.push_back(fixed(in[k]));
    }
    v.push_back({"SingleValues",
                 run,
                 "",
                 "",
                 "",
                 {{"/channels/V:4@kind", "str", "", {"value"}},
                  {"/channels/V:4@name", "str", "", {"V:4"}},
                  {"/channels/V:4/value", "<f4", "8", want},
                  {"/channels/V:4/valid", "|u1", "8", ints({1, 1, 1, 1, 1, 1, 1, 1})}}});
  }
  v.push_back({"ConvertedSingleValues",
               "channel V\nevent 1\nchan V 2\nsingle 1.0\nevent 2\nchan V 2\nsingle -2.5\n"
               "event 3\nchan V 2\nsingle bits:FFFFFFFF\n",
               "",
               "-fti V",
               "",
               {{"/channels/V/value", "<i4", "3", {pattern(1.0f), pattern(-2.5f), "-1"}}}});
  v.push_back(
      {"NamedListsBySingleValues",
       "channel M\n"
       "event 1\nchan M 2\nnv A 1.5\nnv B -2\n"
       "event 2\nchan M 2\nnv B 3\n"
       "event 3\nchan M 2\nnv A 4\nnv A 5\nnv-noname 6\n"
       "event 4\nchan M 2\nnv-count 0\n"
       "event 5\nchan M 2\nsingle 7.25\n",
       "",
       "",
       "",
       {{"/channels/M/list", "<f4", "5,4", {sci2(1.5f), sci2(-2.0f), no_float, no_float,   no_float,
                                            sci2(3.0f), no_float,    no_float, sci2(4.0f), no_float,
                                            sci2(5.0f), sci2(6.0f),  no_float, no_float,   no_float,
                                            no_float,   no_float,    no_float, no_float,   no_float}},
        {"/channels/M/list@names", "str", "4", {"A", "B", "A", "(null)"}},
        {"/channels/M/list_valid", "|u1", "5,4", ints({1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"/channels/M/value", "<f4", "5", {no_float, no_float, no_float, no_float, fixed(7.25f)}},
        {"/channels/M/valid", "|u1", "5", ints({1, 1, 1, 0, 1})}}});
  v.push_back({"UnnamedLists",
               "channel M\n"
               "event 1\nchan M 2\nnv A 1.5\nnv B -2\nnv C 3\n"
               "event 2\nchan M 2\nnv A 4\n"
               "event 3\nchan M 2\nsingle 2.5\n",
               "",
               "-nonvn",
               "",
               {{"/channels/M/list",
                 "<f4",
                 "3,3",
                 {sci2(1.5f), sci2(-2.0f), sci2(3.0f), sci2(4.0f), no_float, no_float, no_float, no_float, no_float}},
                {"/channels/M/list_valid", "|u1", "3,3", ints({1, 1, 1, 1, 0, 0, 0, 0, 0})},
                {"/channels/M/value", "<f4", "3", {no_float, no_float, fixed(2.5f)}}}});
  v.push_back({"ConvertedUnnamedListsTakeCellsOfOneValueAsLists",
               "channel M\n"
               "event 1\nchan M 2\nnv A 1\nnv B 2\n"
               "event 2\nchan M 2\nnv A 3\n",
               "",
               "-fti M -nonvn",
               "",
               {{"/channels/M/list", "<i4", "2,2", {pattern(1.0f), pattern(2.0f), pattern(3.0f), "0"}},
                {"/channels/M/list_valid", "|u1", "2,2", ints({1, 1, 1, 0})}}});
  v.push_back({"ConvertedNamedLists",
               "channel M\nevent 1\nchan M 2\nnv A 1\nnv B -0.5\n",
               "",
               "-fti M",
               "",
               {{"/channels/M/list", "<i4", "1,2", {pattern(1.0f), pattern(-0.5f)}},
                {"/channels/M/list@names", "str", "2", {"A", "B"}}}});
  v.push_back({"SpectraOfConstantShape",
               "channel S\n"
               "event 1\nchan S 3\nmember 0 1 3 1 0 1 2.5 -300\nstat 0x5 1 0.25\n"
               "member 0 1 3 1 0 4 5 6\nstat 0x2 9\n"
               "event 2\nchan S 3\nmember 0 1 3 1 0 7 8 9\nstat 0x5 2 3\nmember 0 1 3 1 0 0 -0 1e-5\n"
               "event 3\n",
               "",
               "",
               "",
               {{"/channels/S@kind", "str", "", {"spectrum"}},
                {"/channels/S/values",
                 "<f4",
                 "3,2,3",
                 {sci0(1), sci0(2.5f), sci0(-300), sci0(4), sci0(5), sci0(6), sci0(7), sci0(8), sci0(9), sci0(0),
                  sci0(-0.0f), sci0(1e-5f), no_float, no_float, no_float, no_float, no_float, no_float}},
                {"/channels/S/member_valid", "|u1", "3,2", ints({1, 1, 1, 1, 0, 0})},
                {"/channels/S/stat",
                 "<f4",
                 "3,2,3",
                 {sci6(1), no_float, sci6(0.25f), no_float, sci6(9), no_float, sci6(2), no_float, sci6(3), no_float,
                  no_float, no_float, no_float, no_float, no_float, no_float, no_float, no_float}},
                {"/channels/S/stat@bits", "<i4", "3", ints({0, 1, 2})},
                {"/channels/S/stat_mask", "<u4", "3,2", ints({5, 2, 5, 0, 0, 0})},
                {"/channels/S/valid", "|u1", "3", ints({1, 1, 0})}}});
  v.push_back({"SpectraOfVaryingShape",
               "channel S\n"
               "event 1\nchan S 3\nmember 0 1 3 1 0 1.5 nan inf\n"
               "event 2\nchan S 3\nmember 0 1 1 1 0 4\nmember-fails\n"
               "event 3\nchan S 3\nmember 0 1 0 1 0\nstat 0x2 7.5\nmember 0 1 2 1 0 5 6\n"
               "event 4\nchan S 3\nnmemb 0\n",
               "",
               "",
               "",
               {{"/channels/S/values", "<f4", "6", {sci0(1.5f), no_float, no_float, sci0(4), sci0(5), sci0(6)}},
                {"/channels/S/value_offset", "<u8", "6", ints({0, 3, 4, 4, 4, 6})},
                {"/channels/S/member_offset", "<u8", "5", ints({0, 1, 3, 5, 5})},
                {"/channels/S/member_valid", "|u1", "5", ints({1, 1, 0, 0, 1})},
                {"/channels/S/invalid", "|u1", "6", ints({0, 1, 1, 0, 0, 0})},
                {"/channels/S/stat", "<f4", "5,1", {no_float, no_float, no_float, sci6(7.5f), no_float}},
                {"/channels/S/stat@bits", "<i4", "1", ints({1})},
                {"/channels/S/stat_mask", "<u4", "5", ints({0, 0, 0, 2, 0})},
                {"/channels/S/valid", "|u1", "4", ints({1, 1, 1, 0})}}});
  // A negative nbunch writes a member of statistics alone as "[ [j]:E ]":
  // beside members of values it is no valid member, its statistics kept.
  v.push_back({"MemberOfStatisticsAloneIsNoValidMember",
               "channel C\n"
               "event 1\nchan C 4\nframe 1 2\ngeometry 0 1 2 0 1 1\nfill 7\n"
               "event 2\nchan C 3\nmember 0 1 2 1 0 1 2\nstat 0x1 5\n",
               "--nbunch -1",
               "",
               "",
               {{"/channels/C@kind", "str", "", {"spectrum"}},
                {"/channels/C/values", "<i4", "2,1,2", ints({7, 7, 0, 0})},
                {"/channels/C/member_valid", "|u1", "2,1", ints({1, 0})},
                {"/channels/C/stat", "<f4", "2,1,1", {no_float, sci6(5)}},
                {"/channels/C/stat_mask", "<u4", "2,1", ints({0, 1})},
                {"/channels/C/valid", "|u1", "2", ints({1, 1})}}});
  v.push_back({"ConvertedSpectraWithInvalidValues",
               "channel S\n"
               "event 1\nchan S 3\nmember 0 1 3 1 0 1 -2 nan\n"
               "event 2\nchan S 3\nmember 0 1 3 1 0 bits:00000005 0 0.5\n",
               "",
               "-fti S",
               "",
               {{"/channels/S@kind", "str", "", {"spectrum"}},
                {"/channels/S/values", "<i4", "2,1,3", {pattern(1), pattern(-2), "0", "5", "0", pattern(0.5f)}},
                {"/channels/S/invalid", "|u1", "2,1,3", ints({0, 0, 1, 0, 0, 0})}}});
  v.push_back({"ConvertedSpectraOfSmallValuesGivenAsSpectra",
               "channel S\nevent 1\nchan S 3\nmember 0 1 2 1 0 bits:00000007 bits:00000009\n",
               "",
               "-fti S",
               "--kind S=spectrum",
               {{"/channels/S@kind", "str", "", {"spectrum"}}, {"/channels/S/values", "<i4", "1,1,2", ints({7, 9})}}});
  v.push_back({"BytePixelLists",
               "channel CAM\n"
               "event 1\nchan CAM 4\nframe 1 4\ngeometry 0 1 2 0 1 2\npixels 0 255 7 8\n"
               "event 2\nchan CAM 4\nframe 1 4\ngeometry 0 1 2 0 1 2\nfill ramp\n"
               "event 3\nchan CAM 4\n",
               "",
               "",
               "",
               {{"/channels/CAM@kind", "str", "", {"image"}},
                {"/channels/CAM/pixels", "|u1", "3,4", ints({0, 255, 7, 8, 0, 1, 2, 3, 0, 0, 0, 0})},
                {"/channels/CAM/valid", "|u1", "3", ints({1, 1, 0})}}});
  {
    // Two bytes per pixel: the word after the byte swap, in the machine's order.
    const auto word = [](unsigned a, unsigned b) {
      const unsigned char swapped[2] = {static_cast<unsigned char>(b), static_cast<unsigned char>(a)};
      uint16_t w;
      std::memcpy(&w, swapped, 2);
      return static_cast<long long>(w);
    };
    v.push_back(
        {"WordPixelLists",
         "channel CAM\nevent 1\nchan CAM 4\nframe 2 8\ngeometry 0 1 2 0 1 2\n"
         "pixels 0x01 0x02 0xFF 0xFF 0x00 0x07 0x12 0x34\n",
         "",
         "",
         "",
         {{"/channels/CAM/pixels", "<u2", "1,4", ints({word(1, 2), word(0xFF, 0xFF), word(0, 7), word(0x12, 0x34)})}}});
  }
  v.push_back({"PixelListsAsFramesOfTheGivenShape",
               "channel CAM\n"
               "event 1\nchan CAM 4\nframe 1 6\ngeometry 0 1 3 0 1 2\nfill ramp\n"
               "event 2\nchan CAM 4\nframe 1 6\ngeometry 0 1 3 0 1 2\nfill 9\n",
               "",
               "",
               "--shape CAM=2x3",
               {{"/channels/CAM/pixels", "|u1", "2,2,3", ints({0, 1, 2, 3, 4, 5, 9, 9, 9, 9, 9, 9})}}});
  v.push_back({"PixelListsOfVaryingSize",
               "channel CAM\n"
               "event 1\nchan CAM 4\nframe 1 4\ngeometry 0 1 2 0 1 2\nfill ramp\n"
               "event 2\nchan CAM 4\nframe 1 6\ngeometry 0 1 3 0 1 2\nfill 200\n"
               "event 3\nchan CAM 4\nframe 1 4\ngeometry 0 1 2 0 1 2\nsize-result 5\n",
               "",
               "",
               "",
               {{"/channels/CAM/pixels", "|u1", "10", ints({0, 1, 2, 3, 200, 200, 200, 200, 200, 200})},
                {"/channels/CAM/pixel_offset", "<u8", "4", ints({0, 4, 10, 10})},
                {"/channels/CAM/valid", "|u1", "3", ints({1, 1, 0})}}});
  v.push_back({"StatusColumns",
               "channel A\nchannel B 1\n"
               "event 1 status 0x10\nchan A 1 sb-status 0x80000000 status 0x20\nchan B:1 2\nsingle 1\n"
               "event 2 status -1\nchan A 1\nchan B:1 2 sb-status 7 status 0x7FFFFFFF\nsingle 2\n",
               "--outmode 1",
               "",
               "",
               {{"/@status_columns", "<i8", "", ints({1})},
                {"/events/status", "<u4", "2", ints({0x10, 0xFFFFFFFF})},
                {"/channels/A/srv_block_status", "<u4", "2", ints({0x80000000, 0})},
                {"/channels/A/chan_status", "<u4", "2", ints({0x20, 0})},
                {"/channels/B:1/srv_block_status", "<u4", "2", ints({0, 7})},
                {"/channels/B:1/chan_status", "<u4", "2", ints({0, 0x7FFFFFFF})},
                {"/channels/B:1/value", "<f4", "2", {fixed(1), fixed(2)}}}});
  // A raw file holds one generation: one run of each.
  v.push_back({"EventNumbersAndTimes2024",
               "generation 2024\nchannel A\n"
               "event 0x100000005 time 4000000000:999999\nchan A 1\n",
               "",
               "",
               "",
               {{"/events/number", "<u8", "1", ints({0x100000005LL})},
                {"/events/time_sec", "<u4", "1", ints({4000000000LL})},
                {"/events/time_usec", "<u4", "1", ints({999999})},
                {"/events/time_iso", "|S20", "1", {harness::iso_date(4000000000u)}}}});
  v.push_back({"EventNumbersAndTimes2010",
               "channel A\n"
               "event 3000000000 time 2147483648:0\nchan A 1\n"
               "event 7 time 5:4294967295\nchan A 1\n",
               "",
               "",
               "",
               {{"/events/number", "<u8", "2", ints({3000000000LL, 7})},
                {"/events/time_sec", "<u4", "2", ints({2147483648LL, 5})},
                {"/events/time_usec", "<u4", "2", ints({0, 4294967295LL})},
                {"/events/time_iso", "|S20", "2", {harness::iso_date(2147483648u), harness::iso_date(5)}}}});
  return v;
}

INSTANTIATE_TEST_SUITE_P(EveryDataType, ConvertRoundTrip, testing::ValuesIn(round_trip_cases()), harness::by_title());

// The demo run converts whole; every channel gets the kind of its data type.
TEST(ConvertRoundTripDemo, EveryChannelOfTheDemoRun) {
  test_support::temp_dir dir;
  const std::string run = test_support::read_file(KVO3_SOURCE_DIR "/runs/demo.run");
  const conversion r = run_and_convert(dir, run, "", "", "");
  standin::run_model model = harness::parse_run(run);
  const auto rows = static_cast<long long>(standin::event_total(model));
  EXPECT_EQ(r.h5.groups,
            (std::vector<std::string>{"/", "/channels", "/channels/TRIGGER", "/channels/BPM.X:2", "/channels/SPECTRUM",
                                      "/channels/CAMERA", "/channels/VACUUM", "/channels/OLD.DEVICE", "/entry",
                                      "/entry/TRIGGER", "/entry/BPM.X:2", "/entry/SPECTRUM", "/entry/CAMERA",
                                      "/entry/VACUUM", "/entry/OLD.DEVICE", "/events"}));
  expect_items(r.h5, {{"/@rows", "<i8", "", ints({rows})},
                      {"/channels/TRIGGER@kind", "str", "", {"marker"}},
                      {"/channels/BPM.X:2@kind", "str", "", {"value"}},
                      {"/channels/BPM.X:2@column", "<i8", "", ints({1})},
                      {"/channels/SPECTRUM@kind", "str", "", {"spectrum"}},
                      {"/channels/CAMERA@kind", "str", "", {"image"}},
                      {"/channels/VACUUM@kind", "str", "", {"none"}},
                      {"/channels/OLD.DEVICE@kind", "str", "", {"none"}}});
  EXPECT_EQ(r.h5.at("/channels/CAMERA/pixels").dtype, "<u2");  // one frame needs two bytes
  EXPECT_EQ(r.h5.at("/channels/CAMERA/pixels").shape, std::to_string(rows) + ",12");
}

// ------------------------------------------------------------------ readings

struct reading_case {
  const char* title;
  std::string table;
  // Goes into a shell command unquoted, as in convert_table(), so that "--kind A=spectrum" becomes
  // two words.
  std::string options;
  std::vector<expected_item> want;
};

std::ostream& operator<<(std::ostream& os, const reading_case& c) { return os << c.title; }

class ConvertReading : public testing::TestWithParam<reading_case> {};

// Stops at a failed conversion, because otherwise each expected item would be reported as missing
// and hide the converter's message.
TEST_P(ConvertReading, CellsAreReadAsTheChannelShows) {
  const reading_case& c = GetParam();
  test_support::temp_dir dir;
  const conversion r = convert_table(dir, c.table, c.options);
  ASSERT_EQ(r.convert.exit_code, 0) << r.convert.err;
  expect_items(r.h5, c.want);
}

// The event columns of the layout without status columns. It ends with the comma, so the channel
// names and the line end are simply added.
const std::string head = "EventId,Time,TimeISO,";
// One table row; `cells` holds the cells already joined by commas. The text before them is 27
// characters for a number of one digit, so the first cell starts at column 28. The tests for error
// columns count from this.
std::string row(int n, const std::string& cells) {
  return std::to_string(n) + ",0:0,1970-01-01T00:00:00Z," + cells + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    AmbiguousCells, ConvertReading,
    testing::Values(
        reading_case{"OneIntegerPerCellIsASingleValue",
                     head + "A\n" + row(1, "[[5]]") + row(2, "[[-7]]"),
                     "",
                     {{"/channels/A@kind", "str", "", {"value"}}, {"/channels/A/value", "<i4", "2", ints({5, -7})}}},
        reading_case{"OneIntegerIsAListOfOneBesideUnnamedLists",
                     head + "A\n" + row(1, "[[5]]") + row(2, "[[1][2]]"),
                     "",
                     {{"/channels/A/list", "<i4", "2,2", ints({5, 0, 1, 2})},
                      {"/channels/A/list_valid", "|u1", "2,2", ints({1, 0, 1, 1})}}},
        reading_case{
            "OneIntegerIsASingleValueBesideNamedLists",
            head + "A\n" + row(1, "[[5]]") + row(2, "[[X:1][Y:2]]"),
            "",
            {{"/channels/A/value", "<i4", "2", ints({5, 0})}, {"/channels/A/list", "<i4", "2,2", ints({0, 0, 1, 2})}}},
        reading_case{"NamesThatBeginLikeValues",
                     head + "A\n" + row(1, "[[Invalid 2:1.00e+00][1e+00 x:2.00e+00][-5::3.00e+00]]"),
                     "",
                     {{"/channels/A/list@names", "str", "3", {"Invalid 2", "1e+00 x", "-5:"}},
                      {"/channels/A/list", "<f4", "1,3", {sci2(1), sci2(2), sci2(3)}}}},
        reading_case{"NonFiniteSingleValues",
                     head + "A\n" + row(1, "[[nan]]") + row(2, "[[-inf]]") + row(3, "[[1.000000]]"),
                     "",
                     {{"/channels/A/value", "<f4", "3", {bits(std::strtof("nan", nullptr)), bits(-INFINITY), bits(1)}}}},
        reading_case{"IntegerListsOfSmallValuesArePixels",
                     head + "A\n" + row(1, "[[0 255 7 8]]") + row(2, "[[]]"),
                     "",
                     {{"/channels/A@kind", "str", "", {"image"}},
                      {"/channels/A/pixels", "|u1", "2,4", ints({0, 255, 7, 8, 0, 0, 0, 0})},
                      {"/channels/A/valid", "|u1", "2", ints({1, 0})}}},
        reading_case{"FloatMemberOfStatisticsAloneBesideMembersOfValues",
                     head + "A\n" + row(1, "[[1e+00 2e+00]]") + row(2, "[[ [0]:5.000000e+00 ]]"),
                     "",
                     {{"/channels/A/values", "<f4", "2,1,2", {sci0(1), sci0(2), no_float, no_float}},
                      {"/channels/A/member_valid", "|u1", "2,1", ints({1, 0})},
                      {"/channels/A/stat", "<f4", "2,1,1", {no_float, sci6(5)}}}},
        reading_case{"MemberOfStatisticsAloneInSpectraOfVaryingShape",
                     head + "A\n" + row(1, "[[1e+00][2e+00 3e+00]]") + row(2, "[[ [0]:5.000000e+00 ]]"),
                     "",
                     {{"/channels/A/values", "<f4", "3", {sci0(1), sci0(2), sci0(3)}},
                      {"/channels/A/value_offset", "<u8", "4", ints({0, 1, 3, 3})},
                      {"/channels/A/member_valid", "|u1", "3", ints({1, 1, 0})},
                      {"/channels/A/stat_mask", "<u4", "3", ints({0, 0, 1})}}},
        reading_case{"ShapeGivesFramesWhenNoCellHoldsOne",
                     head + "A,B\n" + row(1, "[],") + row(2, "[[]],"),
                     "--shape A=2x3 --shape B=1x2",
                     {{"/channels/A@kind", "str", "", {"image"}},
                      {"/channels/A/pixels", "|u1", "2,2,3", ints({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
                      {"/channels/A/valid", "|u1", "2", ints({0, 0})},
                      {"/channels/A@height", "<i8", "", ints({2})},
                      {"/channels/B@kind", "str", "", {"image"}},
                      {"/channels/B/pixels", "|u1", "2,1,2", ints({0, 0, 0, 0})},
                      {"/channels/B/valid", "|u1", "2", ints({0, 0})}}},
        reading_case{"IntegersOutsideThePixelRangeAreASpectrum",
                     head + "A\n" + row(1, "[[0 255 7 8]]") + row(2, "[[1 -2 3 4]]"),
                     "",
                     {{"/channels/A@kind", "str", "", {"spectrum"}},
                      {"/channels/A/values", "<i4", "2,1,4", ints({0, 255, 7, 8, 1, -2, 3, 4})}}},
        reading_case{"KindGivenForCellsOfManyReadings",
                     head + "A\n" + row(1, "[[0 255 7 8]]"),
                     "--kind A=spectrum",
                     {{"/channels/A/values", "<i4", "1,1,4", ints({0, 255, 7, 8})}}},
        reading_case{"PixelsBeyondOneByteAreWords",
                     head + "A\n" + row(1, "[[0 256]]") + row(2, "[[65535 1]]"),
                     "",
                     {{"/channels/A/pixels", "<u2", "2,2", ints({0, 256, 65535, 1})}}},
        reading_case{"EventNumbersWrittenAsNegativeIntegers",
                     head + "A\n" + "-1,-2147483648:1,d,1\t\n" + "-2147483648,2147483647:0,d,1\t\n",
                     "",
                     {{"/events/number", "<u8", "2", ints({4294967295LL, 2147483648LL})},
                      {"/events/time_sec", "<u4", "2", ints({2147483648LL, 2147483647LL})},
                      {"/events/time_iso", "|S1", "2", {"d", "d"}}}},
        reading_case{"CommasInsideCellsAndTabsOfMarkersAsTheLastCell",
                     head + "S,M\n" + row(1, "[[1e+00][],[][],],1\t") + row(2, "[],1\t"),
                     "",
                     {{"/channels/S/values",
                       "<f4",
                       "2,4,1",
                       {sci0(1), no_float, no_float, no_float, no_float, no_float, no_float, no_float}},
                      {"/channels/S/member_valid", "|u1", "2,4", ints({1, 0, 0, 0, 0, 0, 0, 0})},
                      {"/channels/M/valid", "|u1", "2", ints({1, 1})}}}),
    harness::by_title());

TEST(ConvertGroupNames, ChannelNamesAreMadeSafeAndUniqueAndKeptWhole) {
  test_support::temp_dir dir;
  const conversion r = convert_table(dir, head + "A/B,A_B,,.,X,X,\xff\n" + row(1, "1\t,1\t,1\t,1\t,1\t,1\t,1\t"));
  ASSERT_EQ(r.convert.exit_code, 0) << r.convert.err;
  EXPECT_EQ(r.h5.groups, (std::vector<std::string>{"/", "/channels", "/channels/A_B", "/channels/A_B~2", "/channels/_",
                                                   "/channels/_.", "/channels/X", "/channels/X~2", "/channels/_~2",
                                                   "/entry", "/entry/A_B", "/entry/A_B~2", "/entry/_", "/entry/_.",
                                                   "/entry/X", "/entry/X~2", "/entry/_~2", "/events"}));
  expect_items(r.h5, {{"/channels/A_B@name", "str", "", {"A/B"}},
                      {"/channels/A_B~2@name", "str", "", {"A_B"}},
                      {"/channels/_@name", "str", "", {""}},
                      {"/channels/_.@name", "str", "", {"."}},
                      {"/channels/X~2@column", "<i8", "", ints({5})},
                      {"/channels/_~2@name", "str", "", {"\xff"}}});
}

// ------------------------------------------------------------------ faults

struct fault_case {
  const char* title;
  std::string table;
  std::string options;
  std::string message;  // the first line on standard error
  int status = 3;  // the exit status: 3 a bad row, 1 a bad header or option
};

std::ostream& operator<<(std::ostream& os, const fault_case& c) { return os << c.title; }

class ConvertFault : public testing::TestWithParam<fault_case> {};

// Only the table remains in the directory: no output, no temporary file.
std::vector<std::string> files_in(const std::string& dir) {
  // "-A" lists hidden names as well, so a temporary file that starts with a dot would be noticed
  // too.
  const process_result r = run_process({"/bin/ls", "-A", dir});
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string f; std::getline(in, f);) out.push_back(f);
  return out;
}

TEST_P(ConvertFault, StopsWithFileLineAndColumnAndWritesNothing) {
  const fault_case& c = GetParam();
  test_support::temp_dir dir;
  const conversion r = convert_table(dir, c.table, c.options);
  EXPECT_EQ(r.convert.exit_code, c.status);
  EXPECT_EQ(r.convert.err.substr(0, r.convert.err.find('\n') + 1), c.message);
  EXPECT_EQ(r.convert.out, "");
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"t.txt"});
}

// Two channels, so most faults can sit in the second cell, behind a good first one, and the
// reported column has to be counted across cells. The header then has five columns.
const std::string h2 = head + "A,B\n";

INSTANTIATE_TEST_SUITE_P(
    MalformedTables, ConvertFault,
    testing::Values(
        fault_case{"EmptyFile", "", "", "t.txt:1:1: empty file: no header row\n", 1},
        fault_case{"TabLayout", "EventId\tTime\t\t\tA\n", "",
                   "t.txt:1:1: a table in the tab layout; the converter reads tables written with -hdf5\n", 1},
        fault_case{
            "NoHeaderRow", "1,0:0,d,1\t\n", "",
            "t.txt:1:1: not a table in the HDF5 layout: the header row does not begin with EventId,Time,TimeISO\n", 1},
        fault_case{"HeaderWithoutChannels", "EventId,Time,TimeISO\n", "",
                   "t.txt:1:21: the header row names no channel\n", 1},
        fault_case{"BrokenStatusHeads", "EventId,Time,TimeISO,EvHeadStatus,SrvBlockStatus,A\n", "",
                   "t.txt:1:50: expected ChanStatus\n", 1},
        fault_case{"ShortRow", h2 + row(1, "1\t"), "", "t.txt:2:30: row has 4 columns, the header has 5 columns\n"},
        fault_case{"LongRow", h2 + row(1, "1\t,1\t,[]"), "",
                   "t.txt:2:33: row has 6 columns, the header has 5 columns\n"},
        fault_case{"EmptyRow", h2 + row(1, "1\t,1\t") + "\n", "", "t.txt:3:1: empty row\n"},
        fault_case{"EventNumber", h2 + "12a,0:0,d,1\t,1\t\n", "", "t.txt:2:3: event number of no known form\n"},
        fault_case{"Time", h2 + "1,00,d,1\t,1\t\n", "", "t.txt:2:3: time of no known form\n"},
        fault_case{"Status", head + "EvHeadStatus,SrvBlockStatus,ChanStatus,A\n1,0:0,d,0x1g,0x0,0x0,1\t\n", "",
                   "t.txt:2:12: status of no known form\n"},
        fault_case{"LongDate", h2 + "1,0:0," + std::string(64, 'd') + ",1\t,1\t\n", "",
                   "t.txt:2:7: ISO date longer than 63 characters\n"},
        fault_case{"CellOfNoKnownForm", h2 + row(1, "1\t,abc"), "", "t.txt:2:31: cell of no known form\n"},
        fault_case{"UnterminatedCell", h2 + row(1, "1\t,[[1.500000]"), "",
                   "t.txt:2:42: missing ']' at the end of the line\n"},
        fault_case{"TextAfterTheCell", h2 + row(1, "[[1.500000]]x,1\t"), "",
                   "t.txt:2:40: text after the cell's closing ']'\n"},
        fault_case{"ValueOfNoKnownForm", h2 + row(1, "1\t,[[1.5]]"), "", "t.txt:2:33: value of no known form\n"},
        fault_case{"IntegersAndFloats", h2 + row(1, "1\t,[[1 2e+00]]"), "",
                   "t.txt:2:31: integer and floating-point values in one cell\n"},
        fault_case{"StatisticsBit", h2 + row(1, "1\t,[[ [32]:1.000000e+00 1e+00]]"), "",
                   "t.txt:2:35: statistics bit out of range 0 to 31\n"},
        fault_case{"KindChanges", h2 + row(1, "1\t,1\t") + row(2, "1\t,[[1.500000]]"), "",
                   "t.txt:3:31: channel B: cell of values in a channel of markers (line 2)\n"},
        fault_case{"NumberFormChanges", h2 + row(1, "1\t,[[1.500000]]") + row(2, "1\t,[[X:5]]"), "",
                   "t.txt:3:31: channel B: integer values in a channel of floating-point values (line 2)\n"},
        fault_case{"NamingChanges", h2 + row(1, "1\t,[[X:1.00e+00]]") + row(2, "1\t,[[1.00e+00][2.00e+00]]"), "",
                   "t.txt:3:31: channel B: unnamed entries in a channel of named lists (line 2)\n"},
        fault_case{"KindGiven", h2 + row(1, "1\t,[[0 1 2]]"), "--kind B=value",
                   "t.txt:2:31: channel B: cell of spectra or pixel lists in a channel of values (--kind)\n"},
        fault_case{"FrameOfAnotherShape", h2 + row(1, "1\t,[[0 1 2 3 4 5]]") + row(2, "1\t,[[0 1 2 3]]"),
                   "--shape B=2x3", "t.txt:3:31: channel B: frame of 4 pixels, --shape asks for 2x3\n"},
        fault_case{"ShapeOfNoChannel", h2 + row(1, "1\t,1\t"), "--shape C=2x3",
                   "kvo3_h5convert: --shape: no channel C in the header row\n", 1}),
    harness::by_title());

// The bad rows are skipped and counted; the good ones are all written.
TEST(ConvertSkipBadRows, BadRowsAreReportedAndTheOthersConverted) {
  test_support::temp_dir dir;
  std::string table = head + "A\n";
  // Rows 4, 8 and 12 are bad, which leaves 11 of 14. A good row follows the last bad one, so
  // reading must go on after each.
  for (int k = 1; k <= 14; ++k) table += k % 4 == 0 ? row(k, "[[x]]") : row(k, printf_text("[[%f]]", k * 0.5));
  const conversion r = convert_table(dir, table, "--skip-bad-rows");
  ASSERT_EQ(r.convert.exit_code, 0) << r.convert.err;
  std::string shown;
  // The cell begins after the event columns; its value two characters later.
  for (int k : {4, 8, 12})
    shown += printf_text("t.txt:%d:%zu: value of no known form (row skipped)\n", k + 1, row(k, "").size() - 1 + 1 + 2);
  EXPECT_EQ(r.convert.err, shown);
  // "struct" is needed here, because the function stat() hides the type of the same name.
  struct stat in {
  }, out{};
  ASSERT_EQ(stat(dir.file("t.txt").c_str(), &in), 0);
  ASSERT_EQ(stat(dir.file("t.h5").c_str(), &out), 0);
  // The byte counts in the summary are compared with the sizes of the files on disk, so the
  // output's size must be the final one, taken after the last write.
  EXPECT_EQ(
      r.convert.out,
      printf_text("converted t.txt to t.h5: 11 rows, 1 channel, %lld bytes in, %lld bytes out, 3 bad rows skipped\n",
                  static_cast<long long>(in.st_size), static_cast<long long>(out.st_size)));
  std::vector<std::string> want;
  std::vector<std::string> numbers;
  for (int k = 1; k <= 14; ++k)
    if (k % 4 != 0) {
      want.push_back(fixed(static_cast<float>(k * 0.5)));
      // Skipped rows leave no gap in the datasets, but the event numbers do jump from 3 to 5. That
      // jump and the skipped_rows attribute are how a reader sees that rows are missing.
      numbers.push_back(std::to_string(k));
    }
  expect_items(r.h5, {{"/channels/A/value", "<f4", "11", want},
                      {"/events/number", "<u8", "11", numbers},
                      {"/@skipped_rows", "<i8", "", ints({3})}});
}

TEST(ConvertSkipBadRows, OnlyTheFirstTenAreShown) {
  test_support::temp_dir dir;
  std::string table = head + "A\n";
  for (int k = 1; k <= 12; ++k) table += row(k, "[[1]") + row(100 + k, "1\t");
  const conversion r = convert_table(dir, table, "--skip-bad-rows");
  ASSERT_EQ(r.convert.exit_code, 0) << r.convert.err;
  std::string shown;
  // The tenth row has a number of two digits, which moves its column by one; the length of row(k,
  // "") takes care of that.
  for (int k = 1; k <= 10; ++k)  // the line ends after the cell's four characters
    shown += printf_text("t.txt:%d:%zu: missing ']' at the end of the line (row skipped)\n", 2 * k,
                         row(k, "").size() - 1 + 1 + 4);
  EXPECT_EQ(r.convert.err, shown);
  // The limit applies to the messages alone: the summary still counts all twelve bad rows.
  EXPECT_NE(r.convert.out.find(": 12 rows, 1 channel, "), std::string::npos) << r.convert.out;
  EXPECT_NE(r.convert.out.find(", 12 bad rows skipped\n"), std::string::npos) << r.convert.out;
}

// ------------------------------------------------------------------ options

TEST(ConvertOptions, HelpListsTheOptions) {
  const process_result r = run_process({KVO3_H5CONVERT_PATH, "--help"});
  EXPECT_EQ(r.exit_code, 0);
  for (const char* o : {"--skip-bad-rows", "--shape CHANNEL=HEIGHTxWIDTH", "--kind CHANNEL=KIND",
                        "--compress none|deflate[=LEVEL]", "--strict", "--threads N", "--help"})
    EXPECT_NE(r.out.find(o), std::string::npos) << o;
}

struct usage_case {
  const char* title;
  // Passed to the converter as separate arguments without a shell, so no quoting is needed.
  std::vector<std::string> args;
  std::string message;
};

std::ostream& operator<<(std::ostream& os, const usage_case& c) { return os << c.title; }

class ConvertUsage : public testing::TestWithParam<usage_case> {};

// Exit code 2 is for a wrong command line and 1 for a conversion that failed. The test creates no
// table, so the command line has to be judged before any file is opened.
TEST_P(ConvertUsage, WrongUsageExitsWithTwo) {
  std::vector<std::string> argv{KVO3_H5CONVERT_PATH};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  const process_result r = run_process(argv);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "kvo3_h5convert: " + GetParam().message + "\nTry 'kvo3_h5convert --help'.\n");
}

INSTANTIATE_TEST_SUITE_P(
    BadWords, ConvertUsage,
    testing::Values(
        usage_case{"NoTable", {}, "no table given"},
        usage_case{"UnknownOption", {"--fast", "t.txt"}, "unknown option '--fast'"},
        usage_case{"ThreeFiles", {"a", "b", "c"}, "more than one output given"},
        usage_case{"CompressLevel",
                   {"--compress", "deflate=10", "t.txt"},
                   "--compress: 'deflate=10' is not none or deflate[=LEVEL] with LEVEL 0 to 9"},
        usage_case{"ShapeForm", {"--shape=CAM=3by4", "t.txt"}, "--shape: 'CAM=3by4' is not CHANNEL=HEIGHTxWIDTH"},
        usage_case{"ShapeZero", {"--shape", "CAM=0x4", "t.txt"}, "--shape: 'CAM=0x4' is not CHANNEL=HEIGHTxWIDTH"},
        usage_case{"KindName",
                   {"--kind", "CAM=frame", "t.txt"},
                   "--kind: 'CAM=frame' is not CHANNEL=value, CHANNEL=spectrum or CHANNEL=image"},
        usage_case{"KindBesideShape",
                   {"--shape", "CAM=2x2", "--kind", "CAM=value", "t.txt"},
                   "--kind: channel CAM has a --shape, so it is an image"},
        usage_case{"ThreadsZero", {"--threads", "0", "t.txt"}, "--threads: '0' is not a number from 1 to 4096"},
        usage_case{"ThreadsWord", {"--threads=all", "t.txt"}, "--threads: 'all' is not a number from 1 to 4096"},
        usage_case{"ThreadsNegative", {"--threads", "-2", "t.txt"}, "--threads: '-2' is not a number from 1 to 4096"},
        usage_case{"ThreadsMissing", {"t.txt", "--threads"}, "--threads needs a number of 1 or more"},
        usage_case{"StrictWithValue", {"--strict=1", "t.txt"}, "unknown option '--strict=1'"}),
    harness::by_title());

struct compress_case {
  const char* title;
  std::string options;
  std::string filters;  // as h5py reports compression, level and shuffle
};

std::ostream& operator<<(std::ostream& os, const compress_case& c) { return os << c.title; }

class ConvertCompression : public testing::TestWithParam<compress_case> {};

TEST_P(ConvertCompression, EveryDatasetHasTheFilters) {
  test_support::temp_dir dir;
  const conversion r = convert_table(dir, head + "A,B\n" + row(1, "[[1.500000]],[[1 2 3]]"), GetParam().options);
  ASSERT_EQ(r.convert.exit_code, 0) << r.convert.err;
  int datasets = 0;
  for (const auto& [path, item] : r.h5.items) {
    // the NeXus entry's own fields are scalars; its signals are the channels' datasets
    if (path.find('@') != std::string::npos || path.starts_with("/entry/")) continue;
    ++datasets;
    EXPECT_EQ(item.filters, GetParam().filters) << path;
    EXPECT_EQ(item.chunks.substr(0, item.chunks.find(',')), "1") << path;  // chunked along the event
  }
  EXPECT_EQ(datasets, 8);
  expect_items(r.h5, {{"/channels/A/value", "<f4", "1", {fixed(1.5f)}}});
}

// The default is deflate at level 4 with the byte shuffle before it. "deflate" without a level
// means the same, and "none" turns off the shuffle as well.
INSTANTIATE_TEST_SUITE_P(Filters, ConvertCompression,
                         testing::Values(compress_case{"ShuffleAndDeflateByDefault", "", "gzip 4 True"},
                                         compress_case{"DeflateLevel", "--compress deflate=9", "gzip 9 True"},
                                         compress_case{"DeflateDefaultLevel", "--compress=deflate", "gzip 4 True"},
                                         compress_case{"None", "--compress none", "None None False"}),
                         harness::by_title());

TEST(ConvertOutput, NamedOnTheCommandLineAndNeverTheTableItself) {
  test_support::temp_dir dir;
  test_support::write_file(dir.file("t.txt"), head + "A\n" + row(1, "1\t"));
  process_result r = run_process({KVO3_H5CONVERT_PATH, dir.file("t.txt"), dir.file("out.hdf5")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(test_support::file_exists(dir.file("out.hdf5")));
  EXPECT_EQ(r.err, "");  // no progress line when standard error is no terminal
  // The same path as input and output has to be refused before the output is created, or the table
  // would be lost; its contents are compared afterwards.
  r = run_process({KVO3_H5CONVERT_PATH, dir.file("t.txt"), dir.file("t.txt")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kvo3_h5convert: the output " + dir.file("t.txt") + " is the table itself\n");
  EXPECT_EQ(test_support::read_file(dir.file("t.txt")), head + "A\n" + row(1, "1\t"));
}

TEST(ConvertOutput, ReplacesAnEarlierFileOnlyWhenComplete) {
  test_support::temp_dir dir;
  test_support::write_file(dir.file("t.h5"), "earlier");
  test_support::write_file(dir.file("t.txt"), head + "A\n" + row(1, "1\t") + row(2, "x"));
  EXPECT_EQ(run_process({KVO3_H5CONVERT_PATH, dir.file("t.txt")}).exit_code, 3);  // a bad row
  EXPECT_EQ(test_support::read_file(dir.file("t.h5")), "earlier");
  test_support::write_file(dir.file("t.txt"), head + "A\n" + row(1, "1\t"));
  EXPECT_EQ(run_process({KVO3_H5CONVERT_PATH, dir.file("t.txt")}).exit_code, 0);
  expect_items(read_h5(dir.file("t.h5")), {{"/channels/A/valid", "|u1", "1", ints({1})}});
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"t.h5", "t.txt"}));
}

// The bytes of the temporary file written before the signal in the tests
// below: about a quarter of what their table of 3000 channels gives.
constexpr unsigned long long written_before_signal = 4000000;

// One row of 3000 single-value channels: a table whose HDF5 file takes many
// writes, so a signal can come while the file is written.
std::string wide_table() {
  // The names are C0 to C2999. Each channel brings its own group and datasets, so a single row is
  // enough for an output of many megabytes.
  std::string names;
  std::string cells;
  for (int k = 0; k < 3000; ++k) {
    names += (k == 0 ? "" : ",") + printf_text("C%d", k);
    // The std::string is needed: two string literals cannot be joined with '+'.
    cells += (k == 0 ? "" : ",") + std::string("[[1.500000]]");
  }
  return head + names + "\n" + row(1, cells);
}

// A conversion ended by a signal while it writes leaves no file behind: the
// signal comes once part of the temporary file is written. The signals that
// end a process: from a user, a shell that goes, a pipe whose reader went, a
// timer, a batch system, a file size limit.
class ConvertEndedBySignal : public testing::TestWithParam<int> {};

TEST_P(ConvertEndedBySignal, WhileWritingLeavesNothing) {
  const int sig = GetParam();
  test_support::temp_dir dir;
  test_support::write_file(dir.file("t.txt"), wide_table());
  const process_result r = run_process(
      {"/bin/sh", "-c",
       "cd '" + dir.path() + "' && ulimit -c 0 && " +
           converter_triggered(dir, "t.h5.tmp-*", written_before_signal, "signal:" + std::to_string(sig)) +
           " t.txt; echo $?"});
  EXPECT_EQ(r.out, std::to_string(128 + sig) + "\n") << r.err;
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"t.txt"});
}

INSTANTIATE_TEST_SUITE_P(Signals, ConvertEndedBySignal,
                         testing::Values(SIGHUP, SIGINT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGXFSZ),
                         [](const testing::TestParamInfo<int>& i) { return std::string(sigabbrev_np(i.param)); });

// A hangup ignored by the caller (as under nohup) does not end it.
TEST(ConvertOutput, AnIgnoredHangupDoesNotEndIt) {
  test_support::temp_dir dir;
  test_support::write_file(dir.file("t.txt"), wide_table());
  const process_result h = run_process({"/bin/sh", "-c",
                                        "cd '" + dir.path() + "' && trap '' HUP && { " +
                                            converter_triggered(dir, "t.h5.tmp-*", written_before_signal, "signal:1") +
                                            " t.txt >/dev/null; echo $?; }"});
  EXPECT_EQ(h.out, "0\n") << h.err;
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"t.h5", "t.txt"}));
}

// The file holds no times and its chunks are written in a fixed order.
TEST(ConvertOutput, TheSameTableGivesTheSameFile) {
  test_support::temp_dir dir;
  std::string table = head + "CAM,S,V\n";
  for (int k = 1; k <= 3000; ++k)
    table += row(k, printf_text("[[%d %d %d]],[[%de+00 Invalid]],[[%f]]", k % 7, k % 200, 9, k % 10, k * 0.5));
  test_support::write_file(dir.file("t.txt"), table);
  ASSERT_EQ(run_process({KVO3_H5CONVERT_PATH, dir.file("t.txt"), dir.file("a.h5")}).exit_code, 0);
  // The second conversion a day later by its clock (tests/fixtures/clock_shift.cpp):
  // any time written into the file would differ. ASan, which wants its runtime
  // first among the libraries, is told to let the preloaded one go first.
  const std::string later = "KVO3_CLOCK_SHIFT=86400 LD_PRELOAD='" KVO3_CLOCK_SHIFT
                            "' ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" ";
  const process_result today = run_process({"/bin/date", "-u", "+%F"});
  const process_result tomorrow = run_process({"/bin/sh", "-c", later + "/bin/date -u +%F"});
  ASSERT_EQ(today.exit_code, 0);
  ASSERT_NE(tomorrow.out, today.out) << "the clock was not shifted: " << tomorrow.err;
  const process_result b = run_process(
      {"/bin/sh", "-c", later + "'" KVO3_H5CONVERT_PATH "' '" + dir.file("t.txt") + "' '" + dir.file("b.h5") + "'"});
  ASSERT_EQ(b.exit_code, 0) << b.err;
  const std::string a = test_support::read_file(dir.file("a.h5"));
  EXPECT_GT(a.size(), 1000u);
  EXPECT_TRUE(a == test_support::read_file(dir.file("b.h5")));
}

// The scratch data of a conversion stays in memory up to KVO3_H5CONVERT_MEMORY
// MiB (or its default) and goes to a file beside the output after that; how
// much stays in memory does not change the file. The table has frames
// (compressed while it is read), spectra and values, about 7 MB of records.
TEST(ConvertOutput, ScratchDataInMemoryOrInTheFileGiveTheSameFile) {
  test_support::temp_dir dir;
  std::string table = head + "CAM,S,V\n";
  std::string spectrum;
  // Entries such as 3e+03, the form of spectrum values, so that this channel is read as floats and
  // not as pixels.
  for (int p = 0; p < 100; ++p) spectrum += (p ? " " : "") + std::to_string(p % 10) + "e+0" + std::to_string(p % 7);
  for (int k = 1; k <= 2000; ++k) {
    std::string frame;
    // 3000 pixels of one byte each over 2000 rows make about 6 MB, the larger part of the records.
    for (int p = 0; p < 3000; ++p) frame += (p ? " " : "") + std::to_string((k + p * p) % 251);
    table += row(k, "[[" + frame + "]],[[" + spectrum + "]]," + printf_text("[[%f]]", k * 0.5));
  }
  test_support::write_file(dir.file("t.txt"), table);
  ASSERT_EQ(run_process({KVO3_H5CONVERT_PATH, dir.file("t.txt"), dir.file("default.h5")}).exit_code, 0);
  const std::string want = test_support::read_file(dir.file("default.h5"));
  EXPECT_GT(want.size(), 100000u);
  // With about 7 MB of records, limits of 0, 1 and 4 MiB send at least a part to the scratch file,
  // while 64 MiB keeps them all in memory.
  for (const char* mib : {"0", "1", "4", "64"}) {
    const process_result r = run_process({"/usr/bin/env", std::string("KVO3_H5CONVERT_MEMORY=") + mib,
                                          KVO3_H5CONVERT_PATH, dir.file("t.txt"), dir.file("m.h5")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(test_support::read_file(dir.file("m.h5")) == want) << mib << " MiB in memory";
  }
  // No number, a negative one, a number with text behind it and one above the limit. None may fall
  // back to the default in silence, and no output may appear.
  for (const char* bad : {"lots", "-1", "2x", "99999999999"}) {
    const process_result r = run_process({"/usr/bin/env", std::string("KVO3_H5CONVERT_MEMORY=") + bad,
                                          KVO3_H5CONVERT_PATH, dir.file("t.txt"), dir.file("bad.h5")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string("kvo3_h5convert: KVO3_H5CONVERT_MEMORY=") + bad +
                         " is no number of MiB from 0 to 16777216; no output written\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("bad.h5")));
  }
}

// ------------------------------------------------------------------ reading in blocks

// Rows longer than the blocks the table is read in, and many rows across
// block ends, from a mapped file and from a pipe.
// A regular table is read in stretches of 1 MiB after the header, each by
// a worker of its own: a line end just before, at and just after a stretch's
// first byte, a line over several stretches and a last line without a line
// end must all give every row once, in order.
class ConvertStretches : public testing::TestWithParam<int> {};

TEST_P(ConvertStretches, EveryRowOnceWhereverTheStretchesEnd) {
  test_support::temp_dir dir;
  const int shift = GetParam();  // bytes the rows are moved by against the stretches
  std::string table = head + "V,W\n";
  // Rows of 1024 bytes with the line end, so that a line end falls on every
  // stretch's end, moved by `shift` bytes with a first row of another size;
  // W's list of ones (two bytes a value, "11" for an odd one) fills a row.
  const auto fixed_row = [](int k, size_t size) {
    const std::string bare = row(k, "[[" + printf_text("%f", k * 0.25) + "]],[[]]");
    const size_t fill = size - bare.size();  // the list's text
    std::string list = fill % 2 == 0 ? "11" : "1";
    while (list.size() < fill) list += " 1";
    return row(k, "[[" + printf_text("%f", k * 0.25) + "]],[[" + list + "]]");
  };
  table += fixed_row(1, static_cast<size_t>(1024 + shift));
  int k = 2;
  for (; table.size() < (size_t{5} << 20); ++k) table += fixed_row(k, 1024);
  std::string pixels;  // a row of about 3.6 MB, over several stretches
  for (int p = 0; p < 1000000; ++p) pixels += std::to_string(p % 251) + (p + 1 < 1000000 ? " " : "");
  table += row(k, "[[" + printf_text("%f", k * 0.25) + "]],[[" + pixels + "]]");
  ++k;
  for (; table.size() < (size_t{12} << 20); ++k) table += fixed_row(k, 1024);
  table += std::to_string(k) + ",0:0,1970";  // and a last row cut short
  const int rows = k - 1;
  test_support::write_file(dir.file("t.txt"), table);
  const process_result r = run_process({KVO3_H5CONVERT_PATH, "--skip-bad-rows", dir.file("t.txt"), dir.file("t.h5")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, dir.file("t.txt") + ": the last row (line " + std::to_string(rows + 2) + ") is cut: left out\n")
      << "no other row may be cut";
  const process_result check = run_process({"/usr/bin/python3", "-c",
                                            "import h5py, numpy as np, sys\n"
                                            "f = h5py.File(sys.argv[1], 'r')\n"
                                            "n = f['events/number'][:]\n"
                                            "print(len(n), bool((n == np.arange(1, len(n) + 1)).all()))\n",
                                            dir.file("t.h5")});
  EXPECT_EQ(check.out, std::to_string(rows) + " True\n") << check.err;
}

INSTANTIATE_TEST_SUITE_P(Shifts, ConvertStretches, testing::Values(0, 1, 2, -1, -2, 511));

TEST(ConvertLongTables, EveryRowArrivesOnceInOrder) {
  test_support::temp_dir dir;
  std::string table = head + "CAM,V\n";
  std::string pixels;
  for (int k = 0; k < 700000; ++k) pixels += std::to_string(k % 251) + (k + 1 < 700000 ? " " : "");
  table += row(1, "[[" + pixels + "]],[[0.500000]]");  // a row of about 2.5 MB
  // Two pixels a row after the first one's 700000, so the frames vary in size and the dataset is
  // flat with offsets.
  for (int k = 2; k <= 60000; ++k) table += row(k, "[[1 2]],[[" + printf_text("%f", k * 0.25) + "]]");
  test_support::write_file(dir.file("t.txt"), table);
  // Both runs use the same command with the table piped in: the first opens t.txt and leaves the
  // pipe unused, the second reads the pipe, which can be neither mapped nor sized beforehand.
  for (const std::string input : {"t.txt", "/dev/stdin"}) {
    const process_result r = run_process(
        {"/bin/sh", "-c", "cd '" + dir.path() + "' && cat t.txt | '" KVO3_H5CONVERT_PATH "' " + input + " out.h5"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const process_result check = run_process(
        {"/usr/bin/python3", "-c",
         "import h5py, numpy as np\n"
         "f = h5py.File('" +
             dir.file("out.h5") +
             "', 'r')\n"
             "n = f['events/number'][:]\n"
             "v = f['channels/V/value'][:]\n"
             "o = f['channels/CAM/pixel_offset'][:]\n"
             "p = f['channels/CAM/pixels']\n"
             "print(len(n), bool((n == np.arange(1, 60001)).all()),"
             " bool((v[1:] == np.arange(2, 60001) * 0.25).all()), v[0],"
             " o[1], bool((p[:700000] == np.arange(700000) % 251).all()), o[-1])\n"});
    // The last offset is 700000 + 59999 * 2 = 819998. Row 1 holds 0.5 where the rule k * 0.25
    // would give 0.25, so it is printed by itself.
    EXPECT_EQ(check.out, "60000 True True 0.5 700000 True 819998\n") << input << check.err;
  }
}

}  // namespace

// ------------------------------------------------------------------ output and input edges

namespace edges {

// A table of `rows` rows of a 3000-pixel frame: about 10.7 KB a row.
std::string frame_table(int rows) {
  std::string pixels;
  for (int k = 0; k < 3000; ++k) pixels += std::to_string(k % 251) + (k + 1 < 3000 ? " " : "");
  std::string t = head + "CAM\n";
  // 40 characters leave room for the event columns, the brackets and the line end around the
  // pixels, so the 64 MB text of the largest table here is not copied again and again as it grows.
  t.reserve(static_cast<size_t>(rows) * (pixels.size() + 40));
  for (int k = 1; k <= rows; ++k) t += row(k, "[[" + pixels + "]]");
  return t;
}

struct change_case {
  const char* title;
  std::string change;  // what tests/fixtures/io_trigger.cpp does to the table
};

std::ostream& operator<<(std::ostream& os, const change_case& c) { return os << c.title; }

class ConvertTableChanges : public testing::TestWithParam<change_case> {};

// The table changes once the converter has read a megabyte of it, inside the
// read that passes the megabyte: an error naming the table, never a signal,
// and no file left.
TEST_P(ConvertTableChanges, WhileReadGivesAnErrorAndNoFile) {
  test_support::temp_dir dir;
  test_support::write_file(dir.file("t.txt"), frame_table(6000));  // 64 MB
  test_support::write_file(dir.file("small.txt"), head + "CAM\n" + row(1, "[[1 2 3]]"));
  const process_result r = run_process(
      {"/bin/sh", "-c",
       "cd '" + dir.path() + "' && " + converter_triggered(dir, "t.txt", 1000000, GetParam().change) +
           " t.txt >/dev/null; echo $?"},
      240);
  EXPECT_EQ(r.out, "4\n") << r.err;
  EXPECT_NE(r.err.find("kvo3_h5convert: t.txt changed while it was read ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; no output written\n"), std::string::npos) << r.err;
  std::vector<std::string> files = files_in(dir.path());
  EXPECT_EQ(files, (std::vector<std::string>{"small.txt", "t.txt"}));
}

// The cuts lie on both sides of the place reached, about 1 MB: at 0 it is data already read, at
// 2000000 data still to come. Growth matters as well, since the rows read would no longer be the
// whole table.
INSTANTIATE_TEST_SUITE_P(UnderTheReader, ConvertTableChanges,
                         testing::Values(change_case{"CutToNothing", "truncate:0"},
                                         change_case{"CutInTheMiddle", "truncate:2000000"},
                                         change_case{"RewrittenShorter", "replace:small.txt"},
                                         change_case{"Grown", "append:small.txt"}),
                         harness::by_title());

struct output_case {
  const char* title;
  // Put between single quotes in the shell command, so that the empty name still arrives as an
  // argument instead of vanishing.
  std::string output;
  std::string message;
};

std::ostream& operator<<(std::ostream& os, const output_case& c) { return os << c.title; }

class ConvertOutputPath : public testing::TestWithParam<output_case> {};

// The output is checked before the table is read: the table's bad row is
// never reached.
TEST_P(ConvertOutputPath, UnwritableOutputIsReportedBeforeTheTableIsRead) {
  test_support::temp_dir dir;
  test_support::write_file(dir.file("t.txt"), head + "A\n" + row(1, "1\t") + row(2, "x"));
  ASSERT_EQ(run_process({"/bin/mkdir", dir.file("d")}).exit_code, 0);
  const process_result r = run_process(
      {"/bin/sh", "-c", "cd '" + dir.path() + "' && exec '" KVO3_H5CONVERT_PATH "' t.txt '" + GetParam().output + "'"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, GetParam().message);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"d", "t.txt"}));
  // Looks inside d too: a temporary file made in the directory named as the output would show up
  // there and not in the list above.
  EXPECT_EQ(files_in(dir.file("d")), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Edges, ConvertOutputPath,
    testing::Values(output_case{"EmptyName", "", "kvo3_h5convert: the output name is empty\n"},
                    output_case{"Directory", "d",
                                "kvo3_h5convert: the output d is not a regular file (a directory); name a file\n"},
                    output_case{"DirectoryWithSlash", "d/",
                                "kvo3_h5convert: the output d/ is not a regular file (a directory); name a file\n"},
                    output_case{"MissingDirectory", "none/x.h5",
                                "kvo3_h5convert: cannot create a file beside none/x.h5: No such file or "
                                "directory; no output written\n"}),
    harness::by_title());

// The host's name in the form used within temporary file names: letters, digits, '.' and '-' stay,
// and other characters become '_'. It must give the same text as the converter, or the tests below
// would look for the wrong names.
std::string host_name() {
  char h[256] = {};
  // The last byte is kept back and stays zero, because a name that is too long may be stored
  // without its terminator.
  gethostname(h, sizeof h - 1);
  std::string s(h);
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
  return s;
}

// A conversion killed with SIGKILL leaves its temporary file; the next
// conversion of the same output removes it, and only files it can tell are
// its own: of this machine, of a process that has ended.
TEST(ConvertStaleTemporaryFiles, TheNextConversionRemovesThoseOfEndedConversions) {
  test_support::temp_dir dir;
  test_support::write_file(dir.file("t.txt"), wide_table());
  const process_result killed = run_process(
      {"/bin/sh", "-c",
       "cd '" + dir.path() + "' && " + converter_triggered(dir, "t.h5.tmp-*", written_before_signal, "signal:9") +
           " t.txt; echo $?; ls -d t.h5.tmp-*"});
  ASSERT_EQ(killed.out.substr(0, 4), "137\n") << killed.err;
  const std::string left = killed.out.substr(4, killed.out.find('\n', 4) - 4);
  EXPECT_EQ(left.rfind("t.h5.tmp-" + host_name() + "-", 0), 0u) << left;

  const std::string ended = run_process({"/bin/sh", "-c", "echo $$"}).out;  // waited for: ended
  const std::string dead_pid = ended.substr(0, ended.find('\n'));
  const std::string live_pid = std::to_string(getpid());
  const std::vector<std::string> kept = {
      "t.h5.tmp-" + host_name() + "-" + live_pid + "-abcdef",  // still running
      "t.h5.tmp-otherhost-" + dead_pid + "-abcdef",  // another machine's
      "t.h5.tmp-" + host_name() + "-" + dead_pid + "-abc",  // not of the form
      "u.h5.tmp-" + host_name() + "-" + dead_pid + "-abcdef",  // another output's
  };
  for (const std::string& f : kept) test_support::write_file(dir.file(f), "x");
  // Left by ended conversions: a file of the earlier form, a private directory.
  test_support::write_file(dir.file("t.h5.tmp-" + host_name() + "-" + dead_pid + "-ghijkl"), "");
  const std::string dead_dir = dir.file("t.h5.tmp-" + host_name() + "-" + dead_pid + "-mnopqr");
  ASSERT_EQ(mkdir(dead_dir.c_str(), 0700), 0);
  test_support::write_file(dead_dir + "/t.h5", "part");
  const process_result r = run_process({"/bin/sh", "-c", "cd '" + dir.path() + "' && '" KVO3_H5CONVERT_PATH "' t.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> want = kept;
  want.push_back("t.h5");
  want.push_back("t.txt");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files_in(dir.path()), want);
}

// Another user who may write in the output's directory swaps the temporary
// name for a symlink while the table is read (at its first read): to a file
// of the converting user's, or to a directory of theirs in which the
// output's name leads to that file. The victim stays as it was; the output
// is the conversion's own file.
struct race_case {
  const char* title;
  bool through_dir;
};

std::ostream& operator<<(std::ostream& os, const race_case& c) { return os << c.title; }

class ConvertTemporaryNameSwapped : public testing::TestWithParam<race_case> {};

TEST_P(ConvertTemporaryNameSwapped, LeavesTheVictimUntouched) {
  test_support::temp_dir dir;
  const std::string real = std::filesystem::canonical(dir.path()).string();
  test_support::write_file(dir.file("t.txt"), frame_table(50));
  test_support::write_file(dir.file("victim.txt"), "the converting user's file\n");
  std::string target = real + "/victim.txt";
  if (GetParam().through_dir) {
    ASSERT_EQ(mkdir(dir.file("theirs").c_str(), 0755), 0);
    ASSERT_EQ(symlink(target.c_str(), dir.file("theirs/t.h5").c_str()), 0);
    target = real + "/theirs";
  }
  const process_result r = run_process(
      {"/bin/sh", "-c",
       "cd '" + dir.path() + "' && " +
           converter_triggered(dir, "t.txt", 100, "symlink:" + real + "/t.h5.tmp->" + target) + " t.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(test_support::read_file(dir.file("victim.txt")), "the converting user's file\n");
  struct stat st {};
  ASSERT_EQ(lstat(dir.file("t.h5").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "t.h5 must be the converter's file, not a symlink";
  expect_items(read_h5(dir.file("t.h5")), {{"/@rows", "<i8", "", ints({50})}});
}

INSTANTIATE_TEST_SUITE_P(Races, ConvertTemporaryNameSwapped,
                         testing::Values(race_case{"ToTheVictim", false}, race_case{"ToADirectoryOfLinks", true}),
                         harness::by_title());

// An output that is no regular file, or a symlink to one, is refused before
// the table is read (its bad row 2 is never reached) and left as it is.
struct not_regular_case {
  const char* title;
  std::string output;  // in the test's directory, which holds fifo, sock, d and links
  std::string what;  // in the message's brackets
};

std::ostream& operator<<(std::ostream& os, const not_regular_case& c) { return os << c.title; }

class ConvertOutputNotRegular : public testing::TestWithParam<not_regular_case> {};

TEST_P(ConvertOutputNotRegular, IsRefusedBeforeAnyRowIsRead) {
  test_support::temp_dir dir;
  test_support::write_file(dir.file("t.txt"), head + "A\n" + row(1, "1\t") + row(2, "x"));
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir.file("sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  close(sock);
  ASSERT_EQ(symlink("/dev/null", dir.file("null-link").c_str()), 0);
  ASSERT_EQ(symlink("fifo", dir.file("fifo-link").c_str()), 0);
  const std::vector<std::string> before = files_in(dir.path());
  const process_result r = run_process(
      {"/bin/sh", "-c", "cd '" + dir.path() + "' && exec '" KVO3_H5CONVERT_PATH "' t.txt '" + GetParam().output + "'"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kvo3_h5convert: the output " + GetParam().output + " is not a regular file (" + GetParam().what +
                       "); name a file\n");
  EXPECT_EQ(files_in(dir.path()), before);
  struct stat st {};
  EXPECT_TRUE(stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ConvertOutputNotRegular,
    testing::Values(not_regular_case{"CharacterDevice", "/dev/null", "a character device"},
                    not_regular_case{"Fifo", "fifo", "a FIFO"}, not_regular_case{"Socket", "sock", "a socket"},
                    not_regular_case{"Directory", "d", "a directory"},
                    not_regular_case{"SymlinkToDevice", "null-link", "a symlink to /dev/null, a character device"},
                    not_regular_case{"SymlinkToFifo", "fifo-link", "a symlink to fifo, a FIFO"}),
    harness::by_title());

// A symlink output is written through: the file lands on the symlink's
// target (one that exists, replaced when complete, or one that does not yet),
// the temporary file beside the target, and the symlink stays.
TEST(ConvertOutputSymlink, TheFileGoesWhereTheSymlinkLeads) {
  test_support::temp_dir dir;
  test_support::write_file(dir.file("t.txt"), head + "A\n" + row(1, "1\t") + row(2, "1\t"));
  ASSERT_EQ(mkdir(dir.file("data").c_str(), 0755), 0);
  test_support::write_file(dir.file("data/run.h5"), "earlier");
  ASSERT_EQ(symlink("data/run.h5", dir.file("out.h5").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("data/new.h5").c_str(), dir.file("dangling.h5").c_str()), 0);
  for (const char* out : {"out.h5", "dangling.h5"}) {
    const process_result r = run_process(
        {"/bin/sh", "-c", "cd '" + dir.path() + "' && exec '" KVO3_H5CONVERT_PATH "' t.txt " + out});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    struct stat st {};
    EXPECT_TRUE(lstat(dir.file(out).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << out;
  }
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"dangling.h5", "data", "out.h5", "t.txt"}));
  EXPECT_EQ(files_in(dir.file("data")), (std::vector<std::string>{"new.h5", "run.h5"}));
  for (const char* f : {"data/run.h5", "data/new.h5"})
    expect_items(read_h5(dir.file(f)), {{"/events/number", "<u8", "2", ints({1, 2})}});
}

// A last line without a line end is a row cut short (a run that ended in
// it): the whole rows are converted, the cut one is named and left out, and
// the file records it; with --strict it fails the conversion.
struct cut_case {
  const char* title;
  std::string table;
  std::string options;
  int exit_code;
  std::string err;
  std::vector<std::string> numbers;  // events converted
  std::string cut_row;
};

std::ostream& operator<<(std::ostream& os, const cut_case& c) { return os << c.title; }

class ConvertCutRow : public testing::TestWithParam<cut_case> {};

TEST_P(ConvertCutRow, WholeRowsAreConvertedAndTheCutOneNamed) {
  const cut_case& c = GetParam();
  test_support::temp_dir dir;
  const conversion r = convert_table(dir, c.table, c.options);
  EXPECT_EQ(r.convert.exit_code, c.exit_code);
  EXPECT_EQ(r.convert.err, c.err);
  if (c.exit_code != 0) {
    EXPECT_EQ(r.convert.out, "");
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"t.txt"});
    return;
  }
  expect_items(r.h5, {{"/events/number", "<u8", std::to_string(c.numbers.size()), c.numbers},
                      {"/@cut_row", "<i8", "", {c.cut_row}},
                      {"/@skipped_rows", "<i8", "", ints({0})}});
}

const std::string three = head + "A,S\n" + row(1, "[[0.500000]],[[1e+00 2e+00]]") +
                          row(2, "[[1.500000]],[[3e+00 4e+00]]") + row(3, "[[2.500000]],[[5e+00 6e+00]]");
const std::string cut_at = "t.txt: the last row (line 5) is cut";

INSTANTIATE_TEST_SUITE_P(
    Tables, ConvertCutRow,
    testing::Values(
        cut_case{"Whole", three, "", 0, "", ints({1, 2, 3}), "0"},
        cut_case{"CutInACell", three + "4,0:0,1970-01-01T00:00:00Z,[[3.5000", "", 0, cut_at + ": left out\n",
                 ints({1, 2, 3}), "5"},
        cut_case{"CutAfterTheLastCell", three + "4,0:0,1970-01-01T00:00:00Z,[[3.500000]],[[7e+00 8e+00]]", "", 0,
                 cut_at + ": left out\n", ints({1, 2, 3}), "5"},
        cut_case{"CutWithBadRowsSkipped", three + "4,0:0,19", "--skip-bad-rows", 0, cut_at + ": left out\n",
                 ints({1, 2, 3}), "5"},
        cut_case{"OnlyRowCut", head + "A\n" + "1,0:", "", 0, "t.txt: the last row (line 2) is cut: left out\n", {}, "2"},
        cut_case{"StrictRefuses",
                 three + "4,0:0,1970-01-01T00:00:00Z,[[3.5000",
                 "--strict",
                 1,
                 cut_at + "\nkvo3_h5convert: conversion stopped (--strict); no output written\n",
                 {},
                 ""},
        cut_case{"StrictOnAWholeTable", three, "--strict", 0, "", ints({1, 2, 3}), "0"}),
    harness::by_title());

// The threads a conversion starts follow the processors it may run on (its
// CPU affinity, set here by taskset), not the machine's; --threads N gives
// as many as N processors would. Counted by a preloaded fixture
// (tests/fixtures/thread_count.cpp) over a table of frames, which uses every
// kind of worker.
TEST(ConvertThreads, FollowTheCpuAffinityOrTheOption) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 3; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  if (cpus.size() < 3) GTEST_SKIP() << "this process may run on fewer than 3 processors";
  test_support::temp_dir dir;
  test_support::write_file(dir.file("t.txt"), frame_table(400));
  const auto threads = [&](const std::string& cpu_list, const std::string& options) {
    const std::string count_file = dir.file("count");
    std::remove(count_file.c_str());
    const process_result r = run_process(
        {"/bin/sh", "-c",
         "cd '" + dir.path() + "' && KVO3_THREAD_COUNT_FILE='" + count_file +
             "' LD_PRELOAD='" KVO3_THREAD_COUNT
             "' ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" taskset -c " +
             cpu_list + " '" KVO3_H5CONVERT_PATH "' " + options + " t.txt"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::stoi(test_support::read_file(count_file));
  };
  const std::string one = std::to_string(cpus[0]);
  const std::string two = one + "," + std::to_string(cpus[1]);
  const std::string three_cpus = two + "," + std::to_string(cpus[2]);
  const int on_one = threads(one, "");
  const int on_two = threads(two, "");
  EXPECT_GE(on_one, 1);
  EXPECT_GT(on_two, on_one);
  EXPECT_GT(threads(three_cpus, ""), on_two);
  EXPECT_EQ(threads(three_cpus, "--threads 1"), on_one);
  EXPECT_EQ(threads(one, "--threads=2"), on_two);
  // The threads change nothing in the file.
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"count", "t.h5", "t.txt"}));
  const std::string with_one = test_support::read_file(dir.file("t.h5"));
  threads(three_cpus, "");
  EXPECT_TRUE(test_support::read_file(dir.file("t.h5")) == with_one);
}

// Where HDF5 puts the chunks follows the order of the writes, which follows
// nothing but the table: the file is the same byte for byte at any thread
// count. Frames that change size at the last row go through the writer's
// compression in some 8 chunks, more than a few threads keep in flight.
TEST(ConvertThreads, TheFileIsTheSameAtAnyThreadCount) {
  test_support::temp_dir dir;
  test_support::write_file(dir.file("t.txt"), frame_table(2600) + row(2601, "[[1 2 3]]"));
  std::string first;
  for (const char* n : {"1", "2", "7"}) {
    const process_result r = run_process({KVO3_H5CONVERT_PATH, "--threads", n, dir.file("t.txt"), dir.file("t.h5")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string file = test_support::read_file(dir.file("t.h5"));
    if (first.empty())
      first = file;
    else
      EXPECT_TRUE(file == first) << "--threads " << n << " gives another file";
  }
}

// Names that are no valid UTF-8 are stored as bytes (typed ASCII), valid
// ones typed UTF-8: h5py gives back the very bytes of the table.
TEST(ConvertNameBytes, NamesThatAreNoValidUtf8ComeBackAsTheirBytes) {
  test_support::temp_dir dir;
  // The literal is cut after \xfe because a hexadecimal escape takes in all hex digits that
  // follow, and the A would become part of it. The names are invalid in several ways: \xff\xfe are
  // bytes UTF-8 does not use, \xc3( lacks its second byte, and \xed\xa0\x80 encodes a surrogate.
  const std::string table = head +
                            "\xff\xfe"
                            "A,\xc3\xa9t\xc3\xa9,L\n" +
                            row(1, "1\t,1\t,[[\xc3(:1.00e+00][ok:2.00e+00]]") +
                            row(2, "1\t,1\t,[[\xed\xa0\x80:3.00e+00]]");
  test_support::write_file(dir.file("t\xc0.txt"), table);
  // The byte \xc0 is in the table's own name too, since that name is stored in the `source`
  // attribute.
  const process_result c = run_process(
      {"/bin/sh", "-c", "cd '" + dir.path() + "' && '" KVO3_H5CONVERT_PATH "' 't\xc0.txt' t.h5"});
  ASSERT_EQ(c.exit_code, 0) << c.err;
  // h5py hands back bytes it cannot decode as surrogates; encoding with surrogateescape turns them
  // into the original bytes again, and hexadecimal keeps the output plain text.
  const process_result r = run_process({"/usr/bin/python3", "-c",
                                        "import h5py, sys\n"
                                        "f = h5py.File(sys.argv[1], 'r')\n"
                                        "def show(obj, name):\n"
                                        "    a = obj.attrs.get_id(name)\n"
                                        "    v = obj.attrs[name]\n"
                                        "    vs = [v] if isinstance(v, str) else list(v)\n"
                                        "    print(name, h5py.check_string_dtype(a.dtype).encoding,"
                                        " ' '.join(x.encode('utf-8', 'surrogateescape').hex() for x in vs))\n"
                                        "show(f, 'source')\n"
                                        "for g in f['channels']: show(f['channels'][g], 'name')\n"
                                        "show(f['channels/L/list'], 'names')\n",
                                        dir.file("t.h5")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The encoding belongs to the type of an attribute and not to its elements, so "ok" is typed
  // ASCII along with the two invalid names in the same list.
  EXPECT_EQ(r.out,
            "source ascii 74c02e747874\n"
            "name ascii fffe41\n"
            "name utf-8 c3a974c3a9\n"
            "name utf-8 4c\n"
            "names ascii c328 6f6b eda080\n");
}

TEST(ConvertSkipBadRows, NoRowConvertedIsAFailure) {
  test_support::temp_dir dir;
  const conversion r = convert_table(dir, head + "A\n" + row(1, "[[x]]") + row(2, "[[1]"), "--skip-bad-rows");
  EXPECT_EQ(r.convert.exit_code, 3);
  const std::string last = "kvo3_h5convert: no row of t.txt could be converted (2 bad rows); no output written\n";
  ASSERT_GE(r.convert.err.size(), last.size());
  EXPECT_EQ(r.convert.err.substr(r.convert.err.size() - last.size()), last) << r.convert.err;
  EXPECT_EQ(r.convert.out, "");
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"t.txt"});

  // A table of no rows at all is converted: nothing was bad.
  const conversion empty = convert_table(dir, head + "A\n", "--skip-bad-rows");
  EXPECT_EQ(empty.convert.exit_code, 0) << empty.convert.err;
  expect_items(empty.h5, {{"/@rows", "<i8", "", ints({0})}});
}

}  // namespace edges

// ------------------------------------------------------------------ layout attributes

// What a reader needs beside the datasets: the layout and its version, the
// options the file was written with, the statistics bits' names, the
// spectra's value format and longest member, the frame shape.
TEST(ConvertLayoutAttributes, DescribeTheFileForReaders) {
  test_support::temp_dir dir;
  const conversion r = run_and_convert(
      dir,
      "channel S\nchannel T\nchannel CAM\nchannel N\n"
      "event 1\nchan S 3\nmember 0 1 3 1 0 1 2.5 -300\nstat 0x205 1 0.25 7\nmember 0 1 1 1 0 4\nstat 0x80000000 3\n"
      "chan T 3\nmember 0 1 2 1 0 bits:00000007 bits:00000009\n"
      "chan CAM 4\nframe 1 6\ngeometry 0 1 3 0 1 2\nfill ramp\n"
      "chan N 3\nnmemb 0\n"
      "event 2\nchan S 3\nmember 0 1 5 1 0 1 2 3 4 5\nchan T 3\nmember 0 1 1 1 0 bits:00000001\n",
      "", "-fti T", "--shape=CAM=2x3 --kind T=spectrum --compress deflate=6 --skip-bad-rows");
  expect_items(
      r.h5,
      {{"/@layout", "str", "", {"kvo3_h5convert"}},
       {"/@layout_version", "<i8", "", ints({4})},
       {"/@cut_row", "<i8", "", ints({0})},
       {"/@converter_options", "str", "", {"--shape CAM=2x3 --kind T=spectrum --compress deflate=6 --skip-bad-rows"}},
       {"/channels/S@value_format", "str", "", {"%.e"}},
       {"/channels/S@max_values", "<u8", "", ints({5})},
       {"/channels/S/stat@bits", "<i4", "4", ints({0, 2, 9, 31})},
       {"/channels/S/stat@names",
        "str",
        "4",
        {"SPEC_STAT_MIN", "SPEC_STAT_MEAN", "SPEC_STAT_SPARE0", "SPEC_STAT_SPARE22"}},
       {"/channels/T@value_format", "str", "", {"%d"}},
       {"/channels/T@max_values", "<u8", "", ints({2})},
       {"/channels/CAM@height", "<i8", "", ints({2})},
       {"/channels/CAM@width", "<i8", "", ints({3})},
       {"/channels/N@kind", "str", "", {"none"}}});
  EXPECT_FALSE(r.h5.has("/channels/T/stat@names"));  // no statistics, no stat dataset
  EXPECT_FALSE(r.h5.has("/channels/N@max_values"));

  // Without options the list is empty; without --shape a frame has no shape.
  const conversion plain = run_and_convert(
      dir,
      "channel CAM\nchannel S\nevent 1\nchan CAM 4\nframe 1 4\ngeometry 0 1 2 0 1 2\nfill ramp\n"
      "chan S 3\nmember 0 1 3 1 0 1 2 3\nstat 0x3 1 2\n",
      "", "", "");
  expect_items(plain.h5, {{"/@converter_options", "str", "", {""}},
                          {"/channels/S/stat@names", "str", "2", {"SPEC_STAT_MIN", "SPEC_STAT_MAX"}},
                          {"/channels/S@max_values", "<u8", "", ints({3})}});
  EXPECT_FALSE(plain.h5.has("/channels/CAM@height"));
  EXPECT_FALSE(plain.h5.has("/channels/CAM@width"));
}

// ------------------------------------------------------------------ deflate streams

// The deflate streams are written by the converter itself (libdeflate, on
// worker threads for large chunks); HDF5's own deflate filter reads them:
// h5py and h5dump read every value back, at every level.
class ConvertDeflateStreams : public testing::TestWithParam<int> {};

TEST_P(ConvertDeflateStreams, ReadBackByHdf5sFilterThroughH5pyAndH5dump) {
  test_support::temp_dir dir;
  std::string table = head + "CAM,W,V\n";
  for (int k = 1; k <= 3000; ++k) {
    std::string pixels;
    for (int p = 0; p < 48; ++p) pixels += std::to_string((k * 7 + p * p) % 251) + (p + 1 < 48 ? " " : "");
    table += row(k,
                 "[[" + pixels + "]],[[" + std::to_string(k * 13 % 60000) + " 7]]," + printf_text("[[%f]]", k * 0.25));
  }
  test_support::write_file(dir.file("t.txt"), table);
  const int level = GetParam();
  const process_result c = run_process(
      {KVO3_H5CONVERT_PATH, "--compress", "deflate=" + std::to_string(level), dir.file("t.txt"), dir.file("t.h5")});
  ASSERT_EQ(c.exit_code, 0) << c.err;
  const process_result r = run_process(
      {"/usr/bin/python3", "-c",
       "import h5py, numpy as np, re, subprocess, sys\n"
       "k = np.arange(1, 3001)\n"
       "want = {\n"
       "  '/channels/CAM/pixels': (k[:, None] * 7 + np.arange(48)[None, :] ** 2) % 251,\n"
       "  '/channels/W/pixels': np.stack([k * 13 % 60000, np.full(3000, 7)], axis=1),\n"
       "  '/channels/V/value': k * 0.25,\n"
       "  '/events/number': k,\n"
       "}\n"
       "f = h5py.File(sys.argv[1], 'r')\n"
       "for path, w in want.items():\n"
       "    d = f[path]\n"
       "    print(path, d.compression, d.compression_opts, bool((d[()] == w).all()))\n"
       "    out = subprocess.run(['h5dump', '-y', '-d', path, sys.argv[1]], capture_output=True, text=True)\n"
       "    data = out.stdout[out.stdout.index('DATA {') + 6:]\n"
       "    data = data[:data.index('}')]\n"
       "    got = np.array([float(x) for x in re.findall(r'-?[0-9.]+(?:e[-+]?[0-9]+)?', data)])\n"
       "    print('h5dump', out.returncode, bool(got.size == w.size and (got == w.reshape(-1)).all()))\n",
       dir.file("t.h5")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string lv = std::to_string(level);
  EXPECT_EQ(r.out, "/channels/CAM/pixels gzip " + lv +
                       " True\nh5dump 0 True\n"
                       "/channels/W/pixels gzip " +
                       lv +
                       " True\nh5dump 0 True\n"
                       "/channels/V/value gzip " +
                       lv +
                       " True\nh5dump 0 True\n"
                       "/events/number gzip " +
                       lv + " True\nh5dump 0 True\n");
}

// Level 0 stores the data without compressing it but is still a deflate stream behind the same
// filter, so it has to be read back like the others.
INSTANTIATE_TEST_SUITE_P(Levels, ConvertDeflateStreams, testing::Values(0, 1, 4, 9));

// ------------------------------------------------------------------ frames compressed while reading

// Frames are compressed while the table is read, in the layout of the first
// frame; a later frame of another width or size, rows without a frame, a
// shape and tables shorter than a chunk must all give the frames the table
// holds.
struct frame_case {
  std::string name;
  // 2600 rows fill two chunks of 1024 rows, or five of 512, and leave a shorter one at the end.
  int rows;
  std::string options;
  // The frame of row k (empty: "[]"; "-": an empty cell).
  std::function<std::vector<int>(int)> frame;
  std::string dtype;  // of /channels/CAM/pixels
  // Also tells the test which layout to expect: without a comma the frames vary in size and are
  // stored flat with offsets.
  std::string shape;
};

// The row number is part of the sum, so neighbouring frames differ and one stored in the wrong
// place is noticed. A `mod` of 251 keeps pixels within one byte; with 40000 frames of this size
// need two.
std::vector<int> pixels_of(int k, int n, int mod) {
  std::vector<int> f(static_cast<size_t>(n));
  for (int p = 0; p < n; ++p) f[static_cast<size_t>(p)] = (k * 7 + p * p + p / 3) % mod;
  return f;
}

// gtest prefers this over its own printing, which would show the bytes of the struct with its
// std::function.
void PrintTo(const frame_case& c, std::ostream* os) { *os << c.name; }

class ConvertEarlyFrames : public testing::TestWithParam<frame_case> {};

TEST_P(ConvertEarlyFrames, GiveTheFramesOfTheTable) {
  const frame_case& c = GetParam();
  test_support::temp_dir dir;
  std::string table = head + "CAM,V\n";
  // What the datasets must hold: pixels as 16-bit words, frames end to end
  // (zeros for a row without a frame when the shape is fixed), offsets, mask.
  std::vector<uint16_t> want_pixels;
  // Starts with 0 and gets one entry per row, so it ends up one longer than the table has rows.
  std::vector<uint64_t> want_offsets{0};
  std::string want_valid;
  const bool varying = c.shape.find(',') == std::string::npos;
  size_t width = 0;
  for (int k = 1; k <= c.rows; ++k) {
    const std::vector<int> f = c.frame(k);
    // The last vector that is not empty decides, so it must belong to a real frame. In
    // RowsWithoutAFrame row 2250 gives a vector of size 1 for an empty cell, and the frames after
    // it, up to row 2599, set the width back to 1024.
    if (!f.empty()) width = f.size();
  }
  for (int k = 1; k <= c.rows; ++k) {
    const std::vector<int> f = c.frame(k);
    std::string cell = "[]";
    if (f.size() == 1 && f[0] < 0) cell = "";
    const bool data = !f.empty() && f[0] >= 0;
    if (data) {
      cell = "[[";
      for (size_t p = 0; p < f.size(); ++p) cell += (p ? " " : "") + std::to_string(f[p]);
      cell += "]]";
      for (int v : f) want_pixels.push_back(static_cast<uint16_t>(v));
    } else if (!varying) {
      // A fixed shape has a place for each row, so a row without a frame needs zeros here. In the
      // flat layout it takes no room.
      want_pixels.insert(want_pixels.end(), width, 0);
    }
    // Pushed for rows without a frame as well: they repeat the previous offset.
    want_offsets.push_back(want_pixels.size());
    want_valid += data ? '1' : '0';
    table += row(k, cell + "," + printf_text("[[%f]]", k * 0.5));
  }
  test_support::write_file(dir.file("t.txt"), table);
  // Millions of pixels are handed to Python as files and not as arguments. The words are written
  // in the machine's own order and read as little-endian, so the two must agree.
  test_support::write_file(dir.file("want.bin"),
                           std::string(reinterpret_cast<const char*>(want_pixels.data()), 2 * want_pixels.size()));
  test_support::write_file(dir.file("offsets.bin"),
                           std::string(reinterpret_cast<const char*>(want_offsets.data()), 8 * want_offsets.size()));
  const process_result conv = run_process(
      {"/bin/sh", "-c", "cd '" + dir.path() + "' && '" KVO3_H5CONVERT_PATH "' " + c.options + " t.txt"});
  ASSERT_EQ(conv.exit_code, 0) << conv.err;
  // The pixels are widened to 16 bits before the comparison, so one file of expected values serves
  // both types; the type itself is checked by the first line printed. Channel V is compared too,
  // to see that work on the frames does not disturb its neighbour.
  const process_result r = run_process(
      {"/usr/bin/python3", "-c",
       "import h5py, numpy as np, sys\n"
       "g = h5py.File(sys.argv[1], 'r')['channels/CAM']\n"
       "d = g['pixels']\n"
       "print(g.attrs['kind'], d.dtype.str, ','.join(map(str, d.shape)))\n"
       "print(bool(np.array_equal(d[()].astype('<u2').reshape(-1), np.fromfile(sys.argv[2], '<u2'))))\n"
       "if 'pixel_offset' in g:\n"
       "    print(bool(np.array_equal(g['pixel_offset'][()], np.fromfile(sys.argv[3], '<u8'))))\n"
       "print(''.join(str(int(v)) for v in g['valid'][()]))\n"
       "v = h5py.File(sys.argv[1], 'r')['channels/V/value'][()]\n"
       "print(bool(np.array_equal(v, np.arange(1, v.size + 1) * 0.5)), v.size)\n",
       dir.file("t.h5"), dir.file("want.bin"), dir.file("offsets.bin")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "image " + c.dtype + " " + c.shape + "\nTrue\n" + (varying ? "True\n" : "") + want_valid +
                       "\nTrue " + std::to_string(c.rows) + "\n");
}

// 1024 one-byte pixels make chunks of 1024 rows, two-byte ones of 512.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ConvertEarlyFrames,
    testing::Values(
        frame_case{"SameLayout", 2600, "", [](int k) { return pixels_of(k, 1024, 251); }, "|u1", "2600,1024"},
        frame_case{"WiderFrameLater", 2600, "",
                   [](int k) {
                     std::vector<int> f = pixels_of(k, 1024, 251);
                     if (k == 1500) f[9] = 300;
                     return f;
                   },
                   "<u2", "2600,1024"},
        frame_case{"WideFromTheStart", 2600, "", [](int k) { return pixels_of(k, 1024, 40000); }, "<u2", "2600,1024"},
        frame_case{"NarrowFramesAfterAWideOne", 2600, "",
                   [](int k) { return pixels_of(k, 1024, k == 1 ? 40000 : 251); }, "<u2", "2600,1024"},
        frame_case{"WideOtherSizeLater", 2600, "", [](int k) { return pixels_of(k, k == 2000 ? 1000 : 1024, 40000); },
                   "<u2", std::to_string(2599 * 1024 + 1000)},
        frame_case{"OtherSizeLater", 2600, "", [](int k) { return pixels_of(k, k == 2000 ? 1000 : 1024, 251); }, "|u1",
                   std::to_string(2599 * 1024 + 1000)},
        // Four chunks are in the file by then: their dataset is dropped.
        frame_case{"OtherSizeAfterSeveralChunks", 4600, "",
                   [](int k) { return pixels_of(k, k == 4500 ? 1000 : 1024, 251); }, "|u1",
                   std::to_string(4599 * 1024 + 1000)},
        frame_case{"RowsWithoutAFrame", 2600, "",
                   [](int k) {
                     if (k <= 10 || k % 100 == 0) return std::vector<int>{};
                     if (k % 250 == 0) return std::vector<int>{-1};
                     return pixels_of(k, 1024, 251);
                   },
                   "|u1", "2600,1024"},
        frame_case{"WithAShape", 2600, "--shape CAM=32x32", [](int k) { return pixels_of(k, 1024, 251); }, "|u1",
                   "2600,32,32"},
        frame_case{"FewerRowsThanAChunk", 300, "", [](int k) { return pixels_of(k, 1024, 251); }, "|u1", "300,1024"},
        frame_case{"Uncompressed", 2600, "--compress none", [](int k) { return pixels_of(k, 1024, 251); }, "|u1",
                   "2600,1024"}),
    [](const testing::TestParamInfo<frame_case>& i) { return i.param.name; });

// A camera of 4600 rows of 1024 pixels, one of them of `odd_row` with 1000.
std::string camera_table(int odd_row) {
  std::string t = head + "CAM\n";
  for (int k = 1; k <= 4600; ++k) {
    std::string cell = "[[";
    const std::vector<int> f = pixels_of(k, k == odd_row ? 1000 : 1024, 251);
    for (size_t p = 0; p < f.size(); ++p) cell += (p ? " " : "") + std::to_string(f[p]);
    t += row(k, cell + "]]");
  }
  return t;
}

// The early chunks of a camera whose frame size changes after four chunks
// were written go from the file again: it is no larger than that of the
// same frames with the odd one first (no early chunk written at all),
// where four chunks left behind would take some 3 MB.
TEST(ConvertEarlyFramesGivenUp, DroppedChunksLeaveNoDeadSpace) {
  test_support::temp_dir dir;
  test_support::write_file(dir.file("late.txt"), camera_table(4500));
  test_support::write_file(dir.file("first.txt"), camera_table(1));
  for (const char* t : {"late", "first"}) {
    const process_result conv = run_process(
        {KVO3_H5CONVERT_PATH, dir.file(std::string(t) + ".txt"), dir.file(std::string(t) + ".h5")});
    ASSERT_EQ(conv.exit_code, 0) << conv.err;
  }
  struct stat late {};
  struct stat first {};
  ASSERT_EQ(stat(dir.file("late.h5").c_str(), &late), 0);
  ASSERT_EQ(stat(dir.file("first.h5").c_str(), &first), 0);
  EXPECT_GT(first.st_size, 3000000);
  EXPECT_LE(late.st_size, first.st_size + first.st_size / 50) << late.st_size << " against " << first.st_size;
}

// A spectrum channel SPEC of one member of 256 values (1 KiB a row: early
// chunks of 1024 rows) with two statistics; rows 1, 2 and 3000 without
// data. Row `odd_row` (0: none) has the cell `odd` instead.
std::string spectrum_cell(int k, int values, bool third_stat, int invalid_at, int members, bool integers = false) {
  std::string member = " [0]:" + std::to_string(k % 9 + 1) + ".500000e+00 [2]:2.500000e+0" + std::to_string(k % 3) +
                       (third_stat ? " [4]:7.000000e-01" : "");
  for (int j = 0; j < values; ++j) {
    // Values that compress about as well as measured ones.
    uint32_t h = static_cast<uint32_t>(k) * 2654435761u ^ static_cast<uint32_t>(j) * 40503u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    member += j == invalid_at ? " Invalid"
              : integers      ? " " + std::to_string(static_cast<int>(h % 100000) - 20000)
                              : " " + std::to_string(h % 10) + "e+0" + std::to_string((h >> 8) % 4);
  }
  std::string cell = "[";
  for (int m = 0; m < members; ++m) cell += "[" + member + "]";
  return cell + "]";
}

// With `invalid_every`, every such row has an "Invalid" value; with
// `integers`, the values are those of a converted spectrum.
std::string spectrum_table(int odd_row, const std::string& odd, int rows = 4600, int invalid_every = 0,
                           bool integers = false) {
  std::string t = head + "SPEC\n";
  for (int k = 1; k <= rows; ++k) {
    const int invalid_at = invalid_every != 0 && k % invalid_every == 0 ? k % 256 : -1;
    t += row(k, k == odd_row          ? odd
                : k <= 2 || k == 3000 ? "[]"
                                      : spectrum_cell(k, 256, false, invalid_at, 1, integers));
  }
  return t;
}

// A spectrum whose layout changes after four of its early chunks were
// written (at row 4500), or never: h5py reads back what the table holds, in
// the layout all its cells call for; the dropped chunks leave no dead space
// (the file is no larger than with the odd cell first, when no early chunk
// is made).
struct spectrum_change_case {
  std::string name;
  std::string odd;  // the cell of row 4500; empty: none
  int invalid_every = 0;  // the rows with an "Invalid" value (see spectrum_table)
  bool integers = false;
};

void PrintTo(const spectrum_change_case& c, std::ostream* os) { *os << c.name; }

class ConvertEarlySpectrum : public testing::TestWithParam<spectrum_change_case> {};

TEST_P(ConvertEarlySpectrum, ReadBackAsTheTableHoldsIt) {
  const spectrum_change_case& c = GetParam();
  test_support::temp_dir dir;
  const int odd_row = c.odd.empty() ? 0 : 4500;
  test_support::write_file(dir.file("late.txt"), spectrum_table(odd_row, c.odd, 4600, c.invalid_every, c.integers));
  test_support::write_file(dir.file("first.txt"),
                           spectrum_table(odd_row != 0 ? 3 : 0, c.odd, 4600, c.invalid_every, c.integers));
  for (const char* t : {"late", "first"}) {
    const std::string table = dir.file(std::string(t) + ".txt");
    const std::string out = dir.file(std::string(t) + ".h5");
    const process_result conv = run_process({KVO3_H5CONVERT_PATH, table, out});
    ASSERT_EQ(conv.exit_code, 0) << conv.err;
    const process_result check = run_process({"/usr/bin/python3", KVO3_SPECTRUM_CHECK, table, out, "SPEC"});
    EXPECT_EQ(check.exit_code, 0) << t << ": " << check.out << check.err;
    EXPECT_EQ(check.out, "ok\n") << t;
  }
  struct stat late {};
  struct stat first {};
  ASSERT_EQ(stat(dir.file("late.h5").c_str(), &late), 0);
  ASSERT_EQ(stat(dir.file("first.h5").c_str(), &first), 0);
  EXPECT_GT(first.st_size, 500000);
  EXPECT_LE(late.st_size, first.st_size + first.st_size / 50) << late.st_size << " against " << first.st_size;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ConvertEarlySpectrum,
    testing::Values(spectrum_change_case{"Kept", ""}, spectrum_change_case{"KeptWithInvalidValues", "", 3},
                    spectrum_change_case{"KeptIntegers", "", 0, true},
                    spectrum_change_case{"IntegersThenInvalid", spectrum_cell(4500, 256, false, 9, 1, true), 0, true},
                    spectrum_change_case{"MoreValues", spectrum_cell(4500, 257, false, -1, 1)},
                    spectrum_change_case{"FewerValues", spectrum_cell(4500, 100, false, -1, 1)},
                    spectrum_change_case{"ANewStatistic", spectrum_cell(4500, 256, true, -1, 1)},
                    spectrum_change_case{"AnInvalidValue", spectrum_cell(4500, 256, false, 17, 1)},
                    spectrum_change_case{"TwoMembers", spectrum_cell(4500, 256, false, -1, 2)}),
    [](const testing::TestParamInfo<spectrum_change_case>& i) { return i.param.name; });

namespace full_disk {
std::vector<std::string> names_in(const std::string& dir);  // sorted, without . and ..
}

// A conversion that fails after early chunks went to the file (a bad row
// near the end; a disk without room for the chunks) leaves neither the
// output nor its temporary directory.
struct early_failure_case {
  std::string name;
  bool spectrum;  // a table of spectra, else of frames
  bool small_disk;  // the output on a tmpfs of 2 MiB, the chunks take some 3 MB
  int exit_code;
  std::string message;  // how standard error begins
};

void PrintTo(const early_failure_case& c, std::ostream* os) { *os << c.name; }

class ConvertEarlyChunksWritten : public testing::TestWithParam<early_failure_case> {};

TEST_P(ConvertEarlyChunksWritten, FailureLeavesNothing) {
  const early_failure_case& c = GetParam();
  test_support::temp_dir dir;
  std::string table = c.spectrum ? spectrum_table(0, "", 16000) : camera_table(0);
  if (!c.small_disk) {
    // Row 4590 (line 4591)'s event number is of no known form.
    const size_t at = table.find("\n4590,");
    ASSERT_NE(at, std::string::npos);
    table.insert(at + 1, "x");
  }
  test_support::write_file(dir.file("t.txt"), table);
  const test_support::temp_dir disk_dir;
  std::string out_dir = dir.path();
  if (c.small_disk) {
    out_dir = disk_dir.path();
    const std::string why = test_support::mount_small_disk(out_dir, size_t{2} << 20);
    if (!why.empty()) GTEST_SKIP() << "no private tmpfs: " << why;
  }
  const process_result r = run_process(
      {"/bin/sh", "-c", "cd '" + dir.path() + "' && '" KVO3_H5CONVERT_PATH "' t.txt '" + out_dir + "/t.h5'"});
  const std::vector<std::string> left = full_disk::names_in(out_dir);
  if (c.small_disk) umount2(out_dir.c_str(), MNT_DETACH);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  EXPECT_EQ(r.err.substr(0, c.message.size()), c.message) << r.err;
  EXPECT_NE(r.err.find("no output written\n"), std::string::npos) << r.err;
  EXPECT_EQ(left, c.small_disk ? std::vector<std::string>{} : std::vector<std::string>{"t.txt"});
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ConvertEarlyChunksWritten,
    testing::Values(
        early_failure_case{"BadRow", false, false, 3, "t.txt:4591:1: event number of no known form\n"},
        early_failure_case{"NoRoom", false, true, 5, "kvo3_h5convert: cannot write a chunk of /channels/CAM/pixels ("},
        early_failure_case{"SpectrumBadRow", true, false, 3, "t.txt:4591:1: event number of no known form\n"},
        early_failure_case{"SpectrumNoRoom", true, true, 5,
                           "kvo3_h5convert: cannot write a chunk of /channels/SPEC/values ("}),
    [](const testing::TestParamInfo<early_failure_case>& i) { return i.param.name; });

// Cells of one small integer fit a frame of one pixel as well as a value:
// the channel is a value channel, so the early chunks (one pixel a row, a
// chunk of 2^20 rows) are given up after the last row and their values
// read back from them.
TEST(ConvertEarlyFramesGivenUp, OnePixelCellsAreValues) {
  test_support::temp_dir dir;
  // More than 2^20 = 1048576, so one early chunk is full and 51424 rows remain in a second,
  // unfinished one. The values have to be recovered from both.
  const int rows = 1100000;
  std::string table = head + "CAM\n";
  table.reserve(static_cast<size_t>(rows) * 40);
  for (int k = 1; k <= rows; ++k) table += row(k, "[[" + std::to_string(k % 200) + "]]");
  test_support::write_file(dir.file("t.txt"), table);
  const process_result conv = run_process({KVO3_H5CONVERT_PATH, dir.file("t.txt"), dir.file("t.h5")});
  ASSERT_EQ(conv.exit_code, 0) << conv.err;
  const process_result r = run_process(
      {"/usr/bin/python3", "-c",
       "import h5py, numpy as np, sys\n"
       "g = h5py.File(sys.argv[1], 'r')['channels/CAM']\n"
       "v = g['value'][()]\n"
       "print(g.attrs['kind'], v.dtype.str, v.size, bool(np.array_equal(v, np.arange(1, v.size + 1) % 200)))\n",
       dir.file("t.h5")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The type is the 4-byte integer of value channels, although each number would fit the one-byte
  // pixels that were held at first.
  EXPECT_EQ(r.out, "value <i4 1100000 True\n");
}

// ------------------------------------------------------------------ a full disk

namespace full_disk {

// The names in a directory in sorted order, since readdir() gives them in no fixed one. A
// directory that cannot be opened looks like an empty one; the test below expects at least "pad",
// so that would not pass unnoticed.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> v;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return v;
  while (const dirent* e = readdir(d))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") v.push_back(e->d_name);
  closedir(d);
  std::sort(v.begin(), v.end());
  return v;
}

struct case_ {
  size_t free_kib;  // left free on the disk before the conversion
  // Part of the expected message. It shows how far the conversion came before the space ran out.
  const char* what;  // what the converter cannot write then
};

std::ostream& operator<<(std::ostream& os, const case_& c) { return os << c.free_kib << " KiB free"; }

class ConvertFullDisk : public testing::TestWithParam<case_> {};

// A table of about 1.6 MB whose HDF5 file takes about 210 kB: with less
// left on the disk, the write that fails depends on how much is left.
TEST_P(ConvertFullDisk, WriteFailureEndsWithTheMessageAndNoFile) {
  const case_& c = GetParam();
  test_support::temp_dir dir;
  test_support::write_file(dir.file("run.txt"),
                           "channel SP\ngenerate 4000 seed 1 time 1600000000:0\ngen-spectrum SP 1 56\n");
  const process_result d = run_process(
      {"/bin/sh", "-c", "cd '" + dir.path() + "' && '" KVO3_DRIVER_PATH "' run.txt -- -hdf5"});
  ASSERT_EQ(d.exit_code, 0) << d.err;

  const test_support::temp_dir disk_dir;
  const std::string disk = disk_dir.path();
  const std::string why = test_support::mount_small_disk(disk, size_t{1} << 20);
  if (!why.empty()) GTEST_SKIP() << "no private tmpfs: " << why;
  struct statvfs st {};
  ASSERT_EQ(statvfs(disk.c_str(), &st), 0);
  const size_t total = static_cast<size_t>(st.f_blocks) * st.f_bsize;
  ASSERT_GT(total, c.free_kib * 1024);
  test_support::write_file(disk + "/pad", std::string(total - c.free_kib * 1024, 'x'));

  const process_result r = run_process({KVO3_H5CONVERT_PATH, dir.file("user_out.txt"), disk + "/out.h5"});
  // Neither the output nor its temporary file is left.
  EXPECT_EQ(names_in(disk), std::vector<std::string>{"pad"});
  umount2(disk.c_str(), MNT_DETACH);
  EXPECT_EQ(r.exit_code, 5) << r.err;
  const std::string head = std::string("kvo3_h5convert: cannot write ") + c.what + " (";
  EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
  EXPECT_NE(r.err.find("errno = 28"), std::string::npos) << r.err;
  const std::string tail = "; no output written\n";
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;  // one line
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(FreeSpace, ConvertFullDisk,
                         testing::Values(case_{0, "the output file"}, case_{4, "a chunk of /events/number"},
                                         case_{32, "a chunk of /channels/SP/values"},
                                         case_{160, "a chunk of /channels/SP/values"}, case_{200, "the output file"}));

// A disk without room for the output's first block is found before the
// table is read: the table's bad row 2 is never reached.
TEST(ConvertFullDiskFirst, NoRoomIsFoundBeforeTheTableIsRead) {
  test_support::temp_dir dir;
  test_support::write_file(dir.file("t.txt"), head + "A\n" + row(1, "1\t") + row(2, "x"));
  const test_support::temp_dir disk_dir;
  const std::string disk = disk_dir.path();
  const std::string why = test_support::mount_small_disk(disk, size_t{1} << 20);
  if (!why.empty()) GTEST_SKIP() << "no private tmpfs: " << why;
  struct statvfs st {};
  ASSERT_EQ(statvfs(disk.c_str(), &st), 0);
  test_support::write_file(disk + "/pad", std::string(static_cast<size_t>(st.f_blocks) * st.f_bsize, 'x'));
  const process_result r = run_process({KVO3_H5CONVERT_PATH, dir.file("t.txt"), disk + "/out.h5"});
  EXPECT_EQ(names_in(disk), std::vector<std::string>{"pad"});
  umount2(disk.c_str(), MNT_DETACH);
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(r.err,
            "kvo3_h5convert: cannot write the output file (no room for its first 4096 bytes: errno = 28, No space left "
            "on device); no output written\n");
}

// A disk that fills while the table is read (at its first read, after the
// temporary file was made): the HDF5 file cannot be created. The HDF5
// library loses a block when its create fails so (kept out of the sanitizer
// run's reports by tools/lsan.supp, which needs the full stack of the
// allocation: the library has no frame pointers).
TEST(ConvertFullDiskFirst, ADiskFilledWhileTheTableIsReadFailsTheCreate) {
  test_support::temp_dir dir;
  test_support::write_file(dir.file("t.txt"), head + "A\n" + row(1, "1\t") + row(2, "1\t"));
  const test_support::temp_dir disk_dir;
  const std::string disk = disk_dir.path();
  const std::string why = test_support::mount_small_disk(disk, size_t{1} << 20);
  if (!why.empty()) GTEST_SKIP() << "no private tmpfs: " << why;
  const process_result r = run_process(
      {"/bin/sh", "-c",
       "cd '" + dir.path() + "' && ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0\" " +
           converter_triggered(dir, "t.txt", 10, "fill:" + disk + "/pad") + " t.txt '" + disk + "/out.h5'"});
  EXPECT_EQ(names_in(disk), std::vector<std::string>{"pad"});
  umount2(disk.c_str(), MNT_DETACH);
  EXPECT_EQ(r.exit_code, 5) << r.err;
  const std::string want = "kvo3_h5convert: cannot create the output file (";
  EXPECT_EQ(r.err.substr(0, want.size()), want) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("; no output written\n"), std::string::npos) << r.err;
}

// A disk whose write-back fails: ext4 on a loop device over a file on a
// small tmpfs, so that the ext4 takes the writes and the tmpfs refuses them
// when they are written back. The conversion that fits on the tmpfs
// converts; the one that does not must fail at its sync, with the message
// and no file, never say "converted".
class loop_disk {
 public:
  // Empty when it is set up; else why not.
  std::string set_up(const std::string& base, size_t backing_bytes) {
    tmpfs_ = base;
    if (std::string why = test_support::mount_small_disk(base, backing_bytes); !why.empty())
      return "no private tmpfs: " + why;
    mounted_tmpfs_ = true;
    image_ = base + "/image";
    if (truncate_file(image_, size_t{64} << 20) != 0) return "cannot make the image file";
    const process_result mkfs = run_process({"/bin/sh", "-c",
                                             "PATH=/usr/sbin:/sbin:$PATH mkfs.ext4 -q -O ^has_journal -E "
                                             "lazy_itable_init=1,lazy_journal_init=1,nodiscard '" +
                                                 image_ + "'"});
    if (mkfs.exit_code != 0) return "mkfs.ext4 failed: " + mkfs.err;
    const process_result loop = run_process(
        {"/bin/sh", "-c", "PATH=/usr/sbin:/sbin:$PATH losetup --find --show '" + image_ + "'"});
    if (loop.exit_code != 0 || loop.out.empty()) return "no loop device: " + loop.err;
    device_ = loop.out.substr(0, loop.out.find('\n'));
    ext4_ = base + "/ext4";
    if (mkdir(ext4_.c_str(), 0755) != 0) return "cannot make the mount point";
    if (mount(device_.c_str(), ext4_.c_str(), "ext4", 0, nullptr) != 0)
      return std::string("mount ext4: ") + std::strerror(errno);
    mounted_ext4_ = true;
    return {};
  }
  ~loop_disk() {
    if (mounted_ext4_) umount2(ext4_.c_str(), MNT_DETACH);
    if (!device_.empty()) run_process({"/bin/sh", "-c", "PATH=/usr/sbin:/sbin:$PATH losetup -d '" + device_ + "'"});
    if (mounted_tmpfs_) umount2(tmpfs_.c_str(), MNT_DETACH);
  }
  const std::string& ext4() const { return ext4_; }
  // Fills the tmpfs under the image to `free_bytes`.
  void leave_free(size_t free_bytes) const {
    struct statvfs st {};
    ASSERT_EQ(statvfs(tmpfs_.c_str(), &st), 0);
    const size_t avail = static_cast<size_t>(st.f_bavail) * st.f_bsize;
    ASSERT_GT(avail, free_bytes);
    test_support::write_file(tmpfs_ + "/pad", std::string(avail - free_bytes, 'x'));
  }

 private:
  static int truncate_file(const std::string& path, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const int r = ftruncate(fd, static_cast<off_t>(size));
    close(fd);
    return r;
  }
  std::string tmpfs_, image_, device_, ext4_;
  bool mounted_tmpfs_ = false;
  bool mounted_ext4_ = false;
};

TEST(ConvertWriteBack, AFailedSyncIsAFailureWithTheMessageAndNoFile) {
  test_support::temp_dir dir;
  test_support::write_file(dir.file("run.txt"),
                           "channel SP\ngenerate 4000 seed 1 time 1600000000:0\ngen-spectrum SP 1 56\n");
  const process_result d = run_process(
      {"/bin/sh", "-c", "cd '" + dir.path() + "' && '" KVO3_DRIVER_PATH "' run.txt -- -hdf5"});
  ASSERT_EQ(d.exit_code, 0) << d.err;
  const test_support::temp_dir disk_dir;
  loop_disk disk;
  if (const std::string why = disk.set_up(disk_dir.path(), size_t{8} << 20); !why.empty()) GTEST_SKIP() << why;
  // With room: converted (its file of about 210 kB).
  const process_result ok = run_process({KVO3_H5CONVERT_PATH, dir.file("user_out.txt"), disk.ext4() + "/fits.h5"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(names_in(disk.ext4()), (std::vector<std::string>{"fits.h5", "lost+found"}));
  // Without: the ext4 takes the file, its write-back fails.
  disk.leave_free(16 << 10);
  const process_result r = run_process({KVO3_H5CONVERT_PATH, dir.file("user_out.txt"), disk.ext4() + "/out.h5"});
  // The kernel reports the lost write-back as a full disk (status 5) or as
  // an I/O error (status 1).
  const bool no_room = r.err.find(": No space left on device;") != std::string::npos;
  EXPECT_EQ(r.exit_code, no_room ? 5 : 1) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string head_ = "kvo3_h5convert: cannot write the output file to disk (fsync): ";
  EXPECT_EQ(r.err.substr(0, head_.size()), head_) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("; no output written\n"), std::string::npos) << r.err;
  EXPECT_EQ(names_in(disk.ext4()), (std::vector<std::string>{"fits.h5", "lost+found"}));
}

}  // namespace full_disk

// ------------------------------------------------------------------ exit statuses

namespace exit_statuses {

struct ending_case {
  const char* title;
  int status;  // the exit status it ends with (docs/h5convert.md lists them)
  bool full_disk;  // the output goes to a small tmpfs, filled to the last block
  std::string table;  // t.txt
  // The shell command after "cd DIR &&"; OUT is replaced by the output's path.
  std::function<std::string(const test_support::temp_dir&)> command;
  std::string message;  // the start of standard error's last line
};

std::ostream& operator<<(std::ostream& os, const ending_case& c) { return os << c.title; }

class ConvertExitStatus : public testing::TestWithParam<ending_case> {};

std::string plain(const test_support::temp_dir&) { return "'" KVO3_H5CONVERT_PATH "' t.txt OUT"; }

// Each way a conversion ends has its own status: the programs that run the
// converter tell a full disk, a changed table and a bad row apart by it.
TEST_P(ConvertExitStatus, EachEndingHasItsOwnStatus) {
  const ending_case& c = GetParam();
  test_support::temp_dir dir;
  test_support::write_file(dir.file("t.txt"), c.table);
  const test_support::temp_dir disk_dir;
  std::string out = dir.file("t.h5");
  if (c.full_disk) {
    const std::string why = test_support::mount_small_disk(disk_dir.path(), size_t{1} << 20);
    if (!why.empty()) GTEST_SKIP() << "no private tmpfs: " << why;
    struct statvfs st {};
    ASSERT_EQ(statvfs(disk_dir.path().c_str(), &st), 0);
    test_support::write_file(disk_dir.file("pad"), std::string(static_cast<size_t>(st.f_blocks) * st.f_bsize, 'x'));
    out = disk_dir.file("out.h5");
  }
  std::string command = c.command(dir);
  command.replace(command.find("OUT"), 3, "'" + out + "'");
  const process_result r = run_process({"/bin/sh", "-c", "cd '" + dir.path() + "' && " + command}, 240);
  if (c.full_disk) umount2(disk_dir.path().c_str(), MNT_DETACH);
  EXPECT_EQ(r.exit_code, c.status) << r.err;
  const size_t last = r.err.rfind('\n', r.err.size() >= 2 ? r.err.size() - 2 : 0);
  const std::string last_line = r.err.substr(last == std::string::npos || r.err.size() < 2 ? 0 : last + 1);
  EXPECT_EQ(last_line.substr(0, c.message.size()), c.message) << r.err;
  EXPECT_EQ(std::filesystem::exists(out), c.status == 0) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ConvertExitStatus,
    testing::Values(
        ending_case{"Converted", 0, false, head + "A\n" + row(1, "1\t"), plain, ""},
        ending_case{"NoSuchTable", 1, false, "",
                    [](const test_support::temp_dir&) { return "'" KVO3_H5CONVERT_PATH "' missing.txt OUT"; },
                    "kvo3_h5convert: cannot open missing.txt: No such file or directory"},
        ending_case{"BadHeader", 1, false, "EventId,Time\n", plain, "t.txt:1:1: not a table in the HDF5 layout"},
        ending_case{"CutRowWithStrict", 1, false, head + "A\n" + row(1, "1\t") + "2,0:0,1970-01-01T00:00:00Z,1\t",
                    [](const test_support::temp_dir&) { return "'" KVO3_H5CONVERT_PATH "' --strict t.txt OUT"; },
                    "kvo3_h5convert: conversion stopped (--strict); no output written"},
        ending_case{"WrongUsage", 2, false, head + "A\n" + row(1, "1\t"),
                    [](const test_support::temp_dir&) { return "'" KVO3_H5CONVERT_PATH "' --threads 0 t.txt OUT"; },
                    "Try 'kvo3_h5convert --help'."},
        ending_case{"BadRow", 3, false, head + "A\n" + row(1, "1\t") + row(2, "x"), plain,
                    "kvo3_h5convert: conversion stopped; no output written"},
        ending_case{"EveryRowBadWithSkip", 3, false, head + "A\n" + row(1, "x"),
                    [](const test_support::temp_dir&) { return "'" KVO3_H5CONVERT_PATH "' --skip-bad-rows t.txt OUT"; },
                    "kvo3_h5convert: no row of t.txt could be converted (1 bad row)"},
        ending_case{"TableCutWhileRead", 4, false, edges::frame_table(200),
                    [](const test_support::temp_dir& dir) {
                      return converter_triggered(dir, "t.txt", 1000000, "truncate:0") + " t.txt OUT";
                    },
                    "kvo3_h5convert: t.txt changed while it was read ("},
        ending_case{"DiskFull", 5, true, head + "A\n" + row(1, "1\t"), plain,
                    "kvo3_h5convert: cannot write the output file (no room for its first"}),
    harness::by_title());

}  // namespace exit_statuses
