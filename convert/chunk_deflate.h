// The bytes of a compressed dataset chunk, as HDF5's shuffle and deflate
// filters would make them; no HDF5 call, so any thread may run it.
#ifndef KVO3_H5CONVERT_CHUNK_DEFLATE_H
#define KVO3_H5CONVERT_CHUNK_DEFLATE_H

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace h5c {

// Chunks of about this many bytes compress well and stay small in memory.
constexpr uint64_t chunk_target_bytes = uint64_t{1} << 20;

// Rows per chunk for rows of `row_bytes` bytes in a dataset of `rows` rows.
inline uint64_t chunk_rows_for(size_t row_bytes, uint64_t rows) {
  const uint64_t by_size = chunk_target_bytes / (row_bytes == 0 ? 1 : row_bytes);
  const uint64_t most = rows == 0 ? 1 : rows;
  return by_size < 1 ? 1 : by_size > most ? most : by_size;
}

// Chunk buffers given back once used and taken again for the next chunk,
// so that chunks fault in no new memory. One thread uses it.
class chunk_buffers {
 public:
  explicit chunk_buffers(size_t keep) : keep_(keep) {}
  // A buffer of n bytes (what it held before is not cleared).
  std::vector<char> take(size_t n) {
    std::vector<char> b;
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
    b.resize(n);
    return b;
  }
  void give_back(std::vector<char>&& b) {
    if (spare_.size() < keep_) spare_.push_back(std::move(b));
  }

 private:
  size_t keep_;
  std::vector<std::vector<char>> spare_;
};

// Threads that compress chunks for a conversion given `threads`
// processors: one per processor, at most 32.
inline unsigned compression_threads(unsigned threads) {
  return threads < 1 ? 1 : threads > 32 ? 32 : threads;
}

// Shuffles the bytes of n elements of `size` bytes (all first bytes, then
// all second bytes, ...), as the HDF5 shuffle filter does.
void shuffle_bytes(const char* in, char* out, size_t size, size_t n);

// Replaces `data` (elements of `element_size` bytes) by its shuffled and
// deflated form at `level`, a zlib stream; false when it cannot.
bool deflate_chunk(std::vector<char>& data, size_t element_size, int level);

// The raw chunk of `raw_size` bytes that deflate_chunk made `size` bytes
// at `data` of; false when the stream does not give it.
bool inflate_chunk(const char* data, size_t size, size_t raw_size, size_t element_size,
                   std::vector<char>& out);

}  // namespace h5c

#endif
