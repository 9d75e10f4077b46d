// Full file systems: a small tmpfs mounted in a private mount namespace of
// the test process becomes the working directory. The image writer keeps
// its results there (-5 from the free-space guard below 10 percent; a
// frame that does not fit is cut short without being noticed), the table
// goes on, and the output table and the event-ID file report their loss.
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

bool write_text(const char* path, const std::string& text) {
  const int f = open(path, O_WRONLY);
  if (f < 0) return false;
  const bool ok = write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(f);
  return ok;
}

// A private mount namespace for this process: as root directly, otherwise
// inside a new user namespace. Empty on success, else why not.
std::string enter_mount_namespace() {
  if (unshare(CLONE_NEWNS) != 0) {
    const int first = errno;
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return std::string("unshare: ") + std::strerror(first) + ", with a user namespace: " + std::strerror(errno);
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "cannot map the user namespace";
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making mounts private: ") + std::strerror(errno);
  return {};
}

// A tmpfs of `size` bytes that is the working directory while it lives.
class small_disk {
 public:
  explicit small_disk(std::size_t size) : old_(std::filesystem::current_path()) {
    why_ = enter_mount_namespace();
    if (!why_.empty()) return;
    const std::string options = "size=" + std::to_string(size) + ",mode=0700";
    if (mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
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

#define REQUIRE_DISK(d)                                                                  \
  if (!(d).unavailable().empty()) GTEST_SKIP() << "no private tmpfs: " << (d).unavailable()

constexpr std::size_t disk_bytes = 1 << 20;  // 256 blocks of 4 KiB

std::size_t file_size(const std::string& name) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(name, ec);
  return ec ? 0 : static_cast<std::size_t>(n);
}

// A camera of w x h one-byte pixels in `events` events.
std::string camera_run(int w, int h, int events) {
  std::string s = "channel CAM\n";
  for (int e = 1; e <= events; ++e) {
    s += "event " + std::to_string(e) + " time 1262304000:" + std::to_string(e * 1000) + "\n";
    s += "chan CAM 4 pulse " + std::to_string(e) + "\n";
    s += "frame 1 " + std::to_string(w * h) + "\ngeometry 0 1 " + std::to_string(w) + " 0 1 " +
         std::to_string(h) + "\nfill ramp\n";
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
  int lbpx;
  bool bin;
  friend void PrintTo(const guard_case& c, std::ostream* os) { *os << c.title; }
};

class NearlyFullDisk : public testing::TestWithParam<guard_case> {};

TEST_P(NearlyFullDisk, RefusesFramesBelowTenPercent) {
  small_disk disk(disk_bytes);
  REQUIRE_DISK(disk);
  disk.fill_leaving(25);  // 25 of 256 blocks: 9.8 percent
  ASSERT_LT(small_disk::free_percent(), 10.0);
  imbin = GetParam().bin;
  std::vector<unsigned char> px = ramp(16 * 3);
  time_stamp tm{1262304000, 5000};
  char channel[] = "CAM";
  int r = 0;
  const auto io = harness::capture(
      [&] { r = write_image_to_file(4, 4, GetParam().lbpx, px.data(), &tm, 7, channel); });
  EXPECT_EQ(r, -5);
  EXPECT_EQ(io.out, "");
  EXPECT_EQ(io.err, "");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"filler"});
}

INSTANTIATE_TEST_SUITE_P(Table, NearlyFullDisk,
                         testing::Values(guard_case{"Pgm", 1, false}, guard_case{"Raw", 2, false},
                                         guard_case{"Ppm", 3, false}, guard_case{"Bin", 1, true}),
                         harness::by_title());

TEST(NearlyFullDisk, TenPercentFreeStillWrites) {
  small_disk disk(disk_bytes);
  REQUIRE_DISK(disk);
  disk.fill_leaving(26);  // 26 of 256 blocks: 10.2 percent
  ASSERT_GE(small_disk::free_percent(), 10.0);
  std::vector<unsigned char> px = ramp(16);
  time_stamp tm{1262304000, 5000};
  char channel[] = "CAM";
  int r = 1;
  harness::capture([&] { r = write_image_to_file(4, 4, 1, px.data(), &tm, 7, channel); });
  EXPECT_EQ(r, 0);
}

struct cut_case {
  std::string title;
  bool bin;
  friend void PrintTo(const cut_case& c, std::ostream* os) { *os << c.title; }
};

class FrameLargerThanTheDisk : public testing::TestWithParam<cut_case> {};

// The guard passes on an empty disk; the frame's bytes then run out of
// space. That is not detected: the writer returns 0 and the file is short.
TEST_P(FrameLargerThanTheDisk, IsCutShortWithoutAnError) {
  small_disk disk(disk_bytes);
  REQUIRE_DISK(disk);
  imbin = GetParam().bin;
  const int w = 1024, h = 2048;  // 2 MiB of pixels
  std::vector<unsigned char> px = ramp(static_cast<std::size_t>(w) * h);
  time_stamp tm{1262304000, 5000};
  char channel[] = "CAM";
  int r = 1;
  const auto io = harness::capture([&] { r = write_image_to_file(w, h, 1, px.data(), &tm, 7, channel); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(io.err, "");
  std::string name;
  for (const auto& e : std::filesystem::directory_iterator(".")) name = e.path().filename();
  ASSERT_FALSE(name.empty());
  EXPECT_GT(file_size(name), 0u);
  EXPECT_LT(file_size(name), static_cast<std::size_t>(w) * h);
  // What did reach the disk is the file's head and the frame's first bytes.
  const std::string head = GetParam().bin ? "7 1262304000 5000\n" + std::to_string(w) + " " + std::to_string(h) + " 1\n"
                                          : "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  const std::string got = test_support::read_file(name);
  ASSERT_GE(got.size(), head.size());
  EXPECT_EQ(got.substr(0, head.size()), head);
  EXPECT_EQ(got.substr(head.size()),
            std::string(reinterpret_cast<const char*>(px.data()), got.size() - head.size()));
  // The disk is full now: the next frame meets the guard.
  r = 1;
  harness::capture([&] { r = write_image_to_file(w, h, 1, px.data(), &tm, 8, channel); });
  EXPECT_EQ(r, -5);
}

INSTANTIATE_TEST_SUITE_P(Table, FrameLargerThanTheDisk,
                         testing::Values(cut_case{"FileMode", false}, cut_case{"BinaryMode", true}),
                         harness::by_title());

// A whole run whose frames fill the disk: the first frame is cut short,
// the later ones are refused by the guard, and the table (on another file
// system) is the same as on a roomy disk.
TEST(FullDiskRun, TableGoesOnWhileFramesAreRefused) {
  const int events = 5;
  auto model = harness::parse_run(camera_run(512, 1024, events));  // 512 KiB frames
  test_support::temp_dir elsewhere;
  const std::string table = elsewhere.file("t.txt");
  std::string roomy_table;
  {
    harness::work_dir roomy;
    auto again = model;
    const auto r = harness::run_plugin(again, {"-out", table, "-imdump", "."});
    ASSERT_EQ(r.init, 0);
    ASSERT_EQ(r.out.find("Failed to dump image"), std::string::npos);
    roomy_table = test_support::read_file(table);
  }
  small_disk disk(disk_bytes);
  REQUIRE_DISK(disk);
  const auto r = harness::run_plugin(model, {"-out", table, "-imdump", "."});
  EXPECT_EQ(r.init, 0);
  EXPECT_EQ(r.loops, std::vector<int>(events, 0));
  EXPECT_EQ(r.end, 0);
  EXPECT_EQ(test_support::read_file(table), roomy_table);
  // The first frame fits in 1 MiB and the second is cut short; from the
  // third on the disk is full.
  std::size_t refused = 0;
  for (std::size_t p = 0; (p = r.out.find("Failed to dump image CAM to file\n", p)) != std::string::npos; ++p)
    ++refused;
  EXPECT_EQ(refused, static_cast<std::size_t>(events - 2));
  EXPECT_EQ(r.err, "");
}

// The first `n` lines of `text`.
std::string first_lines(const std::string& text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t k = 0; k < n; ++k) {
    at = text.find('\n', at);
    if (at == std::string::npos) return text;
    ++at;
  }
  return text.substr(0, at);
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
  EXPECT_TRUE(table == first_lines(want.table, kept));
  const std::string table_loss = "rows from event " + std::to_string(kept) + " on are lost";

  // The disk stays full: the event-ID file keeps the lines that fit, if any.
  const std::string ids = test_support::read_file("user_evids.txt");
  const std::size_t id_lines = line_count(ids);
  ASSERT_LT(id_lines, 2u);
  EXPECT_TRUE(ids == first_lines(want.ids, id_lines));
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
  EXPECT_TRUE(table == first_lines(want.table, kept));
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
  EXPECT_TRUE(ids == first_lines(want.ids, kept));
  const std::string loss = "lines from channel " + std::to_string(kept) + " on are lost";
  EXPECT_EQ(r.err, "kvo3_daq_user: failed to write ./user_evids.txt: " + no_space + "; " + loss + "\n");
  EXPECT_NE(r.out.find("kvo3_user_end(): ./user_evids.txt: " + loss + " !!!\n"), std::string::npos);
  EXPECT_EQ(fdids, nullptr);
}

}  // namespace
