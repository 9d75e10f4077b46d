/*
 * Gathers the cells of a channel into a running summary and a stream of records, from which the
 * channel's kind is worked out. Cells arrive by one of two paths: singly, with check() before
 * commit(), or as a block that digest() summarises without touching any channel and that fits()
 * and absorb() then merge. Both paths share check_cell() and summarise(), so they narrow kinds,
 * form and naming by the same rules. column_namer numbers the list columns for both. Once all rows
 * are in, settle_channels() decides from the summaries whether the data compressed early can be
 * used.
 */
#include "channel_cells.h"

#include "chunk_deflate.h"
#include "h5_layout.h"
#include "record_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace h5c {

namespace {

std::string kinds_text(uint8_t k) {
  // Indexed by bit number, so the order must follow kind_bits: bit 0 is kind_marker, bit 3
  // kind_image.
  static const char* const names[] = {"markers", "values", "spectra", "pixel lists"};
  std::string s;
  int n = std::popcount(static_cast<unsigned>(k));
  for (int b = 0; b < 4; ++b) {
    if ((k & (1u << b)) == 0) continue;
    s += names[b];
    --n;
    // n now counts the names still to come. For k = 14 it goes 2, 1, 0, which gives "values,
    // spectra or pixel lists".
    if (n > 1) s += ", ";
    if (n == 1) s += " or ";
  }
  return s;
}

// Anything but integer reads as floating-point, so number_form::none must be ruled out by the
// caller, as check_cell() does.
const char* form_text(number_form f) {
  return f == number_form::integer ? "integer values" : "floating-point values";
}

// Whether cell c fits a channel of summary `sum`; the reason in `why`.
bool check_cell(const channel_summary& sum, const channel_options& opt, const cell& c,
                const cell_store& store, std::string& why) {
  // Empty and "[]" cells hold nothing that could contradict the channel, so they fit every kind.
  if (c.tag != cell_tag::marker && c.tag != cell_tag::bracketed) return true;
  // sum.kinds is what all earlier cells have in common, so an empty intersection means that no
  // single kind explains this cell together with them.
  if ((sum.kinds & c.kinds) == 0) {
    why = "cell of " + kinds_text(c.kinds) + " in a channel of " + kinds_text(sum.kinds);
    if (sum.kinds_line != 0)
      why += " (line " + std::to_string(sum.kinds_line) + ")";
    else
      why += opt.height != 0 ? " (--shape)" : " (--kind)";
    return false;
  }
  // A cell without a form fits either one, and a channel without a form accepts the first that
  // comes.
  if (c.form != number_form::none && sum.form != number_form::none && c.form != sum.form) {
    why = std::string(form_text(c.form)) + " in a channel of " + form_text(sum.form) + " (line " +
          std::to_string(sum.form_line) + ")";
    return false;
  }
  // The first group stands for the whole cell. Cells that cannot be values are skipped, since
  // naming matters to name-value lists alone.
  if (c.tag == cell_tag::bracketed && (c.kinds & kind_value) != 0) {
    const bool named = store.groups[c.first_group].named;
    if (named && sum.names == channel_summary::naming::unnamed) {
      why = "named entries in a channel of unnamed lists (line " + std::to_string(sum.names_line) +
            ")";
      return false;
    }
    // An unnamed cell is refused only when it clearly shows a list; one that may be a single value
    // passes here.
    if (!named && c.unnamed_list && sum.names == channel_summary::naming::named) {
      why = "unnamed entries in a channel of named lists (line " + std::to_string(sum.names_line) +
            ")";
      return false;
    }
  }
  if (opt.height != 0 && c.tag == cell_tag::bracketed) {
    const uint32_t n = store.groups[c.first_group].values;
    // A frame without pixels is let through. The product is taken in 64 bits, so a large shape
    // cannot wrap round to a small pixel count.
    if (n != 0 && uint64_t{n} != uint64_t{opt.height} * opt.width) {
      why = "frame of " + std::to_string(n) + " pixels, --shape asks for " +
            std::to_string(opt.height) + "x" + std::to_string(opt.width);
      return false;
    }
  }
  return true;
}

// Adds bracketed cell c of line `line_no` (row `row` of the channel) to
// `sum`; the list columns of its named groups go to `columns`.
void summarise(channel_summary& sum_, column_namer& names, std::vector<uint32_t>& columns_,
               const cell& c, const cell_store& store, std::string_view line, uint64_t line_no,
               uint64_t row) {
  // The first cell with a form fixes it for the channel, and its line is kept for the messages of
  // check_cell().
  if (sum_.form == number_form::none && c.form != number_form::none) {
    sum_.form = c.form;
    sum_.form_line = line_no;
  }
  const value_group* g = &store.groups[c.first_group];
  // A cell that could be a plain single value leaves the naming unknown, so that a later named or
  // unnamed list can still settle it.
  if ((c.kinds & kind_value) != 0 && sum_.names == channel_summary::naming::unknown &&
      (g->named || c.unnamed_list)) {
    sum_.names = g->named ? channel_summary::naming::named : channel_summary::naming::unnamed;
    sum_.names_line = line_no;
  }
  if (c.one == one_value::single) sum_.single_evidence = true;
  ++sum_.one_counts[static_cast<int>(c.one)];
  if (c.unnamed_list) sum_.unnamed_list_evidence = true;
  if (c.groups > sum_.max_groups) sum_.max_groups = c.groups;
  // A bracketed cell has at least one group, so a total of 0 marks the first such cell; later ones
  // are compared with its count.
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
    // One column is pushed for each named group, in group order. The row lets the namer tell a
    // name repeated within a cell from the same name in a later row.
    if (g->named)
      columns_.push_back(names.column_of(line.substr(g->name_offset, g->name_size), row));
    // Groups without values are left out of the size comparison: frames of 100, 0 and 100 pixels
    // still count as one size.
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

}  // namespace

// Gives the name used in the HDF5 layout; channel_kind::none leaves the switch and gets
// h5_layout::none.
const char* kind_name(channel_kind k) {
  switch (k) {
    case channel_kind::marker: return h5_layout::marker;
    case channel_kind::value: return h5_layout::value;
    case channel_kind::spectrum: return h5_layout::spectrum;
    case channel_kind::image: return h5_layout::image;
    case channel_kind::none: break;
  }
  return h5_layout::none;
}

channel_cells::channel_cells(std::string name, const channel_options& opt, scratch_file& scratch,
                             size_t block_bytes, bool status_columns, early_compression* early)
    : name_(std::move(name)),
      opt_(opt),
      stream_(scratch, block_bytes),
      status_columns_(status_columns),
      side_(scratch, block_bytes) {
  // The kinds start from what the options allow and from then on only lose bits.
  sum_.kinds = opt.kinds;
  if (early != nullptr && (opt.kinds & kind_image) != 0)
    early_ = std::make_unique<early_pixels>(*early, side_, opt.height, opt.width);
  // take_spectrum() comes last in the condition, so it is called only for a channel that may still
  // turn out to be a spectrum.
  if (early != nullptr && (opt.kinds & kind_spectrum) != 0 && opt.height == 0 &&
      early->take_spectrum())
    spectrum_ = std::make_unique<early_spectrum>(*early, status_columns);
}

// Relies on resolve() and the finished summary, so every row must have been added before. A later
// cell could still change the kind, the pixel width or the frame size.
void channel_cells::settle_early(uint64_t rows) {
  if (spectrum_)
    spectrum_used_ = spectrum_->settle(resolve() == channel_kind::spectrum, sum_, rows);
  if (!early_) return;
  // The layout write_channel gives a channel of frames of one size.
  const bool wide = sum_.max_int > 255;
  // Bytes of one frame: 1000 pixels with a maximum of 300 need two bytes each, so 2000 per row;
  // with a maximum of 255 it would be 1000.
  const uint64_t per_row = sum_.first_values * uint64_t{wide ? 2u : 1u};
  early_used_ = resolve() == channel_kind::image && !sum_.values_vary && sum_.first_values != 0 &&
                early_->fits(wide, sum_.first_values, chunk_rows_for(per_row, rows));
  // Called with either outcome, so that the early pixels also learn when they are not to be used.
  early_->settle(early_used_);
}

// Changes nothing but why. commit() does not repeat the test, so a cell has to pass here first;
// otherwise the channel's kinds could drop to 0.
bool channel_cells::check(const cell& c, const cell_store& store, std::string& why) const {
  return check_cell(sum_, opt_, c, store, why);
}

// Gives each occurrence of a name within a row its own column. A first row a, b, a gets columns 0,
// 1, 2; a later row with a single a gets 0 again.
uint32_t column_namer::column_of(std::string_view name, uint64_t row) {
  auto it = slots_.find(name);
  if (it == slots_.end()) it = slots_.emplace(std::string(name), name_slot{}).first;
  name_slot& s = it->second;
  // The count restarts when a name is first met in a new row, which saves resetting all slots per
  // row. The row number must therefore differ from one row to the next.
  if (s.stamp != row) {
    s.stamp = row;
    s.count = 0;
  }
  const uint32_t occurrence = s.count++;
  // The count grows by one at a time, so occurrence is at most columns.size(), and a new column
  // lands at exactly that index.
  if (occurrence < s.columns.size()) return s.columns[occurrence];
  const auto col = static_cast<uint32_t>(column_names_.size());
  column_names_.emplace_back(name);
  occurrence_.push_back(occurrence);
  s.columns.push_back(col);
  return col;
}

// Finds or adds the column for occurrence k of a name without touching the per-row count, for
// names that come from a block's own namer rather than from a row.
uint32_t column_namer::column_for(std::string_view name, uint32_t k) {
  auto it = slots_.find(name);
  if (it == slots_.end()) it = slots_.emplace(std::string(name), name_slot{}).first;
  name_slot& s = it->second;
  // Occurrences come in order: occurrence k only after k - 1.
  if (k < s.columns.size()) return s.columns[k];
  const auto col = static_cast<uint32_t>(column_names_.size());
  column_names_.emplace_back(name);
  occurrence_.push_back(k);
  s.columns.push_back(col);
  return col;
}

void column_namer::clear() {
  slots_.clear();
  column_names_.clear();
  occurrence_.clear();
}

// Adds one cell that has passed check(). Must be called for empty cells too, as they count as rows
// and get a record.
void channel_cells::commit(const cell& c, const cell_store& store, std::string_view line,
                           uint64_t line_no, uint32_t block_status, uint32_t chan_status) {
  ++rows_;
  columns_.clear();
  if (c.tag == cell_tag::marker || c.tag == cell_tag::bracketed) {
    sum_.any_data = true;
    // The line is noted only when a kind drops out, so a later message points at the cell that
    // caused the restriction.
    const auto k = static_cast<uint8_t>(sum_.kinds & c.kinds);
    if (k != sum_.kinds) {
      sum_.kinds = k;
      sum_.kinds_line = line_no;
    }
  }
  // rows_ has already been raised, so the row numbers given to the namer start at 1, as they do in
  // digest().
  if (c.tag == cell_tag::bracketed)
    summarise(sum_, names_, columns_, c, store, line, line_no, rows_);
  // Has to run before the record is written, because its result is passed on to
  // write_cell_record().
  const unsigned elsewhere = early_ ? early_->add(c, store) : 0;
  if (spectrum_) spectrum_->add(c, store, block_status, chan_status);
  write_cell_record(stream_, rec_, c, store, status_columns_, block_status, chan_status,
                    columns_.data(), elsewhere);
}

// Does for a block what check() and commit() do for a channel, but starts from the options alone
// and uses no channel's state. Line numbers count from 1 within the block; absorb() shifts them.
// The cells of one channel lie stride apart, with two status words for each cell in statuses.
void channel_cells::digest(block_part& p, const channel_options& opt, bool status_columns,
                           bool records, const cell* cells, size_t stride, size_t rows,
                           const cell_store& store, const std::string_view* lines,
                           const uint32_t* statuses) {
  p.fits = true;
  p.recorded = records;
  p.sum = {};
  p.sum.kinds = opt.kinds;
  p.narrowings = 0;
  p.columns.clear();
  p.records.clear();
  std::string why;
  // Gives a vector the append() through which write_cell_record() writes, so blocks and channels
  // share one record encoder.
  struct to_vector {
    std::vector<char>& v;
    void append(const void* data, size_t n) {
      const auto* b = static_cast<const char*>(data);
      v.insert(v.end(), b, b + n);
    }
  } out{p.records};
  channel_summary& sum = p.sum;
  for (size_t r = 0; r < rows; ++r) {
    const cell& c = cells[r * stride];
    // Stops at the first cell that does not fit, which leaves the part half filled; fits() turns
    // it down by the flag. The reason is not handed on.
    if (!check_cell(sum, opt, c, store, why)) {
      p.fits = false;
      return;
    }
    const auto line_no = static_cast<uint32_t>(r + 1);
    p.cell_columns.clear();
    if (c.tag == cell_tag::marker || c.tag == cell_tag::bracketed) {
      sum.any_data = true;
      const auto k = static_cast<uint8_t>(sum.kinds & c.kinds);
      if (k != sum.kinds) {
        sum.kinds = k;
        sum.kinds_line = line_no;
        // Each step takes a kind away and leaves one: at most three.
        p.narrow_kinds[p.narrowings] = k;
        p.narrow_line[p.narrowings++] = line_no;
      }
    }
    if (c.tag == cell_tag::bracketed)
      summarise(sum, p.columns, p.cell_columns, c, store, lines[r], line_no, r + 1);
    if (records) {
      const uint32_t* st = statuses != nullptr ? statuses + 2 * r * stride : nullptr;
      write_cell_record(out, p.rec, c, store, status_columns, st ? st[0] : 0, st ? st[1] : 0,
                        p.cell_columns.data());
    }
  }
}

// The block's kinds are what all its cells have in common, so one shared bit with the channel
// covers each of them; form and naming are likewise uniform within a block. absorb() does not test
// this again.
bool channel_cells::fits(const block_part& p) const {
  if (!p.fits || (sum_.kinds & p.sum.kinds) == 0) return false;
  if (sum_.form != number_form::none && p.sum.form != number_form::none && sum_.form != p.sum.form)
    return false;
  using naming = channel_summary::naming;
  return sum_.names == naming::unknown || p.sum.names == naming::unknown ||
         sum_.names == p.sum.names;
}

bool channel_cells::absorb(const block_part& p, uint64_t rows, uint64_t line0) {
  if (!p.recorded) return false;
  // The block's list columns as the channel's; taken as they are only when
  // they are the same (the block brought no names, or the first ones).
  const std::vector<std::string>& local = p.columns.names();
  bool same = true;
  // "&& same" stands last so that column_for() runs for every name even after a mismatch. New
  // names thus stay in names_ also on refusal, in the order of their first use in the block.
  for (uint32_t j = 0; j < local.size(); ++j)
    same = names_.column_for(local[j], p.columns.occurrence(j)) == j && same;
  if (!same) return false;
  const channel_summary& l = p.sum;
  const uint8_t before = sum_.kinds;
  // Replays the block's narrowing steps against the kinds held before it. With before = 6 and
  // steps 14, 6, 2, the first two change nothing and the third leaves 2, so kinds_line points at
  // the third step's line.
  for (unsigned i = 0; i < p.narrowings; ++i) {
    const auto k = static_cast<uint8_t>(before & p.narrow_kinds[i]);
    if (k != sum_.kinds) {
      sum_.kinds = k;
      sum_.kinds_line = line0 + p.narrow_line[i];
    }
  }
  if (sum_.form == number_form::none && l.form != number_form::none) {
    sum_.form = l.form;
    sum_.form_line = line0 + l.form_line;
  }
  if (sum_.names == channel_summary::naming::unknown && l.names != channel_summary::naming::unknown) {
    sum_.names = l.names;
    sum_.names_line = line0 + l.names_line;
  }
  sum_.any_data = sum_.any_data || l.any_data;
  sum_.single_evidence = sum_.single_evidence || l.single_evidence;
  for (int k = 0; k < 4; ++k) sum_.one_counts[k] += l.one_counts[k];
  sum_.unnamed_list_evidence = sum_.unnamed_list_evidence || l.unnamed_list_evidence;
  sum_.max_groups = std::max(sum_.max_groups, l.max_groups);
  if (l.groups_total != 0) {
    // With no groups so far, the block's first count becomes the channel's. Otherwise the two
    // first counts must agree as well, since each side has compared only its own cells.
    if (sum_.groups_total == 0) {
      sum_.first_groups = l.first_groups;
      sum_.groups_vary = l.groups_vary;
    } else {
      sum_.groups_vary = sum_.groups_vary || l.groups_vary || l.first_groups != sum_.first_groups;
    }
    sum_.groups_total += l.groups_total;
  }
  if (l.values_total != 0) {
    // Same merge as for the groups; a block whose groups hold no values leaves first_values alone.
    if (sum_.values_total == 0) {
      sum_.first_values = l.first_values;
      sum_.values_vary = l.values_vary;
    } else {
      sum_.values_vary = sum_.values_vary || l.values_vary || l.first_values != sum_.first_values;
    }
    sum_.values_total += l.values_total;
  }
  sum_.max_values = std::max(sum_.max_values, l.max_values);
  sum_.stat_bits |= l.stat_bits;
  sum_.any_invalid = sum_.any_invalid || l.any_invalid;
  sum_.min_int = std::min(sum_.min_int, l.min_int);
  sum_.max_int = std::max(sum_.max_int, l.max_int);
  // The records go in unchanged, which is why the block's column numbers had to equal the
  // channel's.
  stream_.append(p.records.data(), p.records.size());
  rows_ += rows;
  return true;
}

// Picks one kind from what the summary still allows. The answer can change while cells are being
// added.
channel_kind channel_cells::resolve() const {
  // --shape makes the channel a camera whatever its cells hold (check()
  // lets no other kind of cell in), also when none of them holds a frame.
  if (opt_.height != 0) return channel_kind::image;
  // Without a marker or bracketed cell there is no kind, even if the options named one.
  if (!sum_.any_data) return channel_kind::none;
  const uint8_t k = sum_.kinds;
  if (k == kind_marker) return channel_kind::marker;
  if (k == kind_spectrum) return channel_kind::spectrum;
  if (k == kind_image) return channel_kind::image;
  // Cells that more than one kind explains: values first, then pixel lists.
  if ((k & kind_value) != 0) return channel_kind::value;
  // Pixel lists win over spectra: kinds 12 gives an image, while 5, markers or spectra, gives a
  // spectrum.
  return (k & kind_image) != 0 ? channel_kind::image : channel_kind::spectrum;
}

// Tells whether a cell is to be read as a list entry or as a single value. The ambiguous case
// depends on the whole channel, so the summary must be complete.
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
  // Reached for one_value::no: a cell that is not one unnamed value cannot be a single value.
  return true;
}

// The order matters: finish() comes before any channel settles, and compress_last() after all of
// them have. Without early compression, early is null and the channels have nothing to settle.
void settle_channels(early_compression* early,
                     const std::vector<std::unique_ptr<channel_cells>>& channels, uint64_t rows) {
  if (early) early->finish();
  for (const auto& ch : channels) ch->settle_early(rows);
  if (early) early->compress_last();
}

}  // namespace h5c
