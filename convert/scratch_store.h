// Per-channel byte streams kept in one unlinked scratch file, so that the
// rows of a table need not stay in memory until the end of the conversion.
#ifndef KVO3_H5CONVERT_SCRATCH_STORE_H
#define KVO3_H5CONVERT_SCRATCH_STORE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace h5c {

// An anonymous file beside the output: created, then unlinked at once, so it
// disappears with the process whatever happens.
class scratch_file {
 public:
  // Creates the file in the directory of `near_path`. Throws std::runtime_error.
  explicit scratch_file(const std::string& near_path);
  ~scratch_file();
  scratch_file(const scratch_file&) = delete;
  scratch_file& operator=(const scratch_file&) = delete;

  uint64_t append(const void* data, size_t n);  // returns the offset
  void read(uint64_t offset, void* data, size_t n) const;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

class scratch_stream {
 public:
  scratch_stream(scratch_file& file, size_t block_bytes) : file_(&file), block_(block_bytes) {}

  void append(const void* data, size_t n);
  uint64_t size() const { return spilled_ + buf_.size(); }

  // Reads a stream back from its start.
  class reader {
   public:
    explicit reader(const scratch_stream& s) : s_(s) {}
    // The next n bytes, contiguous; valid until the next call.
    const char* take(size_t n);
    template <class T>
    T get() {
      T v;
      __builtin_memcpy(&v, take(sizeof v), sizeof v);
      return v;
    }

   private:
    const scratch_stream& s_;
    std::vector<char> win_;
    size_t pos_ = 0;
    size_t next_block_ = 0;
    bool tail_loaded_ = false;
  };

 private:
  struct block {
    uint64_t offset;
    uint64_t size;
  };
  scratch_file* file_;
  size_t block_;
  std::vector<char> buf_;
  std::vector<block> blocks_;
  uint64_t spilled_ = 0;
};

}  // namespace h5c

#endif
