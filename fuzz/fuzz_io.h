// Byte codec of the fuzz targets. One template function describes a record
// field by field over an `io` object; with a `byte_reader` it fills the
// record from fuzz bytes, with a `byte_writer` it turns a record back into
// the bytes that read as it (used to make seeds from run files).
#ifndef KVO3_FUZZ_IO_H
#define KVO3_FUZZ_IO_H

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace fuzzio {

// Reads fields from the input; past its end every byte reads as 0, so any
// input decodes to a record.
class byte_reader {
 public:
  static constexpr bool decoding = true;
  byte_reader(const uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

  void u8(uint8_t& v) { v = p_ < end_ ? *p_++ : 0; }
  void u16(uint16_t& v) { v = static_cast<uint16_t>(next(2)); }
  void u32(uint32_t& v) { v = static_cast<uint32_t>(next(4)); }
  void u64(uint64_t& v) { v = next(8); }
  void i32(int& v) {
    uint32_t u = 0;
    u32(u);
    v = static_cast<int>(u);
  }
  void f32(float& v) {
    uint32_t u = 0;
    u32(u);
    v = std::bit_cast<float>(u);
  }
  void flag(bool& b) {
    uint8_t v = 0;
    u8(v);
    b = (v & 1u) != 0;
  }
  // A count from 0 to max: one byte, or two when max exceeds 255.
  void count(std::size_t& n, std::size_t max) {
    if (max <= 255) {
      uint8_t v = 0;
      u8(v);
      n = v % (max + 1);
    } else {
      uint16_t v = 0;
      u16(v);
      n = v % (max + 1);
    }
  }
  // A byte string of at most max bytes.
  void text(std::string& s, std::size_t max) {
    std::size_t n = 0;
    count(n, max);
    n = std::min(n, static_cast<std::size_t>(end_ - p_));
    s.assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
  }
  void raw(void* out, std::size_t n) {
    const std::size_t have = std::min(n, static_cast<std::size_t>(end_ - p_));
    std::memcpy(out, p_, have);
    std::memset(static_cast<char*>(out) + have, 0, n - have);
    p_ += have;
  }
  bool done() const { return p_ == end_; }

 private:
  uint64_t next(int bytes) {
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) {
      const uint64_t b = p_ < end_ ? *p_++ : 0;
      v |= b << (8 * k);
    }
    return v;
  }
  const uint8_t* p_;
  const uint8_t* end_;
};

// Appends the bytes that byte_reader reads back as the same fields. Counts
// and texts above their maximum are cut to it (the record is cut alike).
class byte_writer {
 public:
  static constexpr bool decoding = false;

  void u8(uint8_t& v) { out.push_back(v); }
  void u16(uint16_t& v) { put(v, 2); }
  void u32(uint32_t& v) { put(v, 4); }
  void u64(uint64_t& v) { put(v, 8); }
  void i32(int& v) { put(static_cast<uint32_t>(v), 4); }
  void f32(float& v) { put(std::bit_cast<uint32_t>(v), 4); }
  void flag(bool& b) { out.push_back(b ? 1 : 0); }
  void count(std::size_t& n, std::size_t max) {
    n = std::min(n, max);
    if (max <= 255)
      out.push_back(static_cast<uint8_t>(n));
    else
      put(n, 2);
  }
  void text(std::string& s, std::size_t max) {
    if (s.size() > max) s.resize(max);
    std::size_t n = s.size();
    count(n, max);
    out.insert(out.end(), s.begin(), s.end());
  }
  void raw(void* in, std::size_t n) {
    const auto* b = static_cast<const uint8_t*>(in);
    out.insert(out.end(), b, b + n);
  }

  std::vector<uint8_t> out;

 private:
  void put(uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
};

// A vector of at most max elements, each described by `each`.
template <class IO, class T, class F>
void list(IO& io, std::vector<T>& v, std::size_t max, F each) {
  std::size_t n = v.size();
  io.count(n, max);
  if constexpr (IO::decoding)
    v.assign(n, T{});
  else
    v.resize(n);
  for (T& e : v) each(e);
}

// An optional value: a flag, then the value when it is set.
template <class IO, class T, class F>
void maybe(IO& io, std::optional<T>& o, F each) {
  bool has = o.has_value();
  io.flag(has);
  if (!has) {
    o.reset();
    return;
  }
  if (!o) o.emplace();
  each(*o);
}

}  // namespace fuzzio

#endif
