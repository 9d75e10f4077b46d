// Generic helpers for the tests.
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace {

// Opens an existing file only and writes the text in a single call, as the kernel requires for its
// ID map files; a short write counts as failure.
bool write_text(const char* path, const std::string& text) {
  const int f = open(path, O_WRONLY);
  if (f < 0) return false;
  const bool ok = write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(f);
  return ok;
}

}  // namespace

std::string mount_small_disk(const std::string& dir, std::size_t bytes) {
  // A mount namespace alone needs privileges. When that is refused, a new user namespace is
  // created with it, which grants them inside.
  if (unshare(CLONE_NEWNS) != 0) {
    const int first = errno;
    // The IDs are read before the second unshare, because afterwards they show as unmapped until
    // the maps are written.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return std::string("unshare: ") + std::strerror(first) + ", with a user namespace: " + std::strerror(errno);
    // An unprivileged process may write gid_map only after setgroups is denied, so the order
    // matters. User 1000 gives the line "0 1000 1": ID 0 inside is 1000 outside, for one ID.
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "cannot map the user namespace";
  }
  // Without this, a mount made here could propagate back to the namespace the process came from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making mounts private: ") + std::strerror(errno);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return std::string("mount tmpfs: ") + std::strerror(errno);
  return {};
}

temp_dir::temp_dir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/kvo3_test.XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
  path_ = buf.data();
}

temp_dir::~temp_dir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string temp_dir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::set<std::string> files_below(const std::string& dir) {
  std::set<std::string> names;
  // Directories are walked but not listed, so an empty one leaves no trace; a nested file appears
  // as "sub/name".
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) names.insert(std::filesystem::relative(e.path(), dir).string());
  return names;
}

process_result run_process(const std::vector<std::string>& argv, int timeout_seconds) {
  if (argv.empty()) throw std::invalid_argument("run_process: empty argv");
  int out_pipe[2], err_pipe[2];
  // Close-on-exec drops the child's original pipe ends at exec. The copies dup2 makes on 1 and 2
  // lack the flag and survive.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw std::runtime_error("pipe");
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execvp(args[0], args.data());
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    // _exit skips exit handlers and leaves stdio buffers copied from the parent unflushed; 127 is
    // the shell's status for a command that cannot be found.
    _exit(127);
  }
  // While the parent held these write ends, the reads would never see end of file and the loop
  // would run until the timeout.
  close(out_pipe[1]);
  close(err_pipe[1]);

  process_result r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  char buf[65536];
  while (open_fds > 0) {
    // The time left is worked out anew each round, so steady output or interrupted polls cannot
    // extend the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    const int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      // poll ignores negative descriptors, so -1 marks a finished stream. A hang-up is read too,
      // because data may still be waiting before the end of file.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Streams are still open here only if the loop broke off early.
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  int status = 0;
  // The child is reaped after a timeout as well; SIGKILL then normally gives exit code 128 + 9 =
  // 137.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    r.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    r.exit_code = 128 + WTERMSIG(status);
  return r;
}

std::string first_lines(const std::string& text, std::size_t n) {
  std::size_t at = 0;
  // For "a\nb\nc" and n = 2, at goes to 2 and then 4, giving "a\nb\n" with its last line feed; n =
  // 0 gives an empty string.
  for (std::size_t k = 0; k < n; ++k) {
    at = text.find('\n', at);
    if (at == std::string::npos) return text;
    ++at;
  }
  return text.substr(0, at);
}

}  // namespace test_support
