// Reading an HDF5-layout table: lines, the header row, and the rows.
#ifndef KVO3_H5CONVERT_TABLE_READER_H
#define KVO3_H5CONVERT_TABLE_READER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cell_parser.h"

namespace h5c {

// Reads a file line by line through one buffer that grows to the longest line.
class line_reader {
 public:
  explicit line_reader(int fd);
  // The next line without its '\n'; false at the end of the file. Throws
  // std::runtime_error when the file cannot be read.
  bool next(std::string_view& line);
  uint64_t line_number() const { return line_number_; }
  uint64_t bytes_consumed() const { return consumed_; }

 private:
  bool fill();

  int fd_;
  std::vector<char> buf_;
  size_t begin_ = 0;  // unread text is buf_[begin_, end_)
  size_t end_ = 0;
  bool eof_ = false;
  uint64_t line_number_ = 0;
  uint64_t consumed_ = 0;
};

// Longest ISO date the plug-in writes (its date buffer holds 63 characters).
constexpr size_t iso_date_max = 63;

struct table_header {
  bool status_columns = false;        // EvHeadStatus, SrvBlockStatus, ChanStatus
  std::vector<std::string> channels;  // full channel names, in column order
  size_t columns() const { return 3 + (status_columns ? 1 + 3 * channels.size() : channels.size()); }
};

// Parses the header row. Throws table_error.
table_header parse_header(std::string_view line);

// One parsed row; the cells' values live in `store`.
struct table_row {
  uint64_t number = 0;  // event number
  uint32_t time_sec = 0;
  uint32_t time_usec = 0;
  std::string_view iso_date;
  uint32_t status = 0;  // event status (status columns only)
  std::vector<uint32_t> block_status;  // per channel (status columns only)
  std::vector<uint32_t> chan_status;
  std::vector<cell> cells;  // per channel
  cell_store store;
};

// Parses one row after the header's columns into `row`. Throws table_error.
void parse_row(const table_header& header, std::string_view line, table_row& row);

}  // namespace h5c

#endif
