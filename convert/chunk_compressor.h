// Compresses dataset chunks on worker threads (shuffle, then deflate, as the
// HDF5 filters would) and writes them, in submission order, on the calling
// thread: the HDF5 library itself is only ever called from that thread.
#ifndef KVO3_H5CONVERT_CHUNK_COMPRESSOR_H
#define KVO3_H5CONVERT_CHUNK_COMPRESSOR_H

#include <hdf5.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace h5c {

struct chunk_job {
  hid_t dataset = -1;
  std::vector<hsize_t> offset;  // element offset of the chunk
  std::vector<char> data;       // the raw chunk, then what is written
  size_t element_size = 1;
  std::string what;             // dataset path, for messages
};

class chunk_compressor {
 public:
  // level < 0: no compression; otherwise shuffle + deflate at that level.
  chunk_compressor(int level, unsigned threads);
  ~chunk_compressor();
  chunk_compressor(const chunk_compressor&) = delete;
  chunk_compressor& operator=(const chunk_compressor&) = delete;

  // Queues a chunk; writes finished chunks. Throws std::runtime_error.
  void submit(chunk_job job);
  // Writes every queued chunk. Throws std::runtime_error.
  void flush();

 private:
  struct slot {
    chunk_job job;
    bool done = false;
    bool failed = false;
  };
  void work();
  void compress(slot& s) const;
  void write_front();

  int level_;
  std::mutex m_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::unique_ptr<slot>> queue_;  // submission order
  std::deque<slot*> todo_;                   // not yet taken by a worker
  bool stop_ = false;
  std::vector<std::thread> threads_;
  size_t limit_;
};

// Shuffles the bytes of n elements of `size` bytes (all first bytes, then
// all second bytes, ...), as the HDF5 shuffle filter does.
void shuffle_bytes(const char* in, char* out, size_t size, size_t n);

}  // namespace h5c

#endif
