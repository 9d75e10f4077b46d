#include "text_format.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kvo3 {

namespace {

__extension__ typedef unsigned __int128 u128;

// "00" .. "99", two characters each.
constexpr auto digit_pairs = [] {
  std::array<char, 200> t{};
  for (int k = 0; k < 100; ++k) {
    t[static_cast<std::size_t>(2 * k)] = static_cast<char>('0' + k / 10);
    t[static_cast<std::size_t>(2 * k + 1)] = static_cast<char>('0' + k % 10);
  }
  return t;
}();

constexpr uint64_t pow10_u64[20] = {1ULL,
                                    10ULL,
                                    100ULL,
                                    1000ULL,
                                    10000ULL,
                                    100000ULL,
                                    1000000ULL,
                                    10000000ULL,
                                    100000000ULL,
                                    1000000000ULL,
                                    10000000000ULL,
                                    100000000000ULL,
                                    1000000000000ULL,
                                    10000000000000ULL,
                                    100000000000000ULL,
                                    1000000000000000ULL,
                                    10000000000000000ULL,
                                    100000000000000000ULL,
                                    1000000000000000000ULL,
                                    10000000000000000000ULL};

// Number of decimal digits of v (1 for 0).
int digit_count(uint64_t v) {
  const uint64_t w = v | 1;  // same digit count; 0 counts as one digit
  const int bits = 64 - std::countl_zero(w);
  const int guess = (bits * 1233) >> 12;  // floor(bits * log10(2))
  return guess + (w >= pow10_u64[guess] ? 1 : 0);
}

// Exactly `n` digits of v (v < 10^n), leading zeros included.
inline void put_digits(char* p, uint64_t v, int n) {
  char* q = p + n;
  while (n >= 2) {
    const auto pair = static_cast<unsigned>(v % 100) * 2;
    v /= 100;
    q -= 2;
    std::memcpy(q, &digit_pairs[pair], 2);
    n -= 2;
  }
  if (n == 1) q[-1] = static_cast<char>('0' + v);
}

// 10^s ~ m * 2^b, 2^63 <= m < 2^64, m = round(10^s / 2^b) computed with exact
// rational arithmetic; s from pow10_min.
struct pow10_entry {
  uint64_t m;
  int b;
};
constexpr int pow10_min = -39;
constexpr pow10_entry pow10_table[] = {
    {0xAE397D8AA96C1B78ULL, -193},  // 1e-39
    {0xD9C7DCED53C72256ULL, -190},  // 1e-38
    {0x881CEA14545C7575ULL, -186},  // 1e-37
    {0xAA242499697392D3ULL, -183},  // 1e-36
    {0xD4AD2DBFC3D07788ULL, -180},  // 1e-35
    {0x84EC3C97DA624AB5ULL, -176},  // 1e-34
    {0xA6274BBDD0FADD62ULL, -173},  // 1e-33
    {0xCFB11EAD453994BAULL, -170},  // 1e-32
    {0x81CEB32C4B43FCF5ULL, -166},  // 1e-31
    {0xA2425FF75E14FC32ULL, -163},  // 1e-30
    {0xCAD2F7F5359A3B3EULL, -160},  // 1e-29
    {0xFD87B5F28300CA0EULL, -157},  // 1e-28
    {0x9E74D1B791E07E48ULL, -153},  // 1e-27
    {0xC612062576589DDBULL, -150},  // 1e-26
    {0xF79687AED3EEC551ULL, -147},  // 1e-25
    {0x9ABE14CD44753B53ULL, -143},  // 1e-24
    {0xC16D9A0095928A27ULL, -140},  // 1e-23
    {0xF1C90080BAF72CB1ULL, -137},  // 1e-22
    {0x971DA05074DA7BEFULL, -133},  // 1e-21
    {0xBCE5086492111AEBULL, -130},  // 1e-20
    {0xEC1E4A7DB69561A5ULL, -127},  // 1e-19
    {0x9392EE8E921D5D07ULL, -123},  // 1e-18
    {0xB877AA3236A4B449ULL, -120},  // 1e-17
    {0xE69594BEC44DE15BULL, -117},  // 1e-16
    {0x901D7CF73AB0ACD9ULL, -113},  // 1e-15
    {0xB424DC35095CD80FULL, -110},  // 1e-14
    {0xE12E13424BB40E13ULL, -107},  // 1e-13
    {0x8CBCCC096F5088CCULL, -103},  // 1e-12
    {0xAFEBFF0BCB24AAFFULL, -100},  // 1e-11
    {0xDBE6FECEBDEDD5BFULL, -97},  // 1e-10
    {0x89705F4136B4A597ULL, -93},  // 1e-9
    {0xABCC77118461CEFDULL, -90},  // 1e-8
    {0xD6BF94D5E57A42BCULL, -87},  // 1e-7
    {0x8637BD05AF6C69B6ULL, -83},  // 1e-6
    {0xA7C5AC471B478423ULL, -80},  // 1e-5
    {0xD1B71758E219652CULL, -77},  // 1e-4
    {0x83126E978D4FDF3BULL, -73},  // 1e-3
    {0xA3D70A3D70A3D70AULL, -70},  // 1e-2
    {0xCCCCCCCCCCCCCCCDULL, -67},  // 1e-1
    {0x8000000000000000ULL, -63},  // 1e0
    {0xA000000000000000ULL, -60},  // 1e1
    {0xC800000000000000ULL, -57},  // 1e2
    {0xFA00000000000000ULL, -54},  // 1e3
    {0x9C40000000000000ULL, -50},  // 1e4
    {0xC350000000000000ULL, -47},  // 1e5
    {0xF424000000000000ULL, -44},  // 1e6
    {0x9896800000000000ULL, -40},  // 1e7
    {0xBEBC200000000000ULL, -37},  // 1e8
    {0xEE6B280000000000ULL, -34},  // 1e9
    {0x9502F90000000000ULL, -30},  // 1e10
    {0xBA43B74000000000ULL, -27},  // 1e11
    {0xE8D4A51000000000ULL, -24},  // 1e12
    {0x9184E72A00000000ULL, -20},  // 1e13
    {0xB5E620F480000000ULL, -17},  // 1e14
    {0xE35FA931A0000000ULL, -14},  // 1e15
    {0x8E1BC9BF04000000ULL, -10},  // 1e16
    {0xB1A2BC2EC5000000ULL, -7},  // 1e17
    {0xDE0B6B3A76400000ULL, -4},  // 1e18
    {0x8AC7230489E80000ULL, 0},  // 1e19
    {0xAD78EBC5AC620000ULL, 3},  // 1e20
    {0xD8D726B7177A8000ULL, 6},  // 1e21
    {0x878678326EAC9000ULL, 10},  // 1e22
    {0xA968163F0A57B400ULL, 13},  // 1e23
    {0xD3C21BCECCEDA100ULL, 16},  // 1e24
    {0x84595161401484A0ULL, 20},  // 1e25
    {0xA56FA5B99019A5C8ULL, 23},  // 1e26
    {0xCECB8F27F4200F3AULL, 26},  // 1e27
    {0x813F3978F8940984ULL, 30},  // 1e28
    {0xA18F07D736B90BE5ULL, 33},  // 1e29
    {0xC9F2C9CD04674EDFULL, 36},  // 1e30
    {0xFC6F7C4045812296ULL, 39},  // 1e31
    {0x9DC5ADA82B70B59EULL, 43},  // 1e32
    {0xC5371912364CE305ULL, 46},  // 1e33
    {0xF684DF56C3E01BC7ULL, 49},  // 1e34
    {0x9A130B963A6C115CULL, 53},  // 1e35
    {0xC097CE7BC90715B3ULL, 56},  // 1e36
    {0xF0BDC21ABB48DB20ULL, 59},  // 1e37
    {0x96769950B50D88F4ULL, 63},  // 1e38
    {0xBC143FA4E250EB31ULL, 66},  // 1e39
    {0xEB194F8E1AE525FDULL, 69},  // 1e40
    {0x92EFD1B8D0CF37BEULL, 73},  // 1e41
    {0xB7ABC627050305AEULL, 76},  // 1e42
    {0xE596B7B0C643C719ULL, 79},  // 1e43
    {0x8F7E32CE7BEA5C70ULL, 83},  // 1e44
    {0xB35DBF821AE4F38CULL, 86},  // 1e45
    {0xE0352F62A19E306FULL, 89},  // 1e46
    {0x8C213D9DA502DE45ULL, 93},  // 1e47
    {0xAF298D050E4395D7ULL, 96},  // 1e48
    {0xDAF3F04651D47B4CULL, 99},  // 1e49
    {0x88D8762BF324CD10ULL, 103},  // 1e50
    {0xAB0E93B6EFEE0054ULL, 106},  // 1e51
    {0xD5D238A4ABE98068ULL, 109},  // 1e52
    {0x85A36366EB71F041ULL, 113},  // 1e53
    {0xA70C3C40A64E6C52ULL, 116},  // 1e54
};
constexpr int pow10_max = pow10_min + static_cast<int>(std::size(pow10_table)) - 1;
// 10^s is exact in the table for 0 <= s <= 27 (5^s < 2^64).
constexpr int pow10_exact_max = 27;

// A finite nonzero double as m * 2^q, m below 2^53.
void decompose(double v, uint64_t& m, int& q) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  m = bits & ((uint64_t{1} << 52) - 1);
  if (biased == 0) {
    q = -1074;
  } else {
    m |= uint64_t{1} << 52;
    q = biased - 1075;
  }
}

