// Full file systems: a small tmpfs mounted in a private mount namespace of
// the test process becomes the working directory (or the image directory).
// The image writer keeps its results there (-5 from the free-space guard
// below 10 percent; -2, a message and no part of the frame left for a frame
// that does not fit), the table goes on, and the output table and the
// event-ID file keep their whole rows and report their loss.
// Where the machine allows no mount namespace, the cases are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "generator.h"
#include "kvo3_daq_user.h"
#include "plugin_harness.h"
#include "standin_host.h"
#include "test_support.h"

namespace {

// A tmpfs of `size` bytes that is the working directory while it lives.
class small_disk {
 public:
  explicit small_disk(std::size_t size) : old_(std::filesystem::current_path()) {
    why_ = test_support::mount_small_disk(dir_.path(), size);
    if (!why_.empty()) return;
    mounted_ = true;
    std::filesystem::current_path(dir_.path());
  }
  ~small_disk() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  small_disk(const small_disk&) = delete;
  small_disk& operator=(const small_disk&) = delete;

  // Empty when the disk is in place, else why it is not.
  const std::string& unavailable() const { return why_; }
  const std::string& path() const { return dir_.path(); }

  // Fills the disk with a file until `blocks` blocks are left free.
  void fill_leaving(unsigned long blocks) {
    struct statvfs st;
    ASSERT_EQ(statvfs(".", &st), 0);
    ASSERT_GT(st.f_bfree, blocks);
    const std::size_t bytes = (st.f_bfree - blocks) * st.f_bsize;
    std::ofstream("filler", std::ios::binary) << std::string(bytes, 'x');
    ASSERT_EQ(statvfs(".", &st), 0);
    ASSERT_LE(st.f_bfree, blocks);
  }

  static double free_percent() {
    struct statvfs st;
    if (statvfs(".", &st) != 0) return -1;
    return 100.0 * static_cast<double>(st.f_bfree) / static_cast<double>(st.f_blocks);
  }

 private:
  test_support::temp_dir dir_;
  std::filesystem::path old_;
  std::string why_;
  bool mounted_ = false;
};

#define REQUIRE_DISK(d) \
  if (!(d).unavailable().empty()) GTEST_SKIP() << "no private tmpfs: " << (d).unavailable()

constexpr std::size_t disk_bytes = 1 << 20;  // 256 blocks of 4 KiB

// A camera of w x h one-byte pixels in `events` events.
std::string camera_run(int w, int h, int events) {
  std::string s = "channel CAM\n";
  for (int e = 1; e <= events; ++e) {
    s += "event " + std::to_string(e) + " time 1262304000:" + std::to_string(e * 1000) + "\n";
    s += "chan CAM 4 pulse " + std::to_string(e) + "\n";
    s += "frame 1 " + std::to_string(w * h) + "\ngeometry 0 1 " + std::to_string(w) + " 0 1 " + std::to_string(h) +
         "\nfill ramp\n";
  }
  return s;
}

std::vector<unsigned char> ramp(std::size_t n) {
  std::vector<unsigned char> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<unsigned char>(k);
  return v;
}

struct guard_case {
  std::string title;
  int free_blocks;  // of the disk's 256
  int lbpx;
  bool bin;
  int result;  // of write_image_to_file
  friend void PrintTo(const guard_case& c, std::ostream* os) { *os << c.title; }
};

class NearlyFullDisk : public testing::TestWithParam<guard_case> {};

// Below ten percent free the writer refuses the frame, silently and without
// creating a file; at ten percent it writes.
TEST_P(NearlyFullDisk, RefusesFramesBelowTenPercent) {
  const guard_case& c = GetParam();
  small_disk disk(disk_bytes);
  REQUIRE_DISK(disk);
  disk.fill_leaving(c.free_blocks);
  if (c.result != 0)
    ASSERT_LT(small_disk::free_percent(), 10.0);
  else
    ASSERT_GE(small_disk::free_percent(), 10.0);
  imbin = c.bin;
  std::vector<unsigned char> px = ramp(16 * static_cast<std::size_t>(c.lbpx));
  time_stamp tm{1262304000, 5000};
  char channel[] = "CAM";
  int r = 1;
  const auto io = harness::capture([&] { r = write_image_to_file(4, 4, c.lbpx, px.data(), &tm, 7, channel); });
  EXPECT_EQ(r, c.result);
  EXPECT_EQ(io.out, "");
  EXPECT_EQ(io.err, "");
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(".")) files += e.path().filename() != "filler" ? 1 : 0;
  EXPECT_EQ(files, c.result == 0 ? 1u : 0u);
}

