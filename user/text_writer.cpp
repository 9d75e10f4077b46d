#include "text_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace kvo3 {

text_writer::~text_writer() {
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
  if (out_ != nullptr) ensure_buffers();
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
}

void text_writer::end_row() {
  row_end_ = handed_ + used_;
  flush();
}

void text_writer::flush() {
  if (used_ != 0 && out_ != nullptr && !failed_) {
    errno = 0;
    if (std::fwrite(buf_, 1, used_, out_) == used_)
      handed_ += used_;
    else
      fail(errno, fileno(out_));
  }
  used_ = 0;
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

void text_writer::fail(int error, int descriptor) {
  if (failed_) return;
  failed_ = true;
  cut_back(descriptor);
  std::fprintf(stderr, "kvo3_daq_user: failed to write %s: %s; %s\n",
               name_ != nullptr ? name_ : "output", std::strerror(error != 0 ? error : EIO), loss_);
}

bool text_writer::close() {
  if (out_ == nullptr) return true;
  flush();
  if (!failed_) {
    errno = 0;
    if (std::fflush(out_) != 0 || std::ferror(out_) != 0) fail(errno, fileno(out_));
  }
  // Kept past fclose, to cut back what the close itself may write.
  const int descriptor = dup(fileno(out_));
  errno = 0;
  if (std::fclose(out_) != 0) fail(errno, descriptor);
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