// round(m * 2^q * 10^s) to nearest, ties to even, for a result below 2^64.
// False when the table's rounding leaves the tie undecided.
bool scaled_round(uint64_t m, int q, int s, uint64_t& r) {
  const pow10_entry& p = pow10_table[s - pow10_min];
  const u128 prod = static_cast<u128>(m) * p.m;
  const int sh = -(q + p.b);  // the value is prod / 2^sh
  if (sh <= 0 || sh >= 128) return false;
  const u128 ip = prod >> sh;
  if (ip >> 63) return false;
  const u128 frac = prod & ((u128{1} << sh) - 1);
  const u128 half = u128{1} << (sh - 1);
  const bool exact = s >= 0 && s <= pow10_exact_max;
  // The table entry is off by at most half a unit: m/2 units of 2^-sh.
  const u128 err = exact ? 0 : (m >> 1) + 1;
  bool up;
  if (frac > half + err)
    up = true;
  else if (frac + err < half)
    up = false;
  else if (exact && frac == half)
    up = (ip & 1) != 0;
  else
    return false;
  r = static_cast<uint64_t>(ip) + (up ? 1 : 0);
  return true;
}

// The digits of r (P + 1 of them) as "%.*e" shows them, with exponent e.
template <int P>
char* put_sci(char* p, bool negative, uint64_t r, int e) {
  *p = '-';
  p += negative ? 1 : 0;
  const uint64_t lead = r / pow10_u64[P];
  *p++ = static_cast<char>('0' + lead);
  if constexpr (P > 0) {
    *p++ = '.';
    put_digits(p, r - lead * pow10_u64[P], P);
    p += P;
  }
  *p++ = 'e';
  *p++ = e < 0 ? '-' : '+';
  const unsigned ae = static_cast<unsigned>(e < 0 ? -e : e);
  if (ae >= 100) {
    *p++ = static_cast<char>('0' + ae / 100);
    std::memcpy(p, &digit_pairs[(ae % 100) * 2], 2);
  } else {
    std::memcpy(p, &digit_pairs[ae * 2], 2);
  }
  return p + 2;
}