// 25 free blocks are 9.8 percent of the disk, 26 are 10.2 percent.
INSTANTIATE_TEST_SUITE_P(Table, NearlyFullDisk,
                         testing::Values(guard_case{"Pgm", 25, 1, false, -5}, guard_case{"Raw", 25, 2, false, -5},
                                         guard_case{"Ppm", 25, 3, false, -5}, guard_case{"Bin", 25, 1, true, -5},
                                         guard_case{"PgmAtTenPercent", 26, 1, false, 0},
                                         guard_case{"BinAtTenPercent", 26, 1, true, 0}),
                         harness::by_title());

struct cut_case {
  std::string title;
  bool bin;
  friend void PrintTo(const cut_case& c, std::ostream* os) { *os << c.title; }
};

class FrameLargerThanTheDisk : public testing::TestWithParam<cut_case> {};

// The guard passes on an empty disk; the frame's bytes then run out of
// space: the writer says so, returns -2 and leaves no part of the frame (a
// .bin file goes back to the frames it held before).
TEST_P(FrameLargerThanTheDisk, IsReportedAndLeavesNoPartOfIt) {
  small_disk disk(disk_bytes);
  REQUIRE_DISK(disk);
  imbin = GetParam().bin;
  time_stamp tm{1262304000, 5000};
  char channel[] = "CAM";
  std::string before;  // the .bin file's frames before the large one
  if (imbin) {
    std::vector<unsigned char> small = ramp(64);
    ASSERT_EQ(write_image_to_file(8, 8, 1, small.data(), &tm, 6, channel), 0);
    before = test_support::read_file("CAM.bin");
    ASSERT_EQ(before, "6 1262304000 5000\n8 8 1\n" + std::string(small.begin(), small.end()));
  }
  const int w = 1024, h = 2048;  // 2 MiB of pixels
  std::vector<unsigned char> px = ramp(static_cast<std::size_t>(w) * h);
  int r = 1;
  const auto io = harness::capture([&] { r = write_image_to_file(w, h, 1, px.data(), &tm, 7, channel); });
  EXPECT_EQ(r, -2);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename());
  if (imbin) {
    EXPECT_EQ(io.err, harness::printf_text("grab: can't write %s: %s\n", ".//CAM.bin", std::strerror(ENOSPC)));
    EXPECT_EQ(names, std::vector<std::string>{"CAM.bin"});
    EXPECT_TRUE(test_support::read_file("CAM.bin") == before);
  } else {
    EXPECT_EQ(io.err.rfind("grab: can't write .//CAM_7_", 0), 0u) << io.err;
    EXPECT_NE(io.err.find(".pgm: " + std::string(std::strerror(ENOSPC)) + "\n"), std::string::npos) << io.err;
    EXPECT_EQ(names, std::vector<std::string>{});
  }
  EXPECT_EQ(io.out, "");
  // The space is free again: the guard lets the next frame through.
  EXPECT_GT(small_disk::free_percent(), 90.0);
}

INSTANTIATE_TEST_SUITE_P(Table, FrameLargerThanTheDisk,
                         testing::Values(cut_case{"FileMode", false}, cut_case{"BinaryMode", true}),
                         harness::by_title());

