#include "text_writer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace kvo3 {

namespace {

// Holds SIGPIPE back on this thread while it lives (when `on`): a write to
// a pipe without a reader then fails with EPIPE. A SIGPIPE that the writes
// raised is taken off again before the mask is restored; one that was
// pending before is left pending.
class sigpipe_held {
 public:
  explicit sigpipe_held(bool on) : on_(on) {
    if (!on_) return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~sigpipe_held() {
    if (!on_) return;
    const int saved = errno;
    sigset_t pending;
    if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  sigpipe_held(const sigpipe_held&) = delete;
  sigpipe_held& operator=(const sigpipe_held&) = delete;

 private:
  bool on_;
  bool was_pending_ = false;
  sigset_t pipe_{};
  sigset_t old_{};
};

}  // namespace

FILE* open_for_writing(const char* name) {
  struct stat st;
  const bool special = stat(name, &st) == 0 && !S_ISREG(st.st_mode);
  return std::fopen(name, special ? "w" : "w+");
}

text_writer::~text_writer() {
  if (in_row_ && out_ != nullptr && !failed_) take_back_row();
  if (buf_ != small_) delete[] buf_;
  delete[] marks_;
  // A stream still open keeps its buffer: the C library writes from it at exit.
  if (out_ == nullptr || stream_buffer_used_ == 0) std::free(stream_buffer_);
}

void text_writer::ensure_buffers() {
  if (buf_ == small_) {
    char* big = new (std::nothrow) char[chunk_size];
    if (big != nullptr) {  // else keep writing through the small buffer
      buf_ = big;
      size_ = chunk_size;
    }
  }
  // Without memory for the marks a failure cuts back to the first row.
  if (marks_ == nullptr) marks_ = new (std::nothrow) row_mark[mark_count];
}

void text_writer::attach(FILE* out, const char* name, row_names names) {
  flush();
  // A stream left open keeps its buffer; the next stream gets another.
  if (out_ != nullptr && stream_buffer_used_ != 0) stream_buffer_ = nullptr;
  out_ = out;
  name_ = name;
  names_ = names;
  failed_ = false;
  handed_ = 0;
  row_end_ = 0;
  marks_used_ = 0;
  first_mark_ = {0, 0};
  stream_buffer_used_ = 0;
  cut_known_ = false;
  cut_ = 0;
  loss_[0] = '\0';
  in_row_ = false;
  row_start_ = 0;
  hold_sigpipe_ = false;
  sync_ = false;
  base_ = -1;
  if (out_ != nullptr) {
    ensure_buffers();
    struct stat st;
    const int descriptor = fileno(out_);
    if (descriptor < 0 || fstat(descriptor, &st) != 0) {
      hold_sigpipe_ = true;  // not known: held back to be safe
    } else {
      hold_sigpipe_ = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
      sync_ = S_ISREG(st.st_mode);
      if (sync_) base_ = lseek(descriptor, 0, SEEK_CUR);
    }
  }
}

void text_writer::buffer_stream() {
  if (out_ == nullptr) return;
  if (stream_buffer_ == nullptr)
    stream_buffer_ = static_cast<char*>(std::malloc(stream_buffer_size));
  if (stream_buffer_ != nullptr &&
      std::setvbuf(out_, stream_buffer_, _IOFBF, stream_buffer_size) == 0)
    stream_buffer_used_ = stream_buffer_size;
}

void text_writer::begin_row(uint64_t label) {
  const row_mark m{handed_ + used_, label};
  if (marks_used_ == 0) first_mark_ = m;
  if (marks_ != nullptr) marks_[marks_used_ % mark_count] = m;
  ++marks_used_;
  in_row_ = true;
  row_start_ = m.offset;
}

void text_writer::end_row() {
  row_end_ = handed_ + used_;
  in_row_ = false;
  flush();
}

bool text_writer::write_out(const char* data, std::size_t n, int& error) {
  const sigpipe_held held(hold_sigpipe_);
  errno = 0;
  const bool ok = std::fwrite(data, 1, n, out_) == n;
  error = errno;
  return ok;
}

bool text_writer::flush_out(int& error) {
  const sigpipe_held held(hold_sigpipe_);
  errno = 0;
  const bool ok = std::fflush(out_) == 0 && std::ferror(out_) == 0;
  error = errno;
  return ok;
}

bool text_writer::close_out(int& error) {
  const sigpipe_held held(hold_sigpipe_);
  errno = 0;
  const bool ok = std::fclose(out_) == 0;
  error = errno;
  return ok;
}

void text_writer::flush() {
  if (used_ != 0 && out_ != nullptr && !failed_) {
    int error = 0;
    if (write_out(buf_, used_, error))
      handed_ += used_;
    else
      fail(error, fileno(out_));
  }
  used_ = 0;
}

// The row in progress loses its pending text, and its part that reached the
// stream is cut off the file, which then ends with the row before.
void text_writer::take_back_row() {
  used_ = 0;
  if (handed_ <= row_start_) return;  // none of the row reached the stream
  int error = 0;
  if (!flush_out(error)) {
    fail(error, fileno(out_));  // cuts back to the last whole row itself
    return;
  }
  if (base_ < 0) return;  // a pipe or device keeps what it got
  const int descriptor = fileno(out_);
  const auto cut = static_cast<off_t>(static_cast<uint64_t>(base_) + row_start_);
  if (ftruncate(descriptor, cut) == 0) lseek(descriptor, cut, SEEK_SET);
}

// The file keeps the rows that reached it whole: it is cut back to the end
// of the last of them, and loss_ names the first row lost.
void text_writer::cut_back(int descriptor) {
  // What surely reached the file: its length where it has one, else what
  // went out before the stream's buffer.
  uint64_t on_file = 0;
  const off_t at = descriptor >= 0 ? lseek(descriptor, 0, SEEK_CUR) : -1;
  const bool seekable = at >= 0;
  if (seekable) {
    on_file = static_cast<uint64_t>(at);
  } else {
    const uint64_t buffered = stream_buffer_used_ != 0 ? stream_buffer_used_ : BUFSIZ;
    on_file = handed_ > buffered ? handed_ - buffered : 0;
  }

  // The latest row that starts within what reached the file.
  const row_mark* within = nullptr;
  bool newest = true;
  if (marks_ != nullptr) {
    const std::size_t kept = std::min(marks_used_, mark_count);
    for (std::size_t k = 0; k < kept; ++k) {
      const row_mark& m = marks_[(marks_used_ - 1 - k) % mark_count];
      if (m.offset <= on_file) {
        within = &m;
        newest = k == 0;
        break;
      }
    }
  }
  if (within == nullptr && marks_used_ != 0 && first_mark_.offset <= on_file) {
    within = &first_mark_;  // older marks are gone: cut back to the first row
    newest = marks_used_ == 1;
  }

  if (marks_used_ == 0 && on_file >= handed_) {
    cut_ = handed_;
    std::snprintf(loss_, sizeof loss_, "all %s are lost", names_.rows);
  } else if (within == nullptr) {
    cut_ = 0;  // what comes before the first row is cut too
    std::snprintf(loss_, sizeof loss_, "all of it is lost");
  } else if (newest && row_end_ > within->offset && row_end_ <= on_file) {
    cut_ = row_end_;
    std::snprintf(loss_, sizeof loss_, "%s after %s %lu are lost", names_.rows, names_.label,
                  static_cast<unsigned long>(within->label));
  } else {
    cut_ = within->offset;
    std::snprintf(loss_, sizeof loss_, "%s from %s %lu on are lost", names_.rows, names_.label,
                  static_cast<unsigned long>(within->label));
  }
  if (seekable) {
    if (cut_ < on_file && ftruncate(descriptor, static_cast<off_t>(cut_)) == 0)
      lseek(descriptor, static_cast<off_t>(cut_), SEEK_SET);
    cut_known_ = true;
  }
}

void text_writer::fail_sync(int error) {
  if (failed_) return;
  failed_ = true;
  if (marks_used_ == 0)
    std::snprintf(loss_, sizeof loss_, "all of it may be lost");
  else
    std::snprintf(loss_, sizeof loss_, "%s from %s %lu on may be lost", names_.rows, names_.label,
                  static_cast<unsigned long>(first_mark_.label));
  std::fprintf(stderr, "kvo3_daq_user: failed to write %s: %s; %s\n",
               name_ != nullptr ? name_ : "output", std::strerror(error != 0 ? error : EIO), loss_);
}

void text_writer::fail(int error, int descriptor) {
  if (failed_) return;
  failed_ = true;
  cut_back(descriptor);
  std::fprintf(stderr, "kvo3_daq_user: failed to write %s: %s; %s\n",
               name_ != nullptr ? name_ : "output", std::strerror(error != 0 ? error : EIO), loss_);
}

bool text_writer::close() {
  if (out_ == nullptr) return true;
  in_row_ = false;
  flush();
  int error = 0;
  if (!failed_ && !flush_out(error)) fail(error, fileno(out_));
  // Written back now, so a failure at write-back is seen and reported.
  if (!failed_ && sync_ && fsync(fileno(out_)) != 0) fail_sync(errno);
  // Kept past fclose, to cut back what the close itself may write.
  const int descriptor = dup(fileno(out_));
  if (!close_out(error)) fail(error, descriptor);
  if (descriptor >= 0) {
    if (failed_ && cut_known_) {
      if (ftruncate(descriptor, static_cast<off_t>(cut_)) != 0) cut_known_ = false;
    }
    ::close(descriptor);
  }
  out_ = nullptr;
  stream_buffer_used_ = 0;
  return !failed_;
}

void text_writer::put_long(std::string_view s) {
  while (!s.empty()) {
    if (used_ == size_) flush();
    const std::size_t n = std::min(s.size(), size_ - used_);
    std::memcpy(buf_ + used_, s.data(), n);
    used_ += n;
    s.remove_prefix(n);
  }
}

}  // namespace kvo3
