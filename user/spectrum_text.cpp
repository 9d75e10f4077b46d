#include "spectrum_text.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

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
// Vector form: per value the row of its sign and binary exponent gives the
// threshold (one gather), the threshold the exponent choice k, and row and k
// the factor and the exponent's characters (one gather of 64 bits); the
// product m * M plus the bias is the scalar conversion's, so are its digit
// and its band test. A value's text is laid out in a 64-bit slot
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

// The constants of the AVX2 kernel, loaded from memory where they are used.
struct alignas(32) avx2_constants {
  uint64_t factor_mask[4], bias[4], band_mask[4], slot_base[4], digit_field[4], exponent_field[4],
      zero_slot[4];
};
constexpr avx2_constants avx2_c = {
    {factor_mask, factor_mask, factor_mask, factor_mask},
    {detail::sci0_bias, detail::sci0_bias, detail::sci0_bias, detail::sci0_bias},
    {band_mask, band_mask, band_mask, band_mask},
    {slot_base, slot_base, slot_base, slot_base},
    {digit_field, digit_field, digit_field, digit_field},
    {exponent_field, exponent_field, exponent_field, exponent_field},
    {zero_slot, zero_slot, zero_slot, zero_slot}};

KVO3_AVX2 __m256i avx2_load(const uint64_t (&c)[4]) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(c));
}

