/*
 * Decodes cell records and encodes and decodes event records for the scratch streams. The records
 * carry no field names or total length, so reader and writer must agree on field order, widths and
 * status_columns, or each later read starts at the wrong byte. Cell values may come from a second
 * stream, which advances separately from the records.
 */
#include "record_codec.h"

#include <bit>

namespace h5c {

void read_cell_record(cell_reader& cr, bool status_columns, cell_view& c, unsigned what,
                      uint32_t invalid_bits) {
  scratch_stream::reader& r = cr.records;
  if (status_columns) {
    c.block_status = r.get<uint32_t>();
    c.chan_status = r.get<uint32_t>();
  }
  c.tag = static_cast<cell_tag>(r.get<uint8_t>());
  c.groups.clear();
  c.raw.clear();
  c.values.clear();
  c.invalid.clear();
  c.stats.clear();
  // Other tags end the record here, so c.one is meaningful only for bracketed cells.
  if (c.tag != cell_tag::bracketed) return;
  c.one = static_cast<one_value>(r.get<uint8_t>());
  const auto n = r.get<uint32_t>();
  for (uint32_t k = 0; k < n; ++k) {
    group_view g;
    g.flags = r.get<uint8_t>();
    if ((g.flags & flag_stats) != 0) {
      g.stat_mask = r.get<uint32_t>();
      g.first_stat = static_cast<uint32_t>(c.stats.size());
      // One float is stored per set bit: a mask of binary 1011 means 3 floats, 12 bytes. The group
      // keeps an index, as a pointer into stats could dangle when the vector grows.
      const auto ns = static_cast<size_t>(std::popcount(g.stat_mask));
      c.stats.resize(c.stats.size() + ns);
      std::memcpy(c.stats.data() + g.first_stat, r.take(ns * sizeof(float)), ns * sizeof(float));
    }
    if ((g.flags & flag_named) != 0) g.column = r.get<uint32_t>();
    g.values = r.get<uint32_t>();
    g.width = (g.flags & flag_byte_values) != 0 ? 1 : (g.flags & flag_word_values) != 0 ? 2 : 4;
    g.first_value = static_cast<uint32_t>(c.values.size());
    g.raw_offset = c.raw.size();
    const size_t bytes = size_t{g.values} * g.width;
    const bool elsewhere = (g.flags & flag_values_elsewhere) != 0;
    // With skip_elsewhere the side reader does not advance, though g.values still reports the
    // count.
    const bool have = !elsewhere || (what & skip_elsewhere) == 0;  // the values are read
    if (bytes != 0 && have)
      std::memcpy(c.raw.grow(bytes), (elsewhere ? cr.side : r).take(bytes), bytes);
    if ((what & widen) != 0 && g.values != 0 && have) {
      uint32_t* v = c.values.grow(g.values);
      const char* p = c.raw.data() + g.raw_offset;
      if (g.width == 1) {
        // Through unsigned char, a byte of 200 stays 200; a signed char would widen to 0xFFFFFFC8.
        for (uint32_t j = 0; j < g.values; ++j) v[j] = static_cast<unsigned char>(p[j]);
      } else if (g.width == 2) {
        for (uint32_t j = 0; j < g.values; ++j) {
          uint16_t w;
          // Copied bytewise because raw packs groups without padding: after three one-byte values,
          // a two-byte group starts at offset 3.
          std::memcpy(&w, p + 2 * size_t{j}, 2);
          v[j] = w;
        }
      } else {
        std::memcpy(v, p, bytes);
      }
    }
    if ((what & invalid_flags) != 0 && g.values != 0 && have)
      std::memset(c.invalid.grow(g.values), 0, g.values);
    if ((g.flags & flag_invalid) != 0) {
      const auto count = r.get<uint32_t>();
      const char* p = r.take(size_t{count} * 4);
      for (uint32_t j = 0; j < count; ++j) {
        uint32_t at;
        std::memcpy(&at, p + 4 * size_t{j}, 4);
        if (!have) continue;
        if ((what & invalid_flags) != 0) c.invalid[g.first_value + at] = 1;
        // Only the widened copy gets the pattern; raw keeps the stored bytes.
        if ((what & widen) != 0) c.values[g.first_value + at] = invalid_bits;
      }
    }
    c.groups.push_back(g);
  }
}

void write_event_record(scratch_stream& out, std::vector<char>& ev, const row_fields& f,
                        std::string_view line, bool status_columns) {
  ev.clear();
  put(ev, f.number);
  put(ev, f.time_sec);
  put(ev, f.time_usec);
  // The length takes one byte, so a date must not exceed 255 bytes. A 10-byte date with status
  // makes a 31-byte record.
  put(ev, static_cast<uint8_t>(f.date_size));
  ev.insert(ev.end(), line.data() + f.date_offset, line.data() + f.date_offset + f.date_size);
  if (status_columns) put(ev, f.status);
  out.append(ev.data(), ev.size());
}

void read_event_record(scratch_stream::reader& r, bool status_columns, event_view& e) {
  e.number = r.get<uint64_t>();
  e.time_sec = r.get<uint32_t>();
  e.time_usec = r.get<uint32_t>();
  e.date_size = r.get<uint8_t>();
  // Points at the reader's bytes without copying them; an empty date gives null.
  e.date = e.date_size != 0 ? r.take(e.date_size) : nullptr;
  if (status_columns) e.status = r.get<uint32_t>();
}

}  // namespace h5c
