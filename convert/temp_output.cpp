#include "temp_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "exit_status.h"

namespace h5c {

namespace {

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// This machine's name as it goes into temporary names.
std::string host_name() {
  char h[256] = {};
  if (gethostname(h, sizeof h - 1) != 0 || h[0] == '\0') return "host";
  std::string s(h);
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
  return s;
}

[[noreturn]] void system_error(const std::string& what) {
  const int e = errno;
  throw status_error(write_failure(e), what + ": " + std::strerror(e));
}

const char* kind_of(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISSOCK(m)) return "a socket";
  return "no regular file";
}

// What the signal handler removes: the file (by the private directory's
// descriptor, so that a name swapped meanwhile leads nowhere else) and the
// directory.
volatile sig_atomic_t armed = 0;
int armed_dir_fd = -1;
char armed_base[256];
char armed_dir[4096];

extern "C" void remove_temp_and_die(int sig) {
  if (armed != 0) {
    unlinkat(armed_dir_fd, armed_base, 0);
    rmdir(armed_dir);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// The signals that end a process by default and that a user, a shell, a
// batch system or a limit sends: they remove the temporary output first.
// One that is ignored (as SIGHUP under nohup) stays ignored.
void catch_ending_signals() {
  static bool done = false;
  if (done) return;
  done = true;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU,
                  SIGXFSZ, SIGVTALRM}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
      std::signal(sig, remove_temp_and_die);
  }
}

// Whether `n` is PREFIX + PID-XXXXXX with a PID of a process that has ended.
bool of_ended_process(std::string_view n, const std::string& prefix) {
  if (!n.starts_with(prefix) || n.size() < prefix.size() + 8) return false;
  const std::string_view rest = n.substr(prefix.size());
  const size_t dash = rest.size() - 7;
  if (rest[dash] != '-' || dash == 0 || dash > 10) return false;
  long pid = 0;
  for (size_t k = 0; k < dash; ++k) {
    if (rest[k] < '0' || rest[k] > '9') return false;
    pid = pid * 10 + (rest[k] - '0');
  }
  if (pid <= 0 || pid == getpid()) return false;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Empties and removes a private directory left behind, by its descriptor.
void remove_private_dir(int parent, const char* name) {
  const int d = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (d < 0) return;
  struct stat st {};
  if (fstat(d, &st) != 0 || st.st_uid != geteuid()) {
    close(d);
    return;
  }
  DIR* dir = fdopendir(d);
  if (dir == nullptr) {
    close(d);
    return;
  }
  while (const dirent* e = readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") unlinkat(d, e->d_name, 0);
  }
  closedir(dir);
  unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

std::string output_target(const std::string& output) {
  if (output.back() == '/')
    throw std::runtime_error("the output " + output +
                             " is not a regular file (a directory); name a file");
  std::string p = output;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return p;  // a new file; other faults show when it is created
    if (S_ISREG(st.st_mode)) return p;
    const std::string via = p == output ? "" : "a symlink to " + p + ", ";
    if (!S_ISLNK(st.st_mode))
      throw std::runtime_error("the output " + output + " is not a regular file (" + via +
                               kind_of(st.st_mode) + "); name a file");
    if (links == 40)
      throw std::runtime_error("the output " + output + " is a loop of symlinks; name a file");
    std::string link(4096, '\0');
    const ssize_t n = readlink(p.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<size_t>(n) >= link.size())
      system_error("cannot read the symlink " + p);
    link.resize(static_cast<size_t>(n));
    p = link[0] == '/' || p.find('/') == std::string::npos ? link : dir_of(p) + "/" + link;
  }
}

void remove_stale_temporaries(const std::string& target) {
  const std::string dir = dir_of(target);
  const std::string prefix = base_of(target) + ".tmp-" + host_name() + "-";
  const int parent = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  const int scan = dup(parent);
  DIR* d = scan >= 0 ? fdopendir(scan) : nullptr;
  if (d == nullptr) {
    if (scan >= 0) close(scan);
    close(parent);
    return;
  }
  while (const dirent* e = readdir(d)) {
    if (!of_ended_process(e->d_name, prefix)) continue;
    struct stat st {};
    if (fstatat(parent, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != geteuid())
      continue;
    if (S_ISDIR(st.st_mode))
      remove_private_dir(parent, e->d_name);
    else if (S_ISREG(st.st_mode))  // of converters that wrote the file itself beside the output
      unlinkat(parent, e->d_name, 0);
  }
  closedir(d);
  close(parent);
}

void temp_output::create(const std::string& target) {
  remove_stale_temporaries(target);
  target_ = target;
  target_base_ = base_of(target);
  const std::string parent = dir_of(target);
  std::string name = target + ".tmp-" + host_name() + "-" + std::to_string(getpid()) + "-XXXXXX";
  if (name.size() >= sizeof armed_dir || target_base_.size() >= sizeof armed_base)
    throw std::runtime_error("the output path " + target + " is too long");
  parent_fd_ = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd_ < 0) system_error("cannot create a file beside " + target);
  if (mkdtemp(name.data()) == nullptr) system_error("cannot create a file beside " + target);
  dir_path_ = name;
  dir_name_ = base_of(name);
  std::memcpy(armed_dir, name.c_str(), name.size() + 1);
  // The directory made just now, unless it was swapped since: then it
  // is no directory of this user's of mode 0700, and is left alone.
  dir_fd_ = openat(parent_fd_, dir_name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (dir_fd_ < 0 || fstat(dir_fd_, &st) != 0 || st.st_uid != geteuid() ||
      (st.st_mode & 07777) != 0700) {
    if (dir_fd_ >= 0) close(dir_fd_);
    dir_fd_ = -1;
    dir_path_.clear();
    throw std::runtime_error("the directory " + name + " was replaced while it was created");
  }
  armed_dir_fd = dir_fd_;
  std::memcpy(armed_base, target_base_.c_str(), target_base_.size() + 1);
  catch_ending_signals();
  armed = 1;
  // Mode 0666 less the umask: the permissions of a file created as usual.
  fd_ = openat(dir_fd_, target_base_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               0666);
  if (fd_ < 0) system_error("cannot create a file beside " + target);
  // The file is opened again by its descriptor's name: check that this
  // name leads to it (no /proc, no way in that no one can redirect).
  struct stat mine {};
  struct stat named {};
  if (fstat(fd_, &mine) != 0 || stat(open_name().c_str(), &named) != 0 ||
      mine.st_dev != named.st_dev || mine.st_ino != named.st_ino)
    throw std::runtime_error("cannot reach the temporary file through " + open_name() +
                             " (is /proc mounted?)");
  // A disk without room for the first block is found before the table is
  // read. Where the file system cannot reserve space, the writes find it.
  const off_t first = mine.st_blksize >= 512 && mine.st_blksize <= 65536 ? mine.st_blksize : 4096;
  const int e = posix_fallocate(fd_, 0, first);
  if (e == ENOSPC || e == EDQUOT || e == EFBIG)
    throw status_error(write_failure(e), "cannot write the output file (no room for its first " +
                                             std::to_string(first) + " bytes: errno = " +
                                             std::to_string(e) + ", " + std::strerror(e) + ")");
  if (ftruncate(fd_, 0) != 0) system_error("cannot write the output file");  // the file stays empty
}

int temp_output::scratch_fd() const {
  int fd = openat(dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  fd = openat(dir_fd_, "scratch", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) system_error("cannot create a scratch file in " + dir_path_);
  unlinkat(dir_fd_, "scratch", 0);
  return fd;
}

std::string temp_output::open_name() const { return "/proc/self/fd/" + std::to_string(fd_); }

void temp_output::start_writeback() const {
  // A hint: a failed write-back shows in commit()'s fsync.
  if (fd_ >= 0) sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void temp_output::commit() {
  // On disk before it gets the final name, and the name on disk before
  // success is said.
  if (fsync(fd_) != 0) system_error("cannot write the output file to disk (fsync)");
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) system_error("cannot write the output file to disk (close)");
  if (renameat(dir_fd_, target_base_.c_str(), parent_fd_, target_base_.c_str()) != 0)
    system_error("cannot rename " + dir_path_ + "/" + target_base_ + " to " + target_);
  armed = 0;
  close(dir_fd_);
  dir_fd_ = -1;
  unlinkat(parent_fd_, dir_name_.c_str(), AT_REMOVEDIR);
  dir_path_.clear();
  if (fsync(parent_fd_) != 0) {
    const int e = errno;
    unlinkat(parent_fd_, target_base_.c_str(), 0);
    errno = e;
    system_error("cannot write the directory of " + target_ + " to disk (fsync)");
  }
  close(parent_fd_);
  parent_fd_ = -1;
}

void temp_output::remove() {
  armed = 0;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (dir_fd_ >= 0) {
    unlinkat(dir_fd_, target_base_.c_str(), 0);
    close(dir_fd_);
    dir_fd_ = -1;
    unlinkat(parent_fd_, dir_name_.c_str(), AT_REMOVEDIR);
  }
  dir_path_.clear();
  if (parent_fd_ >= 0) close(parent_fd_);
  parent_fd_ = -1;
}

}  // namespace h5c