// The slots of 4 values from their factors' entries, mantissas and zero
// masks (64-bit lanes); `band` collects the lanes in the careful band.
KVO3_AVX2 __m256i avx2_slots(__m256i entry, __m256i m64, __m256i z64, __m256i& band) {
  const __m256i factor = _mm256_and_si256(entry, avx2_load(avx2_c.factor_mask));
  // m * M in two 32-bit products: M's high part is below 2^8.
  const __m256i q = _mm256_add_epi64(
      _mm256_add_epi64(_mm256_mul_epu32(m64, factor),
                       _mm256_slli_epi64(_mm256_mul_epu32(m64, _mm256_srli_epi64(factor, 32)), 32)),
      avx2_load(avx2_c.bias));
  const __m256i in_band = _mm256_cmpeq_epi64(_mm256_and_si256(q, avx2_load(avx2_c.band_mask)),
                                             _mm256_setzero_si256());
  band = _mm256_or_si256(band, _mm256_andnot_si256(z64, in_band));
  const __m256i slot = _mm256_or_si256(
      _mm256_or_si256(avx2_load(avx2_c.slot_base),
                      _mm256_and_si256(_mm256_srli_epi64(q, 42), avx2_load(avx2_c.digit_field))),
      _mm256_and_si256(_mm256_srli_epi64(entry, 8), avx2_load(avx2_c.exponent_field)));
  return _mm256_blendv_epi8(slot, avx2_load(avx2_c.zero_slot), z64);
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

// AVX2: 8 values a group, the slots stored one by one (8 bytes each). When
// the group's exponents (zeros aside) lie within 8 of the lowest, the 8 rows
// from it are loaded whole and picked from by permutes (the entries' 32-bit
// halves apart); otherwise the rows are gathered.
KVO3_AVX2 bool avx2_group(char*& out, const float* v) {
  const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
  const __m256i magnitude = _mm256_and_si256(bits, _mm256_set1_epi32(0x7FFFFFFF));
  const __m256i exponent = _mm256_srli_epi32(magnitude, 23);
  const __m256i zero = _mm256_cmpeq_epi32(magnitude, _mm256_setzero_si256());
  const __m256i top = _mm256_cmpeq_epi32(exponent, _mm256_set1_epi32(255));
  const __m256i low = _mm256_andnot_si256(zero,
                                          _mm256_cmpeq_epi32(exponent, _mm256_setzero_si256()));
  const __m256i odd = _mm256_or_si256(top, low);
  if (!_mm256_testz_si256(odd, odd)) return false;
  const __m256i m = _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x7FFFFF)),
                                    _mm256_set1_epi32(0x800000));
  __m256i lowest = _mm256_or_si256(exponent, _mm256_and_si256(zero, _mm256_set1_epi32(255)));
  lowest = _mm256_min_epu32(lowest, _mm256_permute2x128_si256(lowest, lowest, 1));
  lowest = _mm256_min_epu32(lowest, _mm256_shuffle_epi32(lowest, 0x4E));
  lowest = _mm256_min_epu32(lowest, _mm256_shuffle_epi32(lowest, 0xB1));
  const __m256i rel = _mm256_sub_epi32(exponent, lowest);
  const __m256i outside = _mm256_andnot_si256(zero, _mm256_and_si256(rel, _mm256_set1_epi32(~7)));
  __m256i e0, e1;  // the entries of lanes 0, 1, 4, 5 and of lanes 2, 3, 6, 7
  if (_mm256_testz_si256(outside, outside)) [[likely]] {
    const auto base = static_cast<std::size_t>(_mm256_cvtsi256_si32(lowest));
    const __m256i threshold = _mm256_permutevar8x32_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(thresholds() + base)), rel);
    const __m256i second = _mm256_andnot_si256(_mm256_cmpgt_epi32(threshold, m),
                                               _mm256_set1_epi32(1));
    const __m256i index = _mm256_add_epi32(_mm256_add_epi32(rel, rel), second);
    const __m256 upper = _mm256_castsi256_ps(_mm256_slli_epi32(index, 28));  // index >= 8
    const uint32_t* halves = detail::sci0_entry_halves.data() + 2 * base;
    const __m256i lo = avx2_pick(halves, index, upper), hi = avx2_pick(halves + 1024, index, upper);
    e0 = _mm256_unpacklo_epi32(lo, hi);
    e1 = _mm256_unpackhi_epi32(lo, hi);
  } else {
    // m >= threshold; both are below 2^25, so a signed comparison does.
    const __m256i threshold = _mm256_i32gather_epi32(reinterpret_cast<const int*>(thresholds()),
                                                     exponent, 4);
    const __m256i second = _mm256_andnot_si256(_mm256_cmpgt_epi32(threshold, m),
                                               _mm256_set1_epi32(1));
    const __m256i index = _mm256_add_epi32(_mm256_add_epi32(exponent, exponent), second);
    // Gathered in the lane order of the unpacks above.
    const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    const __m256i ordered = _mm256_permutevar8x32_epi32(index, order);
    const auto* table = reinterpret_cast<const long long*>(entries());
    e0 = _mm256_i32gather_epi64(table, _mm256_castsi256_si128(ordered), 8);
    e1 = _mm256_i32gather_epi64(table, _mm256_extracti128_si256(ordered, 1), 8);
  }
  const __m256i none = _mm256_setzero_si256();
  __m256i band = none;
  const __m256i s0 = avx2_slots(e0, _mm256_unpacklo_epi32(m, none),
                                _mm256_unpacklo_epi32(zero, zero),
                                band);  // lanes 0, 1, 4, 5
  const __m256i s1 = avx2_slots(e1, _mm256_unpackhi_epi32(m, none),
                                _mm256_unpackhi_epi32(zero, zero),
                                band);  // lanes 2, 3, 6, 7
  if (!_mm256_testz_si256(band, band)) return false;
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
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8)
    if (!avx2_group(p, v + k)) p = portable_values(p, v + k, 8);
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

struct registry {
  const kernel* kernels[3] = {};
  std::size_t count = 0;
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
      kernels[count++] = &avx512;
#else
    (void)avx512;
#endif
    if (__builtin_cpu_supports("avx2")) kernels[count++] = &avx2;
#endif
    kernels[count++] = &portable_kernel;
  }
};

const registry& machine() {
  static const registry r;
  return r;
}

}  // namespace

std::size_t kernel_count() { return machine().count; }
const kernel& kernel_at(std::size_t i) {
  return *machine().kernels[i < machine().count ? i : machine().count - 1];
}
const kernel& best() { return *machine().kernels[0]; }

}  // namespace kvo3::spectrum_text
