// Number conversions that give exactly the bytes of the C library's printf
// for the conversions the table uses, without going through printf.
#ifndef KVO3_TEXT_FORMAT_H
#define KVO3_TEXT_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace kvo3 {

// Room that any single conversion below needs ("%f" of the largest double).
inline constexpr std::size_t max_number_chars = 330;

// Each function writes at `p` (at least max_number_chars free; the integer
// conversions need 20 at most) and returns the end of what it wrote; nothing
// is NUL-terminated.
char* format_u64(char* p, uint64_t v);  // "%lu"
char* format_i64(char* p, int64_t v);   // "%ld"; "%d" of an int
char* format_hex(char* p, uint32_t v);  // "%X"
char* format_fixed(char* p, double v);  // "%f"
char* format_sci(char* p, double v, int precision);  // "%.*e"

// "%.*e" with the precision P (0 to 8) fixed at compile time: the bytes of
// format_sci(p, v, P) without its dispatch.
template <int P>
char* format_sci_p(char* p, double v);

}  // namespace kvo3

#endif
