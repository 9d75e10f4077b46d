// Outputs that stay whole and honest when things go wrong around them:
// a table on a FIFO or pipe whose reader goes away, a file system whose
// write-back fails, an exit in the middle of a row longer than the writer's
// buffer, and a process that dies while it writes a frame.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "kvo3_daq_user.h"
#include "plugin_harness.h"
#include "statvfs_interposer.h"
#include "test_support.h"
#include "text_writer.h"

namespace {

// 4000 events of three values and a 16 x 16 camera: some 4 MB of rows.
const std::string many_rows =
    "channels 3 V\nchannel CAM\ngenerate 4000 seed 9 time 1268654400:0\n"
    "gen-single V count 3\ngen-image CAM 16 16 1\n";

std::size_t count_lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

struct driver_result {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs the stand-in driver over `run_file` with the plug-in words `words`
// in the working directory and waits for it, without a time limit (the
// test's own limit ends a hang). `in_child` runs in the child before the
// driver starts; `stdout_fd`, when not -1, is the driver's standard output.
driver_result run_driver(const std::string& run_file, const std::vector<std::string>& words,
                         const std::function<void()>& in_child = {}, int stdout_fd = -1) {
  test_support::temp_dir logs;
  const std::string out = logs.file("out"), err = logs.file("err");
  std::vector<std::string> args = {KVO3_DRIVER_PATH, run_file, "--"};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int o = stdout_fd >= 0 ? stdout_fd : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(in, 0) < 0) _exit(126);
    if (in_child) in_child();
    execv(argv[0], argv.data());
    _exit(127);
  }
  driver_result r;
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "cannot run the driver: " << std::strerror(errno);
    return r;
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (stdout_fd < 0) r.out = test_support::read_file(out);
  r.err = test_support::read_file(err);
  return r;
}

// The table that a complete run writes, through the driver.
std::string reference_table(const std::string& run_file, std::vector<std::string> words) {
  words.insert(words.end(), {"-out", "reference.txt"});
  const driver_result r = run_driver(run_file, words);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string table = test_support::read_file("reference.txt");
  std::filesystem::remove("reference.txt");
  return table;
}

// The event named by "... rows from event N on are lost" on the first line
// of `err` that names `file`; 0 when there is none.
unsigned long lost_from(const std::string& err, const std::string& file) {
  const std::regex line("kvo3_daq_user: failed to write " + file + ": " + std::strerror(EPIPE) +
                        "; rows from event ([0-9]+) on are lost\n");
  std::smatch m;
  return std::regex_search(err, m, line) ? std::stoul(m[1]) : 0;
}

