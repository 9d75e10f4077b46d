#include "pixel_text.h"

#include <array>
#include <bit>
#include <cstring>

#include "kernel_list.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KVO3_PIXEL_X86 1
#include <immintrin.h>
#endif

namespace kvo3::pixel_text {

namespace {

static_assert(std::endian::native == std::endian::little);

// ---------------------------------------------------------------- portable
// A pixel's text in one 64-bit word: its characters from the lowest byte up
// (one little-endian 8-byte store writes them), its length in the highest
// byte. Texts are at most 7 characters.
constexpr uint64_t text_mask = (uint64_t{1} << 56) - 1;

constexpr uint64_t decimal_text(uint64_t v) {
  uint64_t text = 0;
  uint64_t n = 0;
  do {
    text = (text << 8) | ('0' + v % 10);
    v /= 10;
    ++n;
  } while (v != 0);
  return text | n << 56;
}

constexpr uint64_t with_tab(uint64_t t) {
  const uint64_t n = t >> 56;
  return (t & text_mask) | uint64_t{'\t'} << (8 * n) | (n + 1) << 56;
}
constexpr uint64_t with_blank(uint64_t t) {
  return ((t & text_mask) << 8 | ' ') | ((t >> 56) + 1) << 56;
}

template <uint64_t (*Form)(uint64_t)>
constexpr std::array<uint64_t, 256> byte_table() {
  std::array<uint64_t, 256> t{};
  for (uint64_t v = 0; v < 256; ++v) t[v] = Form(decimal_text(v));
  return t;
}

constexpr std::array<uint64_t, 256> byte_tab = byte_table<with_tab>();
constexpr std::array<uint64_t, 256> byte_blank = byte_table<with_blank>();

// Every 16-bit value (512 KiB of constants).
constexpr std::array<uint64_t, 65536> word_digits = [] {
  std::array<uint64_t, 65536> t{};
  for (uint64_t v = 0; v < t.size(); ++v) t[v] = decimal_text(v);
  return t;
}();

inline char* put_text(char* p, uint64_t t) {
  std::memcpy(p, &t, sizeof t);
  return p + (t >> 56);
}

char* portable_bytes(char* p, const unsigned char* px, std::size_t n, bool blank) {
  const uint64_t* texts = blank ? byte_blank.data() : byte_tab.data();
  std::size_t k = 0;
  for (; k + 2 <= n; k += 2) {
    const uint64_t a = texts[px[k]];
    const uint64_t b = texts[px[k + 1]];
    p = put_text(p, a);
    p = put_text(p, b);
  }
  if (k < n) p = put_text(p, texts[px[k]]);
  return p;
}

char* portable_words(char* p, const unsigned char* px, std::size_t n, bool blank) {
  // The separator as a store of its own: shorter than making the text.
  if (blank) {
    for (std::size_t k = 0; k < n; ++k) {
      uint16_t v = 0;
      std::memcpy(&v, px + 2 * k, 2);
      const uint64_t t = word_digits[v];
      *p = ' ';
      std::memcpy(p + 1, &t, sizeof t);
      p += (t >> 56) + 1;
    }
  } else {
    for (std::size_t k = 0; k < n; ++k) {
      uint16_t v = 0;
      std::memcpy(&v, px + 2 * k, 2);
      const uint64_t t = word_digits[v];
      const uint64_t size = t >> 56;
      std::memcpy(p, &t, sizeof t);
      p[size] = '\t';
      p += size + 1;
    }
  }
  return p;
}

#ifdef KVO3_PIXEL_X86
// ---------------------------------------------------------------- x86-64
// Vector form: the digits of 16 one-byte (or 8 two-byte) pixels are computed
// side by side, each pixel in a slot of fixed width with all its possible
// digits and its separator; a byte shuffle per group of slots then drops the
// leading zeros and puts the texts end to end, chosen from a table by the
// digit counts of the group, and the group is stored with one 16-byte store.
//
// One-byte slots: 4 bytes [hundreds, tens, ones, separator], 4 slots per
// group; key = sum of c_i * 3^i with c_i = digits - 1 (81 keys).
// Two-byte slots: 8 bytes [d4, d3, d2, d1, d0, separator, 0, 0], 2 slots per
// group; key = c_0 + 5 c_1 (25 keys).
struct shuffle {
  alignas(16) unsigned char mask[16];
  unsigned length;
};

template <bool Blank>
constexpr std::array<shuffle, 81> byte_shuffles() {
  std::array<shuffle, 81> t{};
  for (unsigned key = 0; key < 81; ++key) {
    shuffle s{};
    for (auto& m : s.mask) m = 0x80;
    unsigned at = 0;
    unsigned k = key;
    for (unsigned i = 0; i < 4; ++i, k /= 3) {
      const unsigned c = k % 3;  // digits - 1
      const unsigned slot = 4 * i;
      if (Blank) s.mask[at++] = static_cast<unsigned char>(slot + 3);
      for (unsigned d = 2 - c; d <= 2; ++d) s.mask[at++] = static_cast<unsigned char>(slot + d);
      if (!Blank) s.mask[at++] = static_cast<unsigned char>(slot + 3);
    }
    s.length = at;
    t[key] = s;
  }
  return t;
}

template <bool Blank>
constexpr std::array<shuffle, 25> word_shuffles() {
  std::array<shuffle, 25> t{};
  for (unsigned key = 0; key < 25; ++key) {
    shuffle s{};
    for (auto& m : s.mask) m = 0x80;
    unsigned at = 0;
    const unsigned cs[2] = {key % 5, key / 5};
    for (unsigned i = 0; i < 2; ++i) {
      const unsigned slot = 8 * i;
      if (Blank) s.mask[at++] = static_cast<unsigned char>(slot + 5);
      for (unsigned d = 4 - cs[i]; d <= 4; ++d) s.mask[at++] = static_cast<unsigned char>(slot + d);
      if (!Blank) s.mask[at++] = static_cast<unsigned char>(slot + 5);
    }
    s.length = at;
    t[key] = s;
  }
  return t;
}

constexpr std::array<shuffle, 81> byte_tab_shuffles = byte_shuffles<false>();
constexpr std::array<shuffle, 81> byte_blank_shuffles = byte_shuffles<true>();
constexpr std::array<shuffle, 25> word_tab_shuffles = word_shuffles<false>();
constexpr std::array<shuffle, 25> word_blank_shuffles = word_shuffles<true>();

#define KVO3_SSE [[gnu::target("ssse3,sse4.1"), gnu::always_inline]] inline

KVO3_SSE char* put_group(char* p, __m128i slots, const shuffle& s) {
  _mm_storeu_si128(
      reinterpret_cast<__m128i*>(p),
      _mm_shuffle_epi8(slots, _mm_load_si128(reinterpret_cast<const __m128i*>(s.mask))));
  return p + s.length;
}

// Ones, tens and hundreds of 8 values below 256 in 16-bit lanes.
KVO3_SSE void byte_digits(__m128i x, __m128i& h, __m128i& t, __m128i& o) {
  h = _mm_mulhi_epu16(x, _mm_set1_epi16(656));  // x / 100
  const __m128i r = _mm_sub_epi16(x, _mm_mullo_epi16(h, _mm_set1_epi16(100)));
  t = _mm_mulhi_epu16(r, _mm_set1_epi16(6554));  // r / 10
  o = _mm_sub_epi16(r, _mm_mullo_epi16(t, _mm_set1_epi16(10)));
}

// 16 one-byte pixels.
KVO3_SSE char* bytes16(char* p, const unsigned char* px, const shuffle* table, __m128i sep) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
  const __m128i zero = _mm_setzero_si128();
  __m128i h0, t0, o0, h1, t1, o1;
  byte_digits(_mm_unpacklo_epi8(v, zero), h0, t0, o0);
  byte_digits(_mm_unpackhi_epi8(v, zero), h1, t1, o1);
  const __m128i ascii = _mm_set1_epi8('0');
  const __m128i h = _mm_or_si128(_mm_packus_epi16(h0, h1), ascii);
  const __m128i t = _mm_or_si128(_mm_packus_epi16(t0, t1), ascii);
  const __m128i o = _mm_or_si128(_mm_packus_epi16(o0, o1), ascii);
  const __m128i ht_lo = _mm_unpacklo_epi8(h, t), ht_hi = _mm_unpackhi_epi8(h, t);
  const __m128i os_lo = _mm_unpacklo_epi8(o, sep), os_hi = _mm_unpackhi_epi8(o, sep);
  // digits - 1 per pixel, then the key of each group of four.
  const __m128i ge10 = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(10)), v);
  const __m128i ge100 = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(100)), v);
  const __m128i c = _mm_sub_epi8(zero, _mm_add_epi8(ge10, ge100));
  const __m128i keys = _mm_madd_epi16(_mm_maddubs_epi16(c, _mm_set1_epi32(0x1B090301)),
                                      _mm_set1_epi16(1));
  p = put_group(p, _mm_unpacklo_epi16(ht_lo, os_lo), table[_mm_cvtsi128_si32(keys)]);
  p = put_group(p, _mm_unpackhi_epi16(ht_lo, os_lo), table[_mm_extract_epi32(keys, 1)]);
  p = put_group(p, _mm_unpacklo_epi16(ht_hi, os_hi), table[_mm_extract_epi32(keys, 2)]);
  p = put_group(p, _mm_unpackhi_epi16(ht_hi, os_hi), table[_mm_extract_epi32(keys, 3)]);
  return p;
}

