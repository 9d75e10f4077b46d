// The table's text writer: collects text in a large buffer and hands it to
// its stream one row at a time (one fwrite per row, or per full buffer of a
// longer row). Numbers are converted with text_format, byte for byte as the
// named printf conversions.
#ifndef KVO3_TEXT_WRITER_H
#define KVO3_TEXT_WRITER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "text_format.h"

namespace kvo3 {

class text_writer {
 public:
  static constexpr std::size_t chunk_size = std::size_t{1} << 20;
  // The largest n for which reserve(n) always grants n bytes.
  static constexpr std::size_t max_reserve = 1024;
  // The stream buffer that buffer_stream() gives a stream.
  static constexpr std::size_t stream_buffer_size = std::size_t{64} << 10;

  text_writer() = default;
  text_writer(const text_writer&) = delete;
  text_writer& operator=(const text_writer&) = delete;
  ~text_writer();

  // Directs later text to `out`, named `name` in error messages (the pending
  // text goes to the old stream first). A null stream discards text.
  void attach(FILE* out, const char* name = nullptr);
  FILE* stream() const { return out_; }

  // Gives the attached stream, before its first I/O, a full buffer of
  // stream_buffer_size bytes; without memory for it the stream keeps its own.
  void buffer_stream();

  // Ends a row: its text goes to the stream with one fwrite.
  void end_row() { flush(); }

  // Hands the pending text to the stream (not fflush'ed). The first failure
  // on a stream is reported on standard error with the system's error text.
  void flush();

  // Flushes, closes the stream and detaches it; reports a failure that was
  // not reported yet. Returns false when anything written was lost.
  bool close();

  void put(char c) {
    if (used_ == size_) flush();
    buf_[used_++] = c;
  }
  void put(std::string_view s) {
    if (s.size() <= size_ - used_) {
      std::memcpy(buf_ + used_, s.data(), s.size());
      used_ += s.size();
    } else {
      put_long(s);
    }
  }

  void put_int(int64_t v) { commit(format_i64(room(), v)); }     // "%d", "%ld"
  void put_uint(uint64_t v) { commit(format_u64(room(), v)); }   // "%lu"
  void put_hex(uint32_t v) { commit(format_hex(room(), v)); }    // "%X"
  void put_fixed(double v) { commit(format_fixed(room(), v)); }  // "%f"
  void put_sci(double v, int precision) {                        // "%.*e"
    commit(format_sci(room(), v, precision));
  }

  // Space for `n` more bytes at the returned pointer; advance with commit().
  char* reserve(std::size_t n) {
    if (size_ - used_ < n) flush();
    return buf_ + used_;
  }
  void commit(char* end) { used_ = static_cast<std::size_t>(end - buf_); }

 private:
  char* room() { return reserve(max_number_chars); }
  void put_long(std::string_view s);
  void ensure_buffer();
  void report(int error);

  FILE* out_ = nullptr;
  const char* name_ = nullptr;
  bool failed_ = false;
  char small_[max_reserve];  // used until (or if) the large buffer can be had
  char* buf_ = small_;
  std::size_t size_ = sizeof small_;
  std::size_t used_ = 0;
  char* stream_buffer_ = nullptr;       // kept while a stream may use it
  std::size_t stream_buffer_used_ = 0;  // its size when the attached stream has it
};

}  // namespace kvo3

#endif
