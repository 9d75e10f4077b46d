#include "spectrum_text.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kernel_list.h"
#include "table_layout.h"
#include "text_format.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KVO3_SPECTRUM_X86 1
#include <immintrin.h>
#endif

namespace kvo3::spectrum_text {

namespace {

static_assert(std::endian::native == std::endian::little);

// ---------------------------------------------------------------- portable
inline char* put_value(char* p, float v) {
  *p++ = ' ';
  if ((std::bit_cast<uint32_t>(v) & 0x7F800000) == 0x7F800000) [[unlikely]] {  // infinity or NaN
    constexpr std::string_view invalid = table_layout::invalid_value;
    static_assert(invalid.size() + 1 <= value_text_max);
    std::memcpy(p, invalid.data(), invalid.size());
    return p + invalid.size();
  }
  return format_float_sci_p<0>(p, v);
}

char* portable_values(char* p, const float* v, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) p = put_value(p, v[k]);
  return p;
}

#ifdef KVO3_SPECTRUM_X86
// ---------------------------------------------------------------- x86-64
// Vector form: per value the row of its binary exponent (the same for both
// signs) gives the threshold, the threshold the exponent choice k, and row
// and k the factor and the exponent's characters (one 64-bit entry); the
// rows are picked from a window of 8 loaded whole, or gathered. The product
// m * M plus the bias is the scalar conversion's, so are its digit and its
// band test. A value's text is laid out in a 64-bit slot
// [' ', '-', digit, 'e', sign, tens, ones, 0]; the '-' of a positive value
// and the last byte are dropped when the slots are put end to end. A group
// with an infinity, a NaN or a subnormal, or with a product in the band
// around one half (the scalar conversion's careful path), goes value by
// value through the portable kernel. Zeros are put in directly.
constexpr uint64_t factor_mask = (uint64_t{1} << 40) - 1;
constexpr uint64_t band_mask = (uint64_t{1} << 58) - 2 * detail::sci_error;
constexpr uint64_t slot_base = 0x65302D20;  // " -0e"
constexpr uint64_t zero_slot = 0x0030302B65302D20;  // " -0e+00"
constexpr uint64_t digit_field = 0xF0000;  // the digit's bits in (q >> 42)
constexpr uint64_t exponent_field = 0x00FFFFFF00000000;  // (entry >> 8): the exponent's characters

const uint32_t* thresholds() { return detail::sci0_thresholds.data(); }
const uint64_t* entries() { return detail::sci0_entries.data(); }

#define KVO3_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

// The byte shuffles that put two slots [' ', '-', digit, 'e', sign, tens,
// ones, 0] end to end, the '-' of a positive value left out (by the signs:
// bit 0 the first value's, bit 1 the second's).
struct alignas(16) pair_shuffle {
  unsigned char b[16];
};
constexpr auto make_pair_shuffles() {
  std::array<pair_shuffle, 4> t{};
  for (unsigned two = 0; two < 4; ++two) {
    unsigned at = 0;
    for (unsigned v = 0; v < 2; ++v) {
      const bool negative = ((two >> v) & 1) != 0;
      for (unsigned i = 0; i < 7; ++i)
        if (i != 1 || negative) t[two].b[at++] = static_cast<unsigned char>(8 * v + i);
    }
    while (at < 16) t[two].b[at++] = 0x80;
  }
  return t;
}
constexpr std::array<pair_shuffle, 4> pair_shuffles = make_pair_shuffles();

// Where the 4 pairs of a group of 8 go, by the group's 8 sign bits: each
// pair's shuffle and offset, and the group's length.
struct group_layout {
  uint8_t shuffle[4];
  uint8_t offset[4];
  uint32_t length;
};
constexpr std::array<group_layout, 256> group_layouts = [] {
  std::array<group_layout, 256> t{};
  for (unsigned signs = 0; signs < 256; ++signs) {
    unsigned at = 0;
    for (unsigned j = 0; j < 4; ++j) {
      const unsigned two = (signs >> (2 * j)) & 3;
      t[signs].shuffle[j] = static_cast<uint8_t>(two);
      t[signs].offset[j] = static_cast<uint8_t>(at);
      at += 12 + (two & 1) + (two >> 1);
    }
    t[signs].length = at;
  }
  return t;
}();

// The AVX2 kernel's constants, read from memory where they are used (as
// operands; 16 registers do not hold them all).
enum avx2_constant {
  magnitude_bits,
  all_exponent,
  mantissa_bits,
  lead_bit,
  not_seven,
  one,
  bias_low,
  low_byte,
  bias_high,
  band_low,
  band_high,
  digit_bits,
  slot_low_base,
  zero_high,
  avx2_constant_count
};
struct alignas(32) avx2_constants {
  uint32_t v[avx2_constant_count][8];
};
constexpr avx2_constants avx2_constant_table = [] {
  avx2_constants t{};
  const uint32_t each[avx2_constant_count] = {
      0x7FFFFFFF, 255,      0x7FFFFF,   0x800000,   ~7u,         1,         1u << 24,
      0xFF,       1u << 25, 0xFE000000, 0x03FFFFFF, digit_field, slot_base, zero_slot >> 32};
  for (int k = 0; k < avx2_constant_count; ++k)
    for (int i = 0; i < 8; ++i) t.v[k][i] = k == bias_low && i % 2 == 1 ? 0 : each[k];
  return t;
}();
KVO3_AVX2 __m256i at(const avx2_constants* c, avx2_constant which) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(c->v[which]));
}