// 8 two-byte pixels.
KVO3_SSE char* words8(char* p, const unsigned char* px, const shuffle* table, __m128i sep_hi) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
  const __m128i hundreds = _mm_srli_epi16(
      _mm_mulhi_epu16(_mm_srli_epi16(v, 2), _mm_set1_epi16(5243)), 1);
  const __m128i lo = _mm_sub_epi16(v, _mm_mullo_epi16(hundreds, _mm_set1_epi16(100)));
  const __m128i d4 = _mm_mulhi_epu16(hundreds, _mm_set1_epi16(656));  // hundreds / 100
  const __m128i hl = _mm_sub_epi16(hundreds, _mm_mullo_epi16(d4, _mm_set1_epi16(100)));
  const __m128i d3 = _mm_mulhi_epu16(hl, _mm_set1_epi16(6554));
  const __m128i d2 = _mm_sub_epi16(hl, _mm_mullo_epi16(d3, _mm_set1_epi16(10)));
  const __m128i d1 = _mm_mulhi_epu16(lo, _mm_set1_epi16(6554));
  const __m128i d0 = _mm_sub_epi16(lo, _mm_mullo_epi16(d1, _mm_set1_epi16(10)));
  const __m128i ascii2 = _mm_set1_epi16(0x3030);
  const __m128i w0 = _mm_add_epi16(_mm_or_si128(d4, _mm_slli_epi16(d3, 8)), ascii2);
  const __m128i w1 = _mm_add_epi16(_mm_or_si128(d2, _mm_slli_epi16(d1, 8)), ascii2);
  const __m128i w2 = _mm_add_epi16(d0, sep_hi);  // separator in the high byte, '0' added in the low
  const __m128i zero = _mm_setzero_si128();
  const __m128i a_lo = _mm_unpacklo_epi16(w0, w1), a_hi = _mm_unpackhi_epi16(w0, w1);
  const __m128i b_lo = _mm_unpacklo_epi16(w2, zero), b_hi = _mm_unpackhi_epi16(w2, zero);
  // digits - 1 per pixel, then the key of each pair.
  __m128i c = zero;
  for (int limit : {10, 100, 1000, 10000})
    c = _mm_sub_epi16(
        c, _mm_cmpeq_epi16(_mm_max_epu16(v, _mm_set1_epi16(static_cast<short>(limit))), v));
  const __m128i keys = _mm_madd_epi16(c, _mm_set1_epi32(0x00050001));
  p = put_group(p, _mm_unpacklo_epi32(a_lo, b_lo), table[_mm_cvtsi128_si32(keys)]);
  p = put_group(p, _mm_unpackhi_epi32(a_lo, b_lo), table[_mm_extract_epi32(keys, 1)]);
  p = put_group(p, _mm_unpacklo_epi32(a_hi, b_hi), table[_mm_extract_epi32(keys, 2)]);
  p = put_group(p, _mm_unpackhi_epi32(a_hi, b_hi), table[_mm_extract_epi32(keys, 3)]);
  return p;
}

