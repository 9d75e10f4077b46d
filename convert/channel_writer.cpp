/*
 * Turns the records kept in the scratch streams into HDF5 datasets, with one group for the events
 * and one for a channel. The entry point for a channel resolves its kind and hands over to the
 * writer for that kind. Dataset shapes and number types come from the channel's summary, so all
 * its cells must be in, and its early chunks settled, before it is written. A writer creates its
 * datasets, then walks the records once in row order, giving the per-row datasets one row per
 * record even where a cell holds nothing, and finishes them. Where early chunks are used,
 * compressed data is handed over instead of being rebuilt from records.
 */
#include "channel_writer.h"

#include "h5_layout.h"
#include "record_codec.h"

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "spectrum_rows.h"
#include "utf8.h"

namespace h5c {

namespace {

// Marks float elements that no cell gave a value for, so a gap cannot be mistaken for a measured
// 0.
const float nan_fill = std::numeric_limits<float>::quiet_NaN();

// The number type of a channel's values and its fill value.
struct number_type {
  hid_t type;
  // Kept as a bit pattern so that one field serves both number types. Its address is passed as the
  // fill value, which works because int32 and float are both 4 bytes wide.
  uint32_t fill;
};

// Any form but integer, also none, is written as float. Integers have no NaN, so their fill is 0
// and only the validity datasets tell such a 0 from a real one.
number_type type_of(number_form f) {
  if (f == number_form::integer) return {H5T_NATIVE_INT32, 0};
  return {H5T_NATIVE_FLOAT, std::bit_cast<uint32_t>(nan_fill)};
}

// The columns every channel group has: the validity mask and the statuses.
class common_columns {
 public:
  common_columns(h5_file& f, hid_t g, uint64_t rows, bool status_columns)
      : valid_(f, g, h5_layout::valid, H5T_NATIVE_UINT8, {}, rows, nullptr) {
    if (status_columns) {
      block_.emplace(f, g, h5_layout::srv_block_status, H5T_NATIVE_UINT32, std::vector<hsize_t>{},
                     rows, nullptr);
      chan_.emplace(f, g, h5_layout::chan_status, H5T_NATIVE_UINT32, std::vector<hsize_t>{}, rows,
                    nullptr);
    }
  }
  // To be called exactly once per row and in row order: each call takes the next row of every
  // dataset here, so a missed or repeated call would shift all later rows.
  void add(const cell_view& c, bool valid) {
    *valid_.next_row() = valid ? 1 : 0;
    if (block_) {
      std::memcpy(block_->next_row(), &c.block_status, 4);
      std::memcpy(chan_->next_row(), &c.chan_status, 4);
    }
  }
  void finish() {
    valid_.finish();
    if (block_) {
      block_->finish();
      chan_->finish();
    }
  }

