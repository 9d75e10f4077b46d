#include "text_format.h"

#include <array>
#include <charconv>
#include <cstring>

namespace kvo3 {

namespace {

// "00" .. "99", two characters each.
constexpr auto digit_pairs = [] {
  std::array<char, 200> t{};
  for (int k = 0; k < 100; ++k) {
    t[static_cast<std::size_t>(2 * k)] = static_cast<char>('0' + k / 10);
    t[static_cast<std::size_t>(2 * k + 1)] = static_cast<char>('0' + k % 10);
  }
  return t;
}();

}  // namespace

char* format_u64(char* p, uint64_t v) {
  char tmp[20];
  char* end = tmp + sizeof tmp;
  char* q = end;
  while (v >= 100) {
    const unsigned pair = static_cast<unsigned>(v % 100) * 2;
    v /= 100;
    q -= 2;
    q[0] = digit_pairs[pair];
    q[1] = digit_pairs[pair + 1];
  }
  if (v >= 10) {
    q -= 2;
    q[0] = digit_pairs[v * 2];
    q[1] = digit_pairs[v * 2 + 1];
  } else {
    *--q = static_cast<char>('0' + v);
  }
  const std::size_t n = static_cast<std::size_t>(end - q);
  std::memcpy(p, q, n);
  return p + n;
}

char* format_i64(char* p, int64_t v) {
  if (v < 0) {
    *p++ = '-';
    return format_u64(p, ~static_cast<uint64_t>(v) + 1);
  }
  return format_u64(p, static_cast<uint64_t>(v));
}

char* format_hex(char* p, uint32_t v) {
  static constexpr char hex[] = "0123456789ABCDEF";
  int shift = 28;
  while (shift > 0 && ((v >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) *p++ = hex[(v >> shift) & 0xF];
  return p;
}

char* format_fixed(char* p, double v) {
  return std::to_chars(p, p + max_number_chars, v, std::chars_format::fixed, 6).ptr;
}

char* format_sci(char* p, double v, int precision) {
  return std::to_chars(p, p + max_number_chars, v, std::chars_format::scientific,
                       precision)
      .ptr;
}

}  // namespace kvo3
