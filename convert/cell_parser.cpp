#include "cell_parser.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "integer_run.h"
#include "table_layout.h"

namespace h5c {

namespace {

namespace layout = kvo3::table_layout;

// The text forms of a value.
enum class value_form : uint8_t {
  integer,  // "%d"
  fixed,  // "%f": six decimals, no exponent (single values)
  sci0,  // "%.e": no decimals, an exponent (spectrum values)
  sci2,  // "%.2e": two decimals (name-value entries)
  sci6,  // "%e": six decimals (statistics)
  nonfinite,  // "nan", "-nan", "inf", "-inf"
  invalid,  // "Invalid" (spectrum values)
};

struct value_text {
  value_form form;
  uint32_t bits;  // int32 or float32 pattern; 0 for "Invalid"
  int64_t integer;
};

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// A value ends at a blank, a ']' or the end of the line.
bool value_end(const char* p, const char* end) {
  return p == end || *p == ' ' || *p == layout::list_close;
}

float to_float(const char* s, const char* e) {
  float v = 0.0f;
  const auto r = std::from_chars(s, e, v);
  if (r.ec == std::errc() && r.ptr == e) return v;
  // Values beyond the float range, or subnormal ones: as the C library reads them.
  std::string copy(s, e);
  return std::strtof(copy.c_str(), nullptr);
}

// Reads one value at p; returns its end, or null when the text at p is none
// of the value forms or does not end at a blank, ']' or the line end.
const char* read_value(const char* p, const char* end, value_text& v) {
  const char* s = p;
  if (p < end && *p == layout::invalid_value[0]) {
    constexpr std::size_t n = layout::invalid_value.size();
    if (static_cast<std::size_t>(end - p) >= n &&
        std::memcmp(p, layout::invalid_value.data(), n) == 0 && value_end(p + n, end)) {
      v = {value_form::invalid, 0, 0};
      return p + n;
    }
    return nullptr;
  }
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  if (p == end) return nullptr;
  if (*p == 'n' || *p == 'i') {
    if (end - p < 3 || (std::memcmp(p, "nan", 3) != 0 && std::memcmp(p, "inf", 3) != 0) ||
        !value_end(p + 3, end))
      return nullptr;
    v = {value_form::nonfinite, std::bit_cast<uint32_t>(to_float(s, p + 3)), 0};
    return p + 3;
  }
  if (!is_digit(*p)) return nullptr;
  const char* digits = p;
  uint64_t magnitude = 0;
  while (p < end && is_digit(*p)) {
    if (p - digits < 12) magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
    ++p;
  }
  const auto int_digits = p - digits;
  if (value_end(p, end)) {
    const int64_t n = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (int_digits > 11 || n < INT32_MIN || n > INT32_MAX) return nullptr;
    v = {value_form::integer, static_cast<uint32_t>(static_cast<int32_t>(n)), n};
    return p;
  }
  int decimals = -1;
  if (*p == '.') {
    ++p;
    const char* d = p;
    while (p < end && is_digit(*p)) ++p;
    decimals = static_cast<int>(p - d);
  }
  bool exponent = false;
  if (p < end && *p == 'e') {
    ++p;
    if (p == end || (*p != '+' && *p != '-')) return nullptr;
    ++p;
    const char* d = p;
    while (p < end && is_digit(*p)) ++p;
    if (p - d < 2) return nullptr;
    exponent = true;
  }
  if (!value_end(p, end)) return nullptr;
  value_form form;
  if (!exponent && decimals == 6)
    form = value_form::fixed;
  else if (exponent && int_digits == 1 && decimals == -1)
    form = value_form::sci0;
  else if (exponent && int_digits == 1 && decimals == 2)
    form = value_form::sci2;
  else if (exponent && int_digits == 1 && decimals == 6)
    form = value_form::sci6;
  else
    return nullptr;
  v = {form, std::bit_cast<uint32_t>(to_float(s, p)), 0};
  return p;
}

// Reads up to eight decimal digits at p (nine bytes readable) into m;
// returns how many there are, or 9 when there are more than eight.
inline ptrdiff_t eight_digits(const char* p, uint64_t& m) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  const uint64_t t = x - 0x3030303030303030ULL;
  // A byte's top bit is set where it is no digit ('0' to '9'); bytes after
  // the first such one do not matter.
  const uint64_t not_digit = (t | (t + 0x7676767676767676ULL)) & 0x8080808080808080ULL;
  if (not_digit == 0) return 9;
  const int n = std::countr_zero(not_digit) / 8;
  if (n == 0) return 0;
  // The n digits at the top, leading zeros below, then pairs, fours, eight.
  uint64_t v = t << (8 * (8 - n));
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
      32;
  m = v;
  return n;
}

// What one cell holds, for working out its kinds.
struct tally {
  uint32_t by_form[7] = {};
  bool stats = false;
  bool failed = false;
  bool named = false;
  bool unnamed = false;
  uint32_t min_values = UINT32_MAX;
  uint32_t max_values = 0;
  int64_t min_int = INT64_MAX;
  int64_t max_int = INT64_MIN;

