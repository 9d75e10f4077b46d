#include "chunk_compressor.h"

#include <zlib.h>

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

chunk_compressor::chunk_compressor(int level, unsigned threads) : level_(level) {
  if (level_ < 0) threads = 0;
  limit_ = threads == 0 ? 1 : 2 * static_cast<size_t>(threads);
  for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
}

chunk_compressor::~chunk_compressor() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
  for (const auto& s : queue_) H5Idec_ref(s->job.dataset);  // left after a failure
}

void chunk_compressor::compress(slot& s) const {
  chunk_job& j = s.job;
  const size_t n = j.data.size();
  std::vector<char> shuffled(n);
  shuffle_bytes(j.data.data(), shuffled.data(), j.element_size, n / j.element_size);
  // Bytes that are not a whole element stay at the end, as the filter leaves them.
  const size_t whole = n / j.element_size * j.element_size;
  std::memcpy(shuffled.data() + whole, j.data.data() + whole, n - whole);
  uLongf size = compressBound(static_cast<uLong>(n));
  std::vector<char> out(size);
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(shuffled.data()), static_cast<uLong>(n), level_) != Z_OK) {
    s.failed = true;
    return;
  }
  out.resize(size);
  j.data = std::move(out);
}

void chunk_compressor::work() {
  for (;;) {
    slot* s = nullptr;
    {
      std::unique_lock<std::mutex> lock(m_);
      work_cv_.wait(lock, [this] { return stop_ || !todo_.empty(); });
      if (todo_.empty()) return;
      s = todo_.front();
      todo_.pop_front();
    }
    compress(*s);
    {
      std::lock_guard<std::mutex> lock(m_);
      s->done = true;
    }
    done_cv_.notify_all();
  }
}

void chunk_compressor::write_front() {
  std::unique_ptr<slot> s;
  {
    std::unique_lock<std::mutex> lock(m_);
    done_cv_.wait(lock, [this] { return queue_.front()->done; });
    s = std::move(queue_.front());
    queue_.pop_front();
  }
  chunk_job& j = s->job;
  // The job holds a reference so that the dataset stays open until written.
  struct release {
    hid_t id;
    ~release() { H5Idec_ref(id); }
  } ref{j.dataset};
  if (s->failed) throw std::runtime_error("cannot compress a chunk of " + j.what);
  if (H5Dwrite_chunk(j.dataset, H5P_DEFAULT, 0, j.offset.data(), j.data.size(), j.data.data()) < 0)
    h5_fail("cannot write a chunk of " + j.what);
}

void chunk_compressor::submit(chunk_job job) {
  H5Iinc_ref(job.dataset);
  auto s = std::make_unique<slot>();
  s->job = std::move(job);
  // Small chunks cost less to compress here than to hand to a thread.
  constexpr size_t small_chunk = size_t{64} << 10;
  const bool here = threads_.empty() || s->job.data.size() <= small_chunk;
  if (here) {
    if (level_ >= 0) compress(*s);
    s->done = true;
  }
  {
    std::lock_guard<std::mutex> lock(m_);
    if (!here) todo_.push_back(s.get());
    queue_.push_back(std::move(s));
  }
  if (!here) work_cv_.notify_one();
  // Chunks are written at points that depend on nothing but the order of
  // the calls, so that the file's layout does not depend on the threads.
  while (queue_.size() > limit_) write_front();
}

void chunk_compressor::flush() {
  while (!queue_.empty()) write_front();
}

}  // namespace h5c
