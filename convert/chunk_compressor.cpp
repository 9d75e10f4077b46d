#include "chunk_compressor.h"

#include <libdeflate.h>

#include "h5_error.h"

#include <cstring>
#include <stdexcept>

namespace h5c {

void shuffle_bytes(const char* in, char* out, size_t size, size_t n) {
  if (size <= 1 || n <= 1) {
    std::memcpy(out, in, size * n);
    return;
  }
  for (size_t b = 0; b < size; ++b) {
    const char* src = in + b;
    char* dst = out + b * n;
    for (size_t k = 0; k < n; ++k) dst[k] = src[k * size];
  }
}

chunk_compressor::chunk_compressor(int level, unsigned threads)
    : level_(level),
      limit_(level < 0 || threads == 0 ? 1 : 2 * static_cast<size_t>(threads)),
      pool_(level < 0 ? 0 : threads, [this](chunk_job& j) { compress(j); }) {}

void chunk_compressor::compress(chunk_job& j) const {
  if (level_ < 0) return;
  const size_t n = j.data.size();
  std::vector<char> shuffled(n);
  shuffle_bytes(j.data.data(), shuffled.data(), j.element_size, n / j.element_size);
  // Bytes that are not a whole element stay at the end, as the filter leaves them.
  const size_t whole = n / j.element_size * j.element_size;
  std::memcpy(shuffled.data() + whole, j.data.data() + whole, n - whole);
  // A zlib stream, as HDF5's deflate filter writes and reads it; one
  // compressor per thread.
  struct compressor {
    libdeflate_compressor* c = nullptr;
    int level = -1;
    ~compressor() { libdeflate_free_compressor(c); }
  };
  thread_local compressor tc;
  if (tc.c == nullptr || tc.level != level_) {
    libdeflate_free_compressor(tc.c);
    tc.c = libdeflate_alloc_compressor(level_);
    tc.level = level_;
  }
  if (tc.c == nullptr) {
    j.failed = true;
    return;
  }
  std::vector<char> out(libdeflate_zlib_compress_bound(tc.c, n));
  const size_t size = libdeflate_zlib_compress(tc.c, shuffled.data(), n, out.data(), out.size());
  if (size == 0) {
    j.failed = true;
    return;
  }
  out.resize(size);
  j.data = std::move(out);
}

void chunk_compressor::write_front() {
  const std::unique_ptr<chunk_job> j = pool_.take();
  if (j->failed) throw std::runtime_error("cannot compress a chunk of " + j->what);
  if (H5Dwrite_chunk(j->dataset, H5P_DEFAULT, 0, j->offset.data(), j->data.size(), j->data.data()) <
      0)
    h5_fail("cannot write a chunk of " + j->what);
}

void chunk_compressor::submit(chunk_job job) {
  auto j = std::make_unique<chunk_job>(std::move(job));
  j->ref = dataset_ref(j->dataset);
  // Small chunks cost less to compress here than to hand to a thread.
  constexpr size_t small_chunk = size_t{64} << 10;
  const bool here = j->data.size() <= small_chunk;
  pool_.submit(std::move(j), here);
  // Chunks are written at points that depend on nothing but the order of
  // the calls, so that the file's layout does not depend on the threads.
  while (pool_.in_flight() > limit_) write_front();
}

void chunk_compressor::flush() {
  while (pool_.in_flight() != 0) write_front();
}

}  // namespace h5c