// Entry `index` (0 to 15) of the 16 32-bit values at t; `upper`: index >= 8.
KVO3_AVX2 __m256i avx2_pick(const uint32_t* t, __m256i index, __m256 upper) {
  const __m256i a = _mm256_permutevar8x32_epi32(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t)), index);
  const __m256i b = _mm256_permutevar8x32_epi32(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 8)), index);
  return _mm256_castps_si256(
      _mm256_blendv_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), upper));
}

// AVX2: 8 values a group, in 32-bit lanes. When the group's exponents (zeros
// aside) lie within 8 of the lowest, the 8 rows from it are loaded whole and
// picked from by permutes (the entries' 32-bit halves apart); otherwise the
// rows are gathered. Slots are put end to end two at a time.
KVO3_AVX2 bool avx2_group(char*& out, const float* v, const avx2_constants* c) {
  const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
  const __m256i magnitude = _mm256_and_si256(bits, at(c, magnitude_bits));
  const __m256i exponent = _mm256_srli_epi32(magnitude, 23);
  const __m256i zero = _mm256_cmpeq_epi32(magnitude, _mm256_setzero_si256());
  const __m256i top = _mm256_cmpeq_epi32(exponent, at(c, all_exponent));
  const __m256i low = _mm256_andnot_si256(zero,
                                          _mm256_cmpeq_epi32(exponent, _mm256_setzero_si256()));
  const __m256i odd = _mm256_or_si256(top, low);
  if (!_mm256_testz_si256(odd, odd)) return false;
  const __m256i m = _mm256_or_si256(_mm256_and_si256(bits, at(c, mantissa_bits)), at(c, lead_bit));
  __m256i lowest = _mm256_or_si256(exponent, _mm256_and_si256(zero, at(c, all_exponent)));
  lowest = _mm256_min_epu32(lowest, _mm256_permute2x128_si256(lowest, lowest, 1));
  lowest = _mm256_min_epu32(lowest, _mm256_shuffle_epi32(lowest, 0x4E));
  lowest = _mm256_min_epu32(lowest, _mm256_shuffle_epi32(lowest, 0xB1));
  const __m256i rel = _mm256_sub_epi32(exponent, lowest);
  const __m256i outside = _mm256_andnot_si256(zero, _mm256_and_si256(rel, at(c, not_seven)));
  __m256i lo, hi;  // each value's entry: its low and its high 32 bits
  const uint32_t* const halves = detail::sci0_entry_halves.data();
  if (_mm256_testz_si256(outside, outside)) [[likely]] {
    const auto base = static_cast<std::size_t>(_mm256_cvtsi256_si32(lowest));
    const __m256i threshold = _mm256_permutevar8x32_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(thresholds() + base)), rel);
    // m >= threshold; both are below 2^25, so a signed comparison does.
    const __m256i second = _mm256_andnot_si256(_mm256_cmpgt_epi32(threshold, m), at(c, one));
    const __m256i index = _mm256_add_epi32(_mm256_add_epi32(rel, rel), second);
    const __m256 upper = _mm256_castsi256_ps(_mm256_slli_epi32(index, 28));  // index >= 8
    lo = avx2_pick(halves + 2 * base, index, upper);
    hi = avx2_pick(halves + 1024 + 2 * base, index, upper);
  } else {
    const __m256i threshold = _mm256_i32gather_epi32(reinterpret_cast<const int*>(thresholds()),
                                                     exponent, 4);
    const __m256i second = _mm256_andnot_si256(_mm256_cmpgt_epi32(threshold, m), at(c, one));
    const __m256i index = _mm256_add_epi32(_mm256_add_epi32(exponent, exponent), second);
    lo = _mm256_i32gather_epi32(reinterpret_cast<const int*>(halves), index, 4);
    hi = _mm256_i32gather_epi32(reinterpret_cast<const int*>(halves + 1024), index, 4);
  }
  // q = m * M + bias in 32-bit halves: M = Mh * 2^32 + Ml with Mh below 2^8
  // and the bias 2^25 * 2^32 + 2^24; m * Ml by 64-bit products of the even
  // and of the odd lanes, m * Mh below 2^32.
  static_assert(detail::sci0_bias == (uint64_t{1} << 57) + (uint64_t{1} << 24));
  static_assert(band_mask == 0x03FFFFFFFE000000);
  const __m256i low_bias = at(c, bias_low);
  const __m256i even = _mm256_add_epi64(_mm256_mul_epu32(m, lo), low_bias);
  const __m256i odds = _mm256_add_epi64(
      _mm256_mul_epu32(_mm256_srli_epi64(m, 32), _mm256_srli_epi64(lo, 32)), low_bias);
  const __m256i q_low = _mm256_blend_epi32(even, _mm256_slli_epi64(odds, 32), 0xAA);
  const __m256i carried = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odds, 0xAA);
  const __m256i q_high = _mm256_add_epi32(
      _mm256_add_epi32(carried, _mm256_mullo_epi32(m, _mm256_and_si256(hi, at(c, low_byte)))),
      at(c, bias_high));
  // The band: q's bits 25 to 57 all zero.
  const __m256i banded = _mm256_or_si256(_mm256_and_si256(q_low, at(c, band_low)),
                                         _mm256_and_si256(q_high, at(c, band_high)));
  const __m256i in_band = _mm256_andnot_si256(zero,
                                              _mm256_cmpeq_epi32(banded, _mm256_setzero_si256()));
  if (!_mm256_testz_si256(in_band, in_band)) return false;
  // A slot's halves: ' ', '-', '0' + the digit (q >> 58), 'e'; and the
  // exponent's sign, tens and ones (the entry's top 24 bits). Zeros: " -0e"
  // and "+00".
  const __m256i digit = _mm256_andnot_si256(
      zero, _mm256_and_si256(_mm256_srli_epi32(q_high, 10), at(c, digit_bits)));
  const __m256i slot_low = _mm256_or_si256(at(c, slot_low_base), digit);
  const __m256i slot_high = _mm256_blendv_epi8(_mm256_srli_epi32(hi, 8), at(c, zero_high), zero);
  const __m256i s0 = _mm256_unpacklo_epi32(slot_low, slot_high);  // lanes 0, 1, 4, 5
  const __m256i s1 = _mm256_unpackhi_epi32(slot_low, slot_high);  // lanes 2, 3, 6, 7
  const auto signs = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(bits)));
  char* p = out;
  // Two values at a time, [lane j, lane j + 1] in 16 bytes, put end to end
  // by the shuffle of their signs; the 4 pairs' places are known at once.
  const __m128i pairs[4] = {_mm256_castsi256_si128(s0), _mm256_castsi256_si128(s1),
                            _mm256_extracti128_si256(s0, 1), _mm256_extracti128_si256(s1, 1)};
  const group_layout& layout = group_layouts[signs];
  for (int j = 0; j < 4; ++j) {
    const __m128i order = _mm_load_si128(
        reinterpret_cast<const __m128i*>(pair_shuffles[layout.shuffle[j]].b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + layout.offset[j]),
                     _mm_shuffle_epi8(pairs[j], order));
  }
  p += layout.length;
  out = p;
  return true;
}

