/*
 * Turns the header line into a list of channels, and each later line into event columns, status
 * words and cells in the order that the header sets. A cursor moves through the row once: event
 * and status fields end at the next separator, while parse_cell finds the end of a cell itself, as
 * separators inside brackets do not split columns. Faults are thrown as table_error with a pointer
 * to the place in the line. Nothing is kept from one row to the next.
 */
#include "table_reader.h"

#include <cstring>
#include <string>

#include "table_layout.h"

namespace h5c {

namespace layout = kvo3::table_layout;

namespace {

// A character below '0' wraps to a large unsigned value, so one comparison checks both ends of the
// range.
bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

[[noreturn]] void fail(const char* where, std::string message) {
  throw table_error{where, std::move(message)};
}

std::string columns_text(size_t n) { return std::to_string(n) + (n == 1 ? " column" : " columns"); }

// Number of columns from p to the end of the line, split at the separator
// outside brackets.
size_t count_columns(const char* p, const char* end) {
  // Starts at one because text without a separator, even empty text, is still a column.
  size_t n = 1;
  int depth = 0;
  for (; p < end; ++p) {
    // After a stray closing bracket the depth is negative, and separators still count.
    if (*p == layout::list_open)
      ++depth;
    else if (*p == layout::list_close)
      --depth;
    else if (*p == layout::hdf5_separator && depth <= 0)
      ++n;
  }
  return n;
}

// A position in one row and the number of columns finished before it. field() and advance() both
// move past a column and count it, which keeps the counts in the messages right.
class row_cursor {
 public:
  row_cursor(const table_header& h, std::string_view line)
      : h_(h), begin_(line.data()), p_(line.data()), end_(line.data() + line.size()) {}

  // The text of an event or status column, up to its separator.
  std::string_view field() {
    const char* s = p_;
    const char* c = static_cast<const char*>(
        std::memchr(p_, layout::hdf5_separator, static_cast<size_t>(end_ - p_)));
    // At least one channel column follows each field read this way, so a missing separator means
    // that the row ends too early.
    if (c == nullptr) short_row(end_);
    p_ = c + 1;
    ++columns_;
    return {s, static_cast<size_t>(c - s)};
  }

  // Column count fault at `where`: the row ended before the header's columns.
  [[noreturn]] void short_row(const char* where) const {
    // The column in which the row ended is not yet in columns_: a row that stops in its second
    // column has finished one and is reported with 2 columns.
    fail(where, "row has " + columns_text(columns_ + 1) + ", the header has " +
                    columns_text(h_.columns()));
  }

  const char* begin() const { return begin_; }
  const char* pos() const { return p_; }
  const char* end() const { return end_; }
  void advance(const char* p) {
    p_ = p;
    ++columns_;
  }