KVO3_SSE char* vector_bytes(char* p, const unsigned char* px, std::size_t n, bool blank) {
  const shuffle* table = blank ? byte_blank_shuffles.data() : byte_tab_shuffles.data();
  const __m128i sep = _mm_set1_epi8(blank ? ' ' : '\t');
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) p = bytes16(p, px + k, table, sep);
  return portable_bytes(p, px + k, n - k, blank);
}

KVO3_SSE char* vector_words(char* p, const unsigned char* px, std::size_t n, bool blank) {
  const shuffle* table = blank ? word_blank_shuffles.data() : word_tab_shuffles.data();
  const __m128i sep_hi = _mm_set1_epi16(static_cast<short>((blank ? ' ' : '\t') << 8 | '0'));
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) p = words8(p, px + 2 * k, table, sep_hi);
  return portable_words(p, px + 2 * k, n - k, blank);
}

[[gnu::target("ssse3,sse4.1")]] char* sse41_bytes(char* p, const unsigned char* px, std::size_t n,
                                                  bool blank) {
  return vector_bytes(p, px, n, blank);
}
[[gnu::target("ssse3,sse4.1")]] char* sse41_words(char* p, const unsigned char* px, std::size_t n,
                                                  bool blank) {
  return vector_words(p, px, n, blank);
}