// Image files in a directory on a small file system of its own (the working
// directory, which the free-space guard looks at, is roomy): the frames that
// fit are written whole, each one that does not is reported on standard
// error and by the cell, and leaves nothing behind; the table is as on a
// roomy disk.
TEST_P(FrameLargerThanTheDisk, ImageDirectoryOfItsOwnKeepsWholeFramesOnly) {
  const bool bin = GetParam().bin;
  const int events = 4;
  const std::string run = camera_run(512, 512, events);  // 256 KiB frames
  std::vector<std::string> words = {"-imdump", "img"};
  if (bin) words.push_back("-imbin");
  std::vector<std::pair<std::string, std::string>> roomy_files;  // name, content
  std::string roomy_table;
  {
    harness::work_dir roomy;
    std::filesystem::create_directory("img");
    auto model = harness::parse_run(run);
    const auto r = harness::run_plugin(model, words);
    ASSERT_EQ(r.err, "");
    roomy_table = roomy.read("user_out.txt");
    for (const auto& e : std::filesystem::directory_iterator("img"))
      roomy_files.emplace_back(e.path().filename(), test_support::read_file(e.path()));
    std::sort(roomy_files.begin(), roomy_files.end());
  }
  ASSERT_EQ(roomy_files.size(), bin ? 1u : static_cast<std::size_t>(events));

  small_disk disk(1 << 20);
  REQUIRE_DISK(disk);
  disk.fill_leaving(100);  // 400 KiB: one frame and a part of the next
  harness::work_dir roomy;
  ASSERT_EQ(symlink(disk.path().c_str(), "img"), 0);
  auto model = harness::parse_run(run);
  const auto r = harness::run_plugin(model, words);
  EXPECT_EQ(r.init, 0);
  EXPECT_EQ(r.loops, std::vector<int>(events, 0));
  EXPECT_TRUE(roomy.read("user_out.txt") == roomy_table);

  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : std::filesystem::directory_iterator("img"))
    if (e.path().filename() != "filler") files.emplace_back(e.path().filename(), test_support::read_file(e.path()));
  std::sort(files.begin(), files.end());
  // The first frame, whole.
  ASSERT_EQ(files.size(), 1u);
  const std::size_t frame_bytes = roomy_files.back().second.size() / (bin ? events : 1);
  if (bin) {
    EXPECT_EQ(files[0].first, "CAM.bin");
    EXPECT_TRUE(files[0].second == roomy_files[0].second.substr(0, frame_bytes));
  } else {
    EXPECT_TRUE(files[0] == roomy_files[0]);
  }
  // Every later frame: a message on standard error, one from the cell.
  std::string want_err;
  for (int e = 2; e <= events; ++e) {
    const std::string name = bin ? "img/CAM.bin" : "img/" + roomy_files[static_cast<std::size_t>(e - 1)].first;
    want_err += harness::printf_text("grab: can't write %s: %s\n", name.c_str(), std::strerror(ENOSPC));
  }
  EXPECT_EQ(r.err, want_err);
  std::size_t reported = 0;
  for (std::size_t p = 0; (p = r.out.find("Failed to dump image CAM to file\n", p)) != std::string::npos; ++p)
    ++reported;
  EXPECT_EQ(reported, static_cast<std::size_t>(events - 1));
}

