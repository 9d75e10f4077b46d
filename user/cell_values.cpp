// Marker (data_type::marker) and single-value / name-value (data_type::value)
// cells.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cells.h"
#include "text_format.h"
#include "table_layout.h"
#include "text_writer.h"

namespace kvo3 {

namespace {

// Every formatted piece of the table fits in 255 characters.
constexpr std::size_t piece_max = 255;

// What printf prints for a null "%s".
constexpr char null_name[] = "(null)";

// The float's 32-bit pattern as a signed integer ("%d" of a converted value).
int32_t bit_pattern(float v) { return std::bit_cast<int32_t>(v); }

// Room that one list entry may take while it is made.
constexpr std::size_t entry_room = piece_max + 4 + max_number_chars;

// One list entry at p: "[" when `open` is set, "%s:%d", "%d", "%s:%.2e" or
// "%.2e" cut to 255 characters, then "]" and, when `tab` is set, a tab. A
// name is read up to 255 bytes at most. Returns the entry's end.
inline char* put_entry(char* p, bool names, bool convert, const char* name, float value, bool open,
                       bool tab) {
  *p = table_layout::list_open;
  p += open ? 1 : 0;
  char* const text = p;
  if (names) {
    if (name == nullptr) name = null_name;
    // Names are short: a byte loop beats a length scan and a copy.
    std::size_t n = 0;
    while (n < piece_max && name[n] != '\0') {
      p[n] = name[n];
      ++n;
    }
    p += n;
    *p++ = ':';
  }
  p = convert ? format_i64(p, bit_pattern(value)) : format_float_sci_p<2>(p, value);
  p = std::min(p, text + piece_max);
  *p++ = table_layout::list_close;
  *p = table_layout::tab_separator;
  return p + (tab ? 1 : 0);
}

}  // namespace

void write_marker_cell(const cell_context& c) { c.out.put(table_layout::marker_cell); }

void write_value_cell(const cell_context& c) {
  kvo3_daq_getdata* const d = c.accessor;
  text_writer& table = c.out;
  const bool hdf5 = c.settings.hdf5;
  int n = 0;
  if (d->GetValNamPrm(nullptr, nullptr, nullptr, &n, nullptr)) {
    const float v = d->GetSingle(0);
    if (hdf5) table.put(table_layout::hdf5_nested_open);
    if (c.convert)
      table.put_int(bit_pattern(v));
    else
      table.put_fixed(static_cast<double>(v));
    if (hdf5)
      table.put(table_layout::hdf5_nested_close);
    else
      table.put(table_layout::tab_separator);
    return;
  }

  if (hdf5) {
    table.put(table_layout::list_open);
  } else {
    table.put(table_layout::tab_separator);
    table.put(table_layout::tab_list_open);
  }
  // The entries go straight into the writer's buffer, as many per
  // reservation as leave each its full room.
  const bool names = !c.settings.no_names;
  const bool convert = c.convert;
  for (int k = 0; k < n;) {
    std::size_t granted = 0;
    char* p = table.reserve_up_to(static_cast<std::size_t>(n - k) * entry_room, granted);
    const int last = k + static_cast<int>(granted / entry_room);
    for (; k < last; ++k) {
      char* name = nullptr;
      float value = 0.0f;
      d->GetValNamChan(&name, &value, k);  // written from what it delivers, failed or not
      const bool no_name = !convert && name == nullptr;
      if (no_name) [[unlikely]] {
        *p++ = table_layout::list_open;
        table.commit(p);
        std::printf("nm is NULL\n");
        table.flush();  // the table's pending text too, so the file is as far as the row
        std::fflush(nullptr);
        p = table.reserve(entry_room);
      }
      p = put_entry(p, names, convert, name, value, !no_name, k != n - 1 && !hdf5);
    }
    table.commit(p);
  }
  table.put(hdf5 ? table_layout::list_close : table_layout::tab_list_close);
}

}  // namespace kvo3
