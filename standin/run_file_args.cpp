// Run files, the argument readers.
#include "run_file_args.h"

#include <locale.h>
#include <stdlib.h>

#include <bit>
#include <climits>
#include <cstdlib>

#include "run_file_lexer.h"

namespace standin::run_file {
namespace {

// Turns the tokens of a statement into checked numbers, times and generations, throwing through
// fail at the first bad one. scan_integer only splits a token into sign, base and magnitude;
// to_int, to_u32 and to_u64 then apply their own limits, which keeps syntax errors apart from
// range errors. args walks the tokens with a cursor that only word() moves, so its typed readers
// must be called in the order of the values, and end() then rejects leftovers.
enum class scan { ok, syntax, range };

// Keeping the sign apart lets one scan serve both -2147483648 and 18446744073709551615. Start each
// scan with a fresh object: scan_integer sets these fields but never resets them.
struct integer {
  bool neg = false;
  bool hex = false;
  uint64_t mag = 0;
};

// [-] then decimal digits or 0x/0X and hex digits; magnitude up to 2^64-1.
scan scan_integer(std::string_view s, integer& v) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    v.neg = true;
    ++i;
  }
  if (s.size() - i >= 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    v.hex = true;
    i += 2;
  }
  // Catches "", "-" and "0x", which have no digits.
  if (i >= s.size()) return scan::syntax;
  const uint64_t base = v.hex ? 16 : 10;
  bool over = false;
  for (; i < s.size(); ++i) {
    const int d = hex_value(s[i]);
    if (d < 0 || static_cast<uint64_t>(d) >= base) return scan::syntax;
    const auto du = static_cast<uint64_t>(d);
    // Tests before multiplying, since the product could wrap. In base 10 with 1844674407370955161
    // read so far, a next digit 5 still fits and gives 2^64-1, while 6 is over. The loop goes on
    // after an overflow so that a bad character further on is still reported as a syntax error.
    if (v.mag > (UINT64_MAX - du) / base)
      over = true;
    else
      v.mag = v.mag * base + du;
  }
  return over ? scan::range : scan::ok;
}

[[noreturn]] void bad_integer(std::string_view tok, const std::string& where) {
  fail(where + ": expected an integer, got " + show(tok));
}

// Created on first use and kept for the life of the process. It is null if newlocale fails, which
// to_float checks.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t{});
  return loc;
}

}  // namespace

int to_int(std::string_view tok, const std::string& where) {
  integer v;
  const scan r = scan_integer(tok, v);
  if (r == scan::syntax) bad_integer(tok, where);
  if (r == scan::ok) {
    if (!v.neg && v.mag <= static_cast<uint64_t>(INT_MAX)) return static_cast<int>(v.mag);
    // The magnitude may be 2^31, one more than INT_MAX; negating it in 64 bits keeps -2147483648
    // from overflowing.
    if (v.neg && v.mag <= 2147483648ULL) return static_cast<int>(-static_cast<int64_t>(v.mag));
    // Only hex may use the top bit as a pattern: 0xFFFFFFFF gives -1, while decimal 4294967295
    // falls through to the range error.
    if (!v.neg && v.hex && v.mag <= 0xFFFFFFFFULL)
      return static_cast<int>(static_cast<uint32_t>(v.mag));
  }
  fail(where + ": " + show(tok) + " is out of range for a 32-bit signed integer");
}

uint32_t to_u32(std::string_view tok, const std::string& where) {
  integer v;
  const scan r = scan_integer(tok, v);
  if (r == scan::syntax) bad_integer(tok, where);
  // "-0" is accepted because its magnitude is zero; other negative values are out of range.
  if (r == scan::ok && (!v.neg || v.mag == 0) && v.mag <= 0xFFFFFFFFULL)
    return static_cast<uint32_t>(v.mag);
  fail(where + ": " + show(tok) + " is out of range for an unsigned 32-bit integer");
}