 private:
  const table_header& h_;
  const char* begin_;
  const char* p_;
  const char* end_;
  size_t columns_ = 0;
};

uint64_t parse_event_number(std::string_view f) {
  const char* s = f.data();
  if (f.empty()) fail(s, "empty event number");
  const bool negative = f[0] == '-';
  uint64_t n = 0;
  for (size_t i = negative ? 1 : 0; i < f.size(); ++i) {
    if (!is_digit(f[i])) fail(s + i, "event number of no known form");
    const auto d = static_cast<uint64_t>(f[i] - '0');
    // Tested before multiplying, since n * 10 + d could wrap around and pass for a small number.
    if (n > (UINT64_MAX - d) / 10) fail(s, "event number out of range");
    n = n * 10 + d;
  }
  // Only a lone minus sign gets here, as empty text was refused above.
  if (f.size() == (negative ? 1u : 0u)) fail(s, "event number of no known form");
  if (!negative) return n;
  // A 2010 event number of 2^31 or more is written as a negative "%d": its
  // 32-bit pattern is the number.
  if (n > uint64_t{1} << 31) fail(s, "event number out of range");
  // -1 gives 4294967295 and -2147483648 gives 2147483648.
  return static_cast<uint32_t>(-static_cast<int64_t>(n));
}

// "%d" of a 32-bit word: the word back.
uint32_t parse_word(const char* s, const char* e, const char* what) {
  const bool negative = s < e && *s == '-';
  const char* p = negative ? s + 1 : s;
  if (p == e) fail(s, std::string(what) + " of no known form");
  uint64_t n = 0;
  for (; p < e; ++p) {
    if (!is_digit(*p)) fail(p, std::string(what) + " of no known form");
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    // Stopping inside the loop keeps n small enough that the next multiplication by 10 cannot
    // wrap, however many digits follow. The exact limits depend on the sign and are tested after
    // the loop.
    if (n > (uint64_t{1} << 32)) fail(s, std::string(what) + " out of range");
  }
  // Without a sign the whole unsigned range is taken, up to 4294967295, and with one no less than
  // -2147483648.
  if (negative ? n > (uint64_t{1} << 31) : n > UINT32_MAX)
    fail(s, std::string(what) + " out of range");
  return negative ? static_cast<uint32_t>(-static_cast<int64_t>(n)) : static_cast<uint32_t>(n);
}

// "0x%X" of a status word.
uint32_t parse_status(std::string_view f) {
  const char* s = f.data();
  constexpr size_t prefix = layout::status_prefix.size();
  // The prefix alone, without a digit, is refused too.
  if (f.size() <= prefix || !f.starts_with(layout::status_prefix))
    fail(s, "status of no known form");
  // Eight hexadecimal digits fill 32 bits, so the shifts below lose none.
  if (f.size() > prefix + 8) fail(s, "status out of range");
  uint32_t v = 0;
  for (size_t i = prefix; i < f.size(); ++i) {
    const char c = f[i];
    uint32_t d;
    if (is_digit(c))
      d = static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else
      fail(s + i, "status of no known form");
    // "1A" gives 1, then 1 * 16 + 10 = 26. Lowercase digits are refused above.
    v = v << 4 | d;
  }
  return v;
}

}  // namespace

table_header parse_header(std::string_view line) {
  table_header h;
  const char* const b = line.data();
  const char* const e = b + line.size();
  // Tested before the split, so that a table in the other layout gets a message that says so and
  // not the general one below.
  if (line.starts_with(std::string(layout::event_id) + layout::tab_separator))
    fail(b, "a table in the tab layout; the converter reads tables written with -hdf5");
  std::vector<std::string_view> fields;
  for (const char* p = b;;) {
    const char* c = static_cast<const char*>(
        std::memchr(p, layout::hdf5_separator, static_cast<size_t>(e - p)));
    // The last field runs to the end of the line, so a separator at the very end yields one more,
    // empty field.
    fields.emplace_back(p, static_cast<size_t>((c ? c : e) - p));
    if (c == nullptr) break;
    p = c + 1;
  }
  if (fields.size() < 3 || fields[0] != layout::event_id || fields[1] != layout::time ||
      fields[2] != layout::time_iso)
    fail(b, "not a table in the HDF5 layout: the header row does not begin with " +
                std::string(layout::event_id) + layout::hdf5_separator + std::string(layout::time) +
                layout::hdf5_separator + std::string(layout::time_iso));
  size_t k = 3;
  // The fourth field alone decides between the two layouts: channel names only, or three columns
  // per channel.
  h.status_columns = fields.size() > 3 && fields[3] == layout::event_status;
  if (h.status_columns) {
    ++k;
    // Each channel takes a step of three: two fixed titles, then its name. A header that ends
    // within a step fails, with the fault placed at the end of the line.
    for (; k < fields.size(); k += 3) {
      if (fields[k] != layout::block_status)
        fail(fields[k].data(), "expected " + std::string(layout::block_status));
      if (k + 1 >= fields.size() || fields[k + 1] != layout::channel_status)
        fail(k + 1 < fields.size() ? fields[k + 1].data() : e,
             "expected " + std::string(layout::channel_status));
      if (k + 2 >= fields.size())
        fail(e, "expected a channel name after " + std::string(layout::channel_status));
      h.channels.emplace_back(fields[k + 2]);
    }
  } else {
    for (; k < fields.size(); ++k) h.channels.emplace_back(fields[k]);
  }
  // parse_row() relies on this: it looks for surplus columns at the last channel, and without
  // channels it would not look at all.
  if (h.channels.empty()) fail(e, "the header row names no channel");
  return h;
}

// The caller provides room for one cell per channel and, with status columns, two statuses per
// channel; without them statuses is not written. The calls on the cursor follow the column order
// and cannot be rearranged. When a fault is thrown, what was read before it is already in the
// outputs.
void parse_row(const table_header& header, std::string_view line, row_fields& f, uint32_t* statuses,
               cell* cells, cell_store& store) {
  if (line.empty()) fail(line.data(), "empty row");
  row_cursor cur(header, line);
  const size_t n = header.channels.size();
  f.number = parse_event_number(cur.field());
  {
    const std::string_view t = cur.field();
    const char* colon = static_cast<const char*>(
        std::memchr(t.data(), layout::time_separator, t.size()));
    if (colon == nullptr) fail(t.data(), "time of no known form");
    // An empty part on either side of the separator fails in parse_word(). The microseconds may be
    // any 32-bit word; they are not held below a million.
    f.time_sec = parse_word(t.data(), colon, "time");
    f.time_usec = parse_word(colon + 1, t.data() + t.size(), "time");
  }
  const std::string_view date = cur.field();
  if (date.size() > iso_date_max)
    fail(date.data(), "ISO date longer than " + std::to_string(iso_date_max) + " characters");
  // Kept as an offset into the line and not as a pointer, so it holds wherever the line's text is
  // stored. Only the length of the date is checked, not its form.
  f.date_offset = static_cast<uint32_t>(date.data() - line.data());
  f.date_size = static_cast<uint32_t>(date.size());
  if (header.status_columns) f.status = parse_status(cur.field());
  for (size_t i = 0; i < n; ++i) {
    if (header.status_columns) {
      statuses[2 * i] = parse_status(cur.field());
      statuses[2 * i + 1] = parse_status(cur.field());
    }
    const char* t = parse_cell(cur.begin(), cur.pos(), cur.end(), store, cells[i]);
    const bool last = i + 1 == n;
    // The line ended in a cell that is not the last. With five columns in the header and the end
    // in the fourth, the message says 4 columns.
    if (!last && t == cur.end()) cur.short_row(t);
    if (last && t != cur.end()) {
      // t is at the separator after the last expected cell. If two more columns follow a header of
      // five, the message says 7.
      const size_t more = count_columns(t + 1, cur.end());
      fail(t, "row has " + columns_text(header.columns() + more) + ", the header has " +
                  columns_text(header.columns()));
    }
    // The last cell ends at the end of the line, where there is no separator to step over.
    cur.advance(last ? t : t + 1);
  }
}

}  // namespace h5c
