// The binary records the converter keeps in its scratch streams between
// reading the table and writing the datasets: each record's writer beside
// its reader.
#ifndef KVO3_H5CONVERT_RECORD_CODEC_H
#define KVO3_H5CONVERT_RECORD_CODEC_H

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "cell_parser.h"
#include "scratch_store.h"
#include "table_reader.h"

namespace h5c {

// Appends the bytes of x (native byte order).
template <class T>
void put(std::vector<char>& v, T x) {
  const size_t at = v.size();
  v.resize(at + sizeof x);
  std::memcpy(v.data() + at, &x, sizeof x);
}

// ---------------------------------------------------------------- cell record
// Record of one cell in a channel's stream (native byte order):
//   [u32 block status, u32 channel status]   when the table has status columns
//   u8  cell_tag
//   bracketed cells only:
//     u8 one_value, u32 group count, then per group:
//       u8 flags (record_flags), [u32 stat mask, f32 per set bit] when
//       flag_stats, [u32 column] when flag_named, u32 value count, the
//       values (u8 with flag_byte_values, u16 with flag_word_values, else
//       32-bit patterns), [u32 count, u32 position per "Invalid" value]
//       when flag_invalid
enum record_flags : uint8_t {
  flag_failed = 1,
  flag_named = 2,
  flag_stats = 4,
  flag_invalid = 8,
  flag_outside_stats = 16,
  flag_byte_values = 32,
  flag_word_values = 64,
  flag_values_elsewhere = 128,  // the values are in the channel's side stream
};

// Appends the record of cell `c` to `out`; `columns` holds the list column
// of each named group, in group order. `buf` is scratch space. With
// `elsewhere_width` (1 or 2) the first group's values are not written: they
// are kept elsewhere, `elsewhere_width` bytes each.
// `out` is a scratch_stream or anything else with append(data, n).
template <class Out>
void write_cell_record(Out& out, std::vector<char>& rec, const cell& c, const cell_store& store,
                       bool status_columns, uint32_t block_status, uint32_t chan_status,
                       const uint32_t* columns, unsigned elsewhere_width = 0) {
  rec.clear();
  if (status_columns) {
    put(rec, block_status);
    put(rec, chan_status);
  }
  put(rec, static_cast<uint8_t>(c.tag));
  if (c.tag != cell_tag::bracketed) {
    out.append(rec.data(), rec.size());
    return;
  }
  put(rec, static_cast<uint8_t>(c.one));
  put(rec, c.groups);
  const value_group* g = &store.groups[c.first_group];
  for (uint32_t k = 0; k < c.groups; ++k, ++g) {
    uint8_t flags = 0;
    if (g->failed) flags |= flag_failed;
    if (g->named) flags |= flag_named;
    if (g->stat_mask != 0) flags |= flag_stats;
    if (g->invalids != 0) flags |= flag_invalid;
    if (g->outside_stats) flags |= flag_outside_stats;
    const unsigned width = k == 0 && elsewhere_width != 0 ? elsewhere_width : g->width;
    if (width == 1) flags |= flag_byte_values;
    if (width == 2) flags |= flag_word_values;
    if (k == 0 && elsewhere_width != 0) flags |= flag_values_elsewhere;
    put(rec, flags);
    if (g->stat_mask != 0) {
      put(rec, g->stat_mask);
      const auto n = static_cast<size_t>(std::popcount(g->stat_mask));
      const size_t at = rec.size();
      rec.resize(at + n * sizeof(float));
      std::memcpy(rec.data() + at, store.stats.data() + g->first_stat, n * sizeof(float));
    }
    if (g->named) put(rec, *columns++);
    put(rec, g->values);
    if (g->values != 0 && (flags & flag_values_elsewhere) == 0) {
      // The values go straight from the row into the stream.
      out.append(rec.data(), rec.size());
      rec.clear();
      out.append(store.values.data() + g->first_value, size_t{g->values} * g->width);
      if (g->invalids != 0) {
        put(rec, g->invalids);
        const size_t at = rec.size();
        rec.resize(at + g->invalids * sizeof(uint32_t));
        std::memcpy(rec.data() + at, store.invalid_at.data() + g->first_invalid,
                    g->invalids * sizeof(uint32_t));
      }
    }
  }
  out.append(rec.data(), rec.size());
}

struct group_view {
  uint8_t flags = 0;
  uint32_t stat_mask = 0;
  uint32_t first_stat = 0;
  uint32_t column = 0;
  uint32_t first_value = 0;  // index into values (and raw offset / width)
  uint32_t values = 0;
  size_t raw_offset = 0;  // the values as stored, in raw
  unsigned width = 4;
};

struct cell_view {
  uint32_t block_status = 0;
  uint32_t chan_status = 0;
  cell_tag tag = cell_tag::empty;
  one_value one = one_value::no;
  std::vector<group_view> groups;
  pod_array<char> raw;  // the values as stored
  pod_array<uint32_t> values;  // widened to 32 bits (when asked for)
  pod_array<uint8_t> invalid;  // per value: 1 for "Invalid" (when asked for)
  std::vector<float> stats;
};

enum read_what : unsigned {
  raw_only = 0,
  widen = 1,  // fill `values`
  invalid_flags = 2,  // fill `invalid`
  skip_elsewhere = 4,  // values kept elsewhere are not wanted (left out of raw)
};

// Reads a channel's cell records back, and the values kept elsewhere from
// its side stream.
struct cell_reader {
  cell_reader(const scratch_stream& record_stream, const scratch_stream& side_stream)
      : records(record_stream), side(side_stream) {}
  scratch_stream::reader records;
  scratch_stream::reader side;
};

// Reads the next cell record; "Invalid" values get the pattern `invalid_bits`.
void read_cell_record(cell_reader& r, bool status_columns, cell_view& c, unsigned what,
                      uint32_t invalid_bits = 0);

// ---------------------------------------------------------------- event record
// Record of one row's event columns in the events stream:
//   u64 number, u32 seconds, u32 microseconds, u8 date length, the date,
//   [u32 event status] when the table has status columns.
void write_event_record(scratch_stream& out, std::vector<char>& buf, const row_fields& f,
                        std::string_view line, bool status_columns);

struct event_view {
  uint64_t number = 0;
  uint32_t time_sec = 0;
  uint32_t time_usec = 0;
  uint8_t date_size = 0;
  const char* date = nullptr;  // valid until the next read
  uint32_t status = 0;
};

void read_event_record(scratch_stream::reader& r, bool status_columns, event_view& e);

}  // namespace h5c

#endif
