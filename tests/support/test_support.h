// Generic helpers for the tests: temporary directories, files, subprocesses.
#ifndef KVO3_TEST_SUPPORT_H
#define KVO3_TEST_SUPPORT_H

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// A new empty directory, removed with everything in it on destruction.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// Whole content of a file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::string& path);

// Creates or replaces a file; throws std::runtime_error on failure.
void write_file(const std::string& path, std::string_view content);

bool file_exists(const std::string& path);

// The first `n` lines of `text` (all of it when it has fewer).
std::string first_lines(const std::string& text, std::size_t n);

// Makes this process's mounts private (a new mount namespace, inside a new
// user namespace when not root) and mounts a tmpfs of `bytes` on `dir`.
// Empty on success, else why not (the caller skips with it).
std::string mount_small_disk(const std::string& dir, std::size_t bytes);

// The regular files below `dir`, by path relative to it.
std::set<std::string> files_below(const std::string& dir);

struct process_result {
  int exit_code = -1;  // exit status, or 128 + signal number
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (searched in PATH) with standard input from /dev/null and
// both outputs captured; kills it after timeout_seconds.
process_result run_process(const std::vector<std::string>& argv, int timeout_seconds = 60);

}  // namespace test_support

#endif
