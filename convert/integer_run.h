// Fast reading of a run of small unsigned integers separated by single
// blanks, as pixel lists are written. The bytes are classified 64 at a time,
// so the values' ends are known before any value is read, and each value is
// then read on its own (no value waits for the one before it).
#ifndef KVO3_H5CONVERT_INTEGER_RUN_H
#define KVO3_H5CONVERT_INTEGER_RUN_H

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace h5c {

// Bit k of each mask tells what byte k of a 64-byte block is.
struct byte_masks {
  uint64_t digit = 0;
  uint64_t blank = 0;
  uint64_t close = 0;  // ']'
};

inline byte_masks classify64_portable(const char* p) {
  byte_masks m;
  for (unsigned k = 0; k < 64; ++k) {
    const auto c = static_cast<unsigned char>(p[k]);
    m.digit |= uint64_t{static_cast<unsigned char>(c - '0') < 10} << k;
    m.blank |= uint64_t{c == ' '} << k;
    m.close |= uint64_t{c == ']'} << k;
  }
  return m;
}

inline byte_masks classify64(const char* p) {
#if defined(__SSE2__)
  byte_masks m;
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i close = _mm_set1_epi8(']');
  for (unsigned k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i v = _mm_sub_epi8(x, zero);
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(v, nine), v);
    const auto bits = [](__m128i t) {
      return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(t)));
    };
    m.digit |= bits(digit) << (16 * k);
    m.blank |= bits(_mm_cmpeq_epi8(x, blank)) << (16 * k);
    m.close |= bits(_mm_cmpeq_epi8(x, close)) << (16 * k);
  }
  return m;
#else
  return classify64_portable(p);
#endif
}

// The value of n (1 to 8) decimal digits at p; 8 bytes at p are readable.
inline uint32_t digits_value(const char* p, unsigned n) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  // The n digits at the top, zeros below; then pairs, fours, eight.
  uint64_t v = (x - 0x3030303030303030ULL) << (8 * (8 - n));
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
      32;
  return static_cast<uint32_t>(v);
}

struct integer_run {
  const char* stop;  // the closing ']', or the start of the first value not read
  uint32_t count = 0;  // values written
  bool closed = false;  // stopped at the ']' after the last value
  uint32_t lo = UINT32_MAX;  // least and greatest value written
  uint32_t hi = 0;
};

// The bytes a block needs readable: 64 classified, and 8 loaded at a value
// that starts as late as byte 62.
constexpr std::ptrdiff_t integer_run_margin = 72;

// Reads the values at p into out, as long as each is 1 to 8 digits followed
// either by a blank and a digit (the next value) or by a ']'. It stops at the
// first value that is not such, leaving it to the caller, and where fewer than
// integer_run_margin bytes remain before end. out has room for a value per
// two bytes of [p, end). The best form this machine runs is chosen once;
// every form reads the same values and stops at the same place, but for how
// near the end it gives up.
integer_run read_integer_run(const char* p, const char* end, uint32_t* out);

struct integer_run_form {
  const char* name;
  integer_run (*read)(const char* p, const char* end, uint32_t* out);
};
// The forms this machine runs, the best first, the portable one last.
const std::vector<integer_run_form>& integer_run_forms();

// The values a block of 64 bytes that starts with a value holds.
struct block_values {
  uint64_t ends;  // bit t: a value read ends before byte t
  bool closed;  // the last of them ends at the ']'
  bool cut;  // a value the caller reads comes after them within the block
};

inline block_values values_of_block(const byte_masks& m) {
  // Bit t: a value ends before byte t. A blank in the last byte is left to
  // the next block, which sees what follows it.
  const uint64_t ends = ~m.digit & (m.close | ~(uint64_t{1} << 63));
  const uint64_t go_on = m.blank & (m.digit >> 1);  // a blank, then a digit
  // Values are read up to the first end that is neither a blank before a
  // digit nor a ']', and before the first run of nine digits.
  uint64_t nine = m.digit;
  nine &= nine >> 1;
  nine &= nine >> 2;
  nine &= nine >> 4;
  nine &= m.digit >> 8;  // bit i: bytes i to i+8 are digits
  const uint64_t limit_bits = (ends & ~(go_on | m.close)) | nine;
  block_values b{ends, false, limit_bits != 0};
  if (b.cut) b.ends &= (limit_bits & -limit_bits) - 1;  // the ends before the first limit
  const uint64_t closes = b.ends & m.close;
  if (closes != 0) {
    b.ends &= (closes & -closes) | ((closes & -closes) - 1);
    b.closed = true;
  }
  return b;
}

// The portable form.
inline integer_run read_integer_run_portable(const char* p, const char* end, uint32_t* out) {
  integer_run r;
  const char* base = p;
  uint32_t* o = out;
  while (end - base >= integer_run_margin) {
    const byte_masks m = classify64(base);
    if ((m.digit & 1) == 0) break;
    const block_values b = values_of_block(m);
    uint64_t take = b.ends;
    unsigned at = 0;
    uint32_t lo = r.lo, hi = r.hi;
    while (take != 0) {
      const auto t = static_cast<unsigned>(std::countr_zero(take));
      take &= take - 1;
      const uint32_t v = digits_value(base + at, t - at);
      *o++ = v;
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
      at = t + 1;
    }
    r.lo = lo;
    r.hi = hi;
    if (b.closed) {
      r.count = static_cast<uint32_t>(o - out);
      r.stop = base + at - 1;
      r.closed = true;
      return r;
    }
    if (at == 0 || b.cut) {
      r.count = static_cast<uint32_t>(o - out);
      r.stop = base + at;
      return r;
    }
    base += at;
  }
  r.count = static_cast<uint32_t>(o - out);
  r.stop = base;
  return r;
}

// Packs n values below 256 (or 65536) in place into bytes (or native
// 16-bit words) at the start of v.
inline void pack_in_place(uint32_t* v, uint32_t n, unsigned width) {
  auto* b = reinterpret_cast<unsigned char*>(v);
  uint32_t k = 0;
#if defined(__SSE2__)
  // 16 values a step; the bytes written lie within those already loaded.
  for (; k + 16 <= n; k += 16) {
    __m128i x[4];
    for (unsigned j = 0; j < 4; ++j)
      x[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + k + 4 * j));
    if (width == 1) {
      const __m128i lo = _mm_packs_epi32(x[0], x[1]);
      const __m128i hi = _mm_packs_epi32(x[2], x[3]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(b + k), _mm_packus_epi16(lo, hi));
    } else {
      // Sign-extended from 16 bits, so the signed pack keeps every pattern.
      for (__m128i& y : x) y = _mm_srai_epi32(_mm_slli_epi32(y, 16), 16);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 2 * k), _mm_packs_epi32(x[0], x[1]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 2 * k + 16), _mm_packs_epi32(x[2], x[3]));
    }
  }
#endif
  for (; k < n; ++k) {
    if (width == 1) {
      b[k] = static_cast<unsigned char>(v[k]);
    } else {
      const auto w = static_cast<uint16_t>(v[k]);
      std::memcpy(b + 2 * size_t{k}, &w, 2);
    }
  }
}

}  // namespace h5c

#endif
