// Number conversions that give exactly the bytes of the C library's printf
// for the conversions the table uses, without going through printf.
#ifndef KVO3_TEXT_FORMAT_H
#define KVO3_TEXT_FORMAT_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kvo3 {

// Room that any single conversion below needs ("%f" of the largest double).
inline constexpr std::size_t max_number_chars = 330;

// Each function writes at `p` (at least max_number_chars free; the integer
// conversions need 20 at most) and returns the end of what it wrote; nothing
// is NUL-terminated.
char* format_u64(char* p, uint64_t v);  // "%lu"
char* format_i64(char* p, int64_t v);  // "%ld"; "%d" of an int
char* format_hex(char* p, uint32_t v);  // "%X"
char* format_fixed(char* p, double v);  // "%f"
char* format_sci(char* p, double v, int precision);  // "%.*e"

// "%.*e" with the precision P (0 to 8) fixed at compile time: the bytes of
// format_sci(p, v, P) without its dispatch.
template <int P>
char* format_sci_p(char* p, double v);

// "%.*e" of a float widened to double, for P = 0 and 2: the bytes of
// format_sci_p<P>(p, static_cast<double>(v)), by integer arithmetic
// (text_format.cpp says how). Stores 8 bytes at most.
template <int P>
char* format_float_sci_p(char* p, float v);

namespace detail {

// One binade of floats (see text_format.cpp): the scale factors and the
// exponent texts for the two exponents it may print, and where the second
// begins.
struct sci_row {
  uint64_t m[2];  // 10^(P-e) * 2^(q+S), below 2^40, exact or off by less than 1
  uint64_t text[2];  // P 0: "0e+XX", P 2: "e+XX" shifted by 32 bits; first character lowest
  uint32_t threshold;  // mantissas from here on print the second exponent
  uint32_t exact;  // bit k: m[k] is exact
  uint64_t bias;  // one half and the error band's half width; 0 in the rows of no binade
  uint64_t negative;  // 1 in the rows of negative floats: the length of the '-'
  uint64_t unused;  // a row is 64 bytes, so that its offset is the sign and exponent bits shifted
};
inline constexpr int float_b_min = -149;  // binary exponents of floats
inline constexpr int float_b_count = 277;
// Half the width of the band around one half in which the product's error
// may turn the rounding.
inline constexpr uint64_t sci_error = uint64_t{1} << 24;
// The scale S of the rows' factors: m * M stays below 2^64.
template <int P>
inline constexpr int sci_shift = P == 0 ? 58 : 52;
// Indexed by the sign and the biased exponent of the float (its top 9 bits);
// the rows of biased exponents 0 and 255 (zero, subnormals, infinities, NaNs)
// are all zero but for `negative`, which sends them the careful way.
extern const std::array<sci_row, 512> sci0_rows, sci2_rows;
// The "%.e" rows for the vector kernels (text_format.cpp): thresholds by
// the float's top 9 bits, and m[k] | exponent characters << 40 at 2 * row + k.
extern const std::array<uint32_t, 512> sci0_thresholds;
extern const std::array<uint64_t, 1024> sci0_entries;
// The same entries' low 32 bits (from 0) and high 32 bits (from 1024).
extern const std::array<uint32_t, 2048> sci0_entry_halves;
// The bias of every "%.e" row of a binade.
inline constexpr uint64_t sci0_bias = (uint64_t{1} << 57) + sci_error;
// "d.dd" of 100 to 999 (index r - 100), first character lowest.
extern const std::array<uint32_t, 900> sci2_digits;
template <int P>
char* float_sci_slow(char* p, float v);

// The P + 1 digits of r (10^P <= r < 10^(P+1)) and the exponent's text.
template <int P>
inline char* put_float_sci(char* p, uint64_t sign, uint64_t r, uint64_t text) {
  static_assert(P == 0 || P == 2);
  *p = '-';
  p += sign;
  if constexpr (P == 0) {
    const uint64_t w = text + r;
    std::memcpy(p, &w, 8);
    return p + 5;
  } else {
    const uint64_t w = text | sci2_digits[r - 100];
    std::memcpy(p, &w, 8);
    return p + 8;
  }
}

}  // namespace detail

// q = m * M + (half + error): its bits above S are the rounded digits, and
// its bits from 2 * error (2^25) to S are all zero exactly when the product
// lies within the error band around one half (the product is off by less
// than the error; then the careful path decides); the zero rows give q = 0,
// so that zero, subnormals, infinities and NaNs go that way too, without a
// test of their own.
template <int P>
inline char* format_float_sci_p(char* p, float v) {
  static_assert(P == 0 || P == 2);
  static_assert(std::endian::native == std::endian::little);
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  const uint32_t m = (bits & 0x7FFFFF) | (uint32_t{1} << 23);
  static_assert(sizeof(detail::sci_row) == 64);
  const auto* rows = reinterpret_cast<const char*>(
      (P == 0 ? detail::sci0_rows : detail::sci2_rows).data());
  const auto& row = *reinterpret_cast<const detail::sci_row*>(rows + ((bits >> 17) & 0x7FC0));
  const std::size_t k = m >= row.threshold ? 1 : 0;
  constexpr int S = detail::sci_shift<P>;
  const uint64_t q = m * row.m[k] + row.bias;
  static_assert(std::has_single_bit(detail::sci_error));
  if ((q & ((uint64_t{1} << S) - 2 * detail::sci_error)) == 0) [[unlikely]]
    return detail::float_sci_slow<P>(p, v);
  return detail::put_float_sci<P>(p, row.negative, q >> S, row.text[k]);
}

}  // namespace kvo3

#endif