 private:
  column_writer valid_;
  std::optional<column_writer> block_;
  std::optional<column_writer> chan_;
};

// Serves channels of no kind and markers alike. Without `marker` the mask is 0 in every row.
void write_plain(h5_file& f, hid_t g, const channel_cells& ch, uint64_t rows, bool marker) {
  common_columns common(f, g, rows, ch.status_columns());
  cell_reader r(ch.stream(), ch.side());
  cell_view c;
  for (uint64_t i = 0; i < rows; ++i) {
    // The record is read even when the mask is known to be 0, since the statuses come from it.
    read_cell_record(r, ch.status_columns(), c, raw_only);
    common.add(c, marker && c.tag == cell_tag::marker);
  }
  common.finish();
}

// Single values and lists go to two datasets, each made only if the summary counts cells for it.
// Both have a row for every table row, so a list cell leaves the fill in the value dataset and a
// single value leaves it in the list.
void write_values(h5_file& f, hid_t g, const channel_cells& ch, uint64_t rows) {
  const channel_summary& s = ch.summary();
  const number_type nt = type_of(s.form);
  // Ambiguous cells are settled alike for the whole channel. The loop below asks the same function
  // for each cell, so the datasets made here match where the cells go.
  const bool amb_list = ch.one_value_is_list(one_value::ambiguous);
  const auto count = [&](one_value v) { return s.one_counts[static_cast<int>(v)]; };
  // With 3 single and 2 ambiguous cells that do not count as lists, the sum is 5 and the value
  // dataset is made. If the ambiguous ones count as lists, it is 3 and both datasets are made.
  const bool singles = count(one_value::single) + (amb_list ? 0 : count(one_value::ambiguous)) > 0;
  const bool lists = count(one_value::list) + count(one_value::no) +
                         (amb_list ? count(one_value::ambiguous) : 0) >
                     0;
  const bool named = s.names == channel_summary::naming::named;
  // Unnamed lists are as wide as the longest cell. With a maximum of 4 groups, a cell of 2 sets
  // columns 0 and 1 and leaves the other two at the fill.
  const uint64_t columns = named ? ch.column_names().size() : s.max_groups;

  common_columns common(f, g, rows, ch.status_columns());
  std::optional<column_writer> value;
  if (singles)
    value.emplace(f, g, h5_layout::value_data, nt.type, std::vector<hsize_t>{}, rows, &nt.fill);
  std::optional<column_writer> list;
  std::optional<column_writer> list_valid;
  if (lists) {
    list.emplace(f, g, h5_layout::list, nt.type, std::vector<hsize_t>{columns}, rows, &nt.fill);
    list_valid.emplace(f, g, h5_layout::list_valid, H5T_NATIVE_UINT8, std::vector<hsize_t>{columns},
                       rows, nullptr);
    if (named) write_attr(list->id(), h5_layout::names, ch.column_names());
  }
  cell_reader r(ch.stream(), ch.side());
  cell_view c;
  for (uint64_t i = 0; i < rows; ++i) {
    read_cell_record(r, ch.status_columns(), c, widen);
    const bool data = c.tag == cell_tag::bracketed;
    const bool as_list = data && ch.one_value_is_list(c.one);
    common.add(c, data);
    if (value) {
      char* v = value->next_row();
      if (data && !as_list) std::memcpy(v, &c.values[0], 4);
    }
    if (list) {
      char* v = list->next_row();
      char* ok = list_valid->next_row();
      if (as_list) {
        for (size_t k = 0; k < c.groups.size(); ++k) {
          const group_view& gv = c.groups[k];
          // Named entries go to the column of their name, whatever their order in the cell. With
          // columns A, B, C, a cell holding C then A writes columns 2 and 0, and B is not marked
          // valid.
          const size_t col = named ? gv.column : k;
          std::memcpy(v + 4 * col, c.values.data() + gv.first_value, 4);
          ok[col] = 1;
        }
      }
    }
  }
  common.finish();
  if (value) value->finish();
  if (list) {
    list->finish();
    list_valid->finish();
  }
}

// The datasets of a spectrum channel: per event with rows of [M, L] for a
// constant shape, else flat with offsets. Created, and finished, in one order.
struct spectrum_columns {
  std::optional<column_writer> values;
  std::optional<column_writer> value_offset;  // varying shape only
  std::optional<column_writer> member_offset;  // varying shape only
  std::optional<column_writer> member_valid;
  std::optional<column_writer> invalid;
  std::optional<column_writer> stat;
  std::optional<column_writer> stat_mask;