  void add(const value_text& v) {
    ++by_form[static_cast<int>(v.form)];
    if (v.form == value_form::integer) {
      if (v.integer < min_int) min_int = v.integer;
      if (v.integer > max_int) max_int = v.integer;
    }
  }
  uint32_t count(value_form f) const { return by_form[static_cast<int>(f)]; }
};

class bracket_parser {
 public:
  bracket_parser(const char* line, const char* end, cell_store& store)
      : line_(line), end_(end), st_(store) {}

  const char* parse(const char* p, cell& c);

 private:
  [[noreturn]] void fail(const char* where, const char* message) const {
    throw table_error{where, message};
  }
  bool at_stat_entry(const char* p) const;
  const char* parse_stat_entry(const char* p, uint32_t& mask);
  const char* parse_group(const char* p, uint32_t outside_mask, uint32_t outside_first);
  const char* parse_values(const char* p, value_group& g, bool after_stats);
  const char* parse_named(const char* p, value_group& g);
  void classify(cell& c) const;

  const char* line_;
  const char* end_;
  cell_store& st_;
  tally t_;
  const char* bad_ = nullptr;  // where the last unnamed group stopped being values
};

// "[" digits "]:" at p: a statistics entry.
bool bracket_parser::at_stat_entry(const char* p) const {
  const char* q = p + 1;
  const char* d = q;
  while (q < end_ && is_digit(*q)) ++q;
  return q != d && q + 1 < end_ && q[0] == layout::list_close && q[1] == ':';
}

// "[j]:value" at p; adds the value to the statistics and its bit to mask.
const char* bracket_parser::parse_stat_entry(const char* p, uint32_t& mask) {
  const char* q = p + 1;
  unsigned bit = 0;
  const char* d = q;
  while (is_digit(*q)) {
    if (q - d < 3) bit = bit * 10 + static_cast<unsigned>(*q - '0');
    ++q;
  }
  if (q - d > 2 || bit > 31) fail(d, "statistics bit out of range 0 to 31");
  const uint32_t b = 1u << bit;
  if ((mask & b) != 0 || (mask >> bit) != 0) fail(d, "statistics bits not in ascending order");
  q += 2;  // "]:"
  value_text v{};
  const char* e = read_value(q, end_, v);
  if (e == nullptr || (v.form != value_form::sci6 && v.form != value_form::nonfinite))
    fail(q, "statistics value of no known form");
  mask |= b;
  st_.stats.push_back(std::bit_cast<float>(v.bits));
  return e;
}

// Values separated by one blank, up to the group's ']'. In a group without
// statistics a value of no known form returns null (the group may be a named
// entry) and leaves its position in bad_.
const char* bracket_parser::parse_values(const char* p, value_group& g, bool after_stats) {
  if (after_stats && p < end_ && *p == layout::list_close) return p;
  // Room for every value the rest of the line can hold: each takes two bytes
  // at least with its separator.
  const size_t first = st_.values.size();
  uint32_t* const out = st_.values.grow(static_cast<size_t>(end_ - p) / 2 + 1);
  uint32_t n = 0;
  int64_t lo = INT64_MAX;
  int64_t hi = INT64_MIN;
  uint32_t ints = 0;
  const tally before = t_;  // a group that is no values counts none
  const auto give_up = [&](const char* where) -> const char* {
    st_.values.resize_down(first + n);
    if (after_stats) fail(where, "value of no known form");
    t_ = before;
    bad_ = where;
    return nullptr;
  };
  // Long runs of small integers (pixel lists) go the fast way as long as it
  // reads values; what it leaves goes the way below.
  bool runs = true;
  for (;;) {
    if (runs) {
      const integer_run r = read_integer_run(p, end_, out + n);
      runs = r.count != 0;
      if (runs) {
        n += r.count;
        ints += r.count;
        lo = std::min<int64_t>(lo, r.lo);
        hi = std::max<int64_t>(hi, r.hi);
        p = r.stop;
        if (r.closed) break;
      }
    }
    const char* s = p;
    const char* e = nullptr;
    // Integers ("%d") are the common case: pixels and converted values.
    {
      const char* q = p;
      const bool negative = q < end_ && *q == '-';
      q += negative;
      const char* digits = q;
      uint64_t m = 0;
      if (end_ - q >= 9) {
        q += eight_digits(q, m);
      } else {
        while (q < end_ && is_digit(*q)) m = m * 10 + static_cast<uint64_t>(*q++ - '0');
      }
      if (q != digits && q - digits <= 8 && (q == end_ || *q == ' ' || *q == layout::list_close)) {
        const int64_t v = negative ? -static_cast<int64_t>(m) : static_cast<int64_t>(m);
        if (v >= INT32_MIN && v <= INT32_MAX) {
          out[n++] = static_cast<uint32_t>(static_cast<int32_t>(v));
          if (v < lo) lo = v;
          if (v > hi) hi = v;
          ++ints;
          e = q;
        }
      }
    }
    if (e == nullptr) {
      value_text v{};
      e = read_value(s, end_, v);
      if (e == nullptr || v.form == value_form::sci6) return give_up(s);
      if (v.form == value_form::invalid) {
        if (g.invalids == 0) g.first_invalid = static_cast<uint32_t>(st_.invalid_at.size());
        st_.invalid_at.push_back(n);
        ++g.invalids;
      }
      out[n++] = v.bits;
      t_.add(v);
    }
    if (e == end_) fail(e, "missing ']' at the end of the line");
    if (*e == layout::list_close) {
      p = e;
      break;
    }
    p = e + 1;
    if (p == end_ || *p == ' ' || *p == layout::list_close) {
      if (after_stats) fail(p, "extra blank between values");
      return give_up(p);
    }
  }
  st_.values.resize_down(first + n);
  g.values = n;
  if (ints != 0) {
    t_.by_form[static_cast<int>(value_form::integer)] += ints;
    if (lo < t_.min_int) t_.min_int = lo;
    if (hi > t_.max_int) t_.max_int = hi;
    if (ints == n && lo >= 0) g.width = hi <= 255 ? 1 : hi <= 65535 ? 2 : 4;
  }
  // Small values are kept packed in place: byte (or word) k overwrites no
  // value after value k.
  if (g.width == 1 || g.width == 2) pack_in_place(out, n, g.width);
  return p;
}

// "name:value" up to the group's ']'; the name ends at the last ':'.
const char* bracket_parser::parse_named(const char* p, value_group& g) {
  const char* close = static_cast<const char*>(
      std::memchr(p, layout::list_close, static_cast<size_t>(end_ - p)));
  if (close == nullptr) fail(p, "missing ']' at the end of the line");
  const char* colon = static_cast<const char*>(memrchr(p, ':', static_cast<size_t>(close - p)));
  if (colon == nullptr) return nullptr;
  value_text v{};
  const char* e = read_value(colon + 1, close + 1, v);
  if (e != close || (v.form != value_form::integer && v.form != value_form::sci2 &&
                     v.form != value_form::nonfinite))
    fail(colon + 1, "name-value entry of no known form");
  g.named = true;
  g.name_offset = static_cast<uint32_t>(p - line_);
  g.name_size = static_cast<uint32_t>(colon - p);
  g.values = 1;
  st_.values.push_back(v.bits);
  t_.add(v);
  t_.named = true;
  return close;
}

// One group "[...]" at p, with an optional trailing ',' for a failed member.
const char* bracket_parser::parse_group(const char* p, uint32_t outside_mask,
                                        uint32_t outside_first) {
  value_group g;
  g.first_value = static_cast<uint32_t>(st_.values.size());
  g.first_stat = static_cast<uint32_t>(st_.stats.size());
  const char* b = p + 1;
  const char* close;
  if (b < end_ && *b == layout::list_close) {
    close = b;
  } else if (outside_mask != 0) {
    fail(b, "statistics before a member with values");
  } else if (b + 1 < end_ && *b == ' ' && b[1] == layout::list_open) {
    const char* q = b;
    while (q + 1 < end_ && *q == ' ' && q[1] == layout::list_open && at_stat_entry(q + 1))
      q = parse_stat_entry(q + 1, g.stat_mask);
    if (g.stat_mask == 0) fail(q + 1, "statistics entry of no known form");
    if (q == end_ || *q != ' ') fail(q, "missing blank after the statistics");
    t_.stats = true;
    close = parse_values(q + 1, g, true);
  } else {
    close = parse_values(b, g, false);
    if (close == nullptr) {
      // Not values: a named entry, or a fault at the first value that fails.
      st_.values.resize_down(g.first_value);
      if (g.invalids != 0) st_.invalid_at.resize(g.first_invalid);
      g.values = 0;
      g.invalids = 0;
      const char* bad = bad_;
      close = parse_named(b, g);
      if (close == nullptr) fail(bad, "value of no known form");
    }
  }
  const char* q = close + 1;
  if (q < end_ && *q == layout::hdf5_separator) {
    if (g.values != 0 || g.stat_mask != 0) fail(q, "',' after a member with data");
    if (outside_mask != 0) fail(q, "statistics before a failed member");
    g.failed = true;
    t_.failed = true;
    ++q;
  }
  if (outside_mask != 0) {
    g.stat_mask = outside_mask;
    g.first_stat = outside_first;
    g.outside_stats = true;
    t_.stats = true;
  }
  if (!g.named) t_.unnamed = true;
  if (g.values < t_.min_values) t_.min_values = g.values;
  if (g.values > t_.max_values) t_.max_values = g.values;
  st_.groups.push_back(g);
  return q;
}

// Works out the kinds of channel that a cell holding t_ can belong to.
void bracket_parser::classify(cell& c) const {
  const tally& t = t_;
  const uint32_t floats = t.count(value_form::fixed) + t.count(value_form::sci0) +
                          t.count(value_form::sci2) + t.count(value_form::nonfinite);
  const uint32_t ints = t.count(value_form::integer);
  if (ints != 0 && floats != 0)
    throw table_error{line_ + c.offset, "integer and floating-point values in one cell"};
  c.form = ints != 0 ? number_form::integer : floats != 0 ? number_form::real : number_form::none;
  if (ints != 0) {
    c.min_int = t.min_int;
    c.max_int = t.max_int;
  }
  uint8_t k = kind_value | kind_spectrum | kind_image;
  if (t.named) {
    if (t.unnamed) throw table_error{line_ + c.offset, "named and unnamed entries in one list"};
    k = kind_value;
  }
  if (t.stats || t.failed || t.count(value_form::sci0) != 0 || t.count(value_form::invalid) != 0)
    k &= kind_spectrum;
  if (t.count(value_form::fixed) != 0) k &= c.groups == 1 && t.max_values == 1 ? kind_value : 0;
  if (t.count(value_form::sci2) != 0 || t.count(value_form::nonfinite) != 0) k &= kind_value;
  if (t.min_values != 1 || t.max_values != 1) k &= static_cast<uint8_t>(~kind_value);
  if (c.groups != 1 || floats != 0 || t.count(value_form::invalid) != 0 ||
      (ints != 0 && (t.min_int < 0 || t.max_int > 65535)))
    k &= static_cast<uint8_t>(~kind_image);
  if (k == 0) throw table_error{line_ + c.offset, "cell of no known form"};
  c.kinds = k;
  if (c.groups == 1 && t.max_values == 1 && !t.named && (k & kind_value) != 0) {
    if (t.count(value_form::fixed) != 0)
      c.one = one_value::single;
    else if (t.count(value_form::sci2) != 0)
      c.one = one_value::list;
    else
      c.one = one_value::ambiguous;
  }
  c.unnamed_list = (k & kind_value) != 0 && !t.named &&
                   (c.groups > 1 || t.count(value_form::sci2) != 0);
}

const char* bracket_parser::parse(const char* p, cell& c) {
  c.first_group = static_cast<uint32_t>(st_.groups.size());
  const char* q = p + 1;
  uint32_t outside_mask = 0;
  uint32_t outside_first = 0;
  bool after_stat = false;
  for (;;) {
    const char* blank = q;
    while (q < end_ && *q == ' ') ++q;
    const bool spaced = q != blank;
    if (q == end_) fail(q, "missing ']' at the end of the line");
    if (spaced && !after_stat && !(*q == layout::list_open && at_stat_entry(q)))
      fail(blank, "unexpected blank");
    if (*q == layout::list_close) {
      if (outside_mask != 0) fail(q, "statistics without a member");
      ++q;
      break;
    }
    if (*q != layout::list_open) fail(q, "expected '[' or ']'");
    if (at_stat_entry(q)) {
      if (outside_mask == 0) outside_first = static_cast<uint32_t>(st_.stats.size());
      q = parse_stat_entry(q, outside_mask);
      after_stat = true;
      continue;
    }
    q = parse_group(q, outside_mask, outside_first);
    outside_mask = 0;
    after_stat = false;
  }
  if (q != end_ && *q != layout::hdf5_separator) fail(q, "text after the cell's closing ']'");
  c.groups = static_cast<uint32_t>(st_.groups.size()) - c.first_group;
  if (c.groups == 0) {
    c.tag = cell_tag::no_data;
    return q;
  }
  c.tag = cell_tag::bracketed;
  classify(c);
  return q;
}

}  // namespace

const char* parse_cell(const char* line, const char* p, const char* end, cell_store& store,
                       cell& out) {
  out = cell{};
  out.offset = static_cast<uint32_t>(p - line);
  if (p == end || *p == layout::hdf5_separator) return p;
  constexpr std::string_view marker = layout::marker_cell;
  if (*p == marker[0]) {
    const auto left = static_cast<size_t>(end - p);
    if (std::string_view(p, std::min(left, marker.size())) == marker &&
        (left == marker.size() || p[marker.size()] == layout::hdf5_separator)) {
      out.tag = cell_tag::marker;
      out.kinds = kind_marker;
      return p + marker.size();
    }
    throw table_error{p, "cell of no known form"};
  }
  if (*p != layout::list_open) throw table_error{p, "cell of no known form"};
  bracket_parser parser(line, end, store);
  return parser.parse(p, out);
}

}  // namespace h5c
