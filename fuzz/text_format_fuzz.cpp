// Fuzz target: the table's number conversions against the C library's
// snprintf, byte for byte. The input is read in records of 9 bytes: a
// selector, then 8 bytes of a value (a double's bit pattern, or a float's
// in the low 4 bytes, widened as the cells widen their floats; or an
// integer).
#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text_format.h"

namespace {

// Shared by all comparisons: each formatter call overwrites got and the matching snprintf
// overwrites want just before compare reads them.
char got[kvo3::max_number_chars + 16];
char want[kvo3::max_number_chars + 16];

// end is the formatter's return value, one past its last character, so the length is end - got and
// no terminator is needed. Lengths are compared before the bytes, so memcmp runs only when they
// agree.
void compare(const char* what, const char* end, int want_len, uint64_t bits) {
  const std::size_t n = static_cast<std::size_t>(end - got);
  if (want_len < 0 || n != static_cast<std::size_t>(want_len) || std::memcmp(got, want, n) != 0) {
    std::fprintf(stderr,
                 "kvo3 fuzz text_format: %s of 0x%016" PRIx64 ": got '%.*s', snprintf gives '%s'\n",
                 what, bits, static_cast<int>(n), got, want);
    std::abort();
  }
}

// Covers the variant whose precision is fixed at compile time; format_sci takes it at run time.
template <int P>
void sci_p(double v, uint64_t bits) {
  compare("format_sci_p", kvo3::format_sci_p<P>(got, v),
          std::snprintf(want, sizeof want, "%.*e", P, v), bits);
}

// The formatter gets the float itself, snprintf the widened double. Widening is exact, so both
// must print the same digits.
template <int P>
void float_sci_p(float f, uint64_t bits) {
  compare("format_float_sci_p", kvo3::format_float_sci_p<P>(got, f),
          std::snprintf(want, sizeof want, "%.*e", P, static_cast<double>(f)), bits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // A trailing partial record is ignored: 20 bytes give two records and leave 2 unused.
  for (std::size_t at = 0; at + 9 <= size; at += 9) {
    const uint8_t sel = data[at];
    uint64_t bits = 0;
    // Copied because the value starts at an odd offset in its record and may be unaligned.
    std::memcpy(&bits, data + at + 1, 8);
    // The selector's top bit picks the double; without it the low 4 bytes are used as a float.
    const double v = (sel & 0x80) != 0
                         ? std::bit_cast<double>(bits)
                         : static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(bits)));
    switch (sel & 0x0f) {
      case 0:
        compare("format_fixed", kvo3::format_fixed(got, v),
                std::snprintf(want, sizeof want, "%f", v), bits);
        break;
      case 1: {
        // Selector 0x31 gives precision 3 on a widened float, 0xB1 the same precision on a double.
        const int precision = (sel >> 4) & 7;  // 0 to 7; 8 below
        compare("format_sci", kvo3::format_sci(got, v, precision),
                std::snprintf(want, sizeof want, "%.*e", precision, v), bits);
        break;
      }
      case 2: sci_p<0>(v, bits); break;
      case 3: sci_p<2>(v, bits); break;
      case 4: sci_p<6>(v, bits); break;
      case 5: sci_p<8>(v, bits); break;
      case 6:
        compare("format_i64", kvo3::format_i64(got, static_cast<int64_t>(bits)),
                std::snprintf(want, sizeof want, "%" PRId64, static_cast<int64_t>(bits)), bits);
        break;
      // Low bytes of 0xFFFFFFFF become -1, which must survive widening to 64 bits and print as %d
      // does.
      case 7:
        compare("format_i64 of an int", kvo3::format_i64(got, static_cast<int32_t>(bits)),
                std::snprintf(want, sizeof want, "%d", static_cast<int32_t>(bits)), bits);
        break;
      case 8:
        compare("format_u64", kvo3::format_u64(got, bits),
                std::snprintf(want, sizeof want, "%" PRIu64, bits), bits);
        break;
      // The float cases take the low 4 bytes directly, so the selector's top bit has no effect on
      // them.
      case 10: float_sci_p<0>(std::bit_cast<float>(static_cast<uint32_t>(bits)), bits); break;
      case 11: float_sci_p<2>(std::bit_cast<float>(static_cast<uint32_t>(bits)), bits); break;
      case 9:
        compare("format_hex", kvo3::format_hex(got, static_cast<uint32_t>(bits)),
                std::snprintf(want, sizeof want, "%X", static_cast<uint32_t>(bits)), bits);
        break;
      // Selectors ending in 12 to 15 land here and test precision 8, which the three bits of case
      // 1 cannot express.
      default:
        compare("format_sci", kvo3::format_sci(got, v, 8),
                std::snprintf(want, sizeof want, "%.*e", 8, v), bits);
        break;
    }
  }
  return 0;
}
