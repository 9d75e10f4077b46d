// What the converter keeps of one channel while it reads the table: a
// summary of the cells seen so far and the channel's cells as records in a
// scratch stream, written out as datasets at the end.
#ifndef KVO3_H5CONVERT_CHANNEL_CELLS_H
#define KVO3_H5CONVERT_CHANNEL_CELLS_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cell_parser.h"
#include "early_chunks.h"
#include "early_spectrum.h"
#include "scratch_store.h"

namespace h5c {

// The kind a channel is written as.
enum class channel_kind : uint8_t { none, marker, value, spectrum, image };

const char* kind_name(channel_kind k);

struct channel_summary {
  uint8_t kinds = kind_any;  // kinds still possible
  number_form form = number_form::none;
  enum class naming : uint8_t { unknown, named, unnamed } names = naming::unknown;
  uint64_t kinds_line = 0;  // line of the cell that last narrowed `kinds`
  uint64_t form_line = 0;  // line of the cell that fixed `form`
  uint64_t names_line = 0;  // line of the cell that fixed `names`
  bool any_data = false;  // a marker or a bracketed cell with groups
  bool single_evidence = false;  // a "%f" single value
  uint64_t one_counts[4] = {};  // bracketed cells by one_value class
  bool unnamed_list_evidence = false;
  uint32_t max_groups = 0;  // over bracketed cells
  uint32_t first_groups = 0;  // group count of the first bracketed cell
  bool groups_vary = false;
  uint32_t first_values = 0;  // value count of the first group with values
  bool values_vary = false;
  uint64_t groups_total = 0;  // over bracketed cells
  uint64_t values_total = 0;
  uint32_t max_values = 0;  // the most values of one group
  uint32_t stat_bits = 0;  // union of the statistics masks
  bool any_invalid = false;
  int64_t min_int = INT64_MAX;  // over integer values
  int64_t max_int = INT64_MIN;
};

struct channel_options {
  uint8_t kinds = kind_any;  // --kind / --shape restrict these
  uint32_t height = 0;  // --shape; 0: none
  uint32_t width = 0;
};

// List columns of named entries, in order of first appearance: an entry
// name that occurs k times in one cell has k columns.
class column_namer {
 public:
  // The column of the next occurrence of `name` in the cell of row `row`.
  uint32_t column_of(std::string_view name, uint64_t row);
  // The column of occurrence `k` of `name`; a new column when the name has k.
  uint32_t column_for(std::string_view name, uint32_t k);
  const std::vector<std::string>& names() const { return column_names_; }
  uint32_t occurrence(uint32_t column) const { return occurrence_[column]; }
  void clear();

 private:
  struct name_slot {
    std::vector<uint32_t> columns;  // column per occurrence within a cell
    uint64_t stamp = 0;  // row of the last occurrence count
    uint32_t count = 0;
  };
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, name_slot, hash, std::equal_to<>> slots_;
  std::vector<std::string> column_names_;
  std::vector<uint32_t> occurrence_;  // per column
};

// What a parsing worker makes of one channel's cells in a block of rows,
// on its own: the block's cells checked against one another and summarised
// as if the channel started there (lines count from 1 at the block's first
// row), and their records, with the block's own list columns. The main
// thread then merges it in row order (channel_cells::fits, absorb).
struct block_part {
  bool fits = false;  // every cell fits the block's earlier ones
  bool recorded = false;  // `records` holds the cells' records
  channel_summary sum;
  uint8_t narrowings = 0;  // steps of sum.kinds from the options' kinds
  uint8_t narrow_kinds[4] = {};  // the kinds after each step
  uint32_t narrow_line[4] = {};
  column_namer columns;
  std::vector<char> records;
  std::vector<uint32_t> cell_columns;  // scratch
  std::vector<char> rec;  // scratch
};

class channel_cells {
 public:
  // With `early`, frames are also assembled into early chunks.
  channel_cells(std::string name, const channel_options& opt, scratch_file& scratch,
                size_t block_bytes, bool status_columns, early_compression* early = nullptr);

  const std::string& name() const { return name_; }
  const channel_options& options() const { return opt_; }
  const channel_summary& summary() const { return sum_; }
  const scratch_stream& stream() const { return stream_; }
  bool status_columns() const { return status_columns_; }
  // Frames kept out of the records (they are in early chunks, or came back
  // from them), in row order.
  const scratch_stream& side() const { return side_; }
  // After the last row of `rows`: decides whether the channel's early chunks
  // are written as they are. Throws std::runtime_error.
  void settle_early(uint64_t rows);
  // The early chunks that are written as they are, or null.
  const early_pixels* early_used() const { return early_used_ ? early_.get() : nullptr; }
  // Names of the list columns of a channel of named lists, in column order.
  const std::vector<std::string>& column_names() const { return names_.names(); }

  // The datasets of a spectrum written from early chunks, or null.
  const early_spectrum* early_spectrum_used() const {
    return spectrum_used_ ? spectrum_.get() : nullptr;
  }

  // Frames or spectra of this channel go to early chunks: its records are
  // made here.
  bool takes_early() const { return early_ != nullptr || spectrum_ != nullptr; }
  early_pixels* early() { return early_.get(); }
  early_spectrum* spectrum() { return spectrum_.get(); }

  // The block's cells of one channel (cell r at cells[r * stride], its
  // statuses at statuses[2 * r * stride], null without status columns) into
  // `p`; with `records`, their records too. Runs on any thread.
  static void digest(block_part& p, const channel_options& opt, bool status_columns, bool records,
                     const cell* cells, size_t stride, size_t rows, const cell_store& store,
                     const std::string_view* lines, const uint32_t* statuses);
  // Whether every cell of the digested block fits the channel's cells so far.
  bool fits(const block_part& p) const;
  // Adds the cells of a fitting block whose first row is line `line0 + 1`;
  // false when its records cannot be taken as they are (then commit() each
  // cell, and nothing was changed that this would not change).
  bool absorb(const block_part& p, uint64_t rows, uint64_t line0);

  // Whether the cell fits the channel's earlier cells; the reason in `why`.
  bool check(const cell& c, const cell_store& store, std::string& why) const;
  // Adds a checked cell of line `line_no`.
  void commit(const cell& c, const cell_store& store, std::string_view line, uint64_t line_no,
              uint32_t block_status, uint32_t chan_status);

  // The kind the channel is written as, from all its cells.
  channel_kind resolve() const;
  // Whether a value cell of this one_value class is written as a list entry.
  bool one_value_is_list(one_value v) const;

 private:
  std::string name_;
  channel_options opt_;
  scratch_stream stream_;
  bool status_columns_;
  channel_summary sum_;
  column_namer names_;
  std::vector<char> rec_;  // record being built
  std::vector<uint32_t> columns_;  // list columns of the named groups of a cell
  uint64_t rows_ = 0;
  scratch_stream side_;
  std::unique_ptr<early_pixels> early_;
  bool early_used_ = false;
  std::unique_ptr<early_spectrum> spectrum_;
  bool spectrum_used_ = false;
};

// After the last of `rows`: the early chunks finished, every channel's
// layout settled, and the last chunks of the channels that keep their early
// ones sent to compression together. `early` may be null. Throws
// std::runtime_error.
void settle_channels(early_compression* early,
                     const std::vector<std::unique_ptr<channel_cells>>& channels, uint64_t rows);

}  // namespace h5c

#endif
