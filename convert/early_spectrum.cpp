/*
 * Turns the rows of a spectrum channel into fixed-shape datasets while the rows are still
 * arriving. The first spectrum fixes the layout, and each accepted row then goes through
 * early_compression::place to place_row, which writes one row into every column's chunk buffer.
 * Full buffers go to compression and come back through compressed, which keeps them in scratch
 * memory or the scratch file. After the last row, settle compares the layout with the channel's
 * summary and either drops everything or registers the partly filled chunks for
 * submit_last_chunks. The layout is set before the first row is placed, so place_row can rely on
 * it.
 */
#include "early_spectrum.h"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "channel_cells.h"
#include "chunk_deflate.h"
#include "h5_layout.h"
#include "spectrum_rows.h"

namespace h5c {

namespace {

// A spectrum's values row takes at least this many bytes for its datasets
// to be made early: smaller ones are written fast enough after the last row.
constexpr size_t min_values_row_bytes = 256;

// Leading rows without a spectrum kept before the layout is seen.
constexpr size_t max_lead_rows = size_t{1} << 16;

}  // namespace

early_spectrum::~early_spectrum() = default;

// A member without values passes, since its row part keeps the fill. Statistics may be a subset of
// the layout's: with stat_bits_ 0b0101, mask 0b0001 fits and 0b0010 does not. The number form is
// not compared here; settle does that from the summary.
bool early_spectrum::fits(const cell& c, const cell_store& store) const {
  if ((c.kinds & kind_spectrum) == 0 || c.groups != members_) return false;
  const value_group* g = &store.groups[c.first_group];
  for (uint32_t k = 0; k < c.groups; ++k, ++g) {
    if (g->named || (g->values != 0 && g->values != values_) || (g->stat_mask & ~stat_bits_) != 0 ||
        (g->invalids != 0 && !invalid_))
      return false;
  }
  return true;
}

void early_spectrum::add_column(std::string name, early_type type, std::vector<hsize_t> row_dims,
                                const void* fill) {
  early_column col;
  // Built before name is moved from on the next line.
  col.path = group_ + "/" + name;
  col.name = std::move(name);
  col.type = type;
  col.element_size = early_type_size(type);
  size_t per_row = 1;
  for (hsize_t d : row_dims) per_row *= static_cast<size_t>(d);
  col.row_dims = std::move(row_dims);
  col.row_bytes = per_row * col.element_size;
  if (fill != nullptr) {
    const auto* f = static_cast<const char*>(fill);
    col.fill.assign(f, f + col.element_size);
  }
  col.fill_row.assign(col.row_bytes, 0);
  if (fill != nullptr)
    for (size_t k = 0; k < per_row; ++k)
      std::memcpy(col.fill_row.data() + k * col.element_size, fill, col.element_size);
  // The channel's row count is not known yet, so the largest one is assumed; settle computes the
  // chunk rows again with the real count.
  col.chunk_rows = chunk_rows_for(col.row_bytes, UINT64_MAX);
  columns_.push_back(std::move(col));
}

bool early_spectrum::shape(const cell& c, const cell_store& store) {
  // Only a cell that is a spectrum and nothing else: frames go to early
  // pixels, lists of values are small.
  if (c.kinds != kind_spectrum || c.groups == 0 || c.form == number_form::none) return false;
  const value_group* g = &store.groups[c.first_group];
  members_ = c.groups;
  values_ = 0;
  for (uint32_t k = 0; k < c.groups; ++k) {
    // The first member that has values sets the width, so leading empty members do not matter.
    if (values_ == 0) values_ = g[k].values;
    stat_bits_ |= g[k].stat_mask;
    if (g[k].invalids != 0) invalid_ = true;
  }
  // Four members of 16 values give 256 bytes and are taken; with 15 values they give 240 and are
  // not. The 64-bit cast keeps the product from wrapping in 32 bits.
  if (values_ == 0 || uint64_t{members_} * values_ * 4 < min_values_row_bytes) return false;
  form_ = c.form;
  // The layout was gathered from this very cell, so this rejects named groups and members whose
  // value counts differ from each other.
  if (!fits(c, store)) return false;
  // The datasets write_channel gives a spectrum of this layout, in its order.
  const bool integer = form_ == number_form::integer;
  // Kept as raw bits, so place_row can copy the same four bytes into an integer or a float
  // dataset.
  value_fill_ = integer ? 0 : std::bit_cast<uint32_t>(std::numeric_limits<float>::quiet_NaN());
  const float nan_fill = std::numeric_limits<float>::quiet_NaN();
  const uint32_t unset_mask = 0;
  add_column(h5_layout::valid, early_type::u8, {}, nullptr);
  if (status_columns_) {
    add_column(h5_layout::srv_block_status, early_type::u32, {}, nullptr);
    add_column(h5_layout::chan_status, early_type::u32, {}, nullptr);
  }
  add_column(h5_layout::values, integer ? early_type::i32 : early_type::f32, {members_, values_},
             &value_fill_);
  add_column(h5_layout::member_valid, early_type::u8, {members_}, nullptr);
  if (invalid_) add_column(h5_layout::invalid, early_type::u8, {members_, values_}, nullptr);
  // One column per statistic present: bits 0b1011 give three.
  const auto nbits = static_cast<hsize_t>(std::popcount(stat_bits_));
  if (nbits != 0) {
    add_column(h5_layout::stat, early_type::f32, {members_, nbits}, &nan_fill);
    add_column(h5_layout::stat_mask, early_type::u32, {members_}, &unset_mask);
  }
  stats_ = std::make_unique<stat_columns>(stat_bits_);
  shaped_ = true;
  // The rows before it: without data.
  for (size_t k = 0; k < lead_.size(); k += 2)
    comp_->place({this, nullptr, nullptr, lead_[k], lead_[k + 1]});
  // The statuses were copied by value into the placed rows, so the list can go.
  lead_ = {};
  return true;
}

// Once taking_ is false it stays false, and settle will then refuse the datasets. Rows without
// data before the first spectrum are held back as status pairs, because there are no columns to
// place them in yet; rows_given_ counts them already.
void early_spectrum::add(const cell& c, const cell_store& store, uint32_t block_status,
                         uint32_t chan_status) {
  if (!taking_) return;
  const bool data = c.tag == cell_tag::bracketed;
  if (c.tag == cell_tag::marker) {
    taking_ = false;  // a channel of markers (or of a bad row later)
    return;
  }
  if (!shaped_) {
    if (!data) {
      if (lead_.size() >= 2 * max_lead_rows) {
        taking_ = false;
        return;
      }
      lead_.push_back(block_status);
      lead_.push_back(chan_status);
      ++rows_given_;
      return;
    }
    if (!shape(c, store)) {
      taking_ = false;
      columns_.clear();
      lead_ = {};
      return;
    }
  } else if (data && !fits(c, store)) {
    taking_ = false;
    return;
  }
  // The row carries pointers to the cell and its store, not copies, so both must outlive its
  // placing.
  comp_->place({this, data ? &c : nullptr, &store, block_status, chan_status});
  ++rows_given_;
}

// Returns the current row, preset to the fill value, so callers write only what they have. It does
// not advance; row_done does. With 100 rows per chunk the buffer grows to 64 rows, then to 100,
// never past the chunk.
char* early_spectrum::next_row(early_column& col) {
  const size_t at = col.in_chunk * col.row_bytes;
  if (col.buf.size() < at + col.row_bytes) {
    // Grows with the rows: a small dataset holds only what it has.
    const uint64_t rows = std::min<uint64_t>(col.chunk_rows,
                                             std::max<uint64_t>(2 * col.in_chunk, 64));
    col.buf.resize(rows * col.row_bytes);
  }
  char* p = col.buf.data() + at;
  std::memcpy(p, col.fill_row.data(), col.row_bytes);
  return p;
}

// Call only after the row's bytes are written: a full buffer is handed to compression here, and
// pointers from next_row no longer belong to the column.
void early_spectrum::row_done(unsigned column) {
  early_column& col = columns_[column];
  if (++col.in_chunk < col.chunk_rows) return;
  std::vector<char> full;
  full.swap(col.buf);
  col.in_chunk = 0;
  ++col.submitted;
  comp_->submit(*this, column, std::move(full), col.element_size);
}

// The columns are taken by position, so the order here must match the add_column calls in shape,
// including the optional ones. A null cell leaves the fill in every dataset but the statuses.
void early_spectrum::place_row(const place_op& op) {
  const auto* c = static_cast<const cell*>(op.data);
  unsigned j = 0;
  *next_row(columns_[j++]) = c != nullptr ? 1 : 0;
  if (status_columns_) {
    std::memcpy(next_row(columns_[j++]), &op.a, 4);
    std::memcpy(next_row(columns_[j++]), &op.b, 4);
  }
  char* values = next_row(columns_[j++]);
  char* ok = next_row(columns_[j++]);
  char* bad = invalid_ ? next_row(columns_[j++]) : nullptr;
  char* st = stat_bits_ != 0 ? next_row(columns_[j++]) : nullptr;
  char* sm = stat_bits_ != 0 ? next_row(columns_[j++]) : nullptr;
  if (c != nullptr) {
    // The rows the records of these cells give (see write_channel), from
    // the cells themselves: the values widened to 32 bits, "Invalid" as
    // the fill value and marked, the statistics in their bits' columns.
    const auto& store = *static_cast<const cell_store*>(op.more);
    const value_group* g = &store.groups[c->first_group];
    const size_t l = values_;
    const size_t nbits = stats_->bits.size();
    for (uint32_t k = 0; k < members_; ++k, ++g) {
      // Members lie one after another: with 16 values each, member 2 starts at byte 128.
      char* v = values + 4 * k * l;
      if (g->values != 0) {
        const auto* p = reinterpret_cast<const unsigned char*>(store.values.data() + g->first_value);
        if (g->width == 1) {
          for (uint32_t i = 0; i < g->values; ++i) {
            const uint32_t w = p[i];
            std::memcpy(v + 4 * size_t{i}, &w, 4);
          }
        } else if (g->width == 2) {
          for (uint32_t i = 0; i < g->values; ++i) {
            uint16_t h;
            std::memcpy(&h, p + 2 * size_t{i}, 2);
            const uint32_t w = h;
            std::memcpy(v + 4 * size_t{i}, &w, 4);
          }
        } else {
          std::memcpy(v, p, 4 * size_t{g->values});
        }
        for (uint32_t i = 0; i < g->invalids; ++i) {
          // Positions count within the member, so position 3 of member 1 with 16 values marks byte
          // 19. This runs after the values are copied, to overwrite them; bad is not null here, as
          // fits refuses invalids when the layout has none.
          const uint32_t at = store.invalid_at[g->first_invalid + i];
          std::memcpy(v + 4 * size_t{at}, &value_fill_, 4);
          bad[k * l + at] = 1;
        }
      }
      ok[k] = !g->failed && !g->outside_stats && g->values != 0 ? 1 : 0;
      if (st != nullptr && g->stat_mask != 0) {
        const float* x = store.stats.data() + g->first_stat;
        // The store packs one float per set bit, lowest bit first. For mask 0b0101 the first float
        // goes to the column of bit 0 and the second to that of bit 2; a layout column for bit 1
        // keeps NaN.
        for (uint32_t m = g->stat_mask; m != 0; m &= m - 1, ++x)
          std::memcpy(st + 4 * (k * nbits + stats_->column_of_bit[std::countr_zero(m)]), x, 4);
        std::memcpy(sm + 4 * k, &g->stat_mask, 4);
      }
    }
  }
  // Columns advance together but may fill their chunks at different rows, as chunk_rows depends on
  // each one's row size.
  for (unsigned k = 0; k < columns_.size(); ++k) row_done(k);
  ++rows_placed_;
}

// Chunks of a column come back in the order submitted, so the index in stored is the chunk number.
// After drop there are no columns left to index, hence the early return.
void early_spectrum::compressed(unsigned column, std::vector<char>& data) {
  if (dropped_) return;
  early_column& col = columns_[column];
  scratch_file& scratch = comp_->scratch();
  const size_t size = data.size();
  if (char* m = scratch.memory_for(size)) {
    std::memcpy(m, data.data(), size);
    col.stored.push_back({m, 0, size});
  } else {
    col.stored.push_back({nullptr, scratch.append(data.data(), size), size});
  }
}

void early_spectrum::read_chunk(unsigned j, uint64_t k, std::vector<char>& out) const {
  const early_column::extent& e = columns_[j].stored[k];
  if (e.memory != nullptr) {
    out.assign(e.memory, e.memory + e.size);
  } else {
    out.resize(e.size);
    comp_->scratch().read(e.offset, out.data(), out.size());
  }
}

void early_spectrum::drop() {
  dropped_ = true;
  columns_ = {};
}

// The summary must match exactly, since fits accepts cells that use less than the layout.
// rows_placed_ advances in place_row, so all rows must be placed before this is called.
bool early_spectrum::settle(bool may, const channel_summary& s, uint64_t rows) {
  const bool used = may && taking_ && shaped_ && rows_given_ == rows && rows_placed_ == rows &&
                    !s.groups_vary && !s.values_vary && s.first_groups == members_ &&
                    s.first_values == values_ && s.form == form_ && s.stat_bits == stat_bits_ &&
                    s.any_invalid == invalid_;
  if (!used) {
    drop();
    return false;
  }
  for (early_column& col : columns_) {
    // With whole chunks already submitted, the chunk size can no longer change and must equal the
    // one for the real row count.
    const uint64_t chunk_rows = chunk_rows_for(col.row_bytes, rows);
    if ((col.submitted != 0 && col.chunk_rows != chunk_rows) || col.stored.size() != col.submitted)
      throw std::logic_error("early chunks that do not fit " + col.path);
    // No whole chunk: the dataset is one chunk of its rows, as it would be
    // written after the last row.
    col.chunk_rows = chunk_rows;
    // For 250 rows in chunks of 100, two chunks are whole and the last holds 50 rows; with 300
    // rows there is no last chunk.
    col.last = col.in_chunk != 0;
  }
  comp_->last_pending(*this);
  return true;
}

// Goes in column order; take_last names no column, so the chunks must be taken back in that same
// order.
void early_spectrum::submit_last_chunks() {
  for (early_column& col : columns_) {
    if (!col.last) continue;
    // The rows after the last one with the fill value.
    col.buf.resize(col.chunk_rows * col.row_bytes);
    // The resize pads with zero bytes, which is not the fill for NaN columns, so the fill row is
    // copied in explicitly.
    for (uint64_t r = col.in_chunk; r < col.chunk_rows; ++r)
      std::memcpy(col.buf.data() + r * col.row_bytes, col.fill_row.data(), col.row_bytes);
    std::vector<char> last;
    last.swap(col.buf);
    comp_->submit_last(std::move(last), col.element_size);
  }
}

}  // namespace h5c