// AVX2: the same in both 128-bit lanes of a 256-bit register, i.e. two
// blocks side by side (32 one-byte or 16 two-byte pixels); the shuffle masks
// of a block's group and of the other block's group go into one register.
#define KVO3_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

// A constant the compiler must not turn into shifts and adds (a multiply is
// one instruction).
KVO3_AVX2 __m256i opaque16(short c) {
  __m256i v = _mm256_set1_epi16(c);
  __asm__("" : "+x"(v));
  return v;
}

// Shuffles slot registers g[0..3] (lane 0: the first block's groups, lane 1:
// the second's) by the keys, then stores the first block's texts, then the
// second's.
KVO3_AVX2 char* put_blocks(char* p, const __m256i (&g)[4], __m256i keys, const shuffle* table) {
  alignas(32) uint32_t k[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(k), keys);
  __m256i s[4];
  for (int i = 0; i < 4; ++i) {
    const __m256i mask = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table[k[i]].mask))),
        _mm_load_si128(reinterpret_cast<const __m128i*>(table[k[4 + i]].mask)), 1);
    s[i] = _mm256_shuffle_epi8(g[i], mask);
  }
  for (int i = 0; i < 4; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(s[i]));
    p += table[k[i]].length;
  }
  for (int i = 0; i < 4; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_extracti128_si256(s[i], 1));
    p += table[k[4 + i]].length;
  }
  return p;
}

// The slots [hundreds, tens, ones, separator] of 8 values below 256 (in
// 16-bit lanes of each 128-bit lane) as two 16-bit words each, made with
// arithmetic rather than byte shuffles (which compete for one port).
KVO3_AVX2 void byte_slots(__m256i x, __m256i sep_ascii, __m256i c100, __m256i c10, __m256i& lo,
                          __m256i& hi) {
  const __m256i h = _mm256_mulhi_epu16(x, _mm256_set1_epi16(656));  // x / 100
  const __m256i r = _mm256_sub_epi16(x, _mm256_mullo_epi16(h, c100));
  const __m256i t = _mm256_mulhi_epu16(r, _mm256_set1_epi16(6554));  // r / 10
  const __m256i o = _mm256_sub_epi16(r, _mm256_mullo_epi16(t, c10));
  const __m256i ht = _mm256_add_epi16(_mm256_or_si256(h, _mm256_slli_epi16(t, 8)),
                                      _mm256_set1_epi16(0x3030));
  const __m256i os = _mm256_add_epi16(
      o, sep_ascii);  // the separator in the high byte, '0' added in the low
  lo = _mm256_unpacklo_epi16(ht, os);
  hi = _mm256_unpackhi_epi16(ht, os);
}

