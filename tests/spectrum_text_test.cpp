// The spectrum list kernels: every kernel this machine runs against snprintf
// (" %.e" of the float widened to double; " Invalid" for an infinity or a
// NaN, as the cells print them), byte for byte: a table of edge floats,
// values on both sides of every decimal boundary and rounding tie, groups
// that take each of a kernel's ways (rows picked from a window, gathered,
// value by value), random bit patterns, lists of every short length at
// every alignment, and stores kept within the room.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "spectrum_text.h"

namespace {

namespace st = kvo3::spectrum_text;

std::string expected(const std::vector<float>& values) {
  std::string s;
  char buf[64];
  for (float v : values) {
    if (std::isinf(v) || std::isnan(v)) {
      s += " Invalid";
    } else {
      std::snprintf(buf, sizeof buf, " %.e", static_cast<double>(v));
      s += buf;
    }
  }
  return s;
}

constexpr unsigned char guard = 0xA5;

// Runs kernel `k` on the values placed `offset` floats into their buffer and
// checks that nothing beyond the room is stored.
std::string run(const st::kernel& k, const std::vector<float>& values, std::size_t offset = 0) {
  std::vector<float> in(offset + values.size() + 1, 1.0f);
  std::copy(values.begin(), values.end(), in.begin() + static_cast<std::ptrdiff_t>(offset));
  const std::size_t room = values.size() * st::value_text_max + st::slack;
  std::vector<char> out(room + 64, static_cast<char>(guard));
  char* end = k.values(out.data(), in.data() + offset, values.size());
  EXPECT_LE(end, out.data() + room);
  for (std::size_t i = room; i < out.size(); ++i)
    if (static_cast<unsigned char>(out[i]) != guard) {
      ADD_FAILURE() << k.name << " stored beyond its room at " << i - room;
      break;
    }
  return std::string(out.data(), end);
}

float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

// Each kernel on `values`, against snprintf; the first differing value named.
void check_all(const std::vector<float>& values, const char* what) {
  const std::string want = expected(values);
  for (std::size_t i = 0; i < st::kernel_count(); ++i) {
    const std::string got = run(st::kernel_at(i), values);
    if (got == want) continue;
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    ADD_FAILURE() << st::kernel_at(i).name << " (" << what << ") differs at byte " << at << ": got ..."
                  << got.substr(at > 20 ? at - 20 : 0, 40) << ", snprintf ..."
                  << want.substr(at > 20 ? at - 20 : 0, 40);
  }
}

// Zeros, subnormals, the ends of the normal range, infinities and NaNs, and
// ties of one digit (250 rounds to 2e+02, 350 to 4e+02, 0.25 to 2e-01).
std::vector<float> edge_floats() {
  std::vector<float> v = {0.0f,
                          -0.0f,
                          from_bits(1),
                          from_bits(2),
                          from_bits(0x7FFFFF),
                          from_bits(0x400000),
                          FLT_MIN,
                          std::nextafter(FLT_MIN, 0.0f),
                          std::nextafter(FLT_MIN, 1.0f),
                          FLT_MAX,
                          std::nextafter(FLT_MAX, 0.0f),
                          std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::signaling_NaN(),
                          from_bits(0x7F800001),
                          from_bits(0x7FFFFFFF),
                          250.0f,
                          350.0f,
                          0.25f,
                          0.35f,
                          2.5f,
                          9.5f,
                          0.95f,
                          95.0f,
                          1.0f,
                          10.0f};
  for (float x : {250.0f, 0.25f, 2.5e-1f, 9.5f, 0.95f, 1e-45f, 3e38f})
    for (int k = 0; k < 3; ++k) {
      x = std::nextafter(x, 0.0f);
      v.push_back(x);
    }
  for (float x : {250.0f, 0.25f, 2.5e-1f, 9.5f, 0.95f}) v.push_back(std::nextafter(x, 1e30f));
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i) v.push_back(-v[i]);
  return v;
}

// d * 10^e and (d + 1/2) * 10^e for every digit d and decimal exponent e of
// the float range, each with its neighbours 2 ulps either side.
std::vector<float> boundary_floats() {
  std::vector<float> v;
  for (int e = -46; e <= 38; ++e)
    for (int d = 1; d <= 10; ++d)
      for (double half : {0.0, 0.5}) {
        const auto x = static_cast<float>((d + half) * std::pow(10.0, e));
        if (!std::isfinite(x) || x == 0) continue;
        float lo = x, hi = x;
        v.push_back(x);
        for (int k = 0; k < 2; ++k) {
          lo = std::nextafter(lo, 0.0f);
          hi = std::nextafter(hi, std::numeric_limits<float>::infinity());
          v.push_back(lo);
          v.push_back(hi);
        }
      }
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i) v.push_back(-v[i]);
  return v;
}

