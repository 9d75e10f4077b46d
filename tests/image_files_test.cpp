// The image file writer called directly: file names, file contents of every
// mode, the .bin append, the free-space guard, open failures and refused
// names and sizes. Then whole runs through the driver, whose pictures are
// read back by Netpbm and PIL.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <vector>
#include <string>

#include "kvo3_daq_user.h"
#include "plugin_harness.h"
#include "statvfs_interposer.h"
#include "test_support.h"

namespace {

using harness::name_time;
using harness::printf_text;

// Every file below the working directory, by relative path.
std::set<std::string> files_here() { return test_support::files_below("."); }

// The length is passed explicitly because frame data contains zero bytes. frame6 even begins with
// one, so a string built from the pointer alone would end there and be empty.
std::string bytes_of(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The return value and the captured output of one writer call, kept together so that a test can
// check the code, stdout and stderr of the same call.
struct written {
  int result;
  harness::captured io;
};

// Calls the writer for one frame with its output captured. The writer also reads the globals imdir
// and imbin, so a test must set them before calling this. channel is taken by value because its
// data() is handed over as a writable buffer, which leaves the caller's string untouched whatever
// happens to the copy.
written write_frame(int w, int h, int lbpx, unsigned char* px, uint32_t tup, uint32_t tlow, uint64_t event,
                    std::string channel) {
  time_stamp tm{tup, tlow};
  written r{0, {}};
  r.io = harness::capture([&] { r.result = write_image_to_file(w, h, lbpx, px, &tm, event, channel.data()); });
  return r;
}

// Six bytes serve as pixels throughout: 6 one-byte pixels, 3 two-byte or 2 three-byte ones. A case
// that really gets its frame written must keep w * h * lbpx at 6 or below when it uses this array.
unsigned char frame6[] = {0, 255, 10, 13, 7, 128};  // line end and carriage return included

// ---------------------------------------------------------------- file names

struct name_case {
  const char* title;
  const char* dir;  // imdir
  const char* make_dir;  // directory the frame goes to, created first ("" for none)
  std::string channel;
  uint64_t event;
  uint32_t tup;
  uint32_t tlow;
  int lbpx;
  bool bin;
  // The time part is left out of the table because it depends on the local time zone. The test
  // inserts name_time(tup) between head and tail.
  std::string head;  // expected name before the time part (file mode) or whole (binary mode)
  std::string tail;  // expected after the time part
};

// GoogleTest finds this overload by argument-dependent lookup and prints the title for a
// parameter. Without it a failure message would show the struct as raw bytes.
void PrintTo(const name_case& c, std::ostream* os) { *os << c.title; }

// The last number of a name is tlow / 1000, taken as a signed 32-bit value and cut toward zero:
// 123456 gives 123, 999 gives 0, 2147483648 becomes -2147483648 and gives -2147483, and 4294967295
// becomes -1 and gives 0. A "/" is put after imdir even if it already ends in one, hence ".//".
const name_case name_cases[] = {
    {"DefaultDirectoryGivesTwoSlashes", "./", "", "CAM", 1234, 1608197465, 123456, 1, false, ".//CAM_1234_", "_123.pgm"},
    {"SlashesInTheChannelBecomeUnderscores", "./", "", "CAM/IMG1/X", 7, 1608197465, 0, 1, false, ".//CAM_IMG1_X_7_",
     "_0.pgm"},
    {"BlanksAnywhereBecomeUnderscores", "./my dir", "my_dir", "CAM 1", 7, 1608197465, 0, 1, false, "./my_dir/CAM_1_7_",
     "_0.pgm"},
    {"TwoBytesGoToRaw", "./", "", "CAM", 7, 1608197465, 0, 2, false, ".//CAM_7_", "_0.raw"},
    {"ThreeBytesGoToPpm", "./", "", "CAM", 7, 1608197465, 0, 3, false, ".//CAM_7_", "_0.ppm"},
    {"MillisecondsWithoutLeadingZeros", "./", "", "CAM", 7, 1608197465, 5000, 1, false, ".//CAM_7_", "_5.pgm"},
    {"BelowOneMillisecond", "./", "", "CAM", 7, 1608197465, 999, 1, false, ".//CAM_7_", "_0.pgm"},
    {"LargestMicroseconds", "./", "", "CAM", 7, 1608197465, 999999, 1, false, ".//CAM_7_", "_999.pgm"},
    {"MicrosecondsTakenSigned", "./", "", "CAM", 7, 1608197465, 2147483648u, 1, false, ".//CAM_7_", "_-2147483.pgm"},
    {"AllBitsMicrosecondsAreMinusOne", "./", "", "CAM", 7, 1608197465, 4294967295u, 1, false, ".//CAM_7_", "_0.pgm"},
    {"EventNumberBeyond32Bits", "./", "", "CAM", 1099511627777ull, 1608197465, 0, 1, false, ".//CAM_1099511627777_",
     "_0.pgm"},
    {"LargestEventNumber", "./", "", "CAM", 18446744073709551615ull, 1608197465, 0, 1, false,
     ".//CAM_18446744073709551615_", "_0.pgm"},
    {"DirectoryWithoutSlash", "sub", "sub", "CAM", 7, 1608197465, 0, 1, false, "sub/CAM_7_", "_0.pgm"},
    {"BinaryModeNamesTheChannelOnly", "./", "", "CAM/IMG1", 1234, 1608197465, 123456, 1, true, ".//CAM_IMG1.bin", ""},
    {"BinaryModeReplacesBlanks", "./my dir", "my_dir", "A B", 1, 0, 0, 2, true, "./my_dir/A_B.bin", ""},
};

class ImageFilesFileName : public testing::TestWithParam<name_case> {};

TEST_P(ImageFilesFileName, IsBuiltFromDirectoryChannelEventAndTime) {
  const name_case& c = GetParam();
  harness::work_dir dir;
  // The writer does not create directories, so the target must exist. It is "my_dir" where imdir
  // says "my dir", because blanks are replaced in the whole path and not just in the channel.
  if (*c.make_dir != '\0') std::filesystem::create_directory(c.make_dir);
  imdir = c.dir;
  imbin = c.bin;
  const auto r = write_frame(2, 1, c.lbpx, frame6, c.tup, c.tlow, c.event, c.channel);
  ASSERT_EQ(r.result, 0) << r.io.err;
  // A successful write is silent on both streams.
  EXPECT_EQ(r.io.out + r.io.err, "");
  const std::string want = c.bin ? c.head : c.head + name_time(c.tup) + c.tail;
  // lexically_normal turns ".//CAM_7_..." into "CAM_7_...", the form in which files_here lists it.
  // Comparing whole sets also shows that no second file was left behind.
  EXPECT_EQ(files_here(), std::set<std::string>{std::filesystem::path(want).lexically_normal().string()});
}

INSTANTIATE_TEST_SUITE_P(Table, ImageFilesFileName, testing::ValuesIn(name_cases), harness::by_title());

// A frame name with microseconds and one without, in UTC so the names are known.
TEST(ImageFilesFileName, ExampleInUtc) {
  // tzset makes the C library take up the new TZ, so that 1608197465 reads as Thu Dec 17 09:31:05
  // 2020 whatever the machine's own zone is. The names below can then be spelled out without
  // name_time.
  setenv("TZ", "UTC0", 1);
  tzset();
  harness::work_dir dir;
  auto r = write_frame(2, 1, 1, frame6, 1608197465, 123456, 1234, "CAM/IMG1");
  ASSERT_EQ(r.result, 0);
  EXPECT_TRUE(dir.exists("CAM_IMG1_1234_Thu_Dec_17_09:31:05_2020_123.pgm"));
  r = write_frame(2, 1, 1, frame6, 1262649600, 0, 1, "CAM");
  ASSERT_EQ(r.result, 0);
  EXPECT_TRUE(dir.exists("CAM_1_Tue_Jan__5_00:00:00_2010_0.pgm"));
}

// ctime pads a day below 10 with a blank, which becomes a second "_".
TEST(ImageFilesFileName, DayBelowTenGivesTwoUnderscores) {
  harness::work_dir dir;
  const uint32_t jan5 = 1262649600;  // 2010-01-05 00:00 UTC: day 4 or 5 in every zone
  const time_t t = jan5;
  // Checks the premise first. In ctime's "Tue Jan  5 00:00:00 2010" index 8 holds the tens digit
  // of the day, which is a blank for days 1 to 9.
  ASSERT_EQ(std::ctime(&t)[8], ' ');
  const auto r = write_frame(2, 1, 1, frame6, jan5, 0, 1, "CAM");
  ASSERT_EQ(r.result, 0);
  const std::set<std::string> names = files_here();
  ASSERT_EQ(names.size(), 1u);
  const std::string name = *names.begin();
  EXPECT_EQ(name, "CAM_1_" + name_time(jan5) + "_0.pgm");
  // One underscore stands for the separator after the month and one for the padding. Merging runs
  // of blanks would lose the second.
  EXPECT_NE(name.find("_Jan__"), std::string::npos) << name;
}

// ---------------------------------------------------------------- contents

struct content_case {
  const char* title;
  bool bin;
  int lbpx;
  int w;
  int h;
  std::string want;  // file mode: the file; binary mode: what follows the event line
};

void PrintTo(const content_case& c, std::ostream* os) { *os << c.title; }

// The pixel part is w * h * lbpx bytes long: 3 * 1 * 2 = 6 for Raw, 1 * 1 * 4 = 4 for
// BinaryFourBytes. When the product is 0 the header is still written, with nothing after it. In
// binary mode the size line has the same form at each width, without a P5 or P6 header.
const content_case content_cases[] = {
    {"Pgm", false, 1, 3, 2, printf_text("P5\n%d %d\n255\n", 3, 2) + bytes_of(frame6, 6)},
    {"Raw", false, 2, 3, 1, printf_text("%d %d %d\n", 3, 1, 2) + bytes_of(frame6, 6)},
    {"Ppm", false, 3, 1, 2, printf_text("P6\n%d %d\n255\n", 1, 2) + bytes_of(frame6, 6)},
    {"PgmOfZeroPixels", false, 1, 0, 2, "P5\n0 2\n255\n"},
    {"BinaryOneByte", true, 1, 3, 2, printf_text("%d %d %d\n", 3, 2, 1) + bytes_of(frame6, 6)},
    {"BinaryTwoBytes", true, 2, 3, 1, printf_text("%d %d %d\n", 3, 1, 2) + bytes_of(frame6, 6)},
    {"BinaryThreeBytes", true, 3, 2, 1, printf_text("%d %d %d\n", 2, 1, 3) + bytes_of(frame6, 6)},
    {"BinaryFourBytes", true, 4, 1, 1, printf_text("%d %d %d\n", 1, 1, 4) + bytes_of(frame6, 4)},
    {"BinaryZeroBytes", true, 0, 5, 5, printf_text("%d %d %d\n", 5, 5, 0)},
};

class ImageFilesFileContents : public testing::TestWithParam<content_case> {};

TEST_P(ImageFilesFileContents, AreTheHeaderAndTheFrameBytes) {
  const content_case& c = GetParam();
  harness::work_dir dir;
  imbin = c.bin;
  // This is 2^32 + 2, so an event number cut to 32 bits would show up as 2.
  const uint64_t event = 4294967298ull;
  // The value is above INT_MAX, so the event line shows 4000000000 - 2^32 = -294967296. The
  // expected text below is built with the same cast.
  const uint32_t tup = 4000000000u;  // written with "%d" in the event line
  const auto r = write_frame(c.w, c.h, c.lbpx, frame6, tup, 2500, event, "CAM");
  ASSERT_EQ(r.result, 0) << r.io.err;
  const std::set<std::string> names = files_here();
  ASSERT_EQ(names.size(), 1u);
  const std::string got = dir.read(*names.begin());
  // The event line exists in binary mode alone, since there the file name carries neither event
  // nor time. It holds the full 2500 microseconds, where a file name would show 2 milliseconds.
  if (c.bin)
    EXPECT_EQ(got, printf_text("%lu %d %d\n", event, static_cast<int>(tup), 2500) + c.want);
  else
    EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, ImageFilesFileContents, testing::ValuesIn(content_cases), harness::by_title());

TEST(ImageFilesFileContents, OtherWidthsWriteNothingInFileMode) {
  harness::work_dir dir;
  // File mode has a format for widths 1, 2 and 3. Any of these other widths is passed over with
  // result 0, so a caller cannot tell from the result that no file was made. Binary mode differs:
  // it writes width 4 and refuses -1.
  for (int lbpx : {0, 4, 5, -1}) {
    const auto r = write_frame(1, 1, lbpx, frame6, 1, 0, 1, "CAM");
    EXPECT_EQ(r.result, 0) << lbpx;
    EXPECT_EQ(r.io.out + r.io.err, "");
  }
  EXPECT_TRUE(files_here().empty());
}

TEST(ImageFilesFileContents, FileModeReplacesAFrameOfTheSameNameAndTime) {
  harness::work_dir dir;
  unsigned char second[] = {1, 2};
  ASSERT_EQ(write_frame(2, 1, 1, frame6, 100, 7000, 5, "CAM").result, 0);
  // 7000 and 7999 microseconds both give millisecond 7, so the two frames share one name. The
  // later one replaces the earlier one without an error.
  ASSERT_EQ(write_frame(2, 1, 1, second, 100, 7999, 5, "CAM").result, 0);
  const std::set<std::string> names = files_here();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(dir.read(*names.begin()), "P5\n2 1\n255\n" + bytes_of(second, 2));
}

// Binary files are continued, never truncated: from an earlier run, and
// frame after frame, whatever their widths.
TEST(ImageFilesBinaryFile, FramesAreAppended) {
  harness::work_dir dir;
  imbin = true;
  // The name is the one channel "CAM/A" maps to, so the frames below have to continue this file.
  test_support::write_file("CAM_A.bin", "earlier run\n");
  unsigned char words[] = {1, 2, 3, 4};
  ASSERT_EQ(write_frame(3, 2, 1, frame6, 1600000000, 5, 10, "CAM/A").result, 0);
  ASSERT_EQ(write_frame(1, 2, 2, words, 1600000001, 6, 11, "CAM/A").result, 0);
  ASSERT_EQ(write_frame(1, 1, 4, words, 1600000002, 7, 12, "CAM/A").result, 0);
  ASSERT_EQ(write_frame(1, 1, 1, words, 1600000003, 8, 13, "OTHER").result, 0);
  // Nothing separates the pixel bytes from the next event line. A reader has to take the length
  // from the size line: "3 2 1" means 6 bytes, after which "11 1600000001 6" starts at once.
  EXPECT_EQ(dir.read("CAM_A.bin"),
            "earlier run\n"
            "10 1600000000 5\n3 2 1\n" +
                bytes_of(frame6, 6) + "11 1600000001 6\n1 2 2\n" + bytes_of(words, 4) + "12 1600000002 7\n1 1 4\n" +
                bytes_of(words, 4));
  EXPECT_EQ(dir.read("OTHER.bin"), "13 1600000003 8\n1 1 1\n" + bytes_of(words, 1));
}

TEST(ImageFilesRawFile, FollowsTheBinaryModeForItsOpenMode) {
  harness::work_dir dir;
  std::string name = "f.raw";
  unsigned char words[] = {9, 8, 7, 6};
  EXPECT_EQ(write_raw_file(name.data(), 1, 1, 2, words), 0);
  EXPECT_EQ(write_raw_file(name.data(), 2, 1, 2, words), 0);
  EXPECT_EQ(dir.read("f.raw"), "2 1 2\n" + bytes_of(words, 4));  // "w": created anew
  // The function looks at the global imbin itself, so the same call now appends. It adds just the
  // size line and the pixels; the event line of a binary file does not come from here.
  imbin = true;
  EXPECT_EQ(write_raw_file(name.data(), 1, 1, 2, words), 0);
  EXPECT_EQ(dir.read("f.raw"), "2 1 2\n" + bytes_of(words, 4) + "1 1 2\n" + bytes_of(words, 2));
}

// ---------------------------------------------------------------- free-space guard

struct space_case {
  const char* title;
  float lim;
  uint64_t bfree;
  uint64_t blocks;
  uint64_t bavail;
  // 0 means enough space and 1 means below the limit. -1 stands both for a limit outside 0 to 95
  // and for a failed query.
  int want;
  // Whether statvfs is expected to be called. A limit outside the range must be turned down
  // without asking.
  bool consults;
};

void PrintTo(const space_case& c, std::ostream* os) { *os << c.title; }

// The free share is 100 * bfree / blocks, and reaching the limit exactly is enough: 9 of 100 fails
// a limit of 10 and 10 of 100 meets it. 999999999 of 10^10 is 9.99999999 percent, which rounds to
// 10 in single precision and passes. With no blocks the results fit floating-point division: 0 / 0
// is not a number and meets no limit, while 5 / 0 is infinite and meets 10.
const space_case space_cases[] = {
    {"LimitBelowZero", -1.0f, 500, 1000, 500, -1, false},
    {"LimitAbove95", 96.0f, 500, 1000, 500, -1, false},
    {"LimitJustAbove95", 95.01f, 500, 1000, 500, -1, false},
    {"Limit95IsAsked", 95.0f, 500, 1000, 500, 1, true},
    {"Limit95Met", 95.0f, 960, 1000, 960, 0, true},
    {"LimitZero", 0.0f, 0, 1000, 0, 0, true},
    {"BelowTheLimit", 10.0f, 9, 100, 9, 1, true},
    {"AtTheLimit", 10.0f, 10, 100, 10, 0, true},
    {"NarrowedToSinglePrecision", 10.0f, 999999999, 10000000000ull, 999999999, 0, true},
    {"ReservedBlocksCountAsFree", 10.0f, 50, 100, 0, 0, true},
    {"NoBlocksAtAll", 10.0f, 0, 0, 0, 1, true},
    {"NoBlocksAtAllLimitZero", 0.0f, 0, 0, 0, 1, true},
    {"FreeBlocksButNoTotal", 10.0f, 5, 0, 5, 0, true},
};

class ImageFilesSmallSpace : public testing::TestWithParam<space_case> {};

TEST_P(ImageFilesSmallSpace, ComparesTheFreeShareWithTheLimit) {
  const space_case& c = GetParam();
  fake_statvfs::answer(c.bfree, c.blocks, c.bavail);
  // The counter runs on across tests, so the difference is compared and not the total.
  const int before = fake_statvfs::calls();
  int got = 0;
  const auto io = harness::capture([&] { got = camera_small_space(c.lim); });
  EXPECT_EQ(got, c.want);
  EXPECT_EQ(fake_statvfs::calls() - before, c.consults ? 1 : 0);
  // Without a query the last path would be left over from an earlier call and say nothing about
  // this one.
  if (c.consults) {
    EXPECT_EQ(fake_statvfs::last_path(), "./");
  }
  EXPECT_EQ(io.out + io.err, "");
}

INSTANTIATE_TEST_SUITE_P(Table, ImageFilesSmallSpace, testing::ValuesIn(space_cases), harness::by_title());

TEST(ImageFilesSmallSpace, FailedQueryIsReported) {
  fake_statvfs::fail(EIO);
  int got = 0;
  const auto io = harness::capture([&] { got = camera_small_space(10); });
  // The same -1 as for a limit out of range; the messages are what sets the two apart.
  EXPECT_EQ(got, -1);
  EXPECT_EQ(io.err, std::string("statvfs64: ") + std::strerror(EIO) + "\n");
  EXPECT_EQ(io.out, "small_space() failed statvfs() for ./");
}

struct guard_case {
  const char* title;
  bool bin;
  bool query_fails;
};

void PrintTo(const guard_case& c, std::ostream* os) { *os << c.title; }

const guard_case guard_cases[] = {
    {"FileMode", false, false},
    {"BinaryMode", true, false},
    {"FailedQuery", false, true},
};

class ImageFilesSpaceGuard : public testing::TestWithParam<guard_case> {};

// 99 of 1000 blocks is 9.9 percent, which is refused with -5 before a file is opened. A query that
// fails counts as a full disk too, so a frame is never written on an unknown amount of free space.
TEST_P(ImageFilesSpaceGuard, RefusesEveryFrameWhenTheDiskIsNearlyFull) {
  const guard_case& c = GetParam();
  harness::work_dir dir;
  imbin = c.bin;
  if (c.query_fails)
    fake_statvfs::fail(EACCES);
  else
    fake_statvfs::answer(99, 1000, 99);
  const auto r = write_frame(2, 1, 1, frame6, 1, 0, 1, "CAM");
  EXPECT_EQ(r.result, -5);
  EXPECT_TRUE(files_here().empty());
  // Only the query's own report, when it fails.
  EXPECT_EQ(r.io.out, c.query_fails ? "small_space() failed statvfs() for ./" : "");
  EXPECT_EQ(r.io.err, c.query_fails ? std::string("statvfs64: ") + std::strerror(EACCES) + "\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Table, ImageFilesSpaceGuard, testing::ValuesIn(guard_cases), harness::by_title());

// Even a frame that writes no file is refused first.
TEST(ImageFilesSpaceGuard, ComesBeforeTheWidthCheck) {
  harness::work_dir dir;
  fake_statvfs::answer(0, 1000, 0);
  // Width 4 in file mode would return 0 if the space were sufficient, so -5 shows that the guard
  // runs ahead of the choice of format.
  EXPECT_EQ(write_frame(1, 1, 4, frame6, 1, 0, 1, "CAM").result, -5);
}

// ---------------------------------------------------------------- open failures

struct open_case {
  const char* title;
  bool bin;
  int lbpx;
};

void PrintTo(const open_case& c, std::ostream* os) { *os << c.title; }

const open_case open_cases[] = {
    {"Pgm", false, 1}, {"Raw", false, 2}, {"Ppm", false, 3}, {"Binary", true, 1}, {"BinaryWide", true, 4},
};

class ImageFilesOpenFailure : public testing::TestWithParam<open_case> {};

TEST_P(ImageFilesOpenFailure, IsReportedAndReturnsMinusTwo) {
  const open_case& c = GetParam();
  harness::work_dir dir;
  // This directory is never created, so opening fails with ENOENT in both modes. The error must
  // name the complete path, with 42000 microseconds shown as 42.
  imdir = "missing";
  imbin = c.bin;
  const auto r = write_frame(2, 1, c.lbpx, frame6, 1608197465, 42000, 9, "CAM");
  EXPECT_EQ(r.result, -2);
  // The extension follows the width in file mode; for the binary cases it is computed but not
  // used.
  const char* ext = c.lbpx == 1 ? ".pgm" : c.lbpx == 2 ? ".raw" : ".ppm";
  const std::string name = c.bin ? "missing/CAM.bin" : "missing/CAM_9_" + name_time(1608197465) + "_42" + ext;
  EXPECT_EQ(r.io.err, printf_text("grab: can't open %s: %s\n", name.c_str(), std::strerror(ENOENT)));
  EXPECT_EQ(r.io.out, "");
}

INSTANTIATE_TEST_SUITE_P(Table, ImageFilesOpenFailure, testing::ValuesIn(open_cases), harness::by_title());

TEST(ImageFilesOpenFailure, RawFileAlone) {
  harness::work_dir dir;
  std::string name = "missing/f.raw";
  int got = 0;
  // The raw writer reports an open failure itself, in the same words as a call through
  // write_image_to_file.
  const auto io = harness::capture([&] { got = write_raw_file(name.data(), 2, 1, 2, frame6); });
  EXPECT_EQ(got, -2);
  EXPECT_EQ(io.err, printf_text("grab: can't open %s: %s\n", name.c_str(), std::strerror(ENOENT)));
}

// ---------------------------------------------------------------- long names

struct long_case {
  const char* title;
  bool bin;
  std::string dir;
  // Chosen to put the name just at or just above the limit. Binary: 1 + 1 + 249 + 4 = 255. File
  // mode: 1 + 1 + 220 + 3 + 24 + 6 = 255. One more channel character gives 256.
  std::size_t channel_length;
  int name_length;  // length of the complete name; refused above 255
};

void PrintTo(const long_case& c, std::ostream* os) { *os << c.title; }

// Binary mode: dir "/" channel ".bin"; file mode with event 1 and 0 ms:
// dir "/" channel "_1_" time(24) "_0.pgm".
const long_case long_cases[] = {
    {"BinaryNameOf255", true, ".", 249, 255},
    {"BinaryNameOf256", true, ".", 250, 256},
    {"FileNameOf255", false, ".", 220, 255},
    {"FileNameOf256", false, ".", 221, 256},
    {"LongDirectory", false, "./" + std::string(298, 'd'), 3, 300 + 1 + 3 + 3 + 24 + 6},
    {"LongDirectoryBinary", true, "./" + std::string(398, 'd'), 3, 400 + 1 + 3 + 4},
};

class ImageFilesLongName : public testing::TestWithParam<long_case> {};

TEST_P(ImageFilesLongName, IsRefusedAbove255Characters) {
  const long_case& c = GetParam();
  harness::work_dir dir;
  imbin = c.bin;
  // The two long directories are not created. They need not be, because the length check must
  // refuse the name before anything is opened.
  imdir = c.dir.c_str();
  const std::string channel(c.channel_length, 'c');
  const auto r = write_frame(2, 1, 1, frame6, 1608197465, 0, 1, channel);
  if (c.name_length <= 255) {
    ASSERT_EQ(r.result, 0) << r.io.err;
    const std::set<std::string> names = files_here();
    ASSERT_EQ(names.size(), 1u);
    // files_here lists names without the "./" that the writer put in front, so it is added back to
    // compare the full length.
    EXPECT_EQ(("./" + *names.begin()).size(), static_cast<std::size_t>(c.name_length));
  } else {
    EXPECT_EQ(r.result, -2);
    // The number is the length the complete name would have had, not the length of a shortened
    // one.
    EXPECT_EQ(r.io.err, printf_text("grab: file name of %d characters is too long (at most 255) for channel %s\n",
                                    c.name_length, channel.c_str()));
    EXPECT_TRUE(files_here().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ImageFilesLongName, testing::ValuesIn(long_cases), harness::by_title());

TEST(ImageFilesLongName, ChannelOver255IsRefused) {
  for (bool bin : {false, true}) {
    harness::work_dir dir;
    imbin = bin;
    imdir = "";
    const std::string channel(256, 'c');
    const auto r = write_frame(2, 1, 1, frame6, 1, 0, 1, channel);
    // The channel has a limit of its own, checked before the complete name: with 256 characters
    // the name would be too long as well, yet the message speaks of the channel, in both modes.
    EXPECT_EQ(r.result, -2);
    EXPECT_EQ(r.io.err,
              printf_text("grab: channel name of %d characters is too long (at most 255): %s\n", 256, channel.c_str()));
  }
}

// ---------------------------------------------------------------- refused sizes

struct size_case {
  const char* title;
  bool bin;
  int w;
  int h;
  int lbpx;
  bool null_data;
};

void PrintTo(const size_case& c, std::ostream* os) { *os << c.title; }

// Checking the product of the sizes would not be enough: -2 * -1 * 2 is a plausible 4 bytes, yet
// the frame is refused for its negative sides. INT_MAX cubed is about 2^93 and does not fit in 64
// bits. A null pointer is refused as soon as there is at least one pixel byte to write.
const size_case size_cases[] = {
    {"NegativeWidth", false, -1, 2, 1, false},      {"NegativeHeight", false, 2, -2, 3, false},
    {"NegativeWidthRaw", false, -2, -1, 2, false},  {"BinaryNegativeWidth", true, -3, 1, 1, false},
    {"BinaryNegativeBytes", true, 1, 1, -1, false}, {"BinaryOverflow", true, INT_MAX, INT_MAX, INT_MAX, false},
    {"NoDataForPixels", false, 1, 1, 1, true},      {"BinaryNoDataForPixels", true, 1, 1, 2, true},
};

class ImageFilesFrameSize : public testing::TestWithParam<size_case> {};

// Nothing is opened, so a binary file gets no event line either.
TEST_P(ImageFilesFrameSize, ThatCannotBeWrittenIsRefused) {
  const size_case& c = GetParam();
  harness::work_dir dir;
  imbin = c.bin;
  const auto r = write_frame(c.w, c.h, c.lbpx, c.null_data ? nullptr : frame6, 1608197465, 0, 1, "CAM");
  EXPECT_EQ(r.result, -2);
  const char* ext = c.lbpx == 1 ? ".pgm" : c.lbpx == 2 ? ".raw" : ".ppm";
  // The name appears as the writer built it, with both slashes, since a message is compared here
  // and not a directory listing.
  const std::string name = c.bin ? ".//CAM.bin" : ".//CAM_1_" + name_time(1608197465) + "_0" + ext;
  EXPECT_EQ(r.io.err, printf_text("grab: can't write %s: invalid frame of %d x %d pixels, %d bytes each\n",
                                  name.c_str(), c.w, c.h, c.lbpx));
  EXPECT_TRUE(files_here().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ImageFilesFrameSize, testing::ValuesIn(size_cases), harness::by_title());

TEST(ImageFilesFrameSize, RawFileRefusesTooBeforeOpening) {
  harness::work_dir dir;
  std::string name = "f.raw";
  int got = 0;
  // 65536 * 65536 is 2^32, which is 0 in 32-bit arithmetic. A check on such a product would take
  // this for an empty frame and overlook the width of -1.
  const auto io = harness::capture([&] { got = write_raw_file(name.data(), 65536, 65536, -1, frame6); });
  EXPECT_EQ(got, -2);
  EXPECT_EQ(io.err, "grab: can't write f.raw: invalid frame of 65536 x 65536 pixels, -1 bytes each\n");
  EXPECT_FALSE(dir.exists("f.raw"));
}

TEST(ImageFilesFrameSize, EmptyFrameNeedsNoData) {
  harness::work_dir dir;
  std::string name = "f.raw";
  // 0 * 5 * 2 is 0 bytes, so the null pointer is never needed. The size line is still written and
  // the call succeeds.
  EXPECT_EQ(write_raw_file(name.data(), 0, 5, 2, nullptr), 0);
  EXPECT_EQ(dir.read("f.raw"), "0 5 2\n");
}

// ---------------------------------------------------------------- whole runs

// A 2024 run: the second event's number needs more than 32 bits.
const char* const camera_run =
    "generation 2024\n"
    "channel CAM8\n"
    "channel CAM16\n"
    "channel CAM24\n"
    "channel CAM32\n"
    "event 100 type 1 time 1600000000:250000\n"
    "image-block time 1700000000:999000\n"  // the files take the event header's time
    "chan CAM8 4 pulse 1 sb-time 1700000000:999000\n"
    "frame 1 6\n"
    "geometry 0 1 3 0 1 2\n"
    "pixels 0 1 2\n"
    "pixels 253 254 255\n"
    "chan CAM16 4 pulse 1\n"
    "frame 2 8\n"
    "geometry 0 1 2 0 1 2\n"
    "pixels 0x01 0x02 0xFF 0xFF 0x00 0x00 0x12 0x34\n"
    "chan CAM24 4 pulse 1\n"
    "frame 3 12\n"
    "geometry 0 1 2 0 1 2\n"
    "pixels 255 0 0 0 255 0 0 0 255 10 20 30\n"
    "chan CAM32 4 pulse 1\n"
    "frame 4 8\n"
    "geometry 0 1 2 0 1 1\n"
    "fill ramp\n"
    "event 4294967396 time 1600000001:5000\n"
    "chan CAM8 4 pulse 2\n"
    "frame 1 4\n"
    "geometry 0 1 1 0 1 4\n"
    "fill ramp\n"
    "chan CAM16 4 pulse 2\n"
    "frame 2 2\n"
    "geometry 0 1 1 0 1 1\n"
    "pixels 0xAB 0xCD\n"
    "chan CAM24 4 pulse 2\n"
    "frame 3 3\n"
    "geometry 0 1 1 0 1 1\n"
    "pixels 1 2 3\n"
    "chan CAM32 4 pulse 2\n";  // no frame: "No Image"

std::string iso(unsigned tup) { return harness::iso_date(tup); }

// The 16-bit pixel that stored bytes b0 b1 give after the byte swap, read in
// this machine's byte order.
unsigned swapped_word(unsigned char b0, unsigned char b1) {
  const unsigned char s[2] = {b1, b0};
  uint16_t v = 0;
  std::memcpy(&v, s, 2);
  return v;
}

// Each value is followed by a tab, the last one included, so {0, 1} gives "[0", tab, "1", tab,
// "]".
std::string tab_list(const std::vector<unsigned>& values) {
  std::string s = "[";
  for (unsigned v : values) s += printf_text("%d\t", v);
  return s + "]";
}

// The user_out.txt expected from camera_run, the same in both dump modes. Row 1 shows the
// 1700000000:999000 of the image lines, whereas the dumped files carry the event header's time;
// the second event gives just a header time, so row 2 shows that. One- and two-byte frames are
// listed as pixel values, three- and four-byte ones leave their column empty, and a missing frame
// reads "No Image".
std::string camera_table() {
  const std::string row1 = printf_text("[%s]%d\t\t%d:%d\t", event_name_itoa(1), 100, 1700000000, 999000) +
                           iso(1700000000) + "\t" + tab_list({0, 1, 2, 253, 254, 255}) + "\t" +
                           tab_list({swapped_word(0x01, 0x02), swapped_word(0xFF, 0xFF), swapped_word(0, 0),
                                     swapped_word(0x12, 0x34)}) +
                           "\t\t\n";
  const std::string row2 = printf_text("[%s]%lu\t\t%d:%d\t", event_name_itoa(0), 4294967396ul, 1600000001, 5000) +
                           iso(1600000001) + "\t" + tab_list({0, 1, 2, 3}) + "\t" +
                           tab_list({swapped_word(0xAB, 0xCD)}) + "\t\tNo Image\t\n";
  return "EventId\tTime\t\t\tCAM8\tCAM16\tCAM24\tCAM32\n" + row1 + row2;
}

// The explicit lengths keep the zero bytes, at which a plain literal would end. raw2 and ppm2
// contain none and need no length. The P5 and P6 headers used here are 11 characters long, which
// the binary test relies on when it cuts them off.
const std::string pgm1 = "P5\n3 2\n255\n" + std::string("\x00\x01\x02\xfd\xfe\xff", 6);
const std::string raw1 = "2 2 2\n" + std::string("\x01\x02\xff\xff\x00\x00\x12\x34", 8);
const std::string ppm1 = "P6\n2 2\n255\n" + std::string("\xff\0\0\0\xff\0\0\0\xff\x0a\x14\x1e", 12);
const std::string pgm2 = "P5\n1 4\n255\n" + std::string("\x00\x01\x02\x03", 4);
const std::string raw2 = "1 1 2\n\xab\xcd";
const std::string ppm2 = "P6\n1 1\n255\n\x01\x02\x03";

// Runs the driver as a separate process in a temporary directory that holds the script and an
// empty frames directory. GoogleTest builds a new fixture object for each test, so the runs do not
// see each other's files.
class ImageFilesCameraRun : public testing::Test {
 protected:
  void SetUp() override {
    struct statvfs st;
    // The fake answers live in this process and do not reach the driver, which asks the real file
    // system. The real call is therefore used to find out what the driver will see.
    ASSERT_EQ(fake_statvfs::real(dir_.path().c_str(), &st), 0);
    // Uses f_bfree and a tenth, in line with the guard's 10 percent. On a fuller disk the driver
    // would refuse each frame and the tests would fail for a reason outside the code.
    if (static_cast<double>(st.f_bfree) < 0.1 * static_cast<double>(st.f_blocks))
      GTEST_SKIP() << "the file system of " << dir_.path() << " is nearly full; the driver would write no frame";
    test_support::write_file(dir_.file("run.txt"), camera_run);
    std::filesystem::create_directory(dir_.file("frames"));
  }

  // The shell changes directory first, so that run.txt, frames and user_out.txt resolve inside the
  // temporary directory. words is left unquoted on purpose: the shell splits it into separate
  // driver options.
  test_support::process_result run(const std::string& words) {
    return test_support::run_process(
        {"/bin/sh", "-c", "cd '" + dir_.path() + "' && '" KVO3_DRIVER_PATH "' run.txt -- " + words});
  }

  std::string read(const std::string& name) { return test_support::read_file(dir_.file(name)); }

  std::set<std::string> frames() {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("frames")))
      names.insert(e.path().filename().string());
    return names;
  }

  test_support::temp_dir dir_;
};

TEST_F(ImageFilesCameraRun, ImdumpWritesPicturesThatNetpbmAndPilRead) {
  const auto r = run("-imdump frames");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Looked for in addition to the exit code, so that a dump error reported in the output is
  // noticed as well.
  EXPECT_EQ(r.out.find("Failed to dump"), std::string::npos) << r.out;
  EXPECT_EQ(read("user_out.txt"), camera_table());

  // Event number, then the header time 1600000000 and its 250000 microseconds as 250. The second
  // event's 5000 microseconds become 5.
  const std::string t1 = "_100_" + name_time(1600000000) + "_250";
  const std::string t2 = "_4294967396_" + name_time(1600000001) + "_5";
  // CAM32 is missing on purpose: its first frame has four bytes per pixel, for which file mode
  // writes nothing, and the second event brings it no frame.
  const std::set<std::string> want = {"CAM8" + t1 + ".pgm", "CAM16" + t1 + ".raw", "CAM24" + t1 + ".ppm",
                                      "CAM8" + t2 + ".pgm", "CAM16" + t2 + ".raw", "CAM24" + t2 + ".ppm"};
  ASSERT_EQ(frames(), want);
  EXPECT_EQ(read("frames/CAM8" + t1 + ".pgm"), pgm1);
  EXPECT_EQ(read("frames/CAM16" + t1 + ".raw"), raw1);  // the bytes as delivered, before the swap
  EXPECT_EQ(read("frames/CAM24" + t1 + ".ppm"), ppm1);
  EXPECT_EQ(read("frames/CAM8" + t2 + ".pgm"), pgm2);
  EXPECT_EQ(read("frames/CAM16" + t2 + ".raw"), raw2);
  EXPECT_EQ(read("frames/CAM24" + t2 + ".ppm"), ppm2);

  struct picture {
    std::string name;
    const char* netpbm;  // pamfile's description
    const char* pil;  // format, mode, size and pixel bytes as PIL reads them
  };
  // The .raw files are left out, as their bare size line is not a Netpbm header. PIL gives the
  // format as PPM for PGM files too; the mode, L or RGB, tells them apart.
  const picture pictures[] = {
      {"CAM8" + t1 + ".pgm", "PGM raw, 3 by 2", "PPM L 3 2 000102fdfeff"},
      {"CAM24" + t1 + ".ppm", "PPM raw, 2 by 2", "PPM RGB 2 2 ff000000ff000000ff0a141e"},
      {"CAM8" + t2 + ".pgm", "PGM raw, 1 by 4", "PPM L 1 4 00010203"},
      {"CAM24" + t2 + ".ppm", "PPM raw, 1 by 1", "PPM RGB 1 1 010203"},
  };
  for (const picture& p : pictures) {
    SCOPED_TRACE(p.name);
    const std::string path = dir_.file("frames/" + p.name);
    const auto pam = test_support::run_process({"pamfile", path});
    EXPECT_EQ(pam.exit_code, 0) << pam.err;
    EXPECT_NE(pam.out.find(p.netpbm), std::string::npos) << pam.out;
    EXPECT_NE(pam.out.find("maxval 255"), std::string::npos) << pam.out;
    // Image.open reads little more than the header, so load() is called to make PIL decode the
    // pixels. The hex dump then compares them byte by byte.
    const auto pil = test_support::run_process(
        {"/usr/bin/python3", "-c",
         "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nim.load()\n"
         "print(im.format, im.mode, im.size[0], im.size[1], im.tobytes().hex())",
         path});
    EXPECT_EQ(pil.exit_code, 0) << pil.err;
    EXPECT_EQ(pil.out, std::string(p.pil) + "\n");
  }
}

TEST_F(ImageFilesCameraRun, ImbinAppendsEveryFrameToOneFilePerChannel) {
  const auto r = run("-imbin -imdump frames");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("Failed to dump"), std::string::npos) << r.out;
  EXPECT_EQ(read("user_out.txt"), camera_table());
  // With -imbin the four-byte channel gets a file as well. The extra parentheses keep the commas
  // of the braced list from being taken as macro arguments.
  ASSERT_EQ(frames(), (std::set<std::string>{"CAM8.bin", "CAM16.bin", "CAM24.bin", "CAM32.bin"}));
  const std::string line1 = "100 1600000000 250000\n";
  const std::string line2 = "4294967396 1600000001 5000\n";
  // substr(11) drops the P5 header and leaves the pixels, in front of which binary mode puts its
  // own size line.
  EXPECT_EQ(read("frames/CAM8.bin"), line1 + "3 2 1\n" + pgm1.substr(11) + line2 + "1 4 1\n" + pgm2.substr(11));
  // raw1 and raw2 are used whole, because a .raw file already starts with the size line that
  // binary mode writes.
  EXPECT_EQ(read("frames/CAM16.bin"), line1 + raw1 + line2 + raw2);
  EXPECT_EQ(read("frames/CAM24.bin"), line1 + "2 2 3\n" + ppm1.substr(11) + line2 + "1 1 3\n" + ppm2.substr(11));
  // The ramp fills 2 * 1 * 4 = 8 bytes with 0 to 7. The second event has no frame for this channel
  // and so adds no event line either.
  EXPECT_EQ(read("frames/CAM32.bin"), line1 + "2 1 4\n" + std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8));
}

// The demo run's camera delivers frames of one and of two bytes per pixel.
TEST_F(ImageFilesCameraRun, DemoRunWritesFramesOfBothWidths) {
  // No script is named before "--", which makes the driver play its built-in demo run.
  const auto r = test_support::run_process(
      {"/bin/sh", "-c", "cd '" + dir_.path() + "' && '" KVO3_DRIVER_PATH "' -- -imdump frames"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(frames(),
            (std::set<std::string>{
                "CAMERA_1001_" + name_time(1268654400) + "_0.pgm", "CAMERA_1002_" + name_time(1268654400) + "_100.pgm",
                "CAMERA_1003_" + name_time(1268654401) + "_0.raw", "CAMERA_1006_" + name_time(1268654402) + "_500.pgm",
                // generated events; 2003 has no frame
                "CAMERA_2001_" + name_time(1268654403) + "_0.pgm", "CAMERA_2002_" + name_time(1268654403) + "_500.pgm",
                "CAMERA_2004_" + name_time(1268654404) + "_500.pgm", "CAMERA_2005_" + name_time(1268654405) + "_0.pgm",
                "CAMERA_2006_" + name_time(1268654405) + "_500.pgm"}));
  // The first six characters are the size line, 4 by 3 pixels of two bytes each, which confirms
  // that this is the wide frame.
  EXPECT_EQ(read("frames/CAMERA_1003_" + name_time(1268654401) + "_0.raw").substr(0, 6), "4 3 2\n");
}

}  // namespace