// 32 one-byte pixels.
KVO3_AVX2 char* bytes32(char* p, const unsigned char* px, const shuffle* table, __m256i sep_ascii) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i c100 = opaque16(100), c10 = opaque16(10);
  __m256i g[4];
  byte_slots(_mm256_unpacklo_epi8(v, zero), sep_ascii, c100, c10, g[0], g[1]);
  byte_slots(_mm256_unpackhi_epi8(v, zero), sep_ascii, c100, c10, g[2], g[3]);
  const __m256i ge10 = _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(10)), v);
  const __m256i ge100 = _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(100)), v);
  const __m256i c = _mm256_sub_epi8(zero, _mm256_add_epi8(ge10, ge100));
  const __m256i keys = _mm256_madd_epi16(_mm256_maddubs_epi16(c, _mm256_set1_epi32(0x1B090301)),
                                         _mm256_set1_epi16(1));
  return put_blocks(p, g, keys, table);
}

// 16 two-byte pixels.
KVO3_AVX2 char* words16(char* p, const unsigned char* px, const shuffle* table, __m256i sep_hi) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px));
  const __m256i c100 = opaque16(100), c10 = opaque16(10);
  const __m256i hundreds = _mm256_srli_epi16(
      _mm256_mulhi_epu16(_mm256_srli_epi16(v, 2), _mm256_set1_epi16(5243)), 1);
  const __m256i lo = _mm256_sub_epi16(v, _mm256_mullo_epi16(hundreds, c100));
  const __m256i d4 = _mm256_mulhi_epu16(hundreds, _mm256_set1_epi16(656));
  const __m256i hl = _mm256_sub_epi16(hundreds, _mm256_mullo_epi16(d4, c100));
  const __m256i d3 = _mm256_mulhi_epu16(hl, _mm256_set1_epi16(6554));
  const __m256i d2 = _mm256_sub_epi16(hl, _mm256_mullo_epi16(d3, c10));
  const __m256i d1 = _mm256_mulhi_epu16(lo, _mm256_set1_epi16(6554));
  const __m256i d0 = _mm256_sub_epi16(lo, _mm256_mullo_epi16(d1, c10));
  const __m256i ascii2 = _mm256_set1_epi16(0x3030);
  const __m256i w0 = _mm256_add_epi16(_mm256_or_si256(d4, _mm256_slli_epi16(d3, 8)), ascii2);
  const __m256i w1 = _mm256_add_epi16(_mm256_or_si256(d2, _mm256_slli_epi16(d1, 8)), ascii2);
  const __m256i w2 = _mm256_add_epi16(d0, sep_hi);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i a_lo = _mm256_unpacklo_epi16(w0, w1), a_hi = _mm256_unpackhi_epi16(w0, w1);
  const __m256i b_lo = _mm256_unpacklo_epi16(w2, zero), b_hi = _mm256_unpackhi_epi16(w2, zero);
  __m256i c = zero;
  for (int limit : {10, 100, 1000, 10000})
    c = _mm256_sub_epi16(
        c, _mm256_cmpeq_epi16(_mm256_max_epu16(v, _mm256_set1_epi16(static_cast<short>(limit))), v));
  const __m256i keys = _mm256_madd_epi16(c, _mm256_set1_epi32(0x00050001));
  const __m256i g[4] = {_mm256_unpacklo_epi32(a_lo, b_lo), _mm256_unpackhi_epi32(a_lo, b_lo),
                        _mm256_unpacklo_epi32(a_hi, b_hi), _mm256_unpackhi_epi32(a_hi, b_hi)};
  return put_blocks(p, g, keys, table);
}