[[gnu::target("avx2")]] char* avx2_values(char* p, const float* v, std::size_t n) {
  const avx2_constants* c = &avx2_constant_table;
  __asm__("" : "+r"(c));  // read as operands, not made again in every group
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8)
    if (!avx2_group(p, v + k, c)) p = portable_values(p, v + k, 8);
  return portable_values(p, v + k, n - k);
}

// AVX-512 (F, BW, DQ, VBMI2, with BMI2): 16 values a group, the slots of 8
// values put end to end by one byte compress (vpcompressb) and written with
// one 64-byte store.
#define KVO3_AVX512_TARGET "avx512f,avx512bw,avx512dq,avx512vbmi2,bmi2,popcnt"
// GCC 12's AVX-512 intrinsics start their results from a self-initialized
// "undefined" vector, which -Wmaybe-uninitialized reports once they are
// inlined here (fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define KVO3_AVX512 [[gnu::target(KVO3_AVX512_TARGET), gnu::always_inline]] inline

// A constant kept in a register across the loop (not made again per group).
KVO3_AVX512 __m512i opaque64(uint64_t x) {
  __m512i v = _mm512_set1_epi64(static_cast<long long>(x));
  __asm__("" : "+v"(v));
  return v;
}
KVO3_AVX512 __m512i opaque32(uint32_t x) {
  __m512i v = _mm512_set1_epi32(static_cast<int>(x));
  __asm__("" : "+v"(v));
  return v;
}