// 10^k as the nearest double, k from pow10d_min.
constexpr int pow10d_min = -60;
constexpr double pow10d[] = {
    1e-60, 1e-59, 1e-58, 1e-57, 1e-56, 1e-55, 1e-54, 1e-53, 1e-52, 1e-51, 1e-50, 1e-49, 1e-48,
    1e-47, 1e-46, 1e-45, 1e-44, 1e-43, 1e-42, 1e-41, 1e-40, 1e-39, 1e-38, 1e-37, 1e-36, 1e-35,
    1e-34, 1e-33, 1e-32, 1e-31, 1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22,
    1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9,
    1e-8,  1e-7,  1e-6,  1e-5,  1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,   1e2,   1e3,   1e4,
    1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,  1e14,  1e15,  1e16,  1e17,
    1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,  1e26,  1e27,  1e28,  1e29,  1e30,
    1e31,  1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,  1e39,  1e40,  1e41,  1e42,  1e43,
    1e44,  1e45,  1e46,  1e47,  1e48,  1e49,  1e50,  1e51,  1e52,  1e53,  1e54,  1e55,  1e56,
    1e57,  1e58,  1e59,  1e60,
};
constexpr int pow10d_max = pow10d_min + static_cast<int>(std::size(pow10d)) - 1;

// "%.*e" with P digits after the point (0 to 8) for finite nonzero v, exact,
// or null when the exact path must decide. The scaled value y is formed in
// double: its relative error stays below 2^-52, so that below 10^9 it is off
// by less than 2.3e-7, and only a y within 1e-6 of a rounding tie (or a
// subnormal double, or one beyond the table) goes the exact way.
template <int P>
inline char* fast_sci(char* p, double v) {
  constexpr uint64_t low = pow10_u64[P], high = pow10_u64[P + 1];
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  if (biased == 0) return nullptr;
  int e = ((biased - 1023) * 78913) >> 18;  // floor(log2(|v|) * log10(2))
  if (e + 1 > pow10d_max || P - e - 1 < pow10d_min || P - e > pow10d_max) return nullptr;
  const double a = std::fabs(v);
  e += a >= pow10d[e + 1 - pow10d_min] ? 1 : 0;  // the exponent of a, or one off near 10^k
  const double y = a * pow10d[P - e - pow10d_min];
  // y rounded to an integer by the addition (y < 2^52); the integer is then
  // the low bits of the sum.
  constexpr double magic = 0x1p52;
  const double big = y + magic;
  if (0.5 - std::fabs(y - (big - magic)) < 1e-6) return nullptr;
  uint64_t r = std::bit_cast<uint64_t>(big) - std::bit_cast<uint64_t>(magic);
  // A carry into a new digit (or an exponent one too small near 10^k).
  const bool carry = r == high;
  r = carry ? low : r;
  e += carry ? 1 : 0;
  if (r < low || r >= high) return nullptr;
  return put_sci<P>(p, (bits >> 63) != 0, r, e);
}