// Frames small enough to stay in the stream's buffer meet the full disk
// only when the file is closed; that is caught too. The image directory is
// on the full disk, the working directory is not.
TEST_P(FrameLargerThanTheDisk, FailedCloseIsReportedAndLeavesNoPartOfIt) {
  imbin = GetParam().bin;
  small_disk disk(1 << 20);
  REQUIRE_DISK(disk);
  harness::work_dir roomy;
  const std::string dir = disk.path();
  imdir = dir.c_str();
  time_stamp tm{1262304000, 5000};
  char channel[] = "CAM";
  std::vector<unsigned char> px = ramp(16);
  {
    // Everything left, to the last block, goes to the filler.
    struct statvfs st;
    ASSERT_EQ(statvfs(dir.c_str(), &st), 0);
    std::ofstream(dir + "/filler", std::ios::binary) << std::string(st.f_bfree * st.f_bsize, 'x');
    ASSERT_EQ(statvfs(dir.c_str(), &st), 0);
    ASSERT_EQ(st.f_bfree, 0u);
  }
  int r = 1;
  const auto io = harness::capture([&] { r = write_image_to_file(4, 4, 1, px.data(), &tm, 7, channel); });
  EXPECT_EQ(r, -2);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  if (imbin)
    EXPECT_EQ(io.err, harness::printf_text("grab: can't write %s/CAM.bin: %s\n", dir.c_str(), std::strerror(ENOSPC)));
  else
    EXPECT_EQ(io.err.rfind("grab: can't write " + dir + "/CAM_7_", 0), 0u) << io.err;
  // The file the frame made is gone.
  EXPECT_EQ(names, std::vector<std::string>{"filler"});
}

// A whole run whose frames fill the disk: the first frame is written, each
// later one does not fit beside it and is taken back out, and the table (on
// another file system) is the same as on a roomy disk.
TEST(FullDiskRun, TableGoesOnWhileFramesAreRefused) {
  const int events = 5;
  auto model = harness::parse_run(camera_run(512, 1024, events));  // 512 KiB frames
  test_support::temp_dir elsewhere;
  const std::string table = elsewhere.file("t.txt");
  std::string roomy_table;
  std::string first_frame;
  {
    harness::work_dir roomy;
    auto again = model;
    const auto r = harness::run_plugin(again, {"-out", table, "-imdump", "."});
    ASSERT_EQ(r.init, 0);
    ASSERT_EQ(r.out.find("Failed to dump image"), std::string::npos);
    roomy_table = test_support::read_file(table);
    for (const auto& e : std::filesystem::directory_iterator("."))
      if (e.path().filename().string().rfind("CAM_1_", 0) == 0) first_frame = test_support::read_file(e.path());
  }
  ASSERT_FALSE(first_frame.empty());
  small_disk disk(disk_bytes);
  REQUIRE_DISK(disk);
  const auto r = harness::run_plugin(model, {"-out", table, "-imdump", "."});
  EXPECT_EQ(r.init, 0);
  EXPECT_EQ(r.loops, std::vector<int>(events, 0));
  EXPECT_EQ(r.end, 0);
  EXPECT_EQ(test_support::read_file(table), roomy_table);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("CAM_1_", 0), 0u);
  EXPECT_TRUE(test_support::read_file(names[0]) == first_frame);
  std::size_t refused = 0;
  for (std::size_t p = 0; (p = r.out.find("Failed to dump image CAM to file\n", p)) != std::string::npos; ++p)
    ++refused;
  EXPECT_EQ(refused, static_cast<std::size_t>(events - 1));
  std::size_t reported = 0;
  const std::string tail = ".pgm: " + std::string(std::strerror(ENOSPC)) + "\n";
  for (std::size_t p = 0; (p = r.err.find("grab: can't write ./CAM_", p)) != std::string::npos; ++p) {
    ++reported;
    EXPECT_EQ(r.err.compare(r.err.find('\n', p) + 1 - tail.size(), tail.size(), tail), 0) << r.err;
  }
  EXPECT_EQ(reported, static_cast<std::size_t>(events - 1));
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Events 1 to n, each with a value for A and the pulse number of the event;
// B (sub-channel 1) is listed but never present.
std::string numbered_events(int n) {
  std::string run = "channel A\nchannel B 1\n";
  for (int e = 1; e <= n; ++e)
    run += "event " + std::to_string(e) + "\nchan A 2 pulse " + std::to_string(e) + "\nsingle 1.5\n";
  return run;
}

