#include "text_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace kvo3 {

text_writer::~text_writer() {
  if (buf_ != small_) delete[] buf_;
  // A stream still open keeps its buffer: the C library writes from it at exit.
  if (out_ == nullptr || stream_buffer_used_ == 0) std::free(stream_buffer_);
}

void text_writer::ensure_buffer() {
  if (buf_ != small_) return;
  char* big = new (std::nothrow) char[chunk_size];
  if (big == nullptr) return;  // keep writing through the small buffer
  buf_ = big;
  size_ = chunk_size;
}

void text_writer::attach(FILE* out, const char* name) {
  flush();
  // A stream left open keeps its buffer; the next stream gets another.
  if (out_ != nullptr && stream_buffer_used_ != 0) stream_buffer_ = nullptr;
  out_ = out;
  name_ = name;
  failed_ = false;
  stream_buffer_used_ = 0;
  if (out_ != nullptr) ensure_buffer();
}

void text_writer::buffer_stream() {
  if (out_ == nullptr) return;
  if (stream_buffer_ == nullptr) stream_buffer_ = static_cast<char*>(std::malloc(stream_buffer_size));
  if (stream_buffer_ != nullptr && std::setvbuf(out_, stream_buffer_, _IOFBF, stream_buffer_size) == 0)
    stream_buffer_used_ = stream_buffer_size;
}

void text_writer::report(int error) {
  if (failed_) return;
  failed_ = true;
  std::fprintf(stderr, "kvo3_daq_user: failed to write %s: %s\n", name_ != nullptr ? name_ : "output",
               std::strerror(error != 0 ? error : EIO));
}

void text_writer::flush() {
  if (used_ != 0 && out_ != nullptr && std::fwrite(buf_, 1, used_, out_) != used_) report(errno);
  used_ = 0;
}

bool text_writer::close() {
  if (out_ == nullptr) return true;
  flush();
  errno = 0;
  if (std::fflush(out_) != 0 || std::ferror(out_) != 0) report(errno);
  errno = 0;
  if (std::fclose(out_) != 0) report(errno);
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
