// The output file while it is written: a file of its own in a private
// directory beside the output, written through its descriptor, synced and
// renamed onto the output when complete.
#ifndef KVO3_H5CONVERT_TEMP_OUTPUT_H
#define KVO3_H5CONVERT_TEMP_OUTPUT_H

#include <string>

namespace h5c {

// The file that OUTPUT names, symlinks followed (a dangling one to the file
// it would create). Throws std::runtime_error with the message to show: a
// symlink loop, an output that exists and is not a regular file.
std::string output_target(const std::string& output);

// OUTPUT.tmp-HOST-PID-XXXXXX, a directory of mode 0700 beside the output's
// target, holding the file under the target's name. Nobody but its owner
// can put another file or a symlink there, and the file is opened for
// writing only by its descriptor (/proc/self/fd/N), never by a name. A
// signal that ends the process removes both first.
class temp_output {
 public:
  temp_output() = default;
  ~temp_output() { remove(); }
  temp_output(const temp_output&) = delete;
  temp_output& operator=(const temp_output&) = delete;

  // Removes what conversions of `target` on this machine left when they
  // were killed, creates the directory and the file, and makes sure the
  // disk has room for the file's first block. Throws std::runtime_error.
  void create(const std::string& target);
  // The name to open the file by: its descriptor's.
  std::string open_name() const;
  // The file's name in the private directory, for messages.
  std::string shown_name() const { return dir_path_ + "/" + target_base_; }
  // A scratch file without a name (or named and unlinked at once) in the
  // private directory, open for reading and writing. Throws std::runtime_error.
  int scratch_fd() const;
  // Starts writing what the file holds so far to disk, without waiting, so
  // that commit() waits for less.
  void start_writeback() const;
  // Syncs the file, renames it onto the target, removes the directory and
  // syncs the target's directory. Throws std::runtime_error; the temporary
  // file is then removed, and so is the target when only the last sync failed.
  void commit();
  void remove();

 private:
  std::string target_;
  std::string target_base_;
  std::string dir_path_;  // the private directory
  std::string dir_name_;  // its name in the parent
  int parent_fd_ = -1;
  int dir_fd_ = -1;
  int fd_ = -1;
};

// Removes the OUTPUT.tmp-HOST-PID-XXXXXX entries (directories of this
// form, and files of an earlier form) beside `target` that belong to this
// user and to a process of this machine that no longer runs.
void remove_stale_temporaries(const std::string& target);

}  // namespace h5c

#endif
