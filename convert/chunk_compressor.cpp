#include "chunk_compressor.h"

#include "h5_error.h"

#include <cstring>
#include <stdexcept>

namespace h5c {

void compress_chunk(chunk_job& j, int level) {
  if (level < 0 || j.compressed) return;
  j.failed = !deflate_chunk(j.data, j.element_size, level);
  j.compressed = !j.failed;
}

chunk_compressor::chunk_compressor(int level, unsigned threads)
    : level_(level),
      // Chunks in flight: a number of its own, not of the threads, since
      // where a chunk is written follows it.
      limit_(level < 0 ? 1 : 32),
      buffers_(limit_),
      pool_(level < 0 ? 0 : threads, [this](chunk_job& j) { compress_chunk(j, level_); }) {}

void chunk_compressor::write_front() {
  const std::unique_ptr<chunk_job> j = pool_.take();
  if (j->failed) throw std::runtime_error("cannot compress a chunk of " + j->what);
  if (H5Dwrite_chunk(j->dataset, H5P_DEFAULT, 0, j->offset.data(), j->data.size(), j->data.data()) <
      0)
    h5_fail("cannot write a chunk of " + j->what);
  buffers_.give_back(std::move(j->data));
}

void chunk_compressor::submit(chunk_job job) {
  auto j = std::make_unique<chunk_job>(std::move(job));
  j->ref = dataset_ref(j->dataset);
  // Small chunks cost less to compress here than to hand to a thread.
  constexpr size_t small_chunk = size_t{64} << 10;
  const bool here = j->compressed || j->data.size() <= small_chunk;
  pool_.submit(std::move(j), here);
  // Chunks are written at points that depend on nothing but the order of
  // the calls, so that the file's layout does not depend on the threads.
  while (pool_.in_flight() > limit_) write_front();
}

void chunk_compressor::flush() {
  while (pool_.in_flight() != 0) write_front();
}

}  // namespace h5c
