// UTF-8 validation shared by the stand-in's XML writer and the converter.
#ifndef KVO3_UTF8_H
#define KVO3_UTF8_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvo3utf8 {

// Length of the valid UTF-8 sequence at s (n >= 1 bytes left), or 0. Rejects
// overlong forms, surrogates and code points above U+10FFFF; `code` gets the
// code point.
inline std::size_t sequence(const unsigned char* s, std::size_t n, uint32_t& code) {
  const unsigned char b = s[0];
  std::size_t len;
  uint32_t cp;
  if (b < 0x80) {
    code = b;
    return 1;
  }
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07u;
  } else
    return 0;
  if (n < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3Fu);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  code = cp;
  return len;
}

// Whether all of s is valid UTF-8.
inline bool valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  uint32_t code = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = sequence(p + i, s.size() - i, code);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace kvo3utf8

#endif