struct files {
  std::string table;
  std::string ids;
};

// The table and the event-ID file of the run on a roomy disk.
files roomy_run(const std::string& run, const std::vector<std::string>& words) {
  harness::work_dir dir;
  auto model = harness::parse_run(run);
  const auto r = harness::run_plugin(model, words);
  EXPECT_EQ(r.err, "");
  return {dir.read("user_out.txt"), dir.read("user_evids.txt")};
}

// A 2010 run driven here, so that `after(k)` can act after event k (from 1).
harness::run_outcome run_with(standin::run_model& model, const std::vector<std::string>& words,
                              const std::function<void(int)>& after) {
  static std::deque<std::string> kept;  // the plug-in keeps pointers into its words
  std::vector<char*> argv;
  kept.push_back("host");
  argv.push_back(kept.back().data());
  for (const std::string& w : words) {
    kept.push_back(w);
    argv.push_back(kept.back().data());
  }
  argv.push_back(nullptr);
  harness::run_outcome r;
  standin::reader_2010 reader(model);
  standin::event_accessor accessor;
  const auto io = harness::capture([&] {
    r.init = kvo3_user_init_2010(static_cast<int>(argv.size()) - 1, argv.data(), &reader);
    if (r.init < 0) return;
    standin::event_source events(model);
    while (standin::event_data* ev = events.next()) {
      accessor.set_event(*ev);
      r.loops.push_back(kvo3_user_loop(&accessor));
      after(static_cast<int>(r.loops.size()));
    }
    r.end = kvo3_user_end_2010(&reader);
  });
  r.out = io.out;
  r.err = io.err;
  return r;
}

const std::string no_space = std::strerror(ENOSPC);

// What the table and the event-ID file lose on a disk that fills up: each
// stops at its first failed write and keeps the whole rows (lines) before
// it; the message and the run-end summary name the first one lost.
TEST(FullDiskRun, TableAndEventIdsKeepTheirWholeRowsAndSayWhereTheyStop) {
  const int events = 20000;
  const files want = roomy_run(numbered_events(events), {"-evstat"});
  small_disk disk(64 << 10);
  REQUIRE_DISK(disk);
  auto model = harness::parse_run(numbered_events(events));
  const auto r = harness::run_plugin(model, {"-evstat"});
  EXPECT_EQ(r.init, 0);
  EXPECT_EQ(r.loops, std::vector<int>(events, 0));
  EXPECT_EQ(r.end, 0);

  // The header row and rows 1 .. kept - 1 are whole on the disk; row k holds event k.
  const std::string table = test_support::read_file("user_out.txt");
  const std::size_t kept = line_count(table);
  ASSERT_GE(kept, 2u);
  ASSERT_LT(kept, static_cast<std::size_t>(events) + 1);
  EXPECT_TRUE(table == test_support::first_lines(want.table, kept));
  const std::string table_loss = "rows from event " + std::to_string(kept) + " on are lost";

  // The disk stays full: the event-ID file keeps the lines that fit, if any.
  const std::string ids = test_support::read_file("user_evids.txt");
  const std::size_t id_lines = line_count(ids);
  ASSERT_LT(id_lines, 2u);
  EXPECT_TRUE(ids == test_support::first_lines(want.ids, id_lines));
  const std::string id_loss = "lines from channel " + std::to_string(id_lines) + " on are lost";

  std::vector<std::string> lines;
  std::istringstream err(r.err);
  for (std::string l; std::getline(err, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "kvo3_daq_user: failed to write ./user_evids.txt: " + no_space + "; " + id_loss,
                       "kvo3_daq_user: failed to write ./user_out.txt: " + no_space + "; " + table_loss}));
  // The summary repeats both, after its statistics.
  const std::size_t stats = r.out.find("   Bad chans: 0\n");
  ASSERT_NE(stats, std::string::npos);
  EXPECT_EQ(r.out.substr(stats + std::strlen("   Bad chans: 0\n")),
            "kvo3_user_end(): ./user_evids.txt: " + id_loss + " !!!\n" +
                "kvo3_user_end(): ./user_out.txt: " + table_loss + " !!!\n");
  EXPECT_EQ(fd, nullptr);
  EXPECT_EQ(fdids, nullptr);
}

