// The pixel-list kernels: every kernel this machine runs against snprintf
// and against the portable kernel, byte for byte, in both layouts, for one-
// and two-byte pixels: every value, lists of every short length (the vector
// kernels' remainders), unaligned frames, and stores kept within the room.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pixel_text.h"

namespace {

namespace pt = kvo3::pixel_text;

// What printf gives: "%d\t" per pixel, or " %d" per pixel.
std::string expected(const std::vector<unsigned>& values, bool blank) {
  std::string s;
  char buf[32];
  for (unsigned v : values) {
    std::snprintf(buf, sizeof buf, blank ? " %d" : "%d\t", static_cast<int>(v));
    s += buf;
  }
  return s;
}

// The frame bytes of `values` (one or two bytes each, machine order), placed
// `offset` bytes into the buffer.
std::vector<unsigned char> frame_of(const std::vector<unsigned>& values, int bpp, std::size_t offset) {
  std::vector<unsigned char> f(offset + values.size() * static_cast<std::size_t>(bpp) + 1, 0xEE);
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (bpp == 1) {
      f[offset + k] = static_cast<unsigned char>(values[k]);
    } else {
      const auto w = static_cast<uint16_t>(values[k]);
      std::memcpy(&f[offset + 2 * k], &w, 2);
    }
  }
  return f;
}

constexpr unsigned char guard = 0xA5;

// Runs kernel `k` and checks that nothing beyond the granted room is stored.
std::string run(const pt::kernel& k, const std::vector<unsigned>& values, int bpp, bool blank, std::size_t offset = 0) {
  const std::vector<unsigned char> f = frame_of(values, bpp, offset);
  const std::size_t room = values.size() * (bpp == 1 ? pt::byte_text_max : pt::word_text_max) + pt::slack;
  std::vector<char> out(room + 64, static_cast<char>(guard));
  char* end = bpp == 1 ? k.bytes(out.data(), f.data() + offset, values.size(), blank)
                       : k.words(out.data(), f.data() + offset, values.size(), blank);
  EXPECT_LE(end, out.data() + room);
  for (std::size_t i = room; i < out.size(); ++i)
    if (static_cast<unsigned char>(out[i]) != guard) {
      ADD_FAILURE() << k.name << " stored beyond its room at " << i - room;
      break;
    }
  return std::string(out.data(), end);
}

struct variant {
  int bpp;
  bool blank;
};

void PrintTo(const variant& v, std::ostream* os) {
  *os << (v.bpp == 1 ? "one byte" : "two bytes") << (v.blank ? ", blank" : ", tab");
}

class PixelKernels : public testing::TestWithParam<variant> {};

TEST(PixelKernelList, EndsWithThePortableKernelAndHasWhatTheMachineSupports) {
  ASSERT_GE(pt::kernel_count(), 1u);
  EXPECT_STREQ(pt::kernel_at(pt::kernel_count() - 1).name, "portable");
  EXPECT_EQ(&pt::best(), &pt::kernel_at(0));
#if defined(__x86_64__)
  std::vector<std::string> names;
  for (std::size_t i = 0; i < pt::kernel_count(); ++i) names.push_back(pt::kernel_at(i).name);
  __builtin_cpu_init();
  const bool sse41 = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
  EXPECT_EQ(std::count(names.begin(), names.end(), "sse4.1"), sse41 ? 1 : 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "avx2"), __builtin_cpu_supports("avx2") ? 1 : 0);
  const bool avx512 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2");
#ifdef KVO3_AVX2_AT_MOST
  (void)avx512;
  EXPECT_EQ(std::count(names.begin(), names.end(), "avx512vbmi2"), 0);
#else
  EXPECT_EQ(std::count(names.begin(), names.end(), "avx512vbmi2"), avx512 ? 1 : 0);
  if (avx512) {
    EXPECT_STREQ(pt::best().name, "avx512vbmi2");
  }
#endif
#endif
}

TEST_P(PixelKernels, EveryValueMatchesPrintf) {
  const auto [bpp, blank] = GetParam();
  std::vector<unsigned> values(bpp == 1 ? 256 : 65536);
  for (std::size_t v = 0; v < values.size(); ++v) values[v] = static_cast<unsigned>(v);
  // Also in reverse and interleaved orders, so that every digit count meets
  // every other one within a group.
  std::vector<unsigned> mixed;
  for (std::size_t v = 0; v < values.size(); ++v) {
    mixed.push_back(values[v]);
    mixed.push_back(values[values.size() - 1 - v]);
    mixed.push_back(values[(v * 7919) % values.size()]);
  }
  for (const auto* list : {&values, &mixed}) {
    const std::string want = expected(*list, blank);
    for (std::size_t i = 0; i < pt::kernel_count(); ++i)
      ASSERT_TRUE(run(pt::kernel_at(i), *list, bpp, blank) == want) << pt::kernel_at(i).name;
  }
}

TEST_P(PixelKernels, ShortAndUnalignedListsMatchPrintfAndEachOther) {
  const auto [bpp, blank] = GetParam();
  std::mt19937 rng(static_cast<unsigned>(bpp * 2 + (blank ? 1 : 0)));
  // Values at the digit-count edges, where the vector kernels' tables turn.
  const std::vector<unsigned> edges = bpp == 1
                                          ? std::vector<unsigned>{0, 9, 10, 99, 100, 255}
                                          : std::vector<unsigned>{0, 9, 10, 99, 100, 999, 1000, 9999, 10000, 65535};
  const pt::kernel& portable = pt::kernel_at(pt::kernel_count() - 1);
  for (std::size_t n = 0; n <= 70; ++n) {
    for (std::size_t offset : {0u, 1u, 3u}) {
      std::vector<unsigned> values(n);
      for (unsigned& v : values)
        v = rng() % 2 ? edges[rng() % edges.size()] : static_cast<unsigned>(rng() % (bpp == 1 ? 256 : 65536));
      const std::string want = expected(values, blank);
      ASSERT_TRUE(run(portable, values, bpp, blank, offset) == want) << "n " << n;
      for (std::size_t i = 0; i < pt::kernel_count(); ++i)
        ASSERT_TRUE(run(pt::kernel_at(i), values, bpp, blank, offset) == run(portable, values, bpp, blank, offset))
            << pt::kernel_at(i).name << " n " << n << " offset " << offset;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Each, PixelKernels,
                         testing::Values(variant{1, false}, variant{1, true}, variant{2, false}, variant{2, true}),
                         [](const testing::TestParamInfo<variant>& p) {
                           return std::string(p.param.bpp == 1 ? "OneByte" : "TwoBytes") +
                                  (p.param.blank ? "Blank" : "Tab");
                         });

}  // namespace