// A FIFO whose reader (a process of its own) reads 100 kB and goes away:
// the plug-in's next write fails with EPIPE, the run goes on to its end
// with the message and its repeat, and the host's SIGPIPE disposition
// (the default: death) never strikes.
TEST(PipeOutput, FifoWhoseReaderGoesAwayEndsTheRunWithTheMessage) {
  harness::work_dir dir;
  test_support::write_file("big.run", many_rows);
  const std::string want = reference_table("big.run", {});
  ASSERT_GT(want.size(), std::size_t{1} << 20);
  ASSERT_EQ(mkfifo("t.fifo", 0600), 0);
  std::fflush(nullptr);
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    const int in = open("t.fifo", O_RDONLY);
    const int keep = open("read.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || keep < 0) _exit(1);
    char buf[4096];
    for (std::size_t total = 0; total < 100000;) {
      const ssize_t got = read(in, buf, std::min(sizeof buf, 100000 - total));
      if (got <= 0) _exit(2);
      if (write(keep, buf, static_cast<std::size_t>(got)) != got) _exit(3);
      total += static_cast<std::size_t>(got);
    }
    _exit(0);
  }
  const driver_result r = run_driver("big.run", {"-out", "t.fifo"});
  int reader_status = 0;
  ASSERT_EQ(waitpid(reader, &reader_status, 0), reader);
  ASSERT_TRUE(WIFEXITED(reader_status) && WEXITSTATUS(reader_status) == 0);

  EXPECT_EQ(r.status, 0) << r.err;
  const unsigned long first_lost = lost_from(r.err, "t.fifo");
  ASSERT_GE(first_lost, 2u) << r.err;
  EXPECT_LE(first_lost, 4000u);
  EXPECT_NE(r.out.find("kvo3_user_end(): t.fifo: rows from event " + std::to_string(first_lost) + " on are lost !!!\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("kvo3_standin_run: 4000 events, 0 failed\n"), std::string::npos) << r.err;
  // The reader got the table's beginning.
  EXPECT_TRUE(test_support::read_file("read.txt") == want.substr(0, 100000));
}

// "-out /dev/stdout" with standard output a pipe that its reader closes
// after 100 kB: the table's write fails with EPIPE and is reported, and
// the run ends. (The host's own console output then meets the closed pipe
// too, when it flushes standard output at the end of the run, and its
// default disposition of SIGPIPE ends it there: that is the host's own.)
TEST(PipeOutput, DevStdoutIntoAPipeClosedEarlyEndsTheRun) {
  harness::work_dir dir;
  test_support::write_file("big.run", many_rows);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::string got;
  driver_result r;
  {
    // The driver runs in a child; this process reads its standard output.
    std::fflush(nullptr);
    const pid_t runner = fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
      close(ends[0]);
      const driver_result inner = run_driver("big.run", {"-out", "/dev/stdout"}, {}, ends[1]);
      test_support::write_file("driver.err", inner.err);
      _exit(inner.status);
    }
    close(ends[1]);
    char buf[4096];
    while (got.size() < 100000) {
      const ssize_t n = read(ends[0], buf, std::min(sizeof buf, 100000 - got.size()));
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    close(ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(runner, &status, 0), runner);
    ASSERT_TRUE(WIFEXITED(status));
    r.status = WEXITSTATUS(status);
    r.err = test_support::read_file("driver.err");
  }
  ASSERT_EQ(got.size(), 100000u);
  // The message comes after the failed write has returned: a SIGPIPE of
  // the plug-in's own write would have ended the host before it.
  EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGPIPE) << r.status;
  EXPECT_GE(lost_from(r.err, "/dev/stdout"), 2u) << r.err;
}

// ---------------------------------------------------------------- rows longer than the writer's buffer

struct layout_case {
  std::string title;
  std::vector<std::string> words;
  friend void PrintTo(const layout_case& c, std::ostream* os) { *os << c.title; }
};

class LongRows : public testing::TestWithParam<layout_case> {};

// One spectrum of 300,000 values under -dumpall makes rows of some 2 MB,
// written to fd in 1 MiB pieces; a 1 x 1 camera after it has the image
// writer ask for the free space, and the third ask (in event 3, after
// more than 1 MiB of row 3 went to fd) ends the process with exit(3),
// without the end hook. The table then holds the header and rows 1 and 2,
// whole, and nothing of row 3.
TEST_P(LongRows, ExitInsideTheThirdRowLeavesRowsOneAndTwoWhole) {
  harness::work_dir dir;
  std::filesystem::create_directory("img");
  const std::string run =
      "channel SPEC\nchannel CAM\ngenerate 3 seed 3 time 1268654400:0\n"
      "gen-spectrum SPEC 1 300000\ngen-image CAM 1 1 1\n";
  std::vector<std::string> words = GetParam().words;
  words.insert(words.end(), {"-dumpall", "-imdump", "img"});

  std::vector<std::string> whole_words = words;
  whole_words.insert(whole_words.end(), {"-out", "whole.txt"});
  auto model = harness::parse_run(run);
  const int asked_before = fake_statvfs::calls();
  const auto whole = harness::run_plugin(model, whole_words);
  ASSERT_EQ(whole.err, "");
  ASSERT_EQ(fake_statvfs::calls(), asked_before + 3);
  const std::string want = dir.read("whole.txt");
  ASSERT_EQ(count_lines(want), 4u);
  const std::string kept = test_support::first_lines(want, 3);
  ASSERT_GT(want.size() - kept.size(), kvo3::text_writer::chunk_size) << "row 3 fits the writer's buffer";

  std::vector<std::string> cut_words = words;
  cut_words.insert(cut_words.end(), {"-out", "cut.txt"});
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fake_statvfs::exit_on_call(fake_statvfs::calls() + 3, 3);
    auto again = harness::parse_run(run);
    harness::run_plugin(again, cut_words, false);
    std::_Exit(100);  // not reached: event 3 ends the process
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  const std::string got = dir.read("cut.txt");
  EXPECT_EQ(got.size(), kept.size());
  EXPECT_EQ(count_lines(got), 3u);
  EXPECT_TRUE(got == kept) << "the table is not the header and rows 1 and 2";
}

INSTANTIATE_TEST_SUITE_P(Table, LongRows, testing::Values(layout_case{"Tab", {}}, layout_case{"Hdf5", {"-hdf5"}}),
                         harness::by_title());

// ---------------------------------------------------------------- write-back that fails

// ext4 on a loop device whose backing file lies on a tmpfs far smaller
// than the file system: writes land in the page cache, and writing them
// back fails once the tmpfs is full. All of it in a private mount
// namespace of the test process; the loop device goes away with the mount.
class failing_disk {
 public:
  failing_disk() { why_ = set_up(); }
  ~failing_disk() {
    std::error_code ec;
    if (!old_.empty()) std::filesystem::current_path(old_, ec);
    if (mounted_) umount2(mount_point().c_str(), MNT_DETACH);
    if (store_mounted_) umount2(store().c_str(), MNT_DETACH);
  }
  failing_disk(const failing_disk&) = delete;
  failing_disk& operator=(const failing_disk&) = delete;

  const std::string& unavailable() const { return why_; }
  std::string mount_point() const { return dir_.file("mnt"); }

 private:
  std::string store() const { return dir_.file("store"); }

  std::string set_up() {
    if (geteuid() != 0) return "loop devices need root";
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making mounts private: ") + std::strerror(errno);
    std::filesystem::create_directory(store());
    std::filesystem::create_directory(mount_point());
    if (mount("tmpfs", store().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0700") != 0)
      return std::string("mount tmpfs: ") + std::strerror(errno);
    store_mounted_ = true;
    const std::string image = store() + "/disk.img";
    const int img = open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (img < 0 || ftruncate(img, off_t{256} << 20) != 0) return "cannot make the disk image";
    std::string mkfs;
    for (const char* p : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"})
      if (access(p, X_OK) == 0) mkfs = p;
    if (mkfs.empty()) return "no mkfs.ext4 (e2fsprogs)";
    const auto made = test_support::run_process(
        {mkfs, "-q", "-F", "-O", "^has_journal", "-E", "nodiscard,lazy_itable_init=1", "-m", "0", image});
    if (made.exit_code != 0) return "mkfs.ext4 failed: " + made.err;
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return std::string("/dev/loop-control: ") + std::strerror(errno);
    // Another process may take the free device first: ask again then.
    std::string device;
    int loop = -1;
    for (int attempt = 0; attempt < 20 && loop < 0; ++attempt) {
      const int n = ioctl(control, LOOP_CTL_GET_FREE);
      if (n < 0) return std::string("no free loop device: ") + std::strerror(errno);
      device = "/dev/loop" + std::to_string(n);
      loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
      if (loop < 0) continue;
      loop_config config{};
      config.fd = static_cast<__u32>(img);
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (ioctl(loop, LOOP_CONFIGURE, &config) != 0) {
        const int error = errno;
        close(loop);
        loop = -1;
        if (error != EBUSY) return std::string("LOOP_CONFIGURE: ") + std::strerror(error);
      }
    }
    close(control);
    close(img);
    if (loop < 0) return "no loop device could be set up";
    const int rc = mount(device.c_str(), mount_point().c_str(), "ext4", MS_NOSUID | MS_NODEV, "errors=continue");
    const int error = errno;
    close(loop);  // the mount keeps the device; it is cleared when unmounted
    if (rc != 0) return std::string("mount ext4: ") + std::strerror(error);
    mounted_ = true;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(mount_point());
    return {};
  }

  test_support::temp_dir dir_;
  std::filesystem::path old_;
  std::string why_;
  bool store_mounted_ = false;
  bool mounted_ = false;
};

// Events 1 to n, each with a value for A whose pulse number is the event's.
std::string numbered_events(int n) { return "channel A\ngenerate " + std::to_string(n) + " seed 1\ngen-single A\n"; }

struct sync_case {
  std::string title;
  int events;  // enough for more bytes than the disk's store holds
  std::vector<std::string> words;
  std::string file;  // the file whose write-back fails
  std::string loss;  // what the message says of it
  friend void PrintTo(const sync_case& c, std::ostream* os) { *os << c.title; }
};

class FailingWriteBack : public testing::TestWithParam<sync_case> {};

// Every write succeeds into the page cache; only the sync at the end hook
// sees the failure, and reports it as a failed write with its repeat in the
// summary. Without the sync the run would say nothing.
TEST_P(FailingWriteBack, IsReportedByTheEndHook) {
  const sync_case& c = GetParam();
  failing_disk disk;
  if (!disk.unavailable().empty()) GTEST_SKIP() << "no failing disk: " << disk.unavailable();
  auto model = harness::parse_run(numbered_events(c.events));
  const auto r = harness::run_plugin(model, c.words);
  EXPECT_EQ(r.init, 0);
  EXPECT_EQ(r.end, 0);
  const std::string io = std::strerror(EIO), nospace = std::strerror(ENOSPC);
  EXPECT_TRUE(r.err == "kvo3_daq_user: failed to write " + c.file + ": " + io + "; " + c.loss + "\n" ||
              r.err == "kvo3_daq_user: failed to write " + c.file + ": " + nospace + "; " + c.loss + "\n")
      << r.err;
  EXPECT_NE(r.out.find("kvo3_user_end(): " + c.file + ": " + c.loss + " !!!\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailingWriteBack,
    testing::Values(
        sync_case{"Table", 400000, {}, "./user_out.txt", "rows from event 1 on may be lost"},
        sync_case{
            "EventIdFile", 1500000, {"-nodump", "-evstat"}, "./user_evids.txt", "lines from channel 0 on may be lost"}),
    harness::by_title());

// ---------------------------------------------------------------- the tail of a .bin file

struct tail_case {
  std::string title;
  std::string tail;  // bytes behind one whole frame
  bool cut;  // whether the tail is a torn frame, cut off
  friend void PrintTo(const tail_case& c, std::ostream* os) { *os << c.title; }
};

class BinFileTail : public testing::TestWithParam<tail_case> {};

const std::string whole_frame = "1 -2 3\n2 2 1\nABCD";

// The frame that the cases append: event 9, 2 x 2 one-byte pixels.
int append_test_frame() {
  static unsigned char px[4] = {'w', 'x', 'y', 'z'};
  time_stamp tm{100, 5000};
  char channel[] = "CAM";
  return write_image_to_file(2, 2, 1, px, &tm, 9, channel);
}
const std::string appended = "9 100 5000\n2 2 1\nwxyz";

// A .bin file holding a whole frame and then `tail`: a torn frame (cut in
// its event line, its size line or its pixels) is cut off with a message,
// bytes that are no frame are left as they are with a message, and the new
// frame follows.
TEST_P(BinFileTail, IsCutWhenItIsATornFrame) {
  const tail_case& c = GetParam();
  harness::work_dir dir;
  imbin = true;
  imdir = ".";
  test_support::write_file("CAM.bin", whole_frame + c.tail);
  int r = 1;
  const auto io = harness::capture([&] { r = append_test_frame(); });
  EXPECT_EQ(r, 0);
  const std::string got = test_support::read_file("CAM.bin");
  if (c.tail.empty()) {
    EXPECT_EQ(io.err, "");
    EXPECT_EQ(got, whole_frame + appended);
  } else if (c.cut) {
    EXPECT_EQ(io.err, harness::printf_text("grab: ./CAM.bin ends in a torn frame: cut back to %zu bytes, %zu bytes "
                                           "dropped\n",
                                           whole_frame.size(), c.tail.size()));
    EXPECT_EQ(got, whole_frame + appended);
  } else {
    EXPECT_EQ(io.err, harness::printf_text("grab: ./CAM.bin does not hold whole frames from byte %zu on: appended to "
                                           "as it is\n",
                                           whole_frame.size()));
    EXPECT_EQ(got, whole_frame + c.tail + appended);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BinFileTail,
                         testing::Values(tail_case{"WholeFrames", "", false},
                                         tail_case{"CutInTheEventLine", "7 12", true},
                                         tail_case{"CutAfterTheEventLine", "7 1 -2\n", true},
                                         tail_case{"CutInTheSizeLine", "7 1 2\n2 2", true},
                                         tail_case{"CutInThePixels", "7 1 2\n2 2 1\nab", true},
                                         tail_case{"NoFrame", "hello world\n", false},
                                         tail_case{"NegativeWidth", "7 1 2\n-2 2 1\nab", false}),
                         harness::by_title());

// The walk is done once: a file whose size is still the one this process
// left is appended to without a new walk (a change inside it goes
// unseen), and one that another writer made longer is walked from there.
TEST(BinFileTail, IsWalkedOncePerProcess) {
  harness::work_dir dir;
  imbin = true;
  imdir = ".";
  test_support::write_file("CAM.bin", whole_frame);
  ASSERT_EQ(append_test_frame(), 0);
  {
    // The first frame's size line spoiled in place: the size stays the same.
    std::FILE* f = std::fopen("CAM.bin", "r+");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 7, SEEK_SET);
    std::fputc('x', f);
    std::fclose(f);
  }
  int r = 1;
  auto io = harness::capture([&] { r = append_test_frame(); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(io.err, "");
  std::string spoiled = whole_frame;
  spoiled[7] = 'x';
  EXPECT_EQ(test_support::read_file("CAM.bin"), spoiled + appended + appended);
  // Another writer appends a torn frame: only that is walked, and cut.
  {
    std::FILE* f = std::fopen("CAM.bin", "a");
    ASSERT_NE(f, nullptr);
    std::fputs("5 5 5\n2 2", f);
    std::fclose(f);
  }
  io = harness::capture([&] { r = append_test_frame(); });
  EXPECT_EQ(r, 0);
  EXPECT_NE(io.err.find("grab: ./CAM.bin ends in a torn frame"), std::string::npos) << io.err;
  EXPECT_EQ(test_support::read_file("CAM.bin"), spoiled + appended + appended + appended);
}

// ---------------------------------------------------------------- frames of a process that dies

// A frame of the .bin format as a reader written here sees it.
struct bin_frame {
  std::string event_line;
  int width = 0, height = 0, lbpx = 0;
};

// Walks a .bin file frame by frame; `ends_whole` tells whether the last
// frame ends exactly at the end of the file.
std::vector<bin_frame> walk_bin(const std::string& bytes, bool& ends_whole) {
  std::vector<bin_frame> frames;
  std::size_t at = 0;
  ends_whole = false;
  while (at < bytes.size()) {
    const std::size_t first = bytes.find('\n', at);
    if (first == std::string::npos) return frames;
    const std::size_t second = bytes.find('\n', first + 1);
    if (second == std::string::npos) return frames;
    bin_frame f;
    f.event_line = bytes.substr(at, first - at);
    if (std::sscanf(bytes.substr(first + 1, second - first - 1).c_str(), "%d %d %d", &f.width, &f.height, &f.lbpx) != 3)
      return frames;
    const std::size_t next = second + 1 +
                             static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height) *
                                 static_cast<std::size_t>(f.lbpx);
    if (next > bytes.size()) return frames;
    frames.push_back(f);
    at = next;
  }
  ends_whole = true;
  return frames;
}

std::string camera_events(int first, int count) {
  return "channel CAM\ngenerate " + std::to_string(count) + " seed 2 first " + std::to_string(first) +
         " time 1268654400:0\ngen-image CAM 64 64 1\n";
}

// Kills the child with SIGXFSZ when a file would grow past `bytes`
// (a file-size limit: the write that crosses it is cut there).
std::function<void()> file_size_limit(rlim_t bytes) {
  return [bytes] {
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const struct rlimit lim = {bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &lim);
  };
}

// A run killed inside its second frame leaves CAM.bin with one whole frame
// and a torn one. The next run cuts the torn frame off (and says so), then
// appends its 3 frames: the file walks frame by frame to its end, and holds
// the first run's first frame and the second run's three.
TEST(TornFrames, BinFileOfAKilledRunIsCutBackBeforeTheNextRunAppends) {
  harness::work_dir dir;
  std::filesystem::create_directory("img");
  test_support::write_file("first.run", camera_events(1, 5));
  test_support::write_file("second.run", camera_events(101, 3));
  const std::vector<std::string> words = {"-out", "/dev/null", "-imdump", "img", "-imbin"};
  const std::size_t frame = std::string("1 1268654400 0\n64 64 1\n").size() + 64 * 64;
  const rlim_t limit = static_cast<rlim_t>(frame + 1000);  // 1000 bytes into the second frame

  const driver_result killed = run_driver("first.run", words, file_size_limit(limit));
  EXPECT_EQ(killed.status, 128 + SIGXFSZ) << killed.err;
  const std::string torn = test_support::read_file("img/CAM.bin");
  ASSERT_EQ(torn.size(), limit);
  bool whole = true;
  ASSERT_EQ(walk_bin(torn, whole).size(), 1u);
  ASSERT_FALSE(whole);

  const driver_result next = run_driver("second.run", words);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.err.find(harness::printf_text("grab: img/CAM.bin ends in a torn frame: cut back to %zu bytes, %zu "
                                               "bytes dropped\n",
                                               frame, static_cast<std::size_t>(limit) - frame)),
            std::string::npos)
      << next.err;
  EXPECT_EQ(next.out.find("Failed to dump image"), std::string::npos);
  const std::string bin = test_support::read_file("img/CAM.bin");
  const std::vector<bin_frame> frames = walk_bin(bin, whole);
  EXPECT_TRUE(whole) << "the file does not end with a whole frame";
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].event_line.substr(0, 2), "1 ");
  for (std::size_t k = 1; k < 4; ++k) EXPECT_EQ(frames[k].event_line.substr(0, 4), std::to_string(100 + k) + " ");
  EXPECT_TRUE(bin.compare(0, frame, torn, 0, frame) == 0);
  // The second run's frames were each checked once: one message in all.
  EXPECT_EQ(next.err.find("grab:", next.err.find("grab:") + 1), std::string::npos) << next.err;
}

// A run killed inside a frame file leaves no short file under a final name:
// every .pgm is whole, and the frame that was cut is not there at all.
TEST(TornFrames, KilledRunLeavesNoShortPgm) {
  harness::work_dir dir;
  std::filesystem::create_directory("img");
  test_support::write_file("first.run", camera_events(1, 5));
  const std::size_t pgm = std::string("P5\n64 64\n255\n").size() + 64 * 64;
  const rlim_t limit = static_cast<rlim_t>(pgm / 2);  // every frame file is cut in its middle
  const driver_result killed = run_driver("first.run", {"-out", "/dev/null", "-imdump", "img"}, file_size_limit(limit));
  EXPECT_EQ(killed.status, 128 + SIGXFSZ) << killed.err;
  std::size_t pgms = 0, others = 0;
  for (const auto& e : std::filesystem::directory_iterator("img")) {
    const std::string name = e.path().filename();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pgm") == 0 && name[0] != '.') {
      ++pgms;
      EXPECT_EQ(std::filesystem::file_size(e.path()), pgm) << name;
    } else {
      ++others;
      EXPECT_EQ(name.rfind(".CAM_1_", 0), 0u) << name << ": not the killed frame's temporary file";
    }
  }
  EXPECT_EQ(pgms, 0u);
  EXPECT_EQ(others, 1u);
}

}  // namespace