// A disk that fills and then frees up again: the table takes no text after
// its first failed write, so it stays a clean prefix of whole rows, without
// a hole or a glued fragment; the event-ID file, written when there is room
// again, is whole.
TEST(FullDiskRun, DiskThatFreesUpLeavesNoHole) {
  const int events = 12000;
  const int freed_after = 8000;
  const files want = roomy_run(numbered_events(events), {"-evstat"});
  ASSERT_GT(want.table.size(), std::size_t{512} << 10);
  small_disk disk(2 << 20);
  REQUIRE_DISK(disk);
  disk.fill_leaving(64);  // 256 KiB free
  auto model = harness::parse_run(numbered_events(events));
  bool freed = false;
  const auto r = run_with(model, {"-evstat"}, [&](int k) {
    if (k == freed_after) freed = std::filesystem::remove("filler");
  });
  ASSERT_TRUE(freed);
  EXPECT_EQ(r.init, 0);
  EXPECT_EQ(r.loops, std::vector<int>(events, 0));
  EXPECT_EQ(r.end, 0);

  const std::string table = test_support::read_file("user_out.txt");
  const std::size_t kept = line_count(table);
  ASSERT_GE(kept, 2u);
  ASSERT_LE(kept, static_cast<std::size_t>(freed_after));  // the first failure came before the disk freed up
  EXPECT_TRUE(table == test_support::first_lines(want.table, kept));
  const std::string loss = "rows from event " + std::to_string(kept) + " on are lost";
  EXPECT_EQ(r.err, "kvo3_daq_user: failed to write ./user_out.txt: " + no_space + "; " + loss + "\n");
  EXPECT_NE(r.out.find("kvo3_user_end(): ./user_out.txt: " + loss + " !!!\n"), std::string::npos);
  EXPECT_TRUE(test_support::read_file("user_evids.txt") == want.ids);
  EXPECT_EQ(r.out.find("user_evids.txt: lines"), std::string::npos);
}

// The event-ID file alone on a disk with room for some of its lines.
TEST(FullDiskRun, EventIdFileKeepsItsWholeLines) {
  std::string run = "channel A\nchannel B\nchannel C\n";
  for (int e = 1; e <= 20000; ++e) {
    run += "event " + std::to_string(e) + "\n";
    for (const char* c : {"A", "B", "C"}) run += std::string("chan ") + c + " 1 pulse " + std::to_string(e) + "\n";
  }
  const files want = roomy_run(run, {"-evstat", "-nodump"});
  ASSERT_EQ(line_count(want.ids), 3u);
  small_disk disk(512 << 10);
  REQUIRE_DISK(disk);
  // Room for the first line (some 110 kB) and not for the second.
  disk.fill_leaving(40);
  auto model = harness::parse_run(run);
  const auto r = harness::run_plugin(model, {"-evstat", "-nodump"});
  EXPECT_EQ(r.end, 0);
  const std::string ids = test_support::read_file("user_evids.txt");
  const std::size_t kept = line_count(ids);
  EXPECT_EQ(kept, 1u);
  EXPECT_TRUE(ids == test_support::first_lines(want.ids, kept));
  const std::string loss = "lines from channel " + std::to_string(kept) + " on are lost";
  EXPECT_EQ(r.err, "kvo3_daq_user: failed to write ./user_evids.txt: " + no_space + "; " + loss + "\n");
  EXPECT_NE(r.out.find("kvo3_user_end(): ./user_evids.txt: " + loss + " !!!\n"), std::string::npos);
  EXPECT_EQ(fdids, nullptr);
}

}  // namespace
