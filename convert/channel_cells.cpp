#include "channel_cells.h"

#include "chunk_deflate.h"
#include "record_codec.h"

#include <bit>
#include <cstring>

namespace h5c {

namespace {

std::string kinds_text(uint8_t k) {
  static const char* const names[] = {"markers", "values", "spectra", "pixel lists"};
  std::string s;
  int n = std::popcount(static_cast<unsigned>(k));
  for (int b = 0; b < 4; ++b) {
    if ((k & (1u << b)) == 0) continue;
    s += names[b];
    --n;
    if (n > 1) s += ", ";
    if (n == 1) s += " or ";
  }
  return s;
}

const char* form_text(number_form f) {
  return f == number_form::integer ? "integer values" : "floating-point values";
}

}  // namespace

const char* kind_name(channel_kind k) {
  switch (k) {
    case channel_kind::marker: return "marker";
    case channel_kind::value: return "value";
    case channel_kind::spectrum: return "spectrum";
    case channel_kind::image: return "image";
    case channel_kind::none: break;
  }
  return "none";
}

channel_cells::channel_cells(std::string name, const channel_options& opt, scratch_file& scratch,
                             size_t block_bytes, bool status_columns, early_compression* early)
    : name_(std::move(name)),
      opt_(opt),
      stream_(scratch, block_bytes),
      status_columns_(status_columns),
      side_(scratch, block_bytes) {
  sum_.kinds = opt.kinds;
  if (early != nullptr && (opt.kinds & kind_image) != 0)
    early_ = std::make_unique<early_pixels>(*early, side_);
}

void channel_cells::settle_early(uint64_t rows) {
  if (!early_) return;
  // The layout write_channel gives a channel of frames of one size.
  const bool wide = sum_.max_int > 255;
  const uint64_t per_row = sum_.first_values * uint64_t{wide ? 2u : 1u};
  early_used_ = resolve() == channel_kind::image && !sum_.values_vary && sum_.first_values != 0 &&
                early_->fits(wide, sum_.first_values, chunk_rows_for(per_row, rows));
  early_->settle(early_used_);
}

bool channel_cells::check(const cell& c, const cell_store& store, std::string& why) const {
  if (c.tag != cell_tag::marker && c.tag != cell_tag::bracketed) return true;
  if ((sum_.kinds & c.kinds) == 0) {
    why = "cell of " + kinds_text(c.kinds) + " in a channel of " + kinds_text(sum_.kinds);
    if (sum_.kinds_line != 0)
      why += " (line " + std::to_string(sum_.kinds_line) + ")";
    else
      why += opt_.height != 0 ? " (--shape)" : " (--kind)";
    return false;
  }
  if (c.form != number_form::none && sum_.form != number_form::none && c.form != sum_.form) {
    why = std::string(form_text(c.form)) + " in a channel of " + form_text(sum_.form) + " (line " +
          std::to_string(sum_.form_line) + ")";
    return false;
  }
  if (c.tag == cell_tag::bracketed && (c.kinds & kind_value) != 0) {
    const bool named = store.groups[c.first_group].named;
    if (named && sum_.names == channel_summary::naming::unnamed) {
      why = "named entries in a channel of unnamed lists (line " + std::to_string(sum_.names_line) +
            ")";
      return false;
    }
    if (!named && c.unnamed_list && sum_.names == channel_summary::naming::named) {
      why = "unnamed entries in a channel of named lists (line " + std::to_string(sum_.names_line) +
            ")";
      return false;
    }
  }
  if (opt_.height != 0 && c.tag == cell_tag::bracketed) {
    const uint32_t n = store.groups[c.first_group].values;
    if (n != 0 && uint64_t{n} != uint64_t{opt_.height} * opt_.width) {
      why = "frame of " + std::to_string(n) + " pixels, --shape asks for " +
            std::to_string(opt_.height) + "x" + std::to_string(opt_.width);
      return false;
    }
  }
  return true;
}

uint32_t channel_cells::column_of(std::string_view entry_name, uint64_t row) {
  auto it = names_.find(entry_name);
  if (it == names_.end()) it = names_.emplace(std::string(entry_name), name_slot{}).first;
  name_slot& s = it->second;
  if (s.stamp != row) {
    s.stamp = row;
    s.count = 0;
  }
  const uint32_t occurrence = s.count++;
  if (occurrence < s.columns.size()) return s.columns[occurrence];
  const auto col = static_cast<uint32_t>(column_names_.size());
  column_names_.emplace_back(entry_name);
  s.columns.push_back(col);
  return col;
}

void channel_cells::commit(const cell& c, const cell_store& store, std::string_view line,
                           uint64_t line_no, uint32_t block_status, uint32_t chan_status) {
  ++rows_;
  columns_.clear();
  if (c.tag == cell_tag::marker || c.tag == cell_tag::bracketed) {
    sum_.any_data = true;
    const auto k = static_cast<uint8_t>(sum_.kinds & c.kinds);
    if (k != sum_.kinds) {
      sum_.kinds = k;
      sum_.kinds_line = line_no;
    }
  }
  if (c.tag == cell_tag::bracketed) summarise(c, store, line, line_no);
  const unsigned elsewhere = early_ ? early_->add(c, store) : 0;
  write_cell_record(stream_, rec_, c, store, status_columns_, block_status, chan_status,
                    columns_.data(), elsewhere);
}

void channel_cells::summarise(const cell& c, const cell_store& store, std::string_view line,
                              uint64_t line_no) {
  if (sum_.form == number_form::none && c.form != number_form::none) {
    sum_.form = c.form;
    sum_.form_line = line_no;
  }
  const value_group* g = &store.groups[c.first_group];
  if ((c.kinds & kind_value) != 0 && sum_.names == channel_summary::naming::unknown &&
      (g->named || c.unnamed_list)) {
    sum_.names = g->named ? channel_summary::naming::named : channel_summary::naming::unnamed;
    sum_.names_line = line_no;
  }
  if (c.one == one_value::single) sum_.single_evidence = true;
  ++sum_.one_counts[static_cast<int>(c.one)];
  if (c.unnamed_list) sum_.unnamed_list_evidence = true;
  if (c.groups > sum_.max_groups) sum_.max_groups = c.groups;
  if (sum_.groups_total == 0)
    sum_.first_groups = c.groups;
  else if (c.groups != sum_.first_groups)
    sum_.groups_vary = true;
  sum_.groups_total += c.groups;
  if (c.form == number_form::integer) {
    if (c.min_int < sum_.min_int) sum_.min_int = c.min_int;
    if (c.max_int > sum_.max_int) sum_.max_int = c.max_int;
  }
  for (uint32_t k = 0; k < c.groups; ++k, ++g) {
    sum_.stat_bits |= g->stat_mask;
    if (g->named) columns_.push_back(column_of(line.substr(g->name_offset, g->name_size), rows_));
    if (g->values == 0) continue;
    if (sum_.values_total == 0)
      sum_.first_values = g->values;
    else if (g->values != sum_.first_values)
      sum_.values_vary = true;
    sum_.values_total += g->values;
    if (g->values > sum_.max_values) sum_.max_values = g->values;
    if (g->invalids != 0) sum_.any_invalid = true;
  }
}

channel_kind channel_cells::resolve() const {
  // --shape makes the channel a camera whatever its cells hold (check()
  // lets no other kind of cell in), also when none of them holds a frame.
  if (opt_.height != 0) return channel_kind::image;
  if (!sum_.any_data) return channel_kind::none;
  const uint8_t k = sum_.kinds;
  if (k == kind_marker) return channel_kind::marker;
  if (k == kind_spectrum) return channel_kind::spectrum;
  if (k == kind_image) return channel_kind::image;
  // Cells that more than one kind explains: values first, then pixel lists.
  if ((k & kind_value) != 0) return channel_kind::value;
  return (k & kind_image) != 0 ? channel_kind::image : channel_kind::spectrum;
}

bool channel_cells::one_value_is_list(one_value v) const {
  switch (v) {
    case one_value::list: return true;
    case one_value::single: return false;
    case one_value::ambiguous:
      // "[[5]]" or "[[nan]]": a list of one only in a channel of unnamed lists
      // that shows no single value.
      return sum_.names == channel_summary::naming::unnamed && !sum_.single_evidence;
    case one_value::no: break;
  }
  return true;
}

}  // namespace h5c