struct avx512_constants {
  __m512i magnitude, mantissa, lead, top, normal, one, eight, factor, bias, band, base, digit,
      exponent, zero;
};

KVO3_AVX512 bool avx512_group(char*& out, const float* v, const avx512_constants& c) {
  const __m512i bits = _mm512_loadu_si512(static_cast<const void*>(v));
  const __m512i magnitude = _mm512_and_si512(bits, c.magnitude);
  const __m512i exponent = _mm512_srli_epi32(magnitude, 23);
  const __mmask16 zero = _mm512_testn_epi32_mask(magnitude, magnitude);
  // An infinity, a NaN or a subnormal: a biased exponent outside 1 to 254.
  const __mmask16 odd = _mm512_cmpgt_epu32_mask(_mm512_sub_epi32(exponent, c.one), c.normal);
  if ((odd & static_cast<__mmask16>(~zero)) != 0) return false;
  const __m512i m = _mm512_ternarylogic_epi32(bits, c.mantissa, c.lead,
                                              0xEA);  // (bits & mantissa) | lead
  // The rows are the same for both signs. When the group's exponents (zeros
  // aside) lie within 8 of the lowest, the 8 rows from it are loaded whole
  // and picked from by permutes; otherwise the rows are gathered.
  const auto low = _mm512_reduce_min_epu32(_mm512_mask_mov_epi32(exponent, zero, c.top));
  const __m512i lowest = _mm512_set1_epi32(static_cast<int>(low));
  const __m512i rel = _mm512_sub_epi32(exponent, lowest);
  const bool window = static_cast<__mmask16>(_mm512_cmplt_epu32_mask(rel, c.eight) | zero) == 0xFFFF;
  __m512i entry_at[2];
  if (window) [[likely]] {
    const auto base = static_cast<std::size_t>(low);
    const __m512i threshold = _mm512_permutexvar_epi32(
        rel, _mm512_castsi256_si512(
                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(thresholds() + base))));
    const __mmask16 second = _mm512_cmpge_epu32_mask(m, threshold);
    const __m512i twice = _mm512_add_epi32(rel, rel);
    const __m512i index = _mm512_mask_add_epi32(twice, second, twice, c.one);
    const __m512i rows0 = _mm512_loadu_si512(static_cast<const void*>(entries() + 2 * base));
    const __m512i rows1 = _mm512_loadu_si512(static_cast<const void*>(entries() + 2 * base + 8));
    entry_at[0] = _mm512_permutex2var_epi64(
        rows0, _mm512_cvtepu32_epi64(_mm512_castsi512_si256(index)), rows1);
    entry_at[1] = _mm512_permutex2var_epi64(
        rows0, _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(index, 1)), rows1);
  } else {
    const __m512i threshold = _mm512_i32gather_epi32(exponent,
                                                     static_cast<const void*>(thresholds()), 4);
    const __mmask16 second = _mm512_cmpge_epu32_mask(m, threshold);
    const __m512i twice = _mm512_add_epi32(exponent, exponent);
    const __m512i index = _mm512_mask_add_epi32(twice, second, twice, c.one);
    entry_at[0] = _mm512_i32gather_epi64(_mm512_castsi512_si256(index),
                                         static_cast<const void*>(entries()), 8);
    entry_at[1] = _mm512_i32gather_epi64(_mm512_extracti64x4_epi64(index, 1),
                                         static_cast<const void*>(entries()), 8);
  }
  __m512i slot[2];
  unsigned band = 0;
  for (int h = 0; h < 2; ++h) {
    const __m256i mh = h == 0 ? _mm512_castsi512_si256(m) : _mm512_extracti64x4_epi64(m, 1);
    const auto zh = static_cast<__mmask8>(zero >> (8 * h));
    const __m512i entry = entry_at[h];
    const __m512i q = _mm512_add_epi64(
        _mm512_mullo_epi64(_mm512_cvtepu32_epi64(mh), _mm512_and_si512(entry, c.factor)), c.bias);
    band |= static_cast<unsigned>(
        _mm512_mask_testn_epi64_mask(static_cast<__mmask8>(~zh), q, c.band));
    const __m512i s = _mm512_ternarylogic_epi64(
        c.base, _mm512_and_si512(_mm512_srli_epi64(q, 42), c.digit),
        _mm512_and_si512(_mm512_srli_epi64(entry, 8), c.exponent), 0xFE);
    slot[h] = _mm512_mask_mov_epi64(s, zh, c.zero);
  }
  if (band != 0) return false;
  const auto signs = static_cast<unsigned>(_mm512_movepi32_mask(bits));
  char* p = out;
  for (int h = 0; h < 2; ++h) {
    const uint64_t keep = 0x7D7D7D7D7D7D7D7DULL |
                          _pdep_u64((signs >> (8 * h)) & 0xFF, 0x0202020202020202ULL);
    _mm512_storeu_si512(static_cast<void*>(p), _mm512_maskz_compress_epi8(keep, slot[h]));
    p += __builtin_popcountll(keep);
  }
  out = p;
  return true;
}