  // For a constant shape of 2 members with 100 values, `values` has rows of [2, 100] and
  // `member_valid` rows of [2], one per event. Otherwise the rows are single values and single
  // members, counted by the summary's totals.
  spectrum_columns(h5_file& f, hid_t g, const channel_summary& s, const stat_columns& sc,
                   bool fixed, uint64_t rows) {
    const number_type nt = type_of(s.form);
    const hsize_t nbits = sc.bits.size();
    const uint32_t unset_mask = 0;
    // Row dimensions and row counts of the per-value and per-member datasets.
    const std::vector<hsize_t> per_value = fixed
                                               ? std::vector<hsize_t>{s.first_groups, s.first_values}
                                               : std::vector<hsize_t>{};
    const std::vector<hsize_t> per_member = fixed ? std::vector<hsize_t>{s.first_groups}
                                                  : std::vector<hsize_t>{};
    const uint64_t value_rows = fixed ? rows : s.values_total;
    const uint64_t member_rows = fixed ? rows : s.groups_total;
    values.emplace(f, g, h5_layout::values, nt.type, per_value, value_rows, &nt.fill);
    if (!fixed) {
      // One entry more than there are members: the first is 0, so that entries k and k + 1 bound
      // the values of member k. `member_offset` does the same for the members of a row.
      value_offset.emplace(f, g, h5_layout::value_offset, H5T_NATIVE_UINT64, std::vector<hsize_t>{},
                           s.groups_total + 1, nullptr);
      member_offset.emplace(f, g, h5_layout::member_offset, H5T_NATIVE_UINT64,
                            std::vector<hsize_t>{}, rows + 1, nullptr);
    }
    member_valid.emplace(f, g, h5_layout::member_valid, H5T_NATIVE_UINT8, per_member, member_rows,
                         nullptr);
    if (s.any_invalid)
      invalid.emplace(f, g, h5_layout::invalid, H5T_NATIVE_UINT8, per_value, value_rows, nullptr);
    if (nbits != 0) {
      // The statistics add a last axis, one element per bit in use: [M, nbits] for a constant
      // shape, [nbits] per member otherwise. The two attributes below say what its positions stand
      // for.
      std::vector<hsize_t> stat_dims = per_member;
      stat_dims.push_back(nbits);
      stat.emplace(f, g, h5_layout::stat, H5T_NATIVE_FLOAT, stat_dims, member_rows, &nan_fill);
      stat_mask.emplace(f, g, h5_layout::stat_mask, H5T_NATIVE_UINT32, per_member, member_rows,
                        &unset_mask);
      write_attr(stat->id(), h5_layout::bits, sc.bits);
      write_attr(stat->id(), h5_layout::names, sc.names);
    }
  }
  void finish() {
    for (std::optional<column_writer>* c :
         {&values, &value_offset, &member_offset, &member_valid, &invalid, &stat, &stat_mask})
      if (*c) (*c)->finish();
  }
};

void write_spectrum(h5_file& f, hid_t g, const channel_cells& ch, uint64_t rows) {
  const channel_summary& s = ch.summary();
  const number_type nt = type_of(s.form);
  // A count of 0 would make a dimension of length 0, so a channel without any values takes the
  // flat layout even though nothing varies.
  const bool fixed = !s.groups_vary && !s.values_vary && s.first_values != 0 && s.first_groups != 0;
  const stat_columns sc(s.stat_bits);
  write_attr(g, h5_layout::value_format,
             s.form == number_form::integer ? h5_layout::integer_format : h5_layout::float_format);
  write_attr_u64(g, h5_layout::max_values, s.max_values);
  if (const early_spectrum* early = ch.early_spectrum_used()) {
    // The datasets made while the table was read: their whole chunks
    // compressed, the rows after them in memory.
    std::vector<std::unique_ptr<column_writer>> cols;
    // This path makes no common_columns and reads no records: the datasets are just those listed
    // in early->columns().
    for (unsigned j = 0; j < early->columns().size(); ++j) {
      const early_column& col = early->columns()[j];
      cols.push_back(std::make_unique<column_writer>(f, g, col.name, native_type(col.type),
                                                     col.row_dims, rows,
                                                     col.fill.empty() ? nullptr : col.fill.data()));
      column_writer& w = *cols.back();
      // `j` is captured by value because the writers are finished after this loop, when the loop
      // variable is gone.
      w.use_compressed_chunks(col.submitted, [early, j](uint64_t k, std::vector<char>& out) {
        early->read_chunk(j, k, out);
      });
      if (col.name == h5_layout::stat) {
        write_attr(w.id(), h5_layout::bits, sc.bits);
        write_attr(w.id(), h5_layout::names, sc.names);
      }
      if (col.last)
        w.use_last_compressed_chunk(
            [early](uint64_t, std::vector<char>& out) { early->take_last(out); });
      // No row data is given to the writer here, so it is stepped over all rows; the contents come
      // through the callbacks set above.
      for (uint64_t r = rows; r > 0; --r) w.skip_row();
    }
    for (const auto& w : cols) w->finish();
    return;
  }
  common_columns common(f, g, rows, ch.status_columns());
  spectrum_columns cols(f, g, s, sc, fixed, rows);
  cell_reader r(ch.stream(), ch.side());
  cell_view c;
  // The flags are asked for under the same condition that creates the `invalid` dataset, so they
  // are there whenever it is written.
  const unsigned what = widen | (s.any_invalid ? invalid_flags : 0u);
  if (fixed) {
    const size_t l = s.first_values;
    for (uint64_t i = 0; i < rows; ++i) {
      read_cell_record(r, ch.status_columns(), c, what, nt.fill);
      const bool data = c.tag == cell_tag::bracketed;
      common.add(c, data);
      char* v = cols.values->next_row();
      char* ok = cols.member_valid->next_row();
      // Optional datasets pass a null pointer on. Rows are taken before looking at `data`, so an
      // event without a spectrum still has its row.
      char* bad = cols.invalid ? cols.invalid->next_row() : nullptr;
      char* st = cols.stat ? cols.stat->next_row() : nullptr;
      char* sm = cols.stat_mask ? cols.stat_mask->next_row() : nullptr;
      if (data) put_spectrum_members(c, sc, l, v, ok, bad, st, sm);
    }
  } else {
    // Members and values of varying count: flat arrays with offsets.
    uint64_t members = 0;
    uint64_t nvalues = 0;
    // Both offset datasets start with a 0 before the first row.
    std::memcpy(cols.member_offset->next_row(), &members, 8);
    std::memcpy(cols.value_offset->next_row(), &nvalues, 8);
    for (uint64_t i = 0; i < rows; ++i) {
      read_cell_record(r, ch.status_columns(), c, what, nt.fill);
      const bool data = c.tag == cell_tag::bracketed;
      common.add(c, data);
      if (data) {
        // The values of all groups are appended in one go. The offsets are summed from the group
        // sizes, so the groups must lie back to back in `c.values`, in order.
        cols.values->append(c.values.data(), c.values.size());
        if (cols.invalid) cols.invalid->append(c.invalid.data(), c.invalid.size());
        for (const group_view& gv : c.groups) {
          // Running end of the member's values. If 10 values came before, members of 3, 0 and 2
          // values give the offsets 13, 13 and 15; the empty member shows as two equal entries.
          nvalues += gv.values;
          std::memcpy(cols.value_offset->next_row(), &nvalues, 8);
          *cols.member_valid->next_row() = member_has_values(gv) ? 1 : 0;
          if (cols.stat) {
            char* st = cols.stat->next_row();
            char* sm = cols.stat_mask->next_row();
            // A member without statistics still took its row in both datasets, which keeps them in
            // step with `member_valid`; the row stays NaN with mask 0.
            if (gv.stat_mask != 0) {
              sc.put(c, gv, st);
              std::memcpy(sm, &gv.stat_mask, 4);
            }
          }
        }
        members += c.groups.size();
      }
      // Written for every row, with or without data: a row that adds no members repeats the
      // previous offset.
      std::memcpy(cols.member_offset->next_row(), &members, 8);
    }
  }
  common.finish();
  cols.finish();
}

void write_image(h5_file& f, hid_t g, const channel_cells& ch, uint64_t rows) {
  const channel_summary& s = ch.summary();
  // One type for the whole channel: a single pixel of 256 makes every frame 16 bits wide. Without
  // any integer value the maximum stays at its lowest start value and the type is 8 bits.
  const bool wide = s.max_int > 255;
  const hid_t type = wide ? H5T_NATIVE_UINT16 : H5T_NATIVE_UINT8;
  // With --shape every row is a frame of that shape (fill where the cell has
  // none), also when no cell holds a frame.
  const bool fixed = ch.options().height != 0 || (!s.values_vary && s.first_values != 0);
  if (ch.options().height != 0) {
    write_attr(g, h5_layout::height, int64_t{ch.options().height});
    write_attr(g, h5_layout::width, int64_t{ch.options().width});
  }
  common_columns common(f, g, rows, ch.status_columns());
  cell_reader r(ch.stream(), ch.side());
  cell_view c;
  std::vector<uint16_t> words;
  // The frame's pixels in the dataset's type.
  const auto pixels_of = [&](const group_view& gv) -> const void* {
    const char* p = c.raw.data() + gv.raw_offset;
    if (!wide || gv.width == 2) return p;  // stored as they are written
    // A one-byte frame in a 16-bit dataset is widened pixel by pixel. The unsigned cast matters
    // where char is signed: 200 would otherwise become 65480. The buffer is reused, so the result
    // holds only until the next call.
    words.resize(gv.values);
    for (uint32_t k = 0; k < gv.values; ++k) words[k] = static_cast<unsigned char>(p[k]);
    return words.data();
  };
  if (fixed) {
    // Without a given shape a frame stays a flat row of its pixels; a shape of 2 by 3 gives rows
    // of [2, 3] instead of [6].
    std::vector<hsize_t> dims{s.first_values};
    if (ch.options().height != 0) dims = {ch.options().height, ch.options().width};
    const early_pixels* early = ch.early_used();
    // Early chunks come in two ways: already written into a dataset, which the column writer then
    // takes over, or still to be read back by number. A dataset with a different number of chunks
    // would lack frames, hence the exception.
    early_dataset* written = early != nullptr ? early->written() : nullptr;
    if (written != nullptr && written->chunks != early->chunks())
      throw std::logic_error("early chunks not all written for " + ch.name());
    column_writer pixels(f, g, h5_layout::pixels, type, dims, rows, nullptr, written);
    if (written != nullptr && early->last_pending())
      pixels.use_last_compressed_chunk(
          [early](uint64_t, std::vector<char>& out) { early->take_last(out); });
    if (early != nullptr && written == nullptr)
      pixels.use_compressed_chunks(early->chunks(), [early](uint64_t k, std::vector<char>& out) {
        early->read_chunk(k, out);
      });
    for (uint64_t i = 0; i < rows; ++i) {
      // Asked before the row is taken, as it concerns the row about to be handled. The record must
      // be read either way, because the mask and statuses still come from it and the reader has to
      // keep pace with the rows.
      const bool given = pixels.row_in_compressed_chunk();
      read_cell_record(r, ch.status_columns(), c, given ? skip_elsewhere : raw_only);
      // A bracketed cell with an empty first group has no frame and counts as not valid.
      const bool data = c.tag == cell_tag::bracketed && c.groups[0].values != 0;
      common.add(c, data);
      // Exactly one of the three branches takes the row. The copy covers the whole row, so every
      // frame must have the size given by `dims`; a row without a frame is left to the fill.
      if (given)
        pixels.skip_row();
      else if (data)
        std::memcpy(pixels.next_row(false), pixels_of(c.groups[0]), pixels.row_bytes());
      else
        pixels.next_row();
    }
    common.finish();
    pixels.finish();
    return;
  }
  column_writer pixels(f, g, h5_layout::pixels, type, {}, s.values_total, nullptr);
  column_writer offset(f, g, h5_layout::pixel_offset, H5T_NATIVE_UINT64, {}, rows + 1, nullptr);
  // Pixels written so far. Frames of 4 pixels, none and 6 pixels give the offsets 0, 4, 4, 10, so
  // row i spans entries i and i + 1.
  uint64_t total = 0;
  std::memcpy(offset.next_row(), &total, 8);
  for (uint64_t i = 0; i < rows; ++i) {
    read_cell_record(r, ch.status_columns(), c, raw_only);
    const bool data = c.tag == cell_tag::bracketed && c.groups[0].values != 0;
    common.add(c, data);
    if (data) {
      pixels.append(pixels_of(c.groups[0]), c.groups[0].values);
      total += c.groups[0].values;
    }
    std::memcpy(offset.next_row(), &total, 8);
  }
  common.finish();
  pixels.finish();
  offset.finish();
}

}  // namespace

// Writes the event columns side by side, all with one entry per table row, so that row i here
// belongs to row i of the channels.
void write_events(h5_file& f, const events_info& ev) {
  h5_handle g = create_group(f.id(), h5_layout::events, true);
  const uint64_t rows = ev.rows;
  column_writer number(f, g.get(), h5_layout::number, H5T_NATIVE_UINT64, {}, rows, nullptr);
  column_writer sec(f, g.get(), h5_layout::time_sec, H5T_NATIVE_UINT32, {}, rows, nullptr);
  column_writer usec(f, g.get(), h5_layout::time_usec, H5T_NATIVE_UINT32, {}, rows, nullptr);
  h5_handle date_type(H5Tcopy(H5T_C_S1));
  // HDF5 does not accept a string type of size 0, so a table without dates gets size 1.
  H5Tset_size(date_type.get(), std::max<size_t>(ev.date_size, 1));
  // Null padding lets the longest date fill the whole field without a terminator.
  H5Tset_strpad(date_type.get(), H5T_STR_NULLPAD);
  column_writer date(f, g.get(), h5_layout::time_iso, date_type.get(), {}, rows, nullptr);
  std::optional<column_writer> status;
  if (ev.status_columns)
    status.emplace(f, g.get(), h5_layout::event_status, H5T_NATIVE_UINT32, std::vector<hsize_t>{},
                   rows, nullptr);
  scratch_stream::reader r(*ev.stream);
  event_view e;
  for (uint64_t i = 0; i < rows; ++i) {
    read_event_record(r, ev.status_columns, e);
    std::memcpy(number.next_row(), &e.number, 8);
    std::memcpy(sec.next_row(), &e.time_sec, 4);
    std::memcpy(usec.next_row(), &e.time_usec, 4);
    char* d = date.next_row();
    // Relies on `ev.date_size` being the longest date: a longer one would run past the row.
    if (e.date_size != 0) std::memcpy(d, e.date, e.date_size);
    if (status) std::memcpy(status->next_row(), &e.status, 4);
  }
  number.finish();
  sec.finish();
  usec.finish();
  date.finish();
  if (status) status->finish();
}

void write_channel(h5_file& f, hid_t channels, const std::string& group_name, int index,
                   const channel_cells& ch, uint64_t rows) {
  h5_handle g = create_group(channels, group_name, true);
  const channel_kind kind = ch.resolve();
  write_attr(g.get(), h5_layout::name, ch.name());
  write_attr(g.get(), h5_layout::column, int64_t{index});
  write_attr(g.get(), h5_layout::kind, kind_name(kind));
  switch (kind) {
    case channel_kind::none: write_plain(f, g.get(), ch, rows, false); break;
    case channel_kind::marker: write_plain(f, g.get(), ch, rows, true); break;
    case channel_kind::value: write_values(f, g.get(), ch, rows); break;
    case channel_kind::spectrum: write_spectrum(f, g.get(), ch, rows); break;
    case channel_kind::image: write_image(f, g.get(), ch, rows); break;
  }
}

// '/' separates path elements in HDF5, so "a/b" becomes "a_b" rather than a nested group.
std::string safe_group_name(const std::string& name) {
  std::string s = name;
  // Decided once for the whole name, before anything is replaced. One bad sequence therefore turns
  // every byte from 0x80 up into '_', also those of well-formed characters.
  const bool utf8 = kvo3utf8::valid(s);
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7F || (u >= 0x80 && !utf8)) c = '_';
  }
  // "." means the current group in an HDF5 path, so it becomes "_.".
  if (s.empty() || s == "." || s == "..") s.insert(s.begin(), '_');
  return s;
}

std::vector<std::string> group_names(const std::vector<std::string>& channel_names) {
  std::vector<std::string> out;
  std::set<std::string> used;
  for (const std::string& n : channel_names) {
    const std::string base = safe_group_name(n);
    std::string s = base;
    // Compares the cleaned names, as different channels can end up alike: "a/b", "a_b" and "a_b"
    // give "a_b", "a_b~2" and "a_b~3". A suffix already taken by an earlier channel's own name is
    // passed over.
    for (int k = 2; used.count(s) != 0; ++k) s = base + "~" + std::to_string(k);
    used.insert(s);
    out.push_back(s);
  }
  return out;
}

}  // namespace h5c
