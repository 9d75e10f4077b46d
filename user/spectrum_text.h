// The text of a spectrum's values after its first: each value as " " and
// then "Invalid" (an infinity or a NaN) or "%.e" of the float widened to
// double. Several implementations of the same bytes: a portable one (the
// float conversion of text_format, value by value) and, on x86-64, vector
// ones that convert 8 or 16 values side by side with the same table rows and
// the same integer arithmetic; the best that the machine runs is chosen once,
// at run time, as for the pixel kernels.
#ifndef KVO3_SPECTRUM_TEXT_H
#define KVO3_SPECTRUM_TEXT_H

#include <cstddef>

namespace kvo3::spectrum_text {

// Room that a call needs: n values take at most value_text_max * n bytes of
// text (" Invalid"); a call stores only within that many bytes and `slack`
// more from `out`, bytes past its text being left as they are (the text's
// end is returned).
inline constexpr std::size_t value_text_max = 8;
inline constexpr std::size_t slack = 64;

struct kernel {
  const char* name;
  char* (*values)(char* out, const float* v, std::size_t n);
};

// The kernels that this machine runs, the best first, the portable one last.
std::size_t kernel_count();
const kernel& kernel_at(std::size_t i);
// kernel_at(0).
const kernel& best();

}  // namespace kvo3::spectrum_text

#endif