TEST(SpectrumKernelList, EndsWithThePortableKernelAndHasWhatTheMachineSupports) {
  ASSERT_GE(st::kernel_count(), 1u);
  EXPECT_STREQ(st::kernel_at(st::kernel_count() - 1).name, "portable");
  EXPECT_EQ(&st::best(), &st::kernel_at(0));
#if defined(__x86_64__)
  std::vector<std::string> names;
  for (std::size_t i = 0; i < st::kernel_count(); ++i) names.push_back(st::kernel_at(i).name);
  __builtin_cpu_init();
  EXPECT_EQ(std::count(names.begin(), names.end(), "avx2"), __builtin_cpu_supports("avx2") ? 1 : 0);
  const bool avx512 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
                      __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
#ifdef KVO3_AVX2_AT_MOST
  (void)avx512;
  EXPECT_EQ(std::count(names.begin(), names.end(), "avx512vbmi2"), 0);
#else
  EXPECT_EQ(std::count(names.begin(), names.end(), "avx512vbmi2"), avx512 ? 1 : 0);
#endif
#endif
}

TEST(SpectrumKernels, EdgeFloatsMatchPrintf) {
  const std::vector<float> edges = edge_floats();
  check_all(edges, "edge floats in order");
  // Each edge float alone inside a group of ordinary values, at every lane.
  for (float x : edges)
    for (std::size_t lane = 0; lane < 16; ++lane) {
      std::vector<float> v(16, 123.0f);
      v[lane] = x;
      check_all(v, "one edge float in a group");
    }
}

TEST(SpectrumKernels, DecimalBoundariesAndTiesMatchPrintf) {
  std::vector<float> v = boundary_floats();
  check_all(v, "boundaries in order");
  // Also shuffled, so that a group's exponents lie far apart (the rows gathered).
  std::mt19937 rng(5);
  std::shuffle(v.begin(), v.end(), rng);
  check_all(v, "boundaries shuffled");
}

TEST(SpectrumKernels, GroupsOfNearExponentsZerosAndSpreadMatchPrintf) {
  std::mt19937 rng(7);
  std::vector<float> v;
  // Values within a few binades (the rows picked from a window), with zeros
  // of both signs among them, up to the window's edge and just past it.
  for (int spread : {1, 4, 7, 8, 9, 12}) {
    for (int group = 0; group < 400; ++group) {
      const int low = static_cast<int>(rng() % 200) + 20;
      for (int k = 0; k < 16; ++k) {
        uint32_t bits = static_cast<uint32_t>(low + static_cast<int>(rng() % static_cast<unsigned>(spread))) << 23 |
                        (rng() & 0x7FFFFF) | (rng() & 0x80000000u);
        if (rng() % 10 == 0) bits &= 0x80000000u;  // a zero
        v.push_back(from_bits(bits));
      }
    }
  }
  check_all(v, "near exponents");
}

TEST(SpectrumKernels, RandomBitPatternsMatchPrintf) {
  std::mt19937 rng(11);
  std::vector<float> v(1 << 18);
  for (float& x : v) x = from_bits(static_cast<uint32_t>(rng()));
  check_all(v, "random patterns");
  std::uniform_real_distribution<float> d(-1000.0f, 1000.0f);
  for (float& x : v) x = d(rng);
  check_all(v, "uniform in [-1000, 1000]");
}

TEST(SpectrumKernels, ShortAndUnalignedListsMatchPrintfAndEachOther) {
  std::mt19937 rng(13);
  const std::vector<float> edges = edge_floats();
  const st::kernel& portable = st::kernel_at(st::kernel_count() - 1);
  for (std::size_t n = 0; n <= 70; ++n)
    for (std::size_t offset : {0u, 1u, 3u}) {
      std::vector<float> values(n);
      for (float& x : values)
        x = rng() % 4 == 0 ? edges[rng() % edges.size()] : static_cast<float>(rng() % 2000) - 1000.0f;
      const std::string want = expected(values);
      ASSERT_EQ(run(portable, values, offset), want) << "n " << n;
      for (std::size_t i = 0; i < st::kernel_count(); ++i)
        ASSERT_EQ(run(st::kernel_at(i), values, offset), want)
            << st::kernel_at(i).name << " n " << n << " offset " << offset;
    }
}

}  // namespace
