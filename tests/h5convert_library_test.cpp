// The converter as a library: h5c::convert() called in-process, its status,
// its result fields and what its observer is told; one dataset of the file
// read back with the HDF5 C library.
#include <dirent.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "converter.h"
#include "test_support.h"

namespace {

// Records every call, as the program's progress line would show them.
struct recording_observer : h5c::convert_observer {
  struct read_call {
    uint64_t bytes, total, rows;
  };
  std::vector<read_call> reads;
  std::vector<std::pair<size_t, size_t>> writes;
  // Copies, because the test compares them after convert() has returned and the references passed
  // to noted() may be gone by then.
  std::vector<h5c::diagnostic> notes;

  void reading(uint64_t bytes, uint64_t total, uint64_t rows) override { reads.push_back({bytes, total, rows}); }
  void writing(size_t channel, size_t channels) override { writes.emplace_back(channel, channels); }
  void noted(const h5c::diagnostic& d) override { notes.push_back(d); }
};

// A diagnostic as text, so that a mismatch shows all of it.
std::string shown(const h5c::diagnostic& d) {
  return "{file '" + d.file + "', line " + std::to_string(d.line) + ", column " + std::to_string(d.column) + ", '" +
         d.message + "'}";
}

// Keeps the order and the number of the diagnostics, so comparing two such lists also catches a
// note that is missing, repeated or out of place.
std::vector<std::string> shown(const std::vector<h5c::diagnostic>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(shown(d));
  return out;
}

// /events/number of the file, read with the HDF5 C library.
std::vector<uint64_t> event_numbers(const std::string& file) {
  std::vector<uint64_t> out;
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  // HDF5 returns a negative id on failure. A file that does not open, like a missing dataset
  // below, gives an empty list, which differs from the numbers expected of the converted cases.
  if (f < 0) return out;
  const hid_t d = H5Dopen2(f, "/events/number", H5P_DEFAULT);
  if (d >= 0) {
    const hid_t space = H5Dget_space(d);
    hsize_t n = 0;
    // The rank is tested first because the second call writes one extent per dimension and n has
    // room for one.
    if (H5Sget_simple_extent_ndims(space) == 1 && H5Sget_simple_extent_dims(space, &n, nullptr) == 1) {
      out.resize(n);
      // HDF5 converts from the stored type to native 64-bit integers, so this checks the values
      // and not the type in the file. An empty dataset is not read, as data() may then be null.
      if (n != 0 && H5Dread(d, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0)
        out.assign(1, UINT64_MAX);  // a read that fails matches no expectation
    }
    H5Sclose(space);
    H5Dclose(d);
  }
  H5Fclose(f);
  return out;
}

// Names starting with a dot are listed too, so a hidden leftover would show. readdir gives no
// fixed order, hence the sort; expected lists must be sorted as well. A directory that cannot be
// opened looks like an empty one.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

const std::string head = "EventId,Time,TimeISO,A,S\n";
// With a one-digit n, 27 characters come before the cells. A lone [[3.500000]] adds 12, so the
// text ends at column 39 and the line's end is column 40, the column expected in the faults below.
// A missing cell is made by leaving its comma out of `cells`.
std::string row(int n, const std::string& cells) {
  return std::to_string(n) + ",0:0,1970-01-01T00:00:00Z," + cells + "\n";
}
// Built at start-up from head, which must therefore stay defined above it: within one source file
// such objects are initialised from top to bottom.
const std::string three = head + row(1, "[[0.500000]],[[1e+00 2e+00]]") + row(2, "[[1.500000]],[[3e+00 4e+00]]") +
                          row(3, "[[2.500000]],[[5e+00 6e+00]]");
// Column 40 of line 5: the line's end, where a fifth column is missing.
const std::string short_row = row(4, "[[3.500000]]");
const std::string cut_row = "4,0:0,1970-01-01T00:00:00Z,[[3.5000";

// In the expected file names and messages, "@" stands for the table's path.
struct library_case {
  // Also the test's name suffix, so it must be unique and made of letters, digits and underscores,
  // as GoogleTest requires.
  std::string title;
  std::string table;  // "": no table at all
  bool skip_bad_rows;
  bool strict;
  h5c::exit_status status;
  // Left as {} where no fault is expected; the test then compares with an empty file name and
  // message.
  h5c::diagnostic fault;
  std::string outcome;
  std::vector<h5c::diagnostic> notes;
  std::vector<uint64_t> numbers;  // the file's /events/number; none when it fails
  uint64_t bad_rows;
  // The line number of the cut row, 0 for none. The strict case expects 0 although its table ends
  // in a cut row, since there the cut is reported as the fault.
  uint64_t cut_row;
};

// GoogleTest prints a parameter with this; the title is readable where the whole case would not
// be.
std::ostream& operator<<(std::ostream& os, const library_case& c) { return os << c.title; }

// The search goes on behind the inserted path, so an '@' within the path itself is not replaced
// again, which would never end.
std::string with_path(std::string s, const std::string& path) {
  for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@', at + path.size())) s.replace(at, 1, path);
  return s;
}

h5c::diagnostic with_path(h5c::diagnostic d, const std::string& path) {
  d.file = with_path(d.file, path);
  d.message = with_path(d.message, path);
  return d;
}

class ConvertLibrary : public testing::TestWithParam<library_case> {};

TEST_P(ConvertLibrary, ReturnsTheStatusTheResultAndTellsTheObserver) {
  const library_case& c = GetParam();
  test_support::temp_dir dir;
  const std::string table = dir.file("t.txt");
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // convert() opens it. Binary mode keeps the size equal to c.table.size(), which bytes_in is
  // compared with.
  if (!c.table.empty()) std::ofstream(table, std::ios::binary) << c.table;
  h5c::convert_options opt;
  opt.input = table;
  opt.output = dir.file("t.h5");
  opt.skip_bad_rows = c.skip_bad_rows;
  opt.strict = c.strict;
  h5c::convert_result result;
  recording_observer seen;
  const h5c::convert_status s = h5c::convert(opt, result, seen);

  EXPECT_EQ(s.status, c.status);
  EXPECT_EQ(shown(s.fault), shown(with_path(c.fault, table)));
  EXPECT_EQ(s.outcome, c.outcome);
  std::vector<h5c::diagnostic> notes;
  for (const auto& d : c.notes) notes.push_back(with_path(d, table));
  EXPECT_EQ(shown(seen.notes), shown(notes));
  // Checked for failed conversions as well: with every row bad, the result still has to count the
  // one skipped.
  EXPECT_EQ(result.bad_rows, c.bad_rows);
  EXPECT_EQ(result.cut_row, c.cut_row);
  if (c.status != h5c::exit_status::converted) {
    // Nothing written, under either name, and nothing told of writing.
    EXPECT_EQ(files_in(dir.path()), c.table.empty() ? std::vector<std::string>{} : std::vector<std::string>{"t.txt"});
    EXPECT_TRUE(seen.writes.empty());
    // The remaining result fields and the reading calls are checked for converted tables alone.
    return;
  }
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"t.h5", "t.txt"}));
  EXPECT_EQ(event_numbers(opt.output), c.numbers);
  EXPECT_EQ(result.rows, c.numbers.size());
  EXPECT_EQ(result.channels, 2u);
  // The whole table counts, including the bytes of a skipped row or of a cut last one, although
  // neither is in result.rows.
  EXPECT_EQ(result.bytes_in, c.table.size());
  struct stat st {};
  // Asserted, because without a successful stat the size compared next would be the zero st was
  // initialised with.
  ASSERT_EQ(stat(opt.output.c_str(), &st), 0);
  EXPECT_EQ(result.bytes_out, static_cast<uint64_t>(st.st_size));
  // Reading told up to the whole table and every row kept; then each channel
  // (counted from 1).
  ASSERT_FALSE(seen.reads.empty());
  // Just the last call is compared, so how often and at which points progress is reported may
  // change freely. The assertion before it matters: back() on an empty vector is undefined.
  EXPECT_EQ(seen.reads.back().bytes, c.table.size());
  EXPECT_EQ(seen.reads.back().total, c.table.size());
  EXPECT_EQ(seen.reads.back().rows, c.numbers.size());
  // Unlike the reading calls, these are compared whole: one call per channel, in order.
  EXPECT_EQ(seen.writes, (std::vector<std::pair<size_t, size_t>>{{1, 2}, {2, 2}}));
}

