// A spectrum channel's datasets made while the table is still read. Its
// layout (member and value counts, number form, statistics, "Invalid"
// values) is known only after its last row, but it nearly always keeps
// that of its first spectrum: so the rows of that layout are assembled as
// the cells come in, and the chunks compressed and written beside the
// reading, and kept with the scratch data until the channel is written.
// When the channel turns out another layout they are dropped and the
// channel is written from its records, as it would be otherwise (nothing
// of them went to the file).
#ifndef KVO3_H5CONVERT_EARLY_SPECTRUM_H
#define KVO3_H5CONVERT_EARLY_SPECTRUM_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cell_parser.h"
#include "early_chunks.h"
#include "record_codec.h"
#include "spectrum_rows.h"

namespace h5c {

struct channel_summary;

class early_spectrum final : public early_owner {
 public:
  early_spectrum(early_compression& c, bool status_columns)
      : comp_(&c), status_columns_(status_columns) {}
  ~early_spectrum() override;
  early_spectrum(const early_spectrum&) = delete;
  early_spectrum& operator=(const early_spectrum&) = delete;

  // Every checked cell the channel keeps, in row order, with its statuses.
  // Called on the reading thread; the cell and its store stay until the
  // rows are handed over and placed.
  void add(const cell& c, const cell_store& store, uint32_t block_status, uint32_t chan_status);
  // After the last row (every row placed, every chunk back): whether the
  // channel of summary `s` and `rows` rows is written from these datasets.
  // If not, what was written goes. Throws std::runtime_error.
  // Not when not `may` (the channel is not a spectrum).
  bool settle(bool may, const channel_summary& s, uint64_t rows);
  // The channel's group, for messages.
  void set_group(std::string g) { group_ = std::move(g); }
  // The datasets in the group's order, once settled as used: their whole
  // chunks compressed, the rows after them a last chunk (`last`).
  const std::vector<early_column>& columns() const { return columns_; }
  // Compressed chunk k of column j.
  void read_chunk(unsigned j, uint64_t k, std::vector<char>& out) const;
  // Column j's last chunk, compressed apart when `last` (see
  // early_compression::compress_last).
  void take_last(std::vector<char>& out) const { comp_->take_last(out); }

 private:
  bool shape(const cell& c, const cell_store& store);
  bool fits(const cell& c, const cell_store& store) const;
  void place_row(const place_op& op) override;
  void compressed(unsigned column, std::vector<char>& data) override;
  void submit_last_chunks() override;
  void add_column(std::string name, early_type type, std::vector<hsize_t> row_dims,
                  const void* fill);
  char* next_row(early_column& col);
  void row_done(unsigned column);
  void drop();

  early_compression* comp_;
  bool status_columns_;
  std::string group_;
  // Set on the reading thread.
  bool taking_ = true;  // false once a cell does not fit (or none is taken)
  bool shaped_ = false;
  uint32_t members_ = 0;
  uint32_t values_ = 0;
  number_form form_ = number_form::none;
  uint32_t stat_bits_ = 0;
  bool invalid_ = false;
  uint32_t value_fill_ = 0;  // the values' fill, and the value of "Invalid"
  uint64_t rows_given_ = 0;
  std::vector<uint32_t> lead_;  // statuses of the rows before the first spectrum
  std::vector<early_column> columns_;
  std::unique_ptr<stat_columns> stats_;
  // On the assembling thread.
  uint64_t rows_placed_ = 0;
  bool dropped_ = false;
};

}  // namespace h5c

#endif
