// The table's number conversions against the C library's printf, byte for
// byte: every special value and a few million random bit patterns.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "text_format.h"
#include "text_writer.h"

namespace {

// The order matters: conversion_name uses the value as an index, and the random test derives its
// seed from it.
enum class conv { e0, e2, e6, f6 };

// The conversion the cells use for a float: "%.e" and "%.2e" by the float
// conversions, the others (and, with `widened`, these two as well) by the
// conversions of the widened double.
std::string ours(conv c, float v, bool widened = false) {
  char buf[kvo3::max_number_chars];
  const double d = static_cast<double>(v);
  char* end = nullptr;
  // The float conversions take their precision as a template argument, while format_sci takes it
  // at run time. For e6 and f6 the widened flag changes nothing, as both go through the double
  // anyway.
  if (c == conv::e0 && !widened)
    end = kvo3::format_float_sci_p<0>(buf, v);
  else if (c == conv::e2 && !widened)
    end = kvo3::format_float_sci_p<2>(buf, v);
  else
    end = c == conv::f6 ? kvo3::format_fixed(buf, d)
                        : kvo3::format_sci(buf, d,
                                           c == conv::e0   ? 0
                                           : c == conv::e2 ? 2
                                                           : 6);
  // The conversions return the end of what they wrote, so the string is built from that range and
  // needs no terminating null.
  return std::string(buf, end);
}

// The expected text. printf has no float argument, so the value is widened first, which is exact;
// "%.e" means precision 0. The longest finite result, "%f" of the largest negative float, is 47
// characters and fits easily.
std::string libc(conv c, float v) {
  char buf[512];
  const double d = static_cast<double>(v);
  int n = 0;
  switch (c) {
    case conv::e0: n = std::snprintf(buf, sizeof buf, "%.e", d); break;
    case conv::e2: n = std::snprintf(buf, sizeof buf, "%.2e", d); break;
    case conv::e6: n = std::snprintf(buf, sizeof buf, "%e", d); break;
    case conv::f6: n = std::snprintf(buf, sizeof buf, "%f", d); break;
  }
  return std::string(buf, static_cast<size_t>(n));
}

// Copies the pattern unchanged, which reaches NaN payloads and subnormals that are awkward to
// write as literals.
float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

std::vector<float> special_values() {
  // Several of these are exact ties for "%.e", which go to the even digit: 1.5 and 2.5 both print
  // as 2e+00, 4.5 as 4e+00 and 5.5 as 6e+00.
  std::vector<float> v = {0.0f,
                          -0.0f,
                          1.0f,
                          -1.0f,
                          0.5f,
                          1.5f,
                          2.5f,
                          9.5f,
                          0.95f,
                          0.995f,
                          0.0000005f,
                          0.0000015f,
                          0.0000025f,
                          0.00000049f,
                          9.9999995f,
                          99.5f,
                          123456789.0f,
                          1e10f,
                          1e-10f,
                          3.4028235e+38f,
                          -3.4028235e+38f,
                          std::numeric_limits<float>::min(),
                          std::numeric_limits<float>::denorm_min(),
                          -std::numeric_limits<float>::denorm_min(),
                          1.17549421e-38f,
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          16777216.0f,
                          16777217.0f,
                          0.125f,
                          0.375f,
                          4.5f,
                          5.5f,
                          0.45f,
                          0.55f,
                          1e-45f,
                          7e-45f,
                          2.5e-5f};
  // NaNs of either sign and several payloads.
  for (uint32_t b : {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFF800001u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x7FA5A5A5u})
    v.push_back(from_bits(b));
  // The edges of every binade (subnormals, infinities and NaNs among them), of either sign.
  for (uint32_t biased = 0; biased < 256; ++biased)
    for (uint32_t mantissa : {0u, 1u, 2u, 0x400000u, 0x7FFFFEu, 0x7FFFFFu})
      for (uint32_t sign : {0u, 0x80000000u}) v.push_back(from_bits(sign | biased << 23 | mantissa));
  // Values around each rounding boundary of the printed digit.
  for (int e = -45; e <= 38; ++e) {
    // The multipliers sit at the rounding step of different precisions: 2.5 for "%.e", 1.005 for
    // "%.2e", 1.0000005 for "%e". Those starting with 9 also test the carry into the exponent, as
    // 9.5 prints as 1e+01 with "%.e".
    for (double m : {1.5, 2.5, 9.5, 9.95, 9.995, 9.9999995, 1.05, 1.005, 1.0000005}) {
      const float f = static_cast<float>(m * std::pow(10.0, e));
      v.push_back(f);
      // The cast seldom lands exactly on the boundary, so the floats next to it on both sides are
      // tried as well.
      v.push_back(std::nextafter(f, 0.0f));
      v.push_back(std::nextafter(f, std::numeric_limits<float>::infinity()));
      v.push_back(-f);
    }
  }
  return v;
}

// Also supplies the test names, so the entries must follow the order of conv and hold only
// characters that GoogleTest accepts in a name.
std::string conversion_name(conv c) {
  static const char* const names[] = {"DotE", "DotTwoE", "E", "F"};
  return names[static_cast<int>(c)];
}

// GoogleTest finds this overload through the argument's namespace and prints the name instead of
// the raw value.
void PrintTo(conv c, std::ostream* os) { *os << conversion_name(c); }

class FloatConversion : public testing::TestWithParam<conv> {};

// Each value goes through twice. The second pass forces the double conversion, so format_sci is
// also checked at precisions 0 and 2, which the first pass leaves to the float conversions.
TEST_P(FloatConversion, MatchesPrintfOnSpecialValues) {
  for (float v : special_values()) {
    // The bit pattern identifies the failing value exactly, which printed digits cannot do for
    // NaNs or close neighbours.
    ASSERT_EQ(ours(GetParam(), v), libc(GetParam(), v)) << "bits " << std::hex << std::bit_cast<uint32_t>(v);
    ASSERT_EQ(ours(GetParam(), v, true), libc(GetParam(), v)) << "bits " << std::hex << std::bit_cast<uint32_t>(v);
  }
}

TEST_P(FloatConversion, MatchesPrintfOnRandomBitPatterns) {
  // A fixed seed makes a failure repeatable, and each conversion gets its own sequence: e0 starts
  // from 1, e2 from 7920, e6 from 15839 and f6 from 23758.
  std::mt19937 rng(static_cast<unsigned>(GetParam()) * 7919u + 1u);
  for (int k = 0; k < 3'000'000; ++k) {
    // The generator yields full 32-bit words, so infinities, NaNs and subnormals can turn up among
    // the values too.
    const float v = from_bits(static_cast<uint32_t>(rng()));
    const std::string a = ours(GetParam(), v);
    const std::string b = libc(GetParam(), v);
    if (a != b) FAIL() << "bits " << std::hex << std::bit_cast<uint32_t>(v) << ": " << a << " vs " << b;
  }
}

// Values whose digits are a tie at the printed precision: integers and
// halves of every size that a float holds exactly (ties to even), and their
// neighbours; they take the careful path of the float conversions.
TEST_P(FloatConversion, MatchesPrintfOnTiesAndTheirNeighbours) {
  for (int e = -12; e <= 38; ++e) {
    // Takes every number from 1 to 30, then every seventh: 37, 44 and so on up to 996.
    for (int digits = 1; digits <= 999; digits += (digits < 30 ? 1 : 7)) {
      for (int half = 0; half < 2; ++half) {
        // With e = 0, digits 2 and a half give 2.5, which "%.e" prints as 2e+00 while the next
        // float up gives 3e+00. Likewise 100.5 is a tie for "%.2e" and prints as 1.00e+02.
        const double x = (digits + 0.5 * half) * std::pow(10.0, e);
        const float f = static_cast<float>(x);
        for (float v : {f, -f, std::nextafter(f, 0.0f), std::nextafter(f, std::numeric_limits<float>::infinity())}) {
          ASSERT_EQ(ours(GetParam(), v), libc(GetParam(), v)) << "bits " << std::hex << std::bit_cast<uint32_t>(v);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Each, FloatConversion, testing::Values(conv::e0, conv::e2, conv::e6, conv::f6),
                         [](const testing::TestParamInfo<conv>& p) { return conversion_name(p.param); });

TEST(IntegerConversion, MatchesPrintf) {
  // Besides zero and the signs, these cover the points where the digit count changes and the
  // limits of both widths; INT64_MIN has no positive counterpart in its type.
  std::vector<int64_t> v = {0, 1, -1, 9, 10, 99, 100, 101, 999, 1000, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN};
  std::mt19937_64 rng(3);
  // Three ranges per round: all 64 bits, the low 32 bits taken as signed, and 0 to 99999, since
  // uniform 64-bit draws would hardly ever give short numbers.
  for (int k = 0; k < 200000; ++k) {
    v.push_back(static_cast<int64_t>(rng()));
    v.push_back(static_cast<int32_t>(rng()));
    v.push_back(static_cast<int64_t>(rng() % 100000));
  }
  for (int64_t x : v) {
    char a[64], b[64];
    ASSERT_EQ(std::string(a, kvo3::format_i64(a, x)),
              std::string(b, static_cast<size_t>(std::snprintf(b, sizeof b, "%ld", static_cast<long>(x)))));
    // The same values read as unsigned: -1 becomes 18446744073709551615.
    const auto u = static_cast<uint64_t>(x);
    ASSERT_EQ(std::string(a, kvo3::format_u64(a, u)),
              std::string(b, static_cast<size_t>(std::snprintf(b, sizeof b, "%lu", static_cast<unsigned long>(u)))));
    // Only the low 32 bits are kept, so -1 is expected as FFFFFFFF, in capitals.
    const auto h = static_cast<uint32_t>(x);
    ASSERT_EQ(std::string(a, kvo3::format_hex(a, h)),
              std::string(b, static_cast<size_t>(std::snprintf(b, sizeof b, "%X", h))));
  }
}

TEST(TextWriter, HandsTextOnInChunksAndKeepsItsOrder) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::string want;
  {
    kvo3::text_writer w;
    w.attach(f);
    const std::string piece(1000, 'x');
    // In all 3,016,889 bytes, with texts of different kinds and lengths in turn, so a chunk handed
    // on out of order would show. The first number is plain 0, as -0 has no sign in an integer.
    for (int k = 0; k < 3000; ++k) {  // several chunks
      w.put(piece);
      w.put_int(-k);
      w.put(',');
      want += piece + std::to_string(-k) + ",";
    }
    // The writer may still hold text of its own, so it is flushed before the file is rewound and
    // read.
    w.flush();
  }
  std::rewind(f);
  // Ten spare bytes let surplus output show up as a wrong size instead of being cut off unseen.
  std::string got(want.size() + 10, '\0');
  got.resize(std::fread(got.data(), 1, got.size(), f));
  std::fclose(f);
  ASSERT_EQ(got.size(), want.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of some 3 MB.
  EXPECT_TRUE(got == want);
}

}  // namespace