// The exact path of "%.*e": 128-bit scaling, then the general conversion.
template <int P>
[[gnu::noinline]] char* exact_sci(char* p, double v) {
  constexpr uint64_t low = pow10_u64[P], high = pow10_u64[P + 1];
  uint64_t m = 0;
  int q = 0;
  decompose(v, m, q);
  const int length = 64 - std::countl_zero(m) + q;  // 2^(length-1) <= |v| < 2^length
  int e = ((length - 1) * 78913) >> 18;
  uint64_t r = 0;
  int s = P - e;
  if (s >= pow10_min && s <= pow10_max && scaled_round(m, q, s, r)) {
    bool ok = true;
    if (r >= high) {
      // e was one too small, or the rounding carried into a new digit.
      ++e;
      --s;
      ok = s >= pow10_min && scaled_round(m, q, s, r);
      if (ok && r == high) {
        r = low;
        ++e;
      }
    }
    if (ok && r >= low && r < high) return put_sci<P>(p, std::signbit(v), r, e);
  }
  return std::to_chars(p, p + max_number_chars, v, std::chars_format::scientific, P).ptr;
}

template <int P>
char* sci(char* p, double v) {
  char* end = fast_sci<P>(p, v);
  return end != nullptr ? end : exact_sci<P>(p, v);
}

// round(m * 2^q * 10^6), ties to even, for values below 2^44; m < 2^53.
uint64_t micro_round(uint64_t m, int q) {
  const int tz = std::countr_zero(m);
  m >>= tz;
  q += tz;
  if (m < (uint64_t{1} << 44)) {
    const uint64_t prod = m * 1000000u;
    if (q >= 0) return prod << q;
    const int sh = -q;
    if (sh > 64) return 0;
    if (sh == 64) return prod > (uint64_t{1} << 63) ? 1 : 0;
    const uint64_t ip = prod >> sh;
    const uint64_t frac = prod & ((uint64_t{1} << sh) - 1);
    const uint64_t half = uint64_t{1} << (sh - 1);
    return ip + ((frac > half) | ((frac == half) & (ip & 1)));
  }
  const u128 prod = static_cast<u128>(m) * 1000000u;
  if (q >= 0) return static_cast<uint64_t>(prod << q);
  if (q <= -127) return 0;  // below 2^-74
  const int sh = -q;
  const u128 ip = prod >> sh;
  const u128 frac = prod & ((u128{1} << sh) - 1);
  const u128 half = u128{1} << (sh - 1);
  return static_cast<uint64_t>(ip) + ((frac > half || (frac == half && (ip & 1))) ? 1 : 0);
}

// "%f" for finite v with |v| < 2^44 (so that v * 10^6 < 2^64), exact, else null.
char* fast_fixed(char* p, double v) {
  const bool negative = std::signbit(v);
  uint64_t r = 0;
  if (v != 0) {
    uint64_t m = 0;
    int q = 0;
    decompose(v, m, q);
    if (64 - std::countl_zero(m) + q > 44) return nullptr;
    r = micro_round(m, q);
  }
  *p = '-';
  p += negative ? 1 : 0;
  const uint64_t whole = r / 1000000u;
  const int n = digit_count(whole);
  put_digits(p, whole, n);
  p += n;
  *p++ = '.';
  put_digits(p, r - whole * 1000000u, 6);
  return p + 6;
}