uint64_t to_u64(std::string_view tok, const std::string& where) {
  integer v;
  const scan r = scan_integer(tok, v);
  if (r == scan::syntax) bad_integer(tok, where);
  if (r == scan::ok && (!v.neg || v.mag == 0)) return v.mag;
  fail(where + ": " + show(tok) + " is out of range for an unsigned 64-bit integer");
}

float to_float(std::string_view tok, const std::string& where) {
  constexpr std::string_view prefix = "bits:";
  // Gives an exact bit pattern, with no decimal rounding: bits:3F800000 is 1.0.
  if (tok.substr(0, prefix.size()) == prefix) {
    const std::string_view h = tok.substr(prefix.size());
    if (h.size() != 8) fail(where + ": bits: needs exactly 8 hex digits, got " + show(tok));
    uint32_t u = 0;
    for (char c : h) {
      const int d = hex_value(c);
      if (d < 0) fail(where + ": bits: needs exactly 8 hex digits, got " + show(tok));
      u = (u << 4) | static_cast<uint32_t>(d);
    }
    return std::bit_cast<float>(u);
  }
  // strtof needs a terminated string, which a view does not promise.
  const std::string s(tok);
  // strtof would skip leading white space (possible in quoted text).
  if (s.empty() || s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r'))
    fail(where + ": expected a float, got " + show(tok));
  char* end = nullptr;
  const locale_t loc = c_locale();
  // The C locale keeps '.' as the decimal point whatever locale the process has set.
  const float f = loc ? strtof_l(s.c_str(), &end, loc) : std::strtof(s.c_str(), &end);
  // The whole token must be used up: "1.5x" stops at the x and is refused.
  if (end != s.c_str() + s.size()) fail(where + ": expected a float, got " + show(tok));
  return f;
}

// The token vector is held by reference and must outlive this object. Reading starts at index 1,
// past the keyword.
args::args(const std::vector<std::string>& toks, std::string_view stmt)
    : toks_(toks), stmt_(stmt) {}

std::string args::where(std::string_view what) const { return stmt_ + ": " + std::string(what); }

const std::string& args::word(std::string_view what) {
  if (done()) fail(where(what) + ": missing value");
  return toks_[next_++];
}

int args::int32(std::string_view what) { return to_int(word(what), where(what)); }
uint32_t args::u32(std::string_view what) { return to_u32(word(what), where(what)); }
uint64_t args::u64(std::string_view what) { return to_u64(word(what), where(what)); }
float args::f32(std::string_view what) { return to_float(word(what), where(what)); }

int args::int_in(std::string_view what, int lo, int hi) {
  const std::string& tok = word(what);
  const int v = to_int(tok, where(what));
  if (v < lo || v > hi)
    fail(where(what) + ": " + show(tok) + " is out of range (" + std::to_string(lo) + " to " +
         std::to_string(hi) + ")");
  return v;
}

int args::generation(std::string_view what) {
  const std::string& tok = word(what);
  const int g = to_int(tok, where(what));
  if (g != 2010 && g != 2024) fail(where(what) + ": must be 2010 or 2024, got " + show(tok));
  return g;
}

// "10:250000" sets up to 10 and low to 250000. The split is at the first colon, so "1:2:3" fails
// on "2:3". The second part is limited only by 32 bits, not to below one million, and up is
// already written when low fails.
void args::time(std::string_view what, uint32_t& up, uint32_t& low) {
  const std::string& tok = word(what);
  const std::size_t colon = tok.find(':');
  if (colon == std::string::npos) fail(where(what) + ": expected SEC:USEC, got " + show(tok));
  const std::string_view t(tok);
  up = to_u32(t.substr(0, colon), where(what) + " seconds");
  low = to_u32(t.substr(colon + 1), where(what) + " microseconds");
}

void args::unknown_option(const std::string& tok) const {
  fail(stmt_ + ": unknown option " + show(tok));
}

void args::end() const {
  if (!done()) fail(stmt_ + ": unexpected " + show(toks_[next_]) + " at the end of the line");
}

}  // namespace standin::run_file
