#include "chunk_deflate.h"

#include <libdeflate.h>

#include <cstring>
#include <memory>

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

bool deflate_chunk(std::vector<char>& data, size_t element_size, int level) {
  // A zlib stream, as HDF5's deflate filter writes and reads it; one
  // compressor and its buffers per thread, kept from chunk to chunk.
  // The buffers are not cleared when they grow: only the pages written are
  // faulted in (a stream is a part of its bound).
  struct buffer {
    std::unique_ptr<char[]> p;
    size_t size = 0;
    char* at_least(size_t n) {
      if (size < n) {
        p.reset(new char[n]);
        size = n;
      }
      return p.get();
    }
  };
  struct compressor {
    libdeflate_compressor* c = nullptr;
    int level = -1;
    buffer shuffled;
    buffer out;
    ~compressor() { libdeflate_free_compressor(c); }
  };
  thread_local compressor tc;
  if (tc.c == nullptr || tc.level != level) {
    libdeflate_free_compressor(tc.c);
    tc.c = libdeflate_alloc_compressor(level);
    tc.level = level;
  }
  if (tc.c == nullptr) return false;
  const size_t n = data.size();
  const char* in = data.data();
  if (element_size > 1 && n >= 2 * element_size) {
    char* shuffled = tc.shuffled.at_least(n);
    shuffle_bytes(data.data(), shuffled, element_size, n / element_size);
    // Bytes that are not a whole element stay at the end, as the filter leaves them.
    const size_t whole = n / element_size * element_size;
    std::memcpy(shuffled + whole, data.data() + whole, n - whole);
    in = shuffled;
  }
  const size_t bound = libdeflate_zlib_compress_bound(tc.c, n);
  char* out = tc.out.at_least(bound);
  const size_t size = libdeflate_zlib_compress(tc.c, in, n, out, bound);
  if (size == 0) return false;
  // The chunk's own buffer takes the stream: no new memory to fault in.
  data.assign(out, out + size);
  return true;
}

bool inflate_chunk(const char* data, size_t size, size_t raw_size, size_t element_size,
                   std::vector<char>& out) {
  struct decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~decompressor() { libdeflate_free_decompressor(d); }
  };
  thread_local decompressor td;
  if (td.d == nullptr) return false;
  std::vector<char> shuffled(raw_size);
  size_t got = 0;
  if (libdeflate_zlib_decompress(td.d, data, size, shuffled.data(), raw_size, &got) !=
          LIBDEFLATE_SUCCESS ||
      got != raw_size)
    return false;
  out.resize(raw_size);
  const size_t n = raw_size / element_size;
  for (size_t b = 0; b < element_size; ++b)
    for (size_t k = 0; k < n; ++k) out[k * element_size + b] = shuffled[b * n + k];
  const size_t whole = n * element_size;
  std::memcpy(out.data() + whole, shuffled.data() + whole, raw_size - whole);
  return true;
}

}  // namespace h5c