// "%.*e" of a float widened to double, by integer arithmetic (the inline
// part is in text_format.h). A finite nonzero float is m * 2^q with
// 2^23 <= m < 2^24 once a subnormal is normalized; its binary exponent
// b = q + 23 (from -149 to 127) gives e0 = floor(b * log10(2)), so that
// 10^e0 <= |v| < 2 * 10^(e0+1): the printed exponent is e0, or e0 + 1 when
// |v| rounds to at least 10^(e0+1), which is m >= threshold[b] (exact). For
// the printed exponent e the entry holds M ~ 10^(P-e) * 2^(q+S), below 2^40
// (S is 58 for P 0, 52 for P 2), so that the 64-bit product m * M over 2^S is
// |v| * 10^(P-e), the number to round to P + 1 digits. M is exact or off by
// less than 1, so the product is off by less than m < 2^24 units of 2^-S:
// only a fraction that close to one half needs the
// slow path below, which decides exact ties (to even, as printf does).
// Each row also holds one half plus that error as a bias added to the
// product: rounding is then the carry into the digits, and the band is the
// fraction's lowest 2^25 values. The rows of biased exponents 0 and 255 hold
// factors and bias 0, so that their product is 0: in the band, the slow path.
namespace fsci {

using detail::float_b_count;
using detail::float_b_min;
using detail::sci_row;

template <int P>
constexpr uint64_t exponent_text(int e) {
  const unsigned a = static_cast<unsigned>(e < 0 ? -e : e);
  const uint64_t sign = e < 0 ? '-' : '+';
  const uint64_t t = uint64_t{'e'} | sign << 8 | uint64_t('0' + a / 10) << 16 |
                     uint64_t('0' + a % 10) << 24;
  return P == 0 ? (t << 8 | '0') : t << 32;
}

template <int P>
constexpr std::array<sci_row, float_b_count> make_rows(
    const std::array<uint32_t, float_b_count>& threshold) {
  std::array<sci_row, float_b_count> t{};
  for (int b = float_b_min; b < float_b_min + float_b_count; ++b) {
    const int e0 = (b * 78913) >> 18;  // floor(b * log10(2))
    const int q = b - 23;
    sci_row& row = t[static_cast<std::size_t>(b - float_b_min)];
    row.threshold = threshold[static_cast<std::size_t>(b - float_b_min)];
    row.bias = (uint64_t{1} << (detail::sci_shift<P> - 1)) + detail::sci_error;
    for (int k = 0; k < 2; ++k) {
      const int s = P - (e0 + k);
      const pow10_entry& p = pow10_table[s - pow10_min];
      // M = p.m * 2^(p.b + q + S), a right shift by d >= 1.
      const int d = -(p.b + q + detail::sci_shift<P>);
      if (d < 1 || d > 63) throw "text_format: power of ten out of range";
      row.m[k] = (p.m >> d) + ((p.m >> (d - 1)) & 1);
      if (row.m[k] >> 40 != 0) throw "text_format: factor too large";
      const bool exact = s >= 0 && s <= pow10_exact_max && (p.m & ((uint64_t{1} << d) - 1)) == 0;
      row.exact |= exact ? 1u << k : 0u;
      row.text[k] = exponent_text<P>(e0 + k);
    }
  }
  return t;
}

// With 10^(P-e) = 1/10^k (k > 0) M is inexact, yet |v| / 10^k may be the
// tie ip + 1/2: exactly when 2 * m * 2^q = (2 ip + 1) * 5^k * 2^k, which
// compares the odd parts and the powers of two.
bool tie_below_one(uint32_t m, int q, int k, uint64_t ip) {
  if (k > 10) return false;  // (2 ip + 1) * 5^k would exceed m's 24 bits
  const int tz = std::countr_zero(m);
  uint64_t five = 1;
  for (int j = 0; j < k; ++j) five *= 5;
  return tz + q + 1 == k && (m >> tz) == (2 * ip + 1) * five;
}

}  // namespace fsci

}  // namespace

