// The converter's fast reader of pixel lists against a plain reader of the
// same rules: it must read a prefix of what the plain one reads, stop where
// the plain one would be after those values, and leave only a short tail.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "integer_run.h"

namespace {

struct plain_run {
  std::vector<uint32_t> values;
  std::vector<size_t> starts;  // where each value starts
  size_t stop = 0;  // the ']' when closed, else the first value not read
  bool closed = false;
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// Values of 1 to 8 digits, each followed by a blank and a digit, or by ']'.
plain_run read_plain(const std::string& s, size_t from) {
  plain_run r;
  size_t p = from;
  for (;;) {
    size_t q = p;
    uint64_t v = 0;
    while (q < s.size() && digit(s[q])) v = v * 10 + static_cast<uint64_t>(s[q++] - '0');
    const size_t n = q - p;
    const bool more = q + 1 < s.size() && s[q] == ' ' && digit(s[q + 1]);
    const bool close = q < s.size() && s[q] == ']';
    if (n == 0 || n > 8 || (!more && !close)) break;
    r.values.push_back(static_cast<uint32_t>(v));
    r.starts.push_back(p);
    if (close) {
      r.stop = q;
      r.closed = true;
      return r;
    }
    p = q + 1;
  }
  r.stop = p;
  return r;
}

// Checks every form of the fast reader on s from `from`; returns how many
// values the chosen one read.
size_t check_form(const std::string& s, size_t from, const h5c::integer_run_form& form);
size_t check_run(const std::string& s, size_t from) {
  const auto& forms = h5c::integer_run_forms();
  for (size_t f = 1; f < forms.size(); ++f) check_form(s, from, forms[f]);
  return check_form(s, from, forms[0]);
}

size_t check_form(const std::string& s, size_t from, const h5c::integer_run_form& form) {
  SCOPED_TRACE(form.name);
  const plain_run want = read_plain(s, from);
  std::vector<uint32_t> out(s.size() / 2 + 2);
  const h5c::integer_run got = form.read(s.data() + from, s.data() + s.size(), out.data());
  const auto stop = static_cast<size_t>(got.stop - s.data());
  EXPECT_LE(got.count, want.values.size()) << s;
  if (got.count > want.values.size()) return 0;
  for (size_t k = 0; k < got.count; ++k) EXPECT_EQ(out[k], want.values[k]) << "value " << k;
  if (got.closed) {
    EXPECT_TRUE(want.closed);
    EXPECT_EQ(got.count, want.values.size());
    EXPECT_EQ(stop, want.stop);
  } else if (got.count < want.values.size()) {
    EXPECT_EQ(stop, want.starts[got.count]);
  } else {
    EXPECT_EQ(stop, want.stop);
  }
  if (got.count != 0) {
    uint32_t lo = UINT32_MAX, hi = 0;
    for (size_t k = 0; k < got.count; ++k) {
      lo = std::min(lo, out[k]);
      hi = std::max(hi, out[k]);
    }
    EXPECT_EQ(got.lo, lo);
    EXPECT_EQ(got.hi, hi);
  }
  // Only the last bytes before the end, or a value that is not read the
  // fast way, are left.
  if (!got.closed && got.count < want.values.size()) {
    EXPECT_TRUE(s.size() - stop < h5c::integer_run_margin + 9 ||
                s.substr(stop, 9).find_first_not_of("0123456789") == std::string::npos)
        << "stopped early at " << stop << " in " << s;
  }
  return got.count;
}

std::string pixel_list(std::mt19937& rng, size_t values, uint32_t max) {
  std::uniform_int_distribution<uint32_t> d(0, max);
  std::string s = "[[";
  for (size_t k = 0; k < values; ++k) {
    if (k != 0) s += ' ';
    s += std::to_string(d(rng));
  }
  return s + "]],";
}

TEST(IntegerRun, ReadsWholeListsOfEveryWidth) {
  std::mt19937 rng(7);
  for (const uint32_t max : {9u, 255u, 65535u, 99999999u})
    for (const size_t n : {1, 2, 17, 18, 19, 20, 63, 64, 65, 500, 3072}) {
      const std::string s = pixel_list(rng, n, max);
      const size_t got = check_run(s, 2);
      // Only values in the last bytes are left to the caller.
      const plain_run all = read_plain(s, 2);
      ASSERT_EQ(all.values.size(), n);
      size_t before_tail = 0;
      while (before_tail < n && all.starts[before_tail] + h5c::integer_run_margin <= s.size()) ++before_tail;
      EXPECT_GE(got, before_tail) << "max " << max << ", " << n << " values";
    }
}

// Texts the fast reader must stop at: the plain reader (and then the
// converter's general one) decides them.
TEST(IntegerRun, StopsAtWhatIsNoSmallInteger) {
  const std::vector<std::string> breaks = {
      "123456789",  // nine digits
      "-5",        "1.5", "5e+02", "Invalid", "nan", "  7",  // a double blank before
      " ]",  // a blank before the ']'
      "7,",        "7]",  // a value then its end
      "x",
  };
  std::mt19937 rng(11);
  for (const std::string& b : breaks)
    for (const size_t before : {0, 1, 5, 15, 16, 17, 30, 40, 100}) {
      std::string s = pixel_list(rng, before, 255);
      s.resize(s.size() - 3);  // without "]],"
      if (before != 0) s += ' ';
      s += b + " 1 2 3";
      s += std::string(200, '4') + "]]";
      SCOPED_TRACE(b + " after " + std::to_string(before) + " values");
      check_run(s, 2);
    }
}

// Random lists with a rare fault at any place, read from every offset near
// the start so that every byte lands at every place of a block.
TEST(IntegerRun, AgreesWithThePlainReaderOnRandomText) {
  std::mt19937 rng(3);
  const char* const faults[] = {" ", "-1", "1.", "]", ",", "123456789", "Inv", "\t"};
  for (int round = 0; round < 400; ++round) {
    std::uniform_int_distribution<size_t> len(1, 300);
    std::string s = pixel_list(rng, len(rng), round % 2 ? 255 : 65535);
    std::uniform_int_distribution<size_t> at(0, s.size() - 1);
    if (round % 3 != 0) s.insert(at(rng), faults[static_cast<size_t>(round) % 8]);
    s += std::string(static_cast<size_t>(round % 80), '9');
    for (size_t from = 0; from < std::min<size_t>(s.size(), 70); ++from) check_run(s, from);
  }
}

// Every form this machine runs is tested; the portable one always is.
TEST(IntegerRun, TheFormsOfThisMachineEndWithThePortableOne) {
  const auto& forms = h5c::integer_run_forms();
  ASSERT_FALSE(forms.empty());
  EXPECT_STREQ(forms.back().name, "portable");
  for (const auto& f : forms) std::printf("integer run form: %s\n", f.name);
}

TEST(IntegerRun, ClassifiesBytesAsThePortableFormDoes) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::string pick = "0123456789 ]/:\t[";
  for (int round = 0; round < 2000; ++round) {
    char b[64];
    for (char& c : b) c = round % 2 ? static_cast<char>(byte(rng)) : pick[static_cast<size_t>(byte(rng)) % pick.size()];
    const h5c::byte_masks fast = h5c::classify64(b);
    const h5c::byte_masks plain = h5c::classify64_portable(b);
    ASSERT_EQ(fast.digit, plain.digit);
    ASSERT_EQ(fast.blank, plain.blank);
    ASSERT_EQ(fast.close, plain.close);
    for (unsigned k = 0; k < 64; ++k) ASSERT_EQ((plain.digit >> k & 1) != 0, digit(b[k])) << "byte " << k;
  }
}

// Packing in place gives the bytes (or words) a plain loop over a copy
// gives, for every length around the 16-value steps.
TEST(IntegerRun, PacksInPlaceAsAPlainLoopDoes) {
  std::mt19937 rng(9);
  for (const unsigned width : {1u, 2u})
    for (uint32_t n = 0; n < 70; ++n) {
      std::uniform_int_distribution<uint32_t> d(0, width == 1 ? 255 : 65535);
      std::vector<uint32_t> v(n + 1);
      for (uint32_t& x : v) x = d(rng);
      const std::vector<uint32_t> before = v;
      h5c::pack_in_place(v.data(), n, width);
      for (uint32_t k = 0; k < n; ++k) {
        uint32_t got = 0;
        std::memcpy(&got, reinterpret_cast<const char*>(v.data()) + width * k, width);
        ASSERT_EQ(got, before[k]) << "width " << width << ", " << n << " values, value " << k;
      }
      EXPECT_EQ(v[n], before[n]) << "nothing after the values is touched";
    }
}

}  // namespace
