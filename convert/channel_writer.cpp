#include "channel_writer.h"

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>

#include "utf8.h"

namespace h5c {

namespace {

const float nan_fill = std::numeric_limits<float>::quiet_NaN();

struct group_view {
  uint8_t flags = 0;
  uint32_t stat_mask = 0;
  uint32_t first_stat = 0;
  uint32_t column = 0;
  uint32_t first_value = 0;  // index into values (and raw offset / width)
  uint32_t values = 0;
  size_t raw_offset = 0;     // the values as stored, in raw
  unsigned width = 4;
};

struct cell_view {
  uint32_t block_status = 0;
  uint32_t chan_status = 0;
  cell_tag tag = cell_tag::empty;
  one_value one = one_value::no;
  std::vector<group_view> groups;
  pod_array<char> raw;         // the values as stored
  pod_array<uint32_t> values;  // widened to 32 bits (when asked for)
  pod_array<uint8_t> invalid;  // per value: 1 for "Invalid" (when asked for)
  std::vector<float> stats;
};

enum read_what : unsigned {
  raw_only = 0,
  widen = 1,           // fill `values`
  invalid_flags = 2,   // fill `invalid`
};

// Reads the next record; "Invalid" values get the pattern `invalid_bits`.
void read_cell(scratch_stream::reader& r, bool status_columns, cell_view& c, unsigned what,
               uint32_t invalid_bits = 0) {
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
  if (c.tag != cell_tag::bracketed) return;
  c.one = static_cast<one_value>(r.get<uint8_t>());
  const auto n = r.get<uint32_t>();
  for (uint32_t k = 0; k < n; ++k) {
    group_view g;
    g.flags = r.get<uint8_t>();
    if ((g.flags & flag_stats) != 0) {
      g.stat_mask = r.get<uint32_t>();
      g.first_stat = static_cast<uint32_t>(c.stats.size());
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
    if (bytes != 0) std::memcpy(c.raw.grow(bytes), r.take(bytes), bytes);
    if ((what & widen) != 0 && g.values != 0) {
      uint32_t* v = c.values.grow(g.values);
      const char* p = c.raw.data() + g.raw_offset;
      if (g.width == 1) {
        for (uint32_t j = 0; j < g.values; ++j) v[j] = static_cast<unsigned char>(p[j]);
      } else if (g.width == 2) {
        for (uint32_t j = 0; j < g.values; ++j) {
          uint16_t w;
          std::memcpy(&w, p + 2 * size_t{j}, 2);
          v[j] = w;
        }
      } else {
        std::memcpy(v, p, bytes);
      }
    }
    if ((what & invalid_flags) != 0 && g.values != 0) std::memset(c.invalid.grow(g.values), 0, g.values);
    if ((g.flags & flag_invalid) != 0) {
      const auto count = r.get<uint32_t>();
      const char* p = r.take(size_t{count} * 4);
      for (uint32_t j = 0; j < count; ++j) {
        uint32_t at;
        std::memcpy(&at, p + 4 * size_t{j}, 4);
        if ((what & invalid_flags) != 0) c.invalid[g.first_value + at] = 1;
        if ((what & widen) != 0) c.values[g.first_value + at] = invalid_bits;
      }
    }
    c.groups.push_back(g);
  }
}

// The number type of a channel's values and its fill value.
struct number_type {
  hid_t type;
  uint32_t fill;
};

number_type type_of(number_form f) {
  if (f == number_form::integer) return {H5T_NATIVE_INT32, 0};
  return {H5T_NATIVE_FLOAT, std::bit_cast<uint32_t>(nan_fill)};
}

// The columns every channel group has: the validity mask and the statuses.
class common_columns {
 public:
  common_columns(h5_file& f, hid_t g, uint64_t rows, bool status_columns)
      : valid_(f, g, "valid", H5T_NATIVE_UINT8, {}, rows, nullptr) {
    if (status_columns) {
      block_.emplace(f, g, "srv_block_status", H5T_NATIVE_UINT32, std::vector<hsize_t>{}, rows, nullptr);
      chan_.emplace(f, g, "chan_status", H5T_NATIVE_UINT32, std::vector<hsize_t>{}, rows, nullptr);
    }
  }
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

void write_plain(h5_file& f, hid_t g, const channel_cells& ch, uint64_t rows, bool marker) {
  common_columns common(f, g, rows, ch.status_columns());
  scratch_stream::reader r(ch.stream());
  cell_view c;
  for (uint64_t i = 0; i < rows; ++i) {
    read_cell(r, ch.status_columns(), c, raw_only);
    common.add(c, marker && c.tag == cell_tag::marker);
  }
  common.finish();
}

void write_values(h5_file& f, hid_t g, const channel_cells& ch, uint64_t rows) {
  const channel_summary& s = ch.summary();
  const number_type nt = type_of(s.form);
  const bool amb_list = ch.one_value_is_list(one_value::ambiguous);
  const auto count = [&](one_value v) { return s.one_counts[static_cast<int>(v)]; };
  const bool singles = count(one_value::single) + (amb_list ? 0 : count(one_value::ambiguous)) > 0;
  const bool lists = count(one_value::list) + count(one_value::no) + (amb_list ? count(one_value::ambiguous) : 0) > 0;
  const bool named = s.names == channel_summary::naming::named;
  const uint64_t columns = named ? ch.column_names().size() : s.max_groups;

  common_columns common(f, g, rows, ch.status_columns());
  std::optional<column_writer> value;
  if (singles) value.emplace(f, g, "value", nt.type, std::vector<hsize_t>{}, rows, &nt.fill);
  std::optional<column_writer> list;
  std::optional<column_writer> list_valid;
  if (lists) {
    list.emplace(f, g, "list", nt.type, std::vector<hsize_t>{columns}, rows, &nt.fill);
    list_valid.emplace(f, g, "list_valid", H5T_NATIVE_UINT8, std::vector<hsize_t>{columns}, rows, nullptr);
    if (named) write_attr(list->id(), "names", ch.column_names());
  }
  scratch_stream::reader r(ch.stream());
  cell_view c;
  for (uint64_t i = 0; i < rows; ++i) {
    read_cell(r, ch.status_columns(), c, widen);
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

// The host's names of the statistics bits.
std::string stat_bit_name(int bit) {
  static const char* const named[] = {"SPEC_STAT_MIN",   "SPEC_STAT_MAX",   "SPEC_STAT_MEAN",
                                      "SPEC_STAT_RMS",   "SPEC_STAT_SIGMA", "SPEC_STAT_PP_ON",
                                      "SPEC_STAT_PP_A0", "SPEC_STAT_PP_A1", "SPEC_STAT_PP_A2"};
  if (bit < 9) return named[bit];
  return "SPEC_STAT_SPARE" + std::to_string(bit - 9);
}

// Statistics: one column per bit that occurs, lowest bit first.
struct stat_columns {
  std::vector<int32_t> bits;
  int column_of_bit[32] = {};
  std::vector<std::string> names;
  explicit stat_columns(uint32_t mask) {
    for (int b = 0; b < 32; ++b)
      if ((mask >> b & 1u) != 0) {
        column_of_bit[b] = static_cast<int>(bits.size());
        bits.push_back(b);
        names.push_back(stat_bit_name(b));
      }
  }
  // Writes the group's statistics into a row of bits.size() floats.
  void put(const cell_view& c, const group_view& gv, char* row) const {
    uint32_t m = gv.stat_mask;
    const float* v = c.stats.data() + gv.first_stat;
    for (; m != 0; m &= m - 1, ++v)
      std::memcpy(row + 4 * column_of_bit[std::countr_zero(m)], v, 4);
  }
};

bool member_has_data(const group_view& gv) {
  if ((gv.flags & (flag_failed | flag_outside_stats)) != 0) return false;
  return gv.values != 0 || (gv.flags & flag_stats) != 0;
}

void write_spectrum(h5_file& f, hid_t g, const channel_cells& ch, uint64_t rows) {
  const channel_summary& s = ch.summary();
  const number_type nt = type_of(s.form);
  const bool fixed = !s.groups_vary && !s.values_vary && s.first_values != 0 && s.first_groups != 0;
  const stat_columns sc(s.stat_bits);
  const hsize_t nbits = sc.bits.size();
  write_attr(g, "value_format", s.form == number_form::integer ? "%d" : "%.e");
  write_attr_u64(g, "max_values", s.max_values);
  common_columns common(f, g, rows, ch.status_columns());
  scratch_stream::reader r(ch.stream());
  cell_view c;
  const uint32_t unset_mask = 0;
  if (fixed) {
    const hsize_t m = s.first_groups;
    const hsize_t l = s.first_values;
    column_writer values(f, g, "values", nt.type, {m, l}, rows, &nt.fill);
    column_writer member_valid(f, g, "member_valid", H5T_NATIVE_UINT8, {m}, rows, nullptr);
    std::optional<column_writer> invalid;
    if (s.any_invalid) invalid.emplace(f, g, "invalid", H5T_NATIVE_UINT8, std::vector<hsize_t>{m, l}, rows, nullptr);
    std::optional<column_writer> stat;
    std::optional<column_writer> stat_mask;
    if (nbits != 0) {
      stat.emplace(f, g, "stat", H5T_NATIVE_FLOAT, std::vector<hsize_t>{m, nbits}, rows, &nan_fill);
      stat_mask.emplace(f, g, "stat_mask", H5T_NATIVE_UINT32, std::vector<hsize_t>{m}, rows, &unset_mask);
      write_attr(stat->id(), "bits", sc.bits);
      write_attr(stat->id(), "names", sc.names);
    }
    for (uint64_t i = 0; i < rows; ++i) {
      read_cell(r, ch.status_columns(), c, widen | (s.any_invalid ? invalid_flags : 0u), nt.fill);
      const bool data = c.tag == cell_tag::bracketed;
      common.add(c, data);
      char* v = values.next_row();
      char* ok = member_valid.next_row();
      char* bad = invalid ? invalid->next_row() : nullptr;
      char* st = stat ? stat->next_row() : nullptr;
      char* sm = stat_mask ? stat_mask->next_row() : nullptr;
      if (!data) continue;
      for (size_t k = 0; k < c.groups.size(); ++k) {
        const group_view& gv = c.groups[k];
        if (gv.values != 0) std::memcpy(v + 4 * k * l, c.values.data() + gv.first_value, 4 * size_t{gv.values});
        ok[k] = member_has_data(gv) ? 1 : 0;
        if (bad != nullptr && (gv.flags & flag_invalid) != 0)
          std::memcpy(bad + k * l, c.invalid.data() + gv.first_value, gv.values);
        if (st != nullptr && gv.stat_mask != 0) {
          sc.put(c, gv, st + 4 * k * nbits);
          std::memcpy(sm + 4 * k, &gv.stat_mask, 4);
        }
      }
    }
    common.finish();
    values.finish();
    member_valid.finish();
    if (invalid) invalid->finish();
    if (stat) {
      stat->finish();
      stat_mask->finish();
    }
    return;
  }
  // Members and values of varying count: flat arrays with offsets.
  column_writer values(f, g, "values", nt.type, {}, s.values_total, &nt.fill);
  column_writer value_offset(f, g, "value_offset", H5T_NATIVE_UINT64, {}, s.groups_total + 1, nullptr);
  column_writer member_offset(f, g, "member_offset", H5T_NATIVE_UINT64, {}, rows + 1, nullptr);
  column_writer member_valid(f, g, "member_valid", H5T_NATIVE_UINT8, {}, s.groups_total, nullptr);
  std::optional<column_writer> invalid;
  if (s.any_invalid) invalid.emplace(f, g, "invalid", H5T_NATIVE_UINT8, std::vector<hsize_t>{}, s.values_total, nullptr);
  std::optional<column_writer> stat;
  std::optional<column_writer> stat_mask;
  if (nbits != 0) {
    stat.emplace(f, g, "stat", H5T_NATIVE_FLOAT, std::vector<hsize_t>{nbits}, s.groups_total, &nan_fill);
    stat_mask.emplace(f, g, "stat_mask", H5T_NATIVE_UINT32, std::vector<hsize_t>{}, s.groups_total, &unset_mask);
    write_attr(stat->id(), "bits", sc.bits);
    write_attr(stat->id(), "names", sc.names);
  }
  uint64_t members = 0;
  uint64_t nvalues = 0;
  std::memcpy(member_offset.next_row(), &members, 8);
  std::memcpy(value_offset.next_row(), &nvalues, 8);
  for (uint64_t i = 0; i < rows; ++i) {
    read_cell(r, ch.status_columns(), c, widen | (s.any_invalid ? invalid_flags : 0u), nt.fill);
    const bool data = c.tag == cell_tag::bracketed;
    common.add(c, data);
    if (data) {
      values.append(c.values.data(), c.values.size());
      if (invalid) invalid->append(c.invalid.data(), c.invalid.size());
      for (const group_view& gv : c.groups) {
        nvalues += gv.values;
        std::memcpy(value_offset.next_row(), &nvalues, 8);
        *member_valid.next_row() = member_has_data(gv) ? 1 : 0;
        if (stat) {
          char* st = stat->next_row();
          char* sm = stat_mask->next_row();
          if (gv.stat_mask != 0) {
            sc.put(c, gv, st);
            std::memcpy(sm, &gv.stat_mask, 4);
          }
        }
      }
      members += c.groups.size();
    }
    std::memcpy(member_offset.next_row(), &members, 8);
  }
  common.finish();
  values.finish();
  value_offset.finish();
  member_offset.finish();
  member_valid.finish();
  if (invalid) invalid->finish();
  if (stat) {
    stat->finish();
    stat_mask->finish();
  }
}

void write_image(h5_file& f, hid_t g, const channel_cells& ch, uint64_t rows) {
  const channel_summary& s = ch.summary();
  const bool wide = s.max_int > 255;
  const hid_t type = wide ? H5T_NATIVE_UINT16 : H5T_NATIVE_UINT8;
  const bool fixed = !s.values_vary && s.first_values != 0;
  if (ch.options().height != 0) {
    write_attr(g, "height", int64_t{ch.options().height});
    write_attr(g, "width", int64_t{ch.options().width});
  }
  common_columns common(f, g, rows, ch.status_columns());
  scratch_stream::reader r(ch.stream());
  cell_view c;
  std::vector<uint16_t> words;
  // The frame's pixels in the dataset's type.
  const auto pixels_of = [&](const group_view& gv) -> const void* {
    const char* p = c.raw.data() + gv.raw_offset;
    if (!wide || gv.width == 2) return p;  // stored as they are written
    words.resize(gv.values);
    for (uint32_t k = 0; k < gv.values; ++k) words[k] = static_cast<unsigned char>(p[k]);
    return words.data();
  };
  if (fixed) {
    std::vector<hsize_t> dims{s.first_values};
    if (ch.options().height != 0) dims = {ch.options().height, ch.options().width};
    column_writer pixels(f, g, "pixels", type, dims, rows, nullptr);
    for (uint64_t i = 0; i < rows; ++i) {
      read_cell(r, ch.status_columns(), c, raw_only);
      const bool data = c.tag == cell_tag::bracketed && c.groups[0].values != 0;
      common.add(c, data);
      if (data)
        std::memcpy(pixels.next_row(false), pixels_of(c.groups[0]), pixels.row_bytes());
      else
        pixels.next_row();
    }
    common.finish();
    pixels.finish();
    return;
  }
  column_writer pixels(f, g, "pixels", type, {}, s.values_total, nullptr);
  column_writer offset(f, g, "pixel_offset", H5T_NATIVE_UINT64, {}, rows + 1, nullptr);
  uint64_t total = 0;
  std::memcpy(offset.next_row(), &total, 8);
  for (uint64_t i = 0; i < rows; ++i) {
    read_cell(r, ch.status_columns(), c, raw_only);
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

void write_events(h5_file& f, const events_info& ev) {
  h5_handle g = create_group(f.id(), "events", true);
  const uint64_t rows = ev.rows;
  column_writer number(f, g.get(), "number", H5T_NATIVE_UINT64, {}, rows, nullptr);
  column_writer sec(f, g.get(), "time_sec", H5T_NATIVE_UINT32, {}, rows, nullptr);
  column_writer usec(f, g.get(), "time_usec", H5T_NATIVE_UINT32, {}, rows, nullptr);
  h5_handle date_type(H5Tcopy(H5T_C_S1));
  H5Tset_size(date_type.get(), std::max<size_t>(ev.date_size, 1));
  H5Tset_strpad(date_type.get(), H5T_STR_NULLPAD);
  column_writer date(f, g.get(), "time_iso", date_type.get(), {}, rows, nullptr);
  std::optional<column_writer> status;
  if (ev.status_columns) status.emplace(f, g.get(), "status", H5T_NATIVE_UINT32, std::vector<hsize_t>{}, rows, nullptr);
  scratch_stream::reader r(*ev.stream);
  for (uint64_t i = 0; i < rows; ++i) {
    std::memcpy(number.next_row(), r.take(8), 8);
    std::memcpy(sec.next_row(), r.take(4), 4);
    std::memcpy(usec.next_row(), r.take(4), 4);
    const auto n = r.get<uint8_t>();
    char* d = date.next_row();
    if (n != 0) std::memcpy(d, r.take(n), n);
    if (status) std::memcpy(status->next_row(), r.take(4), 4);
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
  write_attr(g.get(), "name", ch.name());
  write_attr(g.get(), "column", int64_t{index});
  write_attr(g.get(), "kind", kind_name(kind));
  switch (kind) {
    case channel_kind::none: write_plain(f, g.get(), ch, rows, false); break;
    case channel_kind::marker: write_plain(f, g.get(), ch, rows, true); break;
    case channel_kind::value: write_values(f, g.get(), ch, rows); break;
    case channel_kind::spectrum: write_spectrum(f, g.get(), ch, rows); break;
    case channel_kind::image: write_image(f, g.get(), ch, rows); break;
  }
}

std::string safe_group_name(const std::string& name) {
  std::string s = name;
  const bool utf8 = kvo3utf8::valid(s);
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7F || (u >= 0x80 && !utf8)) c = '_';
  }
  if (s.empty() || s == "." || s == "..") s.insert(s.begin(), '_');
  return s;
}

std::vector<std::string> group_names(const std::vector<std::string>& channel_names) {
  std::vector<std::string> out;
  std::set<std::string> used;
  for (const std::string& n : channel_names) {
    const std::string base = safe_group_name(n);
    std::string s = base;
    for (int k = 2; used.count(s) != 0; ++k) s = base + "~" + std::to_string(k);
    used.insert(s);
    out.push_back(s);
  }
  return out;
}

}  // namespace h5c
