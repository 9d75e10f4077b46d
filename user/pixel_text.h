// The text of a camera frame's pixel list: every pixel as "%d" of its
// unsigned value, each followed by a tab ("%d\t") or preceded by a blank
// (" %d"). Several implementations of the same bytes: a portable one and,
// on x86-64, vector ones for the machines that have the instructions; the
// best that the machine runs is chosen once, at run time.
#ifndef KVO3_PIXEL_TEXT_H
#define KVO3_PIXEL_TEXT_H

#include <cstddef>
#include <cstdint>

namespace kvo3::pixel_text {

// Room that a call needs: n pixels of one byte take at most 4 * n bytes of
// text, of two bytes 6 * n; a call stores only within that many bytes and
// `slack` more from `out`, bytes past its text being left as they are (the
// text's end is returned).
inline constexpr std::size_t byte_text_max = 4;
inline constexpr std::size_t word_text_max = 6;
inline constexpr std::size_t slack = 32;

struct kernel {
  const char* name;
  // n pixels of one byte from px; `blank`: " %d" each, else "%d\t" each.
  char* (*bytes)(char* out, const unsigned char* px, std::size_t n, bool blank);
  // n pixels of two bytes in the machine's byte order (px need not be aligned).
  char* (*words)(char* out, const unsigned char* px, std::size_t n, bool blank);
};

// The kernels that this machine runs, the best first, the portable one last.
std::size_t kernel_count();
const kernel& kernel_at(std::size_t i);
// kernel_at(0).
const kernel& best();

}  // namespace kvo3::pixel_text

#endif
