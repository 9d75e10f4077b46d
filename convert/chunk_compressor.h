// Compresses dataset chunks on worker threads (shuffle, then deflate, as the
// HDF5 filters would) and writes them, in submission order, on the calling
// thread: the HDF5 library itself is only ever called from that thread.
#ifndef KVO3_H5CONVERT_CHUNK_COMPRESSOR_H
#define KVO3_H5CONVERT_CHUNK_COMPRESSOR_H

#include <hdf5.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chunk_deflate.h"
#include "h5_error.h"
#include "ordered_pool.h"

namespace h5c {

// A reference to an open dataset: it stays open until its chunks are written.
class dataset_ref {
 public:
  dataset_ref() = default;
  explicit dataset_ref(hid_t id) : id_(id) { H5Iinc_ref(id_); }
  ~dataset_ref() {
    if (id_ >= 0) h5_checked_close(H5Idec_ref(id_));
  }
  dataset_ref(dataset_ref&& o) noexcept : id_(o.id_) { o.id_ = -1; }
  dataset_ref& operator=(dataset_ref&& o) noexcept {
    std::swap(id_, o.id_);
    return *this;
  }
  dataset_ref(const dataset_ref&) = delete;
  dataset_ref& operator=(const dataset_ref&) = delete;
  hid_t get() const { return id_; }

 private:
  hid_t id_ = -1;
};

struct chunk_job {
  hid_t dataset = -1;
  std::vector<hsize_t> offset;  // element offset of the chunk
  std::vector<char> data;  // the raw chunk, then what is written
  size_t element_size = 1;
  std::string what;  // dataset path, for messages
  dataset_ref ref;  // taken on submission
  bool failed = false;  // compression failed
  bool compressed = false;  // data is already what is written
};

// Shuffles and deflates the chunk's data in place (level < 0: leaves it);
// sets failed when it cannot.
void compress_chunk(chunk_job& j, int level);

class chunk_compressor {
 public:
  // level < 0: no compression; otherwise shuffle + deflate at that level.
  chunk_compressor(int level, unsigned threads);
  chunk_compressor(const chunk_compressor&) = delete;
  chunk_compressor& operator=(const chunk_compressor&) = delete;

  // Queues a chunk; writes finished chunks. Throws std::runtime_error.
  void submit(chunk_job job);
  // Writes every queued chunk. Throws std::runtime_error.
  void flush();
  // A buffer of n bytes for a chunk, one of a written chunk when there is one.
  std::vector<char> buffer(size_t n) { return buffers_.take(n); }

 private:
  void write_front();

  int level_;
  size_t limit_;
  chunk_buffers buffers_;  // of written chunks
  ordered_pool<chunk_job> pool_;
};

}  // namespace h5c

#endif
