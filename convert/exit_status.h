// The converter's exit statuses: the contract with the programs that run it
// (kvo3_batch tells a full disk, a changed table and a bad row apart by
// them; docs/h5convert.md lists them).
#ifndef KVO3_H5CONVERT_EXIT_STATUS_H
#define KVO3_H5CONVERT_EXIT_STATUS_H

#include <cerrno>
#include <stdexcept>
#include <string>

namespace h5c {

enum class exit_status : int {
  converted = 0,
  failed = 1,  // any failure without a status of its own
  usage = 2,  // wrong options or file names; nothing was read
  bad_row = 3,  // a row that cannot be read (every row, with --skip-bad-rows)
  input_changed = 4,  // the table changed while it was read
  disk_full = 5,  // a write found no room (ENOSPC, EDQUOT)
};

constexpr int exit_code(exit_status s) { return static_cast<int>(s); }

// A write that failed with errno `e`: a full disk or another failure.
constexpr exit_status write_failure(int e) {
  return e == ENOSPC || e == EDQUOT ? exit_status::disk_full : exit_status::failed;
}

// An error that ends the conversion with a status of its own; its message
// is printed as any other error's.
class status_error : public std::runtime_error {
 public:
  status_error(exit_status status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  exit_status status() const noexcept { return status_; }

 private:
  exit_status status_;
};

}  // namespace h5c

#endif