using h5c::exit_status;

INSTANTIATE_TEST_SUITE_P(
    Tables, ConvertLibrary,
    testing::Values(library_case{"Converts", three, false, false, exit_status::converted, {}, "", {}, {1, 2, 3}, 0, 0},
                    library_case{"BadRowStopsAtFileLineColumn",
                                 three + short_row,
                                 false,
                                 false,
                                 exit_status::bad_row,
                                 {"@", 5, 40, "row has 4 columns, the header has 5 columns"},
                                 "conversion stopped; no output written",
                                 {},
                                 {},
                                 0,
                                 0},
                    library_case{"BadRowSkippedIsNoted",
                                 three + short_row + row(5, "[[4.500000]],[[9e+00 1e+01]]"),
                                 true,
                                 false,
                                 exit_status::converted,
                                 {},
                                 "",
                                 {{"@", 5, 40, "row has 4 columns, the header has 5 columns (row skipped)"}},
                                 {1, 2, 3, 5},
                                 1,
                                 0},
                    library_case{"EveryRowBad",
                                 head + short_row,
                                 true,
                                 false,
                                 exit_status::bad_row,
                                 {"", 0, 0, "no row of @ could be converted (1 bad row); no output written"},
                                 "",
                                 {{"@", 2, 40, "row has 4 columns, the header has 5 columns (row skipped)"}},
                                 {},
                                 1,
                                 0},
                    library_case{"CutLastRowLeftOutAndNoted",
                                 three + cut_row,
                                 false,
                                 false,
                                 exit_status::converted,
                                 {},
                                 "",
                                 {{"@", 0, 0, "the last row (line 5) is cut: left out"}},
                                 {1, 2, 3},
                                 0,
                                 5},
                    library_case{"CutLastRowStrictFails",
                                 three + cut_row,
                                 false,
                                 true,
                                 exit_status::failed,
                                 {"@", 0, 0, "the last row (line 5) is cut"},
                                 "conversion stopped (--strict); no output written",
                                 {},
                                 {},
                                 0,
                                 0},
                    library_case{"MissingInput",
                                 "",
                                 false,
                                 false,
                                 exit_status::failed,
                                 {"", 0, 0, "cannot open @: No such file or directory"},
                                 "",
                                 {},
                                 {},
                                 0,
                                 0}),
    [](const testing::TestParamInfo<library_case>& p) { return p.param.title; });

}  // namespace