[[gnu::target("avx2")]] char* avx2_bytes(char* p, const unsigned char* px, std::size_t n,
                                         bool blank) {
  const shuffle* table = blank ? byte_blank_shuffles.data() : byte_tab_shuffles.data();
  const __m256i sep_ascii = _mm256_set1_epi16(static_cast<short>((blank ? ' ' : '\t') << 8 | '0'));
  std::size_t k = 0;
  for (; k + 32 <= n; k += 32) p = bytes32(p, px + k, table, sep_ascii);
  return vector_bytes(p, px + k, n - k, blank);
}

[[gnu::target("avx2")]] char* avx2_words(char* p, const unsigned char* px, std::size_t n,
                                         bool blank) {
  const shuffle* table = blank ? word_blank_shuffles.data() : word_tab_shuffles.data();
  const __m256i sep_hi = _mm256_set1_epi16(static_cast<short>((blank ? ' ' : '\t') << 8 | '0'));
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) p = words16(p, px + 2 * k, table, sep_hi);
  return vector_words(p, px + 2 * k, n - k, blank);
}

// AVX-512 (BW, VBMI, VBMI2): each pixel's text is laid out in a slot of
// fixed width whose leading zero digits are zero bytes; one byte compress per
// 64 bytes of slots (vpcompressb, by the mask of the nonzero bytes) drops them
// and puts the texts end to end, and one 64-byte store writes them.
#define KVO3_AVX512_TARGET "avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt"
#define KVO3_AVX512 [[gnu::target(KVO3_AVX512_TARGET), gnu::always_inline]] inline

struct alignas(64) bytes64_table {
  unsigned char transpose[64];  // 32-bit index: dword 4L + m <- dword 4m + L
  unsigned char tens[128];  // '0' + r / 10 for r below 100
  unsigned char ones[128];  // '0' + r % 10
};

constexpr bytes64_table make_bytes64_table() {
  bytes64_table t{};
  for (unsigned d = 0; d < 16; ++d) {
    const unsigned from = 4 * (d % 4) + d / 4;
    for (unsigned b = 0; b < 4; ++b)
      t.transpose[4 * d + b] = static_cast<unsigned char>(b == 0 ? from : 0);
  }
  for (unsigned r = 0; r < 128; ++r) {
    t.tens[r] = static_cast<unsigned char>('0' + (r % 100) / 10);
    t.ones[r] = static_cast<unsigned char>('0' + r % 10);
  }
  return t;
}
constexpr bytes64_table bytes64_constants = make_bytes64_table();

KVO3_AVX512 __m512i load64(const unsigned char* p) {
  return _mm512_loadu_si512(static_cast<const void*>(p));
}

KVO3_AVX512 char* put_slots(char* p, __m512i slots) {
  const __mmask64 keep = _mm512_test_epi8_mask(slots, slots);
  _mm512_storeu_si512(static_cast<void*>(p), _mm512_maskz_compress_epi8(keep, slots));
  return p + __builtin_popcountll(keep);
}