[[gnu::target(KVO3_AVX512_TARGET)]] char* avx512_values(char* p, const float* v, std::size_t n) {
  std::size_t k = 0;
  if (n >= 16) {
    const avx512_constants c = {opaque32(0x7FFFFFFF),
                                opaque32(0x7FFFFF),
                                opaque32(0x800000),
                                opaque32(255),
                                opaque32(253),
                                opaque32(1),
                                opaque32(8),
                                opaque64(factor_mask),
                                opaque64(detail::sci0_bias),
                                opaque64(band_mask),
                                opaque64(slot_base),
                                opaque64(digit_field),
                                opaque64(exponent_field),
                                opaque64(zero_slot)};
    for (; k + 16 <= n; k += 16)
      if (!avx512_group(p, v + k, c)) p = portable_values(p, v + k, 16);
  }
  return avx2_values(p, v + k, n - k);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#undef KVO3_AVX512
#undef KVO3_AVX512_TARGET
#undef KVO3_AVX2
#endif  // KVO3_SPECTRUM_X86

constexpr kernel portable_kernel{"portable", portable_values};

struct registry : kernel_list<kernel, 3> {
  registry() {
#ifdef KVO3_SPECTRUM_X86
    static constexpr kernel avx512{"avx512vbmi2", avx512_values};
    static constexpr kernel avx2{"avx2", avx2_values};
    __builtin_cpu_init();
#ifndef KVO3_AVX2_AT_MOST
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vbmi2") &&
        __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") &&
        __builtin_cpu_supports("avx2"))
      add(avx512);
#else
    (void)avx512;
#endif
    if (__builtin_cpu_supports("avx2")) add(avx2);
#endif
    add(portable_kernel);
  }
};

const registry& machine() {
  static const registry r;
  return r;
}

}  // namespace

std::size_t kernel_count() { return machine().count(); }
const kernel& kernel_at(std::size_t i) { return machine().at(i); }
const kernel& best() { return machine().best(); }

}  // namespace kvo3::spectrum_text
