// Image cells: pixel lists of both layouts, the byte swap, "No Image" and
// "Invalid Image", the frames handed to the file writer (event number, time,
// geometry that does not fit), writer failures, and the captured header.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kvo3_daq_user.h"
#include "plugin_harness.h"
#include "statvfs_interposer.h"

namespace {

using harness::printf_text;

std::string iso(unsigned tup) { return harness::iso_date(tup); }

// Event columns of a 2010 event of type 0, both layouts.
std::string event_columns(bool hdf5, unsigned evid = 1, unsigned tup = 0, unsigned tlow = 0) {
  // For event 1 at time 0:0 the HDF5 form is "1,0:0," with the date and a comma. The tab form is
  // the bracketed type name, then 1, two tabs, "0:0", a tab, the date and a tab.
  return hdf5 ? printf_text("%d,%d:%d,", evid, tup, tlow) + iso(tup) + ","
              : printf_text("[%s]%d\t\t%d:%d\t", event_name_itoa(0), evid, tup, tlow) + iso(tup) + "\t";
}

// What the hooks printed between the start of the run and its end: the
// cells' own console lines.
std::string event_console(const std::string& out) {
  const std::string start = "CHANNELS END ==============\n";
  const std::size_t a = out.find(start);
  // The returned text matches no expected console, so a run that did not start fails the
  // comparison instead of passing as an empty console.
  if (a == std::string::npos) return "(no start of run)";
  const std::size_t b = out.find("READER FINISHED", a);
  // The length is counted from the end of the start marker. If the end marker is missing, all the
  // remaining text is returned, so stray output still shows up.
  return out.substr(a + start.size(), b == std::string::npos ? std::string::npos : b - a - start.size());
}

// Equality of long texts, reporting the first difference only.
testing::AssertionResult same_text(const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  // After the loop k is the length of the common beginning. If one text is the start of the other,
  // k is the shorter size and that text's excerpt is empty.
  std::size_t k = 0;
  while (k < got.size() && k < want.size() && got[k] == want[k]) ++k;
  // Forty characters from each side keep a failure readable when the texts run to millions of
  // characters. substr is valid at k equal to the size.
  return testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << ", first difference at "
                                     << k << ": got \"" << got.substr(k, 40) << "\", want \"" << want.substr(k, 40)
                                     << "\"";
}

// The table without its header row.
std::string rows(const harness::work_dir& dir) {
  const std::string t = dir.read("user_out.txt");
  // If there is no newline, npos plus 1 wraps to 0 and the whole text is returned.
  return t.substr(t.find('\n') + 1);
}

// A pixel list as printf writes it: "%d\t" per pixel (tab layout), or "%d"
// joined by blanks in double brackets (HDF5 layout).
std::string pixel_list(const std::vector<unsigned>& values, bool hdf5) {
  // The values 5 and 6 give "[5\t6\t]" in the tab layout and "[[5 6]]" in HDF5; an empty list
  // gives "[]" and "[[]]".
  std::string s = hdf5 ? "[[" : "[";
  for (std::size_t k = 0; k < values.size(); ++k) {
    // The blank goes before every value but the first, whereas the tab layout ends each value, the
    // last included, with a tab.
    if (hdf5 && k != 0) s += ' ';
    s += printf_text(hdf5 ? "%d" : "%d\t", values[k]);
  }
  return s + (hdf5 ? "]]" : "]");
}

// The 16-bit pixel that stored bytes b0 b1 give after the byte swap, read in
// this machine's byte order.
unsigned swapped_word(unsigned char b0, unsigned char b1) {
  // Bytes 1 and 2 become 2 and 1 in memory, which reads as 258 on a little-endian machine and 513
  // on a big-endian one. The copy by memcpy needs no alignment.
  const unsigned char s[2] = {b1, b0};
  uint16_t v = 0;
  std::memcpy(&v, s, 2);
  return v;
}

// The list is taken by value, so the caller's words are unchanged. -hdf5 goes at the end, where it
// cannot come between an option and its value.
std::vector<std::string> layout_words(bool hdf5, std::vector<std::string> more = {}) {
  if (hdf5) more.push_back("-hdf5");
  return more;
}

using harness::frame_files;
using harness::name_time;

// ---------------------------------------------------------------- pixel lists

struct list_case {
  const char* title;
  // Empty text leaves the channel in the event but without a frame, which is the "No Image" case.
  std::string frame;  // data lines of the channel CAM
  bool hdf5;
  // The cell alone, without the event columns before it or the newline after it.
  std::string cell;
  std::string console;  // what the cell prints
};

void PrintTo(const list_case& c, std::ostream* os) { *os << c.title; }

// A frame is valid when its size result equals its length: 2 by 2 pixels of one byte make 4, so
// results of 5 and 3 give the invalid cell. Rows without a geometry state a matching result
// themselves. An odd length of 5 holds 5 / 2 = 2 words, and the fifth byte is not listed. Widths 3
// and 4 leave the cell empty in silence, while 0, 5 and -1 also print a message.
const list_case list_cases[] = {
    {"OneByteTab", "frame 1 4\ngeometry 0 1 2 0 1 2\npixels 0 255 7 8\n", false, "[0\t255\t7\t8\t]", ""},
    {"OneByteHdf5", "frame 1 4\ngeometry 0 1 2 0 1 2\npixels 0 255 7 8\n", true, "[[0 255 7 8]]", ""},
    {"OnePixelHdf5", "frame 1 1\ngeometry 0 1 1 0 1 1\npixels 42\n", true, "[[42]]", ""},
    {"TwoBytesTab", "frame 2 8\ngeometry 0 1 4 0 1 1\npixels 0x01 0x02 0xFF 0xFF 0 0 0x27 0x10\n", false,
     pixel_list({swapped_word(1, 2), 65535, 0, swapped_word(0x27, 0x10)}, false), ""},
    {"TwoBytesHdf5", "frame 2 8\ngeometry 0 1 4 0 1 1\npixels 0x01 0x02 0xFF 0xFF 0 0 0x27 0x10\n", true,
     pixel_list({swapped_word(1, 2), 65535, 0, swapped_word(0x27, 0x10)}, true), ""},
    {"OddLengthTwoBytes", "frame 2 5\nsize-result 5\npixels 1 2 3 4 5\n", false,
     pixel_list({swapped_word(1, 2), swapped_word(3, 4)}, false), ""},
    {"OddLengthOneByteWordHdf5", "frame 2 1\nsize-result 1\npixels 9\n", true, "[[]]", ""},
    {"EmptyFrameTab", "frame 1 0\n", false, "[]", ""},
    {"EmptyFrameHdf5", "frame 2 0\n", true, "[[]]", ""},
    {"NegativeLengthTab", "frame 1 -3\nsize-result -3\n", false, "[]", ""},
    {"NegativeLengthHdf5", "frame 2 -8\nsize-result -8\n", true, "[[]]", ""},
    {"ThreeBytesWriteNothing", "frame 3 12\ngeometry 0 1 2 0 1 2\nfill 7\n", false, "", ""},
    {"FourBytesWriteNothing", "frame 4 16\ngeometry 0 1 2 0 1 2\nfill 7\n", true, "", ""},
    {"ZeroBytesPerPixel", "frame 0 4\nsize-result 4\nfill 1\n", false, "", "Invalid bpp:0 for CAM\n"},
    {"FiveBytesPerPixel", "frame 5 10\ngeometry 0 1 2 0 1 1\n", true, "", "Invalid bpp:5 for CAM\n"},
    {"NegativeBytesPerPixel", "frame -1 4\nsize-result 4\n", false, "", "Invalid bpp:-1 for CAM\n"},
    {"NoImageTab", "", false, "No Image\t", ""},
    {"NoImageHdf5", "", true, "[]", ""},
    {"InvalidImageTab", "frame 1 4\ngeometry 0 1 2 0 1 2\nsize-result 5\n", false, "Invalid Image\t", ""},
    {"InvalidImageHdf5", "frame 1 4\ngeometry 0 1 2 0 1 2\nsize-result 3\n", true, "[]", ""},
};

class ImageCellPixelList : public testing::TestWithParam<list_case> {};

TEST_P(ImageCellPixelList, IsWrittenByBytesPerPixel) {
  const list_case& c = GetParam();
  harness::work_dir dir;
  // The case's frame lines are appended directly after the chan line, so they apply to CAM in
  // event 1.
  auto model = harness::parse_run("channel CAM\nevent 1\nchan CAM 4 pulse 3\n" + c.frame);
  const auto r = harness::run_plugin(model, layout_words(c.hdf5));
  ASSERT_EQ(r.init, 0);
  // The one event gives one result, and it is 0 for invalid widths and sizes too: a bad image does
  // not fail the event.
  EXPECT_EQ(r.loops, std::vector<int>{0});
  // CAM is the sole channel, so its cell is followed at once by the newline.
  EXPECT_EQ(rows(dir), event_columns(c.hdf5) + c.cell + "\n");
  EXPECT_EQ(event_console(r.out), c.console);
  // The pulse 3 of the chan line is recorded in every case, even when there is no frame or the
  // frame is invalid.
  EXPECT_EQ(eventids[0], std::vector<int>{3});
}

// The titles become test names and therefore have to be distinct.
INSTANTIATE_TEST_SUITE_P(Table, ImageCellPixelList, testing::ValuesIn(list_cases), harness::by_title());

struct layout_case {
  const char* title;
  bool hdf5;
};

void PrintTo(const layout_case& c, std::ostream* os) { *os << c.title; }

// Shared by tests that differ in layout and nothing else.
const layout_case layouts[] = {{"Tab", false}, {"Hdf5", true}};

class ImageCellEveryByteValue : public testing::TestWithParam<layout_case> {};

TEST_P(ImageCellEveryByteValue, IsWrittenInDecimal) {
  const bool hdf5 = GetParam().hdf5;
  harness::work_dir dir;
  // 16 by 16 pixels make the 256 bytes, and the ramp gives byte k the value k, so each possible
  // byte occurs once.
  auto model = harness::parse_run("channel CAM\nevent 1\nchan CAM 4\nframe 1 256\ngeometry 0 1 16 0 1 16\nfill ramp\n");
  harness::run_plugin(model, layout_words(hdf5));
  std::vector<unsigned> values;
  for (unsigned v = 0; v < 256; ++v) values.push_back(v);
  EXPECT_EQ(rows(dir), event_columns(hdf5) + pixel_list(values, hdf5) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Layout, ImageCellEveryByteValue, testing::ValuesIn(layouts), harness::by_title());

// Megapixel frames, beyond the writer's chunk: every 16-bit value, then random
// pixels, against the printf oracle.
struct large_case {
  const char* title;
  // Bytes per pixel, 1 or 2: the two widths for which pixels are listed.
  int bpp;
  bool hdf5;
};

void PrintTo(const large_case& c, std::ostream* os) { *os << c.title; }

const large_case large_cases[] = {
    {"OneByteTab", 1, false}, {"OneByteHdf5", 1, true}, {"TwoBytesTab", 2, false}, {"TwoBytesHdf5", 2, true}};

class ImageCellLargeFrame : public testing::TestWithParam<large_case> {};

TEST_P(ImageCellLargeFrame, MatchesThePrintfOracle) {
  const large_case& c = GetParam();
  harness::work_dir dir;
  // 1 << 20 is 1048576, the 1024 by 1024 of the geometry below; with two bytes per pixel the frame
  // has 2097152 bytes.
  const int pixels = 1 << 20;
  const int length = pixels * c.bpp;
  auto model = harness::parse_run("channel CAM\nevent 1\nchan CAM 4\nframe " + std::to_string(c.bpp) + " " +
                                  std::to_string(length) + "\ngeometry 0 1 1024 0 1 1024\n");
  // A reference into the model, so what is written here is what the plug-in reads. The frame was
  // declared without pixel data and is filled before the run.
  std::vector<unsigned char>& buf = model.events[0].channels[0].frame.pixels;
  // Fatal, because the loop below writes by index up to this length.
  ASSERT_EQ(buf.size(), static_cast<std::size_t>(length));
  // The seed is fixed and the generator's sequence is set by the standard, so a failure can be
  // repeated.
  std::mt19937 gen(12345);
  std::vector<unsigned> values;
  for (int k = 0; k < pixels; ++k) {
    if (c.bpp == 1) {
      buf[static_cast<std::size_t>(k)] = static_cast<unsigned char>(gen());
      values.push_back(buf[static_cast<std::size_t>(k)]);
    } else {
      // The first 65536 pixels count through all 16-bit values, and the rest are random. As
      // swapping bytes maps different words to different words, every possible output value is
      // printed as well.
      const unsigned w = k < 65536 ? static_cast<unsigned>(k) : gen() & 0xFFFF;
      const unsigned char b0 = static_cast<unsigned char>(w & 0xFF);
      const unsigned char b1 = static_cast<unsigned char>(w >> 8);
      buf[2 * static_cast<std::size_t>(k)] = b0;
      buf[2 * static_cast<std::size_t>(k) + 1] = b1;
      // The expected value is worked out before the run, because the plug-in swaps the bytes in
      // this same buffer.
      values.push_back(swapped_word(b0, b1));
    }
  }
  harness::run_plugin(model, layout_words(c.hdf5));
  // EXPECT_EQ would print both rows in full on a mismatch, and they hold over a million numbers.
  EXPECT_TRUE(same_text(rows(dir), event_columns(c.hdf5) + pixel_list(values, c.hdf5) + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Table, ImageCellLargeFrame, testing::ValuesIn(large_cases), harness::by_title());

// The swap changes the host's buffer in place: frame_length / 2 words, a trailing
// odd byte untouched.
TEST(ImageCellByteSwap, IsDoneInTheHostBuffer) {
  harness::work_dir dir;
  auto model = harness::parse_run("channel CAM\nevent 1\nchan CAM 4\nframe 2 5\nsize-result 5\npixels 1 2 3 4 5\n");
  harness::run_plugin(model, {});
  // The plug-in works on the model's own buffers, so the change is visible here. For the same
  // reason a second run over one model would swap the bytes back, and each test parses a fresh
  // one.
  EXPECT_EQ(model.events[0].channels[0].frame.pixels, (std::vector<unsigned char>{2, 1, 4, 3, 5}));
}

TEST(ImageCellByteSwap, StoredBytes01And02Give258OnLittleEndian) {
  // The other tests expect what swapped_word computes. This one pins a literal, 1 * 256 + 2 = 258,
  // independently of that helper, and that number holds for one byte order alone.
  if (std::endian::native != std::endian::little) GTEST_SKIP() << "big-endian machine";
  harness::work_dir dir;
  auto model = harness::parse_run("channel CAM\nevent 1\nchan CAM 4\nframe 2 2\ngeometry 0 1 1 0 1 1\npixels 1 2\n");
  harness::run_plugin(model, {});
  EXPECT_EQ(rows(dir), event_columns(false) + "[258\t]\n");
}

// Cells of other channels around the image cell, and the terminators.
TEST(ImageCell, SitsBetweenItsNeighbours) {
  harness::work_dir dir;
  // Event 1 gives CAM no frame and event 2 gives it two pixels, so both kinds of cell are seen
  // between neighbours.
  auto model = harness::parse_run(
      "channel A\nchannel CAM\nchannel B\nevent 1\nchan A 9\nchan CAM 4\nchan B 9\n"
      "event 2\nchan A 9\nchan CAM 4\nframe 1 2\ngeometry 0 1 2 0 1 1\npixels 5 6\nchan B 9\n");
  harness::run_plugin(model, {});
  const std::string ev2 = printf_text("[%s]%d\t\t%d:%d\t", event_name_itoa(0), 2, 0, 0) + iso(0) + "\t";
  // "No Image" brings its own tab, and the column separator adds another, hence two tabs in the
  // first row. The pixel list ends with its bracket and is followed by the separator alone. The
  // last column is closed by the newline.
  EXPECT_EQ(rows(dir),
            event_columns(false) + "Not found\tNo Image\t\tNot found\n" + ev2 + "Not found\t[5\t6\t]\tNot found\n");
}

// ---------------------------------------------------------------- frames handed to the file writer

struct number_case {
  const char* title;
  const char* generation;
  // Kept as text because it is pasted into the run description and may exceed 32 bits.
  const char* number;
  const char* in_name;
};

void PrintTo(const number_case& c, std::ostream* os) { *os << c.title; }

// 8589934597 is 2 * 4294967296 + 5, so a number cut to 32 bits would name the file CAM_5_ and fail
// the last case.
const number_case number_cases[] = {
    {"Event2010", "2010", "12345", "CAM_12345_"},
    {"Event2024", "2024", "12345", "CAM_12345_"},
    {"Event2024Beyond32Bits", "2024", "8589934597", "CAM_8589934597_"},
};

class ImageCellFrameFile : public testing::TestWithParam<number_case> {};

// The file takes the event number and the event header's time, not the
// server blocks' times.
TEST_P(ImageCellFrameFile, CarriesTheEventNumberAndTime) {
  const number_case& c = GetParam();
  harness::work_dir dir;
  // Three different times are given so that the file name tells which one was used. The event's
  // 5000 appears as _5, whereas the blocks' would give _7 or _8 with another date.
  auto model = harness::parse_run(std::string("generation ") + c.generation + "\nchannel CAM\nevent " + c.number +
                                  " time 1600000000:5000\nimage-block time 1700000000:7000\n"
                                  "chan CAM 4 sb-time 1700000100:8000\nframe 1 2\ngeometry 0 1 2 0 1 1\npixels 1 2\n");
  const auto r = harness::run_plugin(model, {"-imdump"});
  // Checked first, so that a writer failure is shown with its console text and not just as a
  // missing file.
  EXPECT_EQ(r.out.find("Failed to dump"), std::string::npos) << r.out;
  // Comparing the whole set also proves that no second frame file was made.
  EXPECT_EQ(frame_files(), std::set<std::string>{std::string(c.in_name) + name_time(1600000000) + "_5.pgm"});
}

INSTANTIATE_TEST_SUITE_P(Table, ImageCellFrameFile, testing::ValuesIn(number_cases), harness::by_title());

TEST(ImageCellFrameFile, TwoBytesGoToRawAsDelivered) {
  harness::work_dir dir;
  auto model = harness::parse_run(
      "channel CAM\nevent 1 time 1600000000:0\nchan CAM 4\nframe 2 4\ngeometry 0 1 2 0 1 1\npixels 1 2 3 4\n");
  harness::run_plugin(model, {"-imdump"});
  // The file has the bytes in their stored order, though the cell below shows swapped words. The
  // frame must therefore be written before the swap in the host's buffer; the other order would
  // give 2 1 4 3. The line before the pixels is width, height and bytes per pixel.
  EXPECT_EQ(dir.read("CAM_1_" + name_time(1600000000) + "_0.raw"), "2 1 2\n\x01\x02\x03\x04");
  EXPECT_EQ(rows(dir),
            event_columns(false, 1, 1600000000) + pixel_list({swapped_word(1, 2), swapped_word(3, 4)}, false) + "\n");
}

// Channel-table entries of one name but different sub-channels share the
// file name: in file mode the later frame replaces the earlier one, in
// binary mode both are appended.
const char* const two_sub_channels =
    "channel CAM 1\nchannel CAM 2\nevent 9 time 1600000000:0\n"
    "chan CAM:1 4\nframe 1 2\ngeometry 0 1 2 0 1 1\npixels 1 2\n"
    "chan CAM:2 4\nframe 1 1\ngeometry 0 1 1 0 1 1\npixels 3\n";

TEST(ImageCellFrameFile, SubChannelsShareTheFileSoTheLaterReplaces) {
  harness::work_dir dir;
  auto model = harness::parse_run(two_sub_channels);
  harness::run_plugin(model, {"-imdump"});
  const std::string name = "CAM_9_" + name_time(1600000000) + "_0.pgm";
  EXPECT_EQ(frame_files(), std::set<std::string>{name});
  // The later frame is smaller than the earlier one, so any bytes left over from the first file
  // would show up after the single pixel.
  EXPECT_EQ(dir.read(name), "P5\n1 1\n255\n\x03");
}

TEST(ImageCellFrameFile, SubChannelsShareTheBinaryFileSoBothAreAppended) {
  harness::work_dir dir;
  auto model = harness::parse_run(two_sub_channels);
  harness::run_plugin(model, {"-imdump", "-imbin"});
  EXPECT_EQ(frame_files(), std::set<std::string>{"CAM.bin"});
  // Each record is a line with event number and time, a line with width, height and bytes per
  // pixel, then the raw pixels. The string is split after \x02 because a hex escape takes in all
  // hex digits that follow, and the 9 of the next record would become part of it.
  EXPECT_EQ(dir.read("CAM.bin"),
            "9 1600000000 0\n2 1 1\n\x01\x02"
            "9 1600000000 0\n1 1 1\n\x03");
}

TEST(ImageCellFrameFile, NoneWithoutDumpMode) {
  harness::work_dir dir;
  auto model = harness::parse_run("channel CAM\nevent 1\nchan CAM 4\nframe 1 2\ngeometry 0 1 2 0 1 1\n");
  // Both words are given, so this shows that -nodump prevails over a request for image files.
  harness::run_plugin(model, {"-nodump", "-imdump"});
  EXPECT_TRUE(frame_files().empty());
}

struct geometry_case {
  const char* title;
  std::string frame;
  bool written;
  std::string file;  // contents when written
  // The same numbers as in the frame text, repeated for building the expected refusal message.
  int nx, ny, bpp, frame_length;
  std::string cell;  // the pixel list, written in every case
};

void PrintTo(const geometry_case& c, std::ostream* os) { *os << c.title; }

// A frame of 1 by 2 fits in 4 bytes and its file takes the first 2, while the cell still lists all
// 4. Some rows fit by the plain product alone: -2 * -2 is 4, -2 * 0 is 0, and 65536 * 65536 is 0
// in 32 bits. 2147483647 squared times 3 exceeds even a signed 64-bit number. The sign and the
// overflow must therefore be dealt with before the product is compared.
const geometry_case geometry_cases[] = {
    {"ExactFit", "frame 1 4\ngeometry 0 1 2 0 1 2\npixels 1 2 3 4\n", true, "P5\n2 2\n255\n\x01\x02\x03\x04", 2, 2, 1,
     4, "[1\t2\t3\t4\t]"},
    {"SmallerThanTheFrame", "frame 1 4\ngeometry 0 1 1 0 1 2\nsize-result 4\npixels 1 2 3 4\n", true,
     "P5\n1 2\n255\n\x01\x02", 1, 2, 1, 4, "[1\t2\t3\t4\t]"},
    {"LargerThanTheFrame", "frame 1 4\ngeometry 0 1 3 0 1 3\nsize-result 4\npixels 1 2 3 4\n", false, "", 3, 3, 1, 4,
     "[1\t2\t3\t4\t]"},
    {"TwoBytesLargerThanTheFrame", "frame 2 4\ngeometry 0 1 2 0 1 2\nsize-result 4\npixels 1 2 3 4\n", false, "", 2, 2,
     2, 4, pixel_list({swapped_word(1, 2), swapped_word(3, 4)}, false)},
    {"NegativeWidthAndHeight", "frame 1 4\ngeometry 0 1 -2 0 1 -2\nsize-result 4\n", false, "", -2, -2, 1, 4,
     "[0\t0\t0\t0\t]"},
    {"NegativeWidth", "frame 1 0\ngeometry 0 1 -2 0 1 0\nsize-result 0\n", false, "", -2, 0, 1, 0, "[]"},
    {"ProductBeyond64Bits", "frame 3 4\ngeometry 0 1 2147483647 0 1 2147483647\nsize-result 4\n", false, "", 2147483647,
     2147483647, 3, 4, ""},
    {"ProductBeyond32Bits", "frame 1 4\ngeometry 0 1 65536 0 1 65536\nsize-result 4\n", false, "", 65536, 65536, 1, 4,
     "[0\t0\t0\t0\t]"},
};

class ImageCellFrameGeometry : public testing::TestWithParam<geometry_case> {};

// A frame whose geometry asks for more bytes than it holds makes no file;
// its header and pixel list still follow.
TEST_P(ImageCellFrameGeometry, BeyondTheFrameMakesNoFile) {
  const geometry_case& c = GetParam();
  harness::work_dir dir;
  // The header line follows the case's frame lines and marks that frame with 77, which is looked
  // for after the run.
  auto model = harness::parse_run("channel CAM\nevent 1 time 1600000000:0\nchan CAM 4\n" + c.frame +
                                  "header frame=77\n");
  const auto r = harness::run_plugin(model, {"-imdump", "-xdump"});
  const std::string name = "CAM_1_" + name_time(1600000000) + "_0.pgm";
  // The message gives the geometry exactly as delivered, negative or huge values included.
  const std::string refusal = printf_text(
      "kvo3_user_loop(): image %s of %d x %d pixels, %d bytes each, does not fit in its %d bytes: no file written\n",
      "CAM", c.nx, c.ny, c.bpp, c.frame_length);
  if (c.written) {
    EXPECT_EQ(frame_files(), std::set<std::string>{name});
    EXPECT_EQ(dir.read(name), c.file);
  } else {
    EXPECT_TRUE(frame_files().empty());
  }
  // A frame that fits prints nothing, and one that does not prints the refusal once and nothing
  // else.
  EXPECT_EQ(event_console(r.out), c.written ? "" : refusal);
  ASSERT_NE(spectprms[0].iparams, nullptr);
  // The header is captured although the file was refused.
  EXPECT_EQ(spectprms[0].iparams[0].frame, 77u);
  const std::string row = rows(dir);
  // The end of the row is compared, one character longer than the cell for the newline. For an
  // empty cell this checks the newline alone.
  EXPECT_EQ(row.substr(row.size() - c.cell.size() - 1), c.cell + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, ImageCellFrameGeometry, testing::ValuesIn(geometry_cases), harness::by_title());

// ---------------------------------------------------------------- writer failures

TEST(ImageCellWriterFailure, IsReportedBeforeAnInvalidWidth) {
  harness::work_dir dir;
  auto model = harness::parse_run("channel CAM\nevent 1\nchan CAM 4\nframe 0 4\nsize-result 4\n");
  // "missing" is the value of -imdump and names a directory that does not exist, so opening the
  // file fails while the width is invalid as well.
  const auto r = harness::run_plugin(model, {"-imdump", "missing", "-imbin"});
  EXPECT_EQ(event_console(r.out), "Failed to dump image CAM to file\nInvalid bpp:0 for CAM\n");
  // The system's own text for ENOENT is used, so the test does not depend on its wording.
  EXPECT_EQ(r.err, printf_text("grab: can't open %s: %s\n", "missing/CAM.bin", std::strerror(ENOENT)));
  // Both faults together leave an empty cell, and the row is still completed.
  EXPECT_EQ(rows(dir), event_columns(false) + "\n");
}

struct failure_case {
  const char* title;
  std::vector<std::string> words;
  bool disk_full;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.title; }

// The last case combines the binary file with the HDF5 layout, so the failure is seen in both file
// modes and both layouts.
const failure_case failure_cases[] = {
    {"MissingDirectory", {"-imdump", "missing"}, false},
    {"DiskNearlyFull", {"-imdump"}, true},
    {"DiskNearlyFullBinary", {"-imdump", "-imbin", "-hdf5"}, true},
};

class ImageCellWriterFailure : public testing::TestWithParam<failure_case> {};

TEST_P(ImageCellWriterFailure, LeavesTheCellAndHeaderAsForAGoodFrame) {
  const failure_case& c = GetParam();
  harness::work_dir dir;
  // The answer for the file-system query is replaced before the run, so the writer sees a nearly
  // full disk without one being needed.
  if (c.disk_full) fake_statvfs::answer(5, 100, 5);
  auto model = harness::parse_run(
      "channel CAM\nevent 1\nchan CAM 4\nframe 1 2\ngeometry 0 1 2 0 1 1\npixels 3 4\n"
      "header event=5\n");
  // A copy, since the parameter is const and -xdump has to be added for the header to be captured.
  std::vector<std::string> words = c.words;
  words.push_back("-xdump");
  const auto r = harness::run_plugin(model, words);
  EXPECT_EQ(event_console(r.out), "Failed to dump image CAM to file\n");
  // A failed write may not leave an empty or partial file behind.
  EXPECT_TRUE(frame_files().empty());
  ASSERT_NE(spectprms[0].iparams, nullptr);
  EXPECT_EQ(spectprms[0].iparams[0].event, 5u);
  // The layout is derived from the words themselves, so the table needs no separate flag that
  // could disagree with them.
  const bool hdf5 = std::find(words.begin(), words.end(), "-hdf5") != words.end();
  EXPECT_EQ(rows(dir), event_columns(hdf5) + pixel_list({3, 4}, hdf5) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, ImageCellWriterFailure, testing::ValuesIn(failure_cases), harness::by_title());

// ---------------------------------------------------------------- header capture

struct capture_case {
  const char* title;
  std::string channel;  // run-level channel line (its sub-channel starts num)
  std::string events;
  // It becomes 1 for an entry without a sub-channel or with sub-channel 0 once a header is
  // captured, and stays -1 when none is.
  int num;  // entry's num afterwards
  bool captured;
  unsigned frame_field;  // frame field of the captured header
};

void PrintTo(const capture_case& c, std::ostream* os) { *os << c.title; }

// The unusual fields, a fraction and a negative spare, make the comparison of the whole header
// cover more than the frame number.
const std::string good1 = "chan CAM 4\nframe 1 4\ngeometry 0 1 2 0 1 2\nheader frame=1 scale_x=0.5 ispare4=-3\n";
// Three bytes per pixel give an empty cell, yet the frame counts as good for the capture because
// its size, 2 * 2 * 3 = 12, is right.
const std::string good2 = "chan CAM 4\nframe 3 12\ngeometry 0 1 2 0 1 2\nheader frame=2 fspare4=-1.5\n";

// In LatestGoodFrameWins event 3 has no frame and event 4 has a size result of 5 against 4 bytes,
// so the header of event 2 must survive both. An invalid width alone does not prevent the capture;
// a wrong size does.
const capture_case capture_cases[] = {
    {"NoSubChannelGivesOneHeader", "channel CAM", "event 1\n" + good1, 1, true, 1},
    {"SubChannelZeroGivesOneHeader", "channel CAM 0",
     "event 1\nchan CAM:0 4\nframe 1 4\ngeometry 0 1 2 0 1 2\nheader frame=1\n", 1, true, 1},
    {"LatestGoodFrameWins", "channel CAM",
     "event 1\n" + good1 + "event 2\n" + good2 +
         "event 3\nchan CAM 4\nevent 4\nchan CAM 4\nframe 1 4\nsize-result 5\n"
         "header frame=9\n",
     1, true, 2},
    {"InvalidWidthIsCaptured", "channel CAM", "event 1\nchan CAM 4\nframe 0 4\nsize-result 4\nheader frame=6\n", 1,
     true, 6},
    {"NoGoodFrameCapturesNothing", "channel CAM",
     "event 1\nchan CAM 4\nevent 2\nchan CAM 4\nframe 1 4\nsize-result 3\nheader frame=9\n", -1, false, 0},
};

class ImageCellHeaderCapture : public testing::TestWithParam<capture_case> {};

TEST_P(ImageCellHeaderCapture, KeepsTheLatestGoodFramesHeader) {
  const capture_case& c = GetParam();
  harness::work_dir dir;
  auto model = harness::parse_run(c.channel + "\n" + c.events);
  harness::run_plugin(model, {"-xdump"}, false);
  ASSERT_NE(spectprms, nullptr);
  EXPECT_EQ(spectprms[0].num, c.num);
  // Without a captured header there is nothing more to compare, and reading iparams below would go
  // through a null pointer.
  if (!c.captured) {
    EXPECT_EQ(spectprms[0].iparams, nullptr);
    return;
  }
  ASSERT_NE(spectprms[0].iparams, nullptr);
  // The whole header, as the accessor gave it.
  const kvo3_image_ext_frame_head* want = nullptr;
  // The expected header is found by its frame number, which therefore has to be distinct within a
  // case. The pointer refers into the model, which lives to the end of the test.
  for (const auto& ev : model.events)
    for (const auto& ch : ev.channels)
      if (ch.frame.header.frame == c.frame_field) want = &ch.frame.header;
  ASSERT_NE(want, nullptr);
  // Comparing the bytes covers all fields at once, including the spare ones.
  EXPECT_EQ(std::memcmp(&spectprms[0].iparams[0], want, sizeof *want), 0);
  EXPECT_EQ(spectprms[0].iparams[0].frame, c.frame_field);
}

INSTANTIATE_TEST_SUITE_P(Table, ImageCellHeaderCapture, testing::ValuesIn(capture_cases), harness::by_title());

TEST(ImageCellHeaderCapture, EntryOfThreeGetsThreeHeadersOnlyTheFirstFilled) {
  harness::work_dir dir;
  auto model = harness::parse_run(
      "channel CAM 3\nevent 1\nchan CAM:3 4\nframe 1 4\ngeometry 0 1 2 0 1 2\n"
      "header frame=12 width=640 fspare3=2.5\n");
  harness::run_plugin(model, {"-xdump"}, false);
  ASSERT_NE(spectprms[0].iparams, nullptr);
  // The sub-channel number 3 serves as the number of headers and is not reset to 1 by the capture.
  EXPECT_EQ(spectprms[0].num, 3);
  EXPECT_EQ(std::memcmp(&spectprms[0].iparams[0], &model.events[0].channels[0].frame.header,
                        sizeof(kvo3_image_ext_frame_head)),
            0);
  // A literal value guards against the model and the copy agreeing merely because both were left
  // unset.
  EXPECT_EQ(spectprms[0].iparams[0].width, 640);
  const kvo3_image_ext_frame_head zero{};
  // The two unused headers must be zeroed, not left with whatever the memory held.
  EXPECT_EQ(std::memcmp(&spectprms[0].iparams[1], &zero, sizeof zero), 0);
  EXPECT_EQ(std::memcmp(&spectprms[0].iparams[2], &zero, sizeof zero), 0);
}

}  // namespace
