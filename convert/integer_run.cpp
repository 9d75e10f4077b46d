#include "integer_run.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KVO3_INTEGER_RUN_AVX512 1
#endif

namespace h5c {

namespace {

#if KVO3_INTEGER_RUN_AVX512
// GCC 12's byte-permutation intrinsics leave an unused operand undefined,
// which its own warning then takes for a fault.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define KVO3_AVX512 \
  [[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")]]

// Byte patterns of the AVX-512 form.
struct avx512_tables {
  alignas(64) uint8_t iota[64];  // 0, 1, ..., 63
  alignas(64) uint8_t previous[64];  // 0, 0, 1, ..., 62
  alignas(64) uint8_t slot_of[4][64];  // byte i of group g: value 8g + i/8
  alignas(64) int8_t slot_byte[64];  // byte i: i%8 - 8, from the value's end
  avx512_tables() {
    for (int i = 0; i < 64; ++i) {
      iota[i] = static_cast<uint8_t>(i);
      previous[i] = static_cast<uint8_t>(i == 0 ? 0 : i - 1);
      slot_byte[i] = static_cast<int8_t>(i % 8 - 8);
    }
    for (int g = 0; g < 4; ++g)
      for (int i = 0; i < 64; ++i) slot_of[g][i] = static_cast<uint8_t>(8 * g + i / 8);
  }
};
const avx512_tables tables;

// As the portable form, 64 bytes a block; a block's values are read eight
// at a time: every value's bytes, right-aligned in an 8-byte slot with zeros
// before them, are picked out of the block by one byte permutation, then
// combined in pairs, fours and eights.
KVO3_AVX512 integer_run read_avx512(const char* p, const char* end, uint32_t* out) {
  integer_run r;
  const char* base = p;
  uint32_t* o = out;
  const __m512i iota = _mm512_load_si512(tables.iota);
  const __m512i previous = _mm512_load_si512(tables.previous);
  const __m512i slot_byte = _mm512_load_si512(tables.slot_byte);
  const __m512i zero = _mm512_set1_epi8('0');
  const __m512i pairs = _mm512_set1_epi16(0x010A);  // bytes 10, 1
  const __m512i fours = _mm512_set1_epi32(0x00010064);  // words 100, 1
  const __m512i ten_thousand = _mm512_set1_epi64(10000);
  __m256i lo = _mm256_set1_epi32(-1);
  __m256i hi = _mm256_setzero_si256();
  for (;;) {
    if (end - base < 64) {
      r.stop = base;
      break;
    }
    const __m512i block = _mm512_loadu_si512(base);
    byte_masks m;
    m.digit = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(block, zero), _mm512_set1_epi8(10));
    m.blank = _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8(' '));
    m.close = _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8(']'));
    if ((m.digit & 1) == 0) {
      r.stop = base;
      break;
    }
    const block_values b = values_of_block(m);
    const uint64_t take = b.ends;
    const auto count = static_cast<unsigned>(std::popcount(take));
    unsigned at = 0;  // after the last value read
    if (count != 0) {
      // The values' ends in order, and their starts (each after the end
      // before it; the first at 0).
      const __m512i value_end = _mm512_maskz_compress_epi8(take, iota);
      const __m512i value_start = _mm512_maskz_add_epi8(
          ~uint64_t{1}, _mm512_permutexvar_epi8(previous, value_end), _mm512_set1_epi8(1));
      for (unsigned g = 0; 8 * g < count; ++g) {
        const __m512i slot = _mm512_load_si512(tables.slot_of[g]);
        const __m512i e = _mm512_permutexvar_epi8(slot, value_end);
        const __m512i s = _mm512_permutexvar_epi8(slot, value_start);
        const __m512i from = _mm512_add_epi8(e, slot_byte);  // signed: -8 to 62
        const uint64_t inside = _mm512_cmpge_epi8_mask(from, s);
        const __m512i digits = _mm512_maskz_sub_epi8(inside, _mm512_permutexvar_epi8(from, block),
                                                     zero);
        // Per 8-byte slot: four pairs, two fours, then the value.
        const __m512i x = _mm512_madd_epi16(_mm512_maddubs_epi16(digits, pairs), fours);
        const __m512i v64 = _mm512_add_epi64(_mm512_mul_epu32(x, ten_thousand),
                                             _mm512_srli_epi64(x, 32));
        const __m256i v = _mm512_cvtepi64_epi32(v64);
        const unsigned here = count - 8 * g < 8 ? count - 8 * g : 8;
        const auto lanes = static_cast<__mmask8>((1u << here) - 1);
        _mm256_mask_storeu_epi32(o, lanes, v);
        o += here;
        lo = _mm256_mask_min_epu32(lo, lanes, lo, v);
        hi = _mm256_mask_max_epu32(hi, lanes, hi, v);
      }
      at = static_cast<unsigned>(63 - std::countl_zero(take)) + 1;
    }
    if (b.closed) {
      r.stop = base + at - 1;
      r.closed = true;
      break;
    }
    if (at == 0 || b.cut) {
      r.stop = base + at;
      break;
    }
    base += at;
  }
  r.count = static_cast<uint32_t>(o - out);
  if (r.count != 0) {
    alignas(32) uint32_t l[8];
    alignas(32) uint32_t h[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(l), lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(h), hi);
    for (unsigned k = 0; k < 8; ++k) {
      r.lo = l[k] < r.lo ? l[k] : r.lo;
      r.hi = h[k] > r.hi ? h[k] : r.hi;
    }
  }
  return r;
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("popcnt");
}
#endif

std::vector<integer_run_form> forms_of_this_machine() {
  std::vector<integer_run_form> f;
#if KVO3_INTEGER_RUN_AVX512
  if (has_avx512()) f.push_back({"avx512", read_avx512});
#endif
  f.push_back({"portable", read_integer_run_portable});
  return f;
}

const auto best_form = integer_run_forms().front().read;

}  // namespace

const std::vector<integer_run_form>& integer_run_forms() {
  static const std::vector<integer_run_form> forms = forms_of_this_machine();
  return forms;
}

integer_run read_integer_run(const char* p, const char* end, uint32_t* out) {
  return best_form(p, end, out);
}

}  // namespace h5c
