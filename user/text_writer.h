// The table's text writer: collects text in a large buffer and hands it to
// its stream one row at a time (one fwrite per row, or per full buffer of a
// longer row). Numbers are converted with text_format, byte for byte as the
// named printf conversions.
//
// After the first failed write the stream takes no more text: the file is
// cut back to the rows that reached it whole (where the system allows it),
// and the loss is reported once, naming the first row lost.
//
// Writes to a pipe, FIFO or socket hold SIGPIPE back on the calling thread,
// so a reader that goes away gives EPIPE (a failed write) and the process's
// signal state is left as it was. Closing syncs a regular file. A writer
// destroyed (at exit, or when the library is unloaded) inside a row takes
// the row's part that reached the stream back out of the file, so the file
// ends with a whole row.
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

  // What a row is called in a loss message: "<rows> from <label> N on are lost".
  struct row_names {
    const char* rows;  // e.g. "rows"
    const char* label;  // e.g. "event"
  };

  text_writer() = default;
  text_writer(const text_writer&) = delete;
  text_writer& operator=(const text_writer&) = delete;
  ~text_writer();

  // Directs later text to `out`, named `name` in error messages (the pending
  // text goes to the old stream first). A null stream discards text.
  void attach(FILE* out, const char* name = nullptr, row_names names = {"rows", "row"});

  // Gives the attached stream, before its first I/O, a full buffer of
  // stream_buffer_size bytes; without memory for it the stream keeps its own.
  void buffer_stream();

  // Marks the start of a row; `label` names it in a loss message.
  void begin_row(uint64_t label);
  // Ends a row: its text goes to the stream with one fwrite.
  void end_row();

  // Hands the pending text to the stream (not fflush'ed).
  void flush();

  // Flushes, syncs (a regular file), closes the stream and detaches it;
  // reports a failure that was not reported yet. Returns false when anything
  // written was lost, or may not be on disk.
  bool close();

  // What a failure lost ("rows from event 7 on are lost"); empty when nothing.
  const char* loss() const { return loss_; }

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

  void put_int(int64_t v) { commit(format_i64(room(), v)); }  // "%d", "%ld"
  void put_uint(uint64_t v) { commit(format_u64(room(), v)); }  // "%lu"
  void put_hex(uint32_t v) { commit(format_hex(room(), v)); }  // "%X"
  void put_fixed(double v) { commit(format_fixed(room(), v)); }  // "%f"
  void put_sci(double v, int precision) {  // "%.*e"
    commit(format_sci(room(), v, precision));
  }

  // Space for `n` more bytes at the returned pointer; advance with commit().
  char* reserve(std::size_t n) {
    if (size_ - used_ < n) flush();
    return buf_ + used_;
  }
  // Space for up to `n` more bytes, and for at least min(n, max_reserve):
  // `granted` gives how many there are at the returned pointer.
  char* reserve_up_to(std::size_t n, std::size_t& granted) {
    if (size_ - used_ < (n < max_reserve ? n : max_reserve)) flush();
    granted = size_ - used_ < n ? size_ - used_ : n;
    return buf_ + used_;
  }
  void commit(char* end) { used_ = static_cast<std::size_t>(end - buf_); }

 private:
  // Where a row starts in the stream's text.
  struct row_mark {
    uint64_t offset;
    uint64_t label;
  };
  // Rows are at least 4 bytes, so this many marks cover every row that can
  // still sit in a stream buffer of stream_buffer_size bytes.
  static constexpr std::size_t mark_count = stream_buffer_size / 4 + 2;

  char* room() { return reserve(max_number_chars); }
  void put_long(std::string_view s);
  // fwrite / fflush / fclose on the stream, SIGPIPE held back where it can come.
  bool write_out(const char* data, std::size_t n, int& error);
  bool flush_out(int& error);
  bool close_out(int& error);
  // A failed fsync: nothing can be said to be on disk.
  void fail_sync(int error);
  // At destruction inside a row: the row's part in the file is taken back.
  void take_back_row();
  void ensure_buffers();
  // The first failure: cuts the file back and reports it. `descriptor` is
  // the stream's file descriptor, or -1 when it is gone.
  void fail(int error, int descriptor);
  void cut_back(int descriptor);

  FILE* out_ = nullptr;
  const char* name_ = nullptr;
  bool hold_sigpipe_ = false;  // the stream is a pipe, FIFO or socket
  bool sync_ = false;  // the stream is a regular file: fsync'ed on close
  int64_t base_ = -1;  // the file offset at attach; -1 when not seekable
  bool in_row_ = false;  // begin_row() without its end_row() yet
  uint64_t row_start_ = 0;  // where the current row starts in the stream's text
  row_names names_{"rows", "row"};
  bool failed_ = false;
  char small_[max_reserve];  // used until (or if) the large buffer can be had
  char* buf_ = small_;
  std::size_t size_ = sizeof small_;
  std::size_t used_ = 0;

  uint64_t handed_ = 0;  // bytes handed to the stream
  uint64_t row_end_ = 0;  // where the latest ended row ends
  row_mark* marks_ = nullptr;  // ring of the latest row starts
  std::size_t marks_used_ = 0;  // marks ever made
  row_mark first_mark_{0, 0};  // the first row's start
  char* stream_buffer_ = nullptr;  // kept while a stream may use it
  std::size_t stream_buffer_used_ = 0;  // its size when the attached stream has it
  bool cut_known_ = false;
  uint64_t cut_ = 0;  // the file's length after a failure
  char loss_[96] = {};
};

// Opens `name` for the table or the event-ID file: "w+" for a regular file
// or a new name, "w" for anything else (a FIFO, a pipe, a device), so the
// process is never the reader of its own output.
FILE* open_for_writing(const char* name);

}  // namespace kvo3

#endif