namespace detail {

// The smallest m of each binade for which the printed exponent is e0 + 1:
// ceil((10^(P+1) - 1/2) * 10^(e0-P) / 2^q), held to [2^23, 2^24] (2^24:
// never), computed with exact rational arithmetic.
template <int P>
constexpr std::array<uint32_t, float_b_count> threshold{};
template <>
constexpr std::array<uint32_t, 277> threshold<0> = {
    0x1000000, 0x1000000, 0xD8F110,  0x1000000, 0x1000000, 0x1000000, 0x8796AA,  0x1000000,
    0x1000000, 0xA97C55,  0x1000000, 0x1000000, 0xD3DB6A,  0x1000000, 0x1000000, 0x1000000,
    0x846922,  0x1000000, 0x1000000, 0xA5836B,  0x1000000, 0x1000000, 0xCEE446,  0x1000000,
    0x1000000, 0x1000000, 0x814EAC,  0x1000000, 0x1000000, 0xA1A256,  0x1000000, 0x1000000,
    0xCA0AEC,  0x1000000, 0x1000000, 0xFC8DA7,  0x800000,  0x1000000, 0x1000000, 0x9DD888,
    0x1000000, 0x1000000, 0xC54EAA,  0x1000000, 0x1000000, 0xF6A255,  0x800000,  0x1000000,
    0x1000000, 0x9A2575,  0x1000000, 0x1000000, 0xC0AED2,  0x1000000, 0x1000000, 0xF0DA87,
    0x1000000, 0x1000000, 0x1000000, 0x968895,  0x1000000, 0x1000000, 0xBC2ABA,  0x1000000,
    0x1000000, 0xEB3568,  0x1000000, 0x1000000, 0x1000000, 0x930161,  0x1000000, 0x1000000,
    0xB7C1B9,  0x1000000, 0x1000000, 0xE5B227,  0x1000000, 0x1000000, 0x1000000, 0x8F8F59,
    0x1000000, 0x1000000, 0xB3732F,  0x1000000, 0x1000000, 0xE04FFA,  0x1000000, 0x1000000,
    0x1000000, 0x8C31FD,  0x1000000, 0x1000000, 0xAF3E7C,  0x1000000, 0x1000000, 0xDB0E1B,
    0x1000000, 0x1000000, 0x1000000, 0x88E8D1,  0x1000000, 0x1000000, 0xAB2305,  0x1000000,
    0x1000000, 0xD5EBC6,  0x1000000, 0x1000000, 0x1000000, 0x85B35C,  0x1000000, 0x1000000,
    0xA72033,  0x1000000, 0x1000000, 0xD0E83F,  0x1000000, 0x1000000, 0x1000000, 0x829128,
    0x1000000, 0x1000000, 0xA33572,  0x1000000, 0x1000000, 0xCC02CE,  0x1000000, 0x1000000,
    0xFF0381,  0x800000,  0x1000000, 0x1000000, 0x9F6231,  0x1000000, 0x1000000, 0xC73ABD,
    0x1000000, 0x1000000, 0xF9096C,  0x800000,  0x1000000, 0x1000000, 0x9BA5E4,  0x1000000,
    0x1000000, 0xC28F5D,  0x1000000, 0x1000000, 0xF33334,  0x1000000, 0x1000000, 0x1000000,
    0x980000,  0x1000000, 0x1000000, 0xBE0000,  0x1000000, 0x1000000, 0xED8000,  0x1000000,
    0x1000000, 0x1000000, 0x947000,  0x1000000, 0x1000000, 0xB98C00,  0x1000000, 0x1000000,
    0xE7EF00,  0x1000000, 0x1000000, 0x1000000, 0x90F560,  0x1000000, 0x1000000, 0xB532B8,
    0x1000000, 0x1000000, 0xE27F66,  0x1000000, 0x1000000, 0x1000000, 0x8D8FA0,  0x1000000,
    0x1000000, 0xB0F388,  0x1000000, 0x1000000, 0xDD306A,  0x1000000, 0x1000000, 0x1000000,
    0x8A3E43,  0x1000000, 0x1000000, 0xACCDD3,  0x1000000, 0x1000000, 0xD80148,  0x1000000,
    0x1000000, 0x1000000, 0x8700CD,  0x1000000, 0x1000000, 0xA8C100,  0x1000000, 0x1000000,
    0xD2F140,  0x1000000, 0x1000000, 0x1000000, 0x83D6C8,  0x1000000, 0x1000000, 0xA4CC7A,
    0x1000000, 0x1000000, 0xCDFF98,  0x1000000, 0x1000000, 0x1000000, 0x80BFBF,  0x1000000,
    0x1000000, 0xA0EFAF,  0x1000000, 0x1000000, 0xC92B9B,  0x1000000, 0x1000000, 0xFB7682,
    0x800000,  0x1000000, 0x1000000, 0x9D2A11,  0x1000000, 0x1000000, 0xC47495,  0x1000000,
    0x1000000, 0xF591BA,  0x800000,  0x1000000, 0x1000000, 0x997B15,  0x1000000, 0x1000000,
    0xBFD9DA,  0x1000000, 0x1000000, 0xEFD050,  0x1000000, 0x1000000, 0x1000000, 0x95E232,
    0x1000000, 0x1000000, 0xBB5ABF,  0x1000000, 0x1000000, 0xEA316E,  0x1000000, 0x1000000,
    0x1000000, 0x925EE5,  0x1000000, 0x1000000, 0xB6F69E,  0x1000000, 0x1000000, 0xE4B446,
    0x1000000, 0x1000000, 0x1000000, 0x8EF0AC,  0x1000000,
};
template <>
constexpr std::array<uint32_t, 277> threshold<2> = {
    0x1000000, 0x1000000, 0xE43ED6,  0x1000000, 0x1000000, 0x1000000, 0x8EA746,  0x1000000,
    0x1000000, 0xB25118,  0x1000000, 0x1000000, 0xDEE55D,  0x1000000, 0x1000000, 0x1000000,
    0x8B4F5B,  0x1000000, 0x1000000, 0xAE2331,  0x1000000, 0x1000000, 0xD9ABFD,  0x1000000,
    0x1000000, 0x1000000, 0x880B7E,  0x1000000, 0x1000000, 0xAA0E5E,  0x1000000, 0x1000000,
    0xD491F5,  0x1000000, 0x1000000, 0x1000000, 0x84DB39,  0x1000000, 0x1000000, 0xA61208,
    0x1000000, 0x1000000, 0xCF968A,  0x1000000, 0x1000000, 0x1000000, 0x81BE16,  0x1000000,
    0x1000000, 0xA22D9C,  0x1000000, 0x1000000, 0xCAB902,  0x1000000, 0x1000000, 0xFD6743,
    0x1000000, 0x1000000, 0x1000000, 0x9E608A,  0x1000000, 0x1000000, 0xC5F8AC,  0x1000000,
    0x1000000, 0xF776D7,  0x1000000, 0x1000000, 0x1000000, 0x9AAA47,  0x1000000, 0x1000000,
    0xC154D8,  0x1000000, 0x1000000, 0xF1AA0E,  0x1000000, 0x1000000, 0x1000000, 0x970A49,
    0x1000000, 0x1000000, 0xBCCCDB,  0x1000000, 0x1000000, 0xEC0012,  0x1000000, 0x1000000,
    0x1000000, 0x93800B,  0x1000000, 0x1000000, 0xB8600E,  0x1000000, 0x1000000, 0xE67811,
    0x1000000, 0x1000000, 0x1000000, 0x900B0B,  0x1000000, 0x1000000, 0xB40DCE,  0x1000000,
    0x1000000, 0xE11141,  0x1000000, 0x1000000, 0x1000000, 0x8CAAC9,  0x1000000, 0x1000000,
    0xAFD57B,  0x1000000, 0x1000000, 0xDBCADA,  0x1000000, 0x1000000, 0x1000000, 0x895EC8,
    0x1000000, 0x1000000, 0xABB67A,  0x1000000, 0x1000000, 0xD6A418,  0x1000000, 0x1000000,
    0x1000000, 0x86268F,  0x1000000, 0x1000000, 0xA7B033,  0x1000000, 0x1000000, 0xD19C40,
    0x1000000, 0x1000000, 0x1000000, 0x8301A8,  0x1000000, 0x1000000, 0xA3C212,  0x1000000,
    0x1000000, 0xCCB296,  0x1000000, 0x1000000, 0xFFDF3C,  0x1000000, 0x1000000, 0x1000000,
    0x9FEB86,  0x1000000, 0x1000000, 0xC7E667,  0x1000000, 0x1000000, 0xF9E000,  0x1000000,
    0x1000000, 0x1000000, 0x9C2C00,  0x1000000, 0x1000000, 0xC33700,  0x1000000, 0x1000000,
    0xF404C0,  0x1000000, 0x1000000, 0x1000000, 0x9882F8,  0x1000000, 0x1000000, 0xBEA3B6,
    0x1000000, 0x1000000, 0xEE4CA4,  0x1000000, 0x1000000, 0x1000000, 0x94EFE7,  0x1000000,
    0x1000000, 0xBA2BE0,  0x1000000, 0x1000000, 0xE8B6D8,  0x1000000, 0x1000000, 0x1000000,
    0x917247,  0x1000000, 0x1000000, 0xB5CED9,  0x1000000, 0x1000000, 0xE3428F,  0x1000000,
    0x1000000, 0x1000000, 0x8E099A,  0x1000000, 0x1000000, 0xB18C00,  0x1000000, 0x1000000,
    0xDDEF00,  0x1000000, 0x1000000, 0x1000000, 0x8AB560,  0x1000000, 0x1000000, 0xAD62B8,
    0x1000000, 0x1000000, 0xD8BB66,  0x1000000, 0x1000000, 0x1000000, 0x877520,  0x1000000,
    0x1000000, 0xA95268,  0x1000000, 0x1000000, 0xD3A701,  0x1000000, 0x1000000, 0x1000000,
    0x844861,  0x1000000, 0x1000000, 0xA55A79,  0x1000000, 0x1000000, 0xCEB117,  0x1000000,
    0x1000000, 0x1000000, 0x812EAF,  0x1000000, 0x1000000, 0xA17A5A,  0x1000000, 0x1000000,
    0xC9D8F1,  0x1000000, 0x1000000, 0xFC4F2D,  0x1000000, 0x1000000, 0x1000000, 0x9DB17C,
    0x1000000, 0x1000000, 0xC51DDB,  0x1000000, 0x1000000, 0xF66552,  0x1000000, 0x1000000,
    0x1000000, 0x99FF53,  0x1000000, 0x1000000, 0xC07F28,  0x1000000, 0x1000000, 0xF09EF2,
    0x1000000, 0x1000000, 0x1000000, 0x966357,  0x1000000,
};

constexpr std::array<sci_row, float_b_count> sci0_all = fsci::make_rows<0>(threshold<0>);
constexpr std::array<sci_row, float_b_count> sci2_all = fsci::make_rows<2>(threshold<2>);
// The rows of normal floats by sign and biased exponent b + 127.
constexpr auto by_biased_exponent(const std::array<sci_row, float_b_count>& all) {
  std::array<sci_row, 512> t{};
  for (std::size_t e = 1; e < 255; ++e) t[e] = t[e + 256] = all[e - 127 - float_b_min];
  for (std::size_t e = 256; e < 512; ++e) t[e].negative = 1;
  return t;
}
constexpr std::array<sci_row, 512> sci0_rows = by_biased_exponent(sci0_all);
constexpr std::array<sci_row, 512> sci2_rows = by_biased_exponent(sci2_all);
// The careful path takes zero, subnormals, infinities and NaNs because
// these rows give the product 0.
constexpr bool zero_rows(const std::array<sci_row, 512>& t) {
  for (std::size_t e : {0, 255, 256, 511})
    if (t[e].m[0] != 0 || t[e].m[1] != 0 || t[e].bias != 0) return false;
  return true;
}
static_assert(zero_rows(sci0_rows) && zero_rows(sci2_rows));
// The "%.e" rows in the form that the vector list kernels gather: per sign
// and biased exponent the threshold, and per row and exponent choice k the
// factor m[k] (below 2^40) with the three exponent characters after "0e"
// (sign, tens, ones) in the top 24 bits.
constexpr std::array<uint32_t, 512> sci0_thresholds = [] {
  std::array<uint32_t, 512> t{};
  for (std::size_t r = 0; r < 512; ++r) t[r] = sci0_rows[r].threshold;
  return t;
}();
constexpr std::array<uint64_t, 1024> sci0_entries = [] {
  std::array<uint64_t, 1024> t{};
  for (std::size_t r = 0; r < 512; ++r)
    for (std::size_t k = 0; k < 2; ++k)
      t[2 * r + k] = sci0_rows[r].m[k] | (sci0_rows[r].text[k] >> 16) << 40;
  return t;
}();
constexpr std::array<uint32_t, 2048> sci0_entry_halves = [] {
  std::array<uint32_t, 2048> t{};
  for (std::size_t i = 0; i < 1024; ++i) {
    t[i] = static_cast<uint32_t>(sci0_entries[i]);
    t[1024 + i] = static_cast<uint32_t>(sci0_entries[i] >> 32);
  }
  return t;
}();
static_assert(sci0_rows[127].bias == sci0_bias && sci0_rows[383].bias == sci0_bias);

constexpr std::array<uint32_t, 900> sci2_digits = [] {
  std::array<uint32_t, 900> t{};
  for (uint32_t r = 100; r < 1000; ++r)
    t[r - 100] = ('0' + r / 100) | uint32_t{'.'} << 8 | ('0' + r / 10 % 10) << 16 |
                 ('0' + r % 10) << 24;
  return t;
}();

template <int P>
char* float_sci_slow(char* p, float v) {
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  const uint32_t biased = (bits >> 23) & 0xFF;
  uint32_t m = bits & 0x7FFFFF;
  if (biased == 0xFF || (biased == 0 && m == 0)) return format_sci_p<P>(p, static_cast<double>(v));
  int b = static_cast<int>(biased) - 127;
  if (biased == 0) {  // subnormal: normalized
    const int lead = std::countl_zero(m) - 8;
    m <<= lead;
    b = -126 - lead;
  } else {
    m |= 1u << 23;
  }
  const sci_row& row = (P == 0 ? sci0_all : sci2_all)[static_cast<std::size_t>(b - float_b_min)];
  const int k = m >= row.threshold ? 1 : 0;
  constexpr int S = sci_shift<P>;
  const uint64_t prod = m * row.m[k];
  const uint64_t ip = prod >> S;
  const uint64_t frac = prod & ((uint64_t{1} << S) - 1);
  constexpr uint64_t half = uint64_t{1} << (S - 1);
  uint64_t r = ip + (frac > half ? 1 : 0);
  if (frac - (half - sci_error) <= 2 * sci_error) {
    const int s = P - ((b * 78913) >> 18) - k;
    if ((row.exact >> k & 1) != 0)
      r = ip + (frac > half || (frac == half && (ip & 1) != 0) ? 1 : 0);
    else if (s < 0 && fsci::tie_below_one(m, b - 23, -s, ip))
      r = ip + (ip & 1);
    else
      return format_sci_p<P>(p, static_cast<double>(v));
  }
  if (r < pow10_u64[P] || r >= pow10_u64[P + 1]) return format_sci_p<P>(p, static_cast<double>(v));
  return put_float_sci<P>(p, bits >> 31, r, row.text[k]);
}

template char* float_sci_slow<0>(char*, float);
template char* float_sci_slow<2>(char*, float);

}  // namespace detail

