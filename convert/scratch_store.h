// Per-channel byte streams kept in memory up to a bound, then in one
// unlinked scratch file, so that the rows of a table need not stay in memory
// until the end of the conversion.
#ifndef KVO3_H5CONVERT_SCRATCH_STORE_H
#define KVO3_H5CONVERT_SCRATCH_STORE_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace h5c {

// An anonymous file beside the output: created, then unlinked at once, so it
// disappears with the process whatever happens.
class scratch_file {
 public:
  // Creates the file in the directory of `near_path`. Throws std::runtime_error.
  explicit scratch_file(const std::string& near_path);
  // Takes over `fd`, a file without a name open for reading and writing.
  explicit scratch_file(int fd);
  ~scratch_file();
  scratch_file(const scratch_file&) = delete;
  scratch_file& operator=(const scratch_file&) = delete;

  // append() and memory_for() may be called from several threads (the
  // records on the reading thread, the early chunks on the assembling one);
  // read() of what was appended too.
  uint64_t append(const void* data, size_t n);  // returns the offset
  void read(uint64_t offset, void* data, size_t n) const;

  // Room for n bytes in memory, or null when the memory kept for the
  // conversion (an eighth of the machine's, at most 2 GiB) is used up: the
  // bytes then go to the file.
  char* memory_for(size_t n);

 private:
  void set_up_memory();  // the memory records stay in before they go to the file

  std::mutex m_;  // for append() and memory_for()
  int fd_ = -1;
  uint64_t size_ = 0;
  // Memory reserved at once and taken from the front; its pages are only
  // touched once they are written.
  char* arena_ = nullptr;
  size_t arena_size_ = 0;
  size_t arena_used_ = 0;
};

class scratch_stream {
 public:
  scratch_stream(scratch_file& file, size_t block_bytes) : file_(&file), block_(block_bytes) {}

  void append(const void* data, size_t n);
  uint64_t size() const { return spilled_ + mem_used_ + buf_.size(); }

  // Reads a stream back from its start.
  class reader {
   public:
    explicit reader(const scratch_stream& s) : s_(s) {}
    // The next n bytes, contiguous; valid until the next call.
    const char* take(size_t n) {
      if (static_cast<size_t>(end_ - cur_) < n) return gather(n);
      const char* p = cur_;
      cur_ += n;
      return p;
    }
    template <class T>
    T get() {
      T v;
      __builtin_memcpy(&v, take(sizeof v), sizeof v);
      return v;
    }

   private:
    const char* gather(size_t n);  // n bytes that cross the end of a piece
    void next_piece();

    const scratch_stream& s_;
    const char* cur_ = nullptr;  // the rest of the piece being read
    const char* end_ = nullptr;
    std::vector<char> win_;  // bytes gathered across pieces
    std::vector<char> file_block_;  // a block read from the file
    size_t next_block_ = 0;
    bool tail_loaded_ = false;
  };

 private:
  struct block {
    const char* memory;  // the bytes, or null: they are in the file
    uint64_t offset;  // in the file
    uint64_t size;
  };
  void close_memory_block();

  scratch_file* file_;
  size_t block_;
  char* mem_ = nullptr;  // the block being filled in memory
  size_t mem_used_ = 0;
  size_t mem_size_ = 0;
  bool to_file_ = false;  // memory ran out: the rest goes through buf_
  std::vector<char> buf_;
  std::vector<block> blocks_;
  uint64_t spilled_ = 0;
};

}  // namespace h5c

#endif