// 64 one-byte pixels; slots of 4 bytes [hundreds, tens, ones, separator]
// (blank: [separator, hundreds, tens, ones]), 16 to a register.
template <bool Blank>
KVO3_AVX512 char* bytes64(char* p, const unsigned char* px, const bytes64_table& c) {
  // The pixels reordered so that the lane-wise unpacks below give the slots
  // in pixel order.
  // (The masked form: GCC 12 warns about the unmasked one's undefined source.)
  const __m512i v = _mm512_maskz_permutexvar_epi32(0xFFFF, load64(c.transpose), load64(px));
  const __mmask64 ge10 = _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(10));
  const __mmask64 ge100 = _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(100));
  const __mmask64 ge200 = _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(static_cast<char>(200)));
  const __m512i hundred = _mm512_set1_epi8(100);
  const __m512i r = _mm512_mask_sub_epi8(_mm512_mask_sub_epi8(v, ge100, v, hundred), ge200,
                                         _mm512_mask_sub_epi8(v, ge100, v, hundred), hundred);
  // Leading zeros stay zero bytes.
  const __m512i h = _mm512_mask_mov_epi8(_mm512_maskz_mov_epi8(ge100, _mm512_set1_epi8('1')), ge200,
                                         _mm512_set1_epi8('2'));
  const __m512i t = _mm512_maskz_permutex2var_epi8(ge10, load64(c.tens), r, load64(c.tens + 64));
  const __m512i o = _mm512_permutex2var_epi8(load64(c.ones), r, load64(c.ones + 64));
  const __m512i sep = _mm512_set1_epi8(Blank ? ' ' : '\t');
  const __m512i a = Blank ? sep : h, b = Blank ? h : t, x = Blank ? t : o, y = Blank ? o : sep;
  const __m512i ab_lo = _mm512_unpacklo_epi8(a, b), ab_hi = _mm512_unpackhi_epi8(a, b);
  const __m512i xy_lo = _mm512_unpacklo_epi8(x, y), xy_hi = _mm512_unpackhi_epi8(x, y);
  p = put_slots(p, _mm512_unpacklo_epi16(ab_lo, xy_lo));
  p = put_slots(p, _mm512_unpackhi_epi16(ab_lo, xy_lo));
  p = put_slots(p, _mm512_unpacklo_epi16(ab_hi, xy_hi));
  return put_slots(p, _mm512_unpackhi_epi16(ab_hi, xy_hi));
}

// Two-byte pixels: slots of 6 bytes [d4, d3, d2, d1, d0, separator] (blank:
// [separator, d4, ..., d0]), 32 pixels in three registers, a slot may
// straddle two. The bytes come from three registers of one 16-bit word per
// pixel: P1 (d4, d3), P2 (d2, d1) and W (d0, the separator).
struct alignas(64) words32_table {
  unsigned char from_p[3][64];  // each slot register's bytes from P1 and P2
  unsigned char from_w[3][64];  // ... and from W
  uint64_t w_mask[3];  // which bytes come from W
};

template <bool Blank>
constexpr words32_table make_words32_table() {
  words32_table t{};
  for (unsigned s = 0; s < 3; ++s)
    for (unsigned j = 0; j < 64; ++j) {
      const unsigned b = 64 * s + j, q = b / 6, pos = b % 6;
      const unsigned digit = Blank ? pos - 1 : pos;  // 0 for d4 ... 4 for d0
      if (pos == (Blank ? 0u : 5u) || digit == 4) {
        t.from_w[s][j] = static_cast<unsigned char>(2 * q + (digit == 4 ? 0 : 1));
        t.w_mask[s] |= uint64_t{1} << j;
      } else {
        // d4 and d3 in P1 (indices 0..63), d2 and d1 in P2 (64..127).
        t.from_p[s][j] = static_cast<unsigned char>(64 * (digit / 2) + 2 * q + digit % 2);
      }
    }
  return t;
}
constexpr words32_table words32_tab = make_words32_table<false>();
constexpr words32_table words32_blank = make_words32_table<true>();

KVO3_AVX512 __m512i opaque512(short c) {
  __m512i v = _mm512_set1_epi16(c);
  __asm__("" : "+v"(v));
  return v;
}

// The ASCII digit d of values v, zero where v is below `limit` (a leading zero).
KVO3_AVX512 __m512i ascii_digit(__m512i v, __m512i d, short limit) {
  return _mm512_maskz_add_epi16(_mm512_cmpge_epu16_mask(v, _mm512_set1_epi16(limit)), d,
                                _mm512_set1_epi16('0'));
}

// The constants of words32 in registers.
struct words32_regs {
  __m512i from_p[3], from_w[3], sep_ascii;
  __mmask64 w_mask[3];
};

KVO3_AVX512 words32_regs load_words32(const words32_table& t, bool blank) {
  words32_regs r;
  for (int s = 0; s < 3; ++s) {
    r.from_p[s] = load64(t.from_p[s]);
    r.from_w[s] = load64(t.from_w[s]);
    r.w_mask[s] = t.w_mask[s];
  }
  r.sep_ascii = _mm512_set1_epi16(static_cast<short>((blank ? ' ' : '\t') << 8 | '0'));
  return r;
}