char* format_u64(char* p, uint64_t v) {
  const int n = digit_count(v);
  put_digits(p, v, n);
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
  if (std::isfinite(v)) {
    if (char* end = fast_fixed(p, v)) return end;
  }
  return std::to_chars(p, p + max_number_chars, v, std::chars_format::fixed, 6).ptr;
}

template <int P>
char* format_sci_p(char* p, double v) {
  static_assert(P >= 0 && P <= 8);
  if (std::isfinite(v) && v != 0) return sci<P>(p, v);
  return std::to_chars(p, p + max_number_chars, v, std::chars_format::scientific, P).ptr;
}

template char* format_sci_p<0>(char*, double);
template char* format_sci_p<1>(char*, double);
template char* format_sci_p<2>(char*, double);
template char* format_sci_p<3>(char*, double);
template char* format_sci_p<4>(char*, double);
template char* format_sci_p<5>(char*, double);
template char* format_sci_p<6>(char*, double);
template char* format_sci_p<7>(char*, double);
template char* format_sci_p<8>(char*, double);

char* format_sci(char* p, double v, int precision) {
  switch (precision) {
    case 0: return format_sci_p<0>(p, v);
    case 1: return format_sci_p<1>(p, v);
    case 2: return format_sci_p<2>(p, v);
    case 3: return format_sci_p<3>(p, v);
    case 4: return format_sci_p<4>(p, v);
    case 5: return format_sci_p<5>(p, v);
    case 6: return format_sci_p<6>(p, v);
    case 7: return format_sci_p<7>(p, v);
    case 8: return format_sci_p<8>(p, v);
    default:
      return std::to_chars(p, p + max_number_chars, v, std::chars_format::scientific, precision).ptr;
  }
}

}  // namespace kvo3