// 32 two-byte pixels.
KVO3_AVX512 char* words32(char* p, const unsigned char* px, const words32_regs& c) {
  const __m512i v = load64(px);
  const __m512i c100 = opaque512(100), c10 = opaque512(10);
  const __m512i hundreds = _mm512_srli_epi16(
      _mm512_mulhi_epu16(_mm512_srli_epi16(v, 2), _mm512_set1_epi16(5243)), 1);
  const __m512i lo = _mm512_sub_epi16(v, _mm512_mullo_epi16(hundreds, c100));
  const __m512i d4 = _mm512_mulhi_epu16(hundreds, _mm512_set1_epi16(656));
  const __m512i hl = _mm512_sub_epi16(hundreds, _mm512_mullo_epi16(d4, c100));
  const __m512i d3 = _mm512_mulhi_epu16(hl, _mm512_set1_epi16(6554));
  const __m512i d2 = _mm512_sub_epi16(hl, _mm512_mullo_epi16(d3, c10));
  const __m512i d1 = _mm512_mulhi_epu16(lo, _mm512_set1_epi16(6554));
  const __m512i d0 = _mm512_sub_epi16(lo, _mm512_mullo_epi16(d1, c10));
  const __m512i p1 = _mm512_or_si512(ascii_digit(v, d4, 10000),
                                     _mm512_slli_epi16(ascii_digit(v, d3, 1000), 8));
  const __m512i p2 = _mm512_or_si512(ascii_digit(v, d2, 100),
                                     _mm512_slli_epi16(ascii_digit(v, d1, 10), 8));
  const __m512i w = _mm512_add_epi16(d0, c.sep_ascii);
  for (int s = 0; s < 3; ++s)
    p = put_slots(p, _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(p1, c.from_p[s], p2),
                                                  c.w_mask[s], c.from_w[s], w));
  return p;
}

[[gnu::target(KVO3_AVX512_TARGET)]] char* avx512_bytes(char* p, const unsigned char* px,
                                                       std::size_t n, bool blank) {
  const bytes64_table& c = bytes64_constants;
  std::size_t k = 0;
  if (blank)
    for (; k + 64 <= n; k += 64) p = bytes64<true>(p, px + k, c);
  else
    for (; k + 64 <= n; k += 64) p = bytes64<false>(p, px + k, c);
  return avx2_bytes(p, px + k, n - k, blank);
}

[[gnu::target(KVO3_AVX512_TARGET)]] char* avx512_words(char* p, const unsigned char* px,
                                                       std::size_t n, bool blank) {
  const words32_regs c = load_words32(blank ? words32_blank : words32_tab, blank);
  std::size_t k = 0;
  for (; k + 32 <= n; k += 32) p = words32(p, px + 2 * k, c);
  return avx2_words(p, px + 2 * k, n - k, blank);
}

#undef KVO3_AVX512
#undef KVO3_AVX512_TARGET
#undef KVO3_AVX2
#undef KVO3_SSE
#endif  // KVO3_PIXEL_X86

constexpr kernel portable_kernel{"portable", portable_bytes, portable_words};

struct registry : kernel_list<kernel, 4> {
  registry() {
#ifdef KVO3_PIXEL_X86
    static constexpr kernel avx512{"avx512vbmi2", avx512_bytes, avx512_words};
    static constexpr kernel avx2{"avx2", avx2_bytes, avx2_words};
    static constexpr kernel sse41{"sse4.1", sse41_bytes, sse41_words};
    __builtin_cpu_init();
#ifndef KVO3_AVX2_AT_MOST
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
        __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("avx2"))
      add(avx512);
#else
    (void)avx512;
#endif
    if (__builtin_cpu_supports("avx2")) add(avx2);
    if (__builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1")) add(sse41);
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

}  // namespace kvo3::pixel_text
