// Reading an HDF5-layout table: lines, the header row, and the rows.
#ifndef KVO3_H5CONVERT_TABLE_READER_H
#define KVO3_H5CONVERT_TABLE_READER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cell_parser.h"

namespace h5c {

// Longest ISO date the plug-in writes (its date buffer holds 63 characters).
constexpr size_t iso_date_max = 63;

struct table_header {
  bool status_columns = false;  // EvHeadStatus, SrvBlockStatus, ChanStatus
  std::vector<std::string> channels;  // full channel names, in column order
  size_t columns() const {
    return 3 + (status_columns ? 1 + 3 * channels.size() : channels.size());
  }
};

// Parses the header row. Throws table_error.
table_header parse_header(std::string_view line);

// The event columns of one row.
struct row_fields {
  uint64_t number = 0;  // event number
  uint32_t time_sec = 0;
  uint32_t time_usec = 0;
  uint32_t date_offset = 0;  // ISO date within the line
  uint32_t date_size = 0;
  uint32_t status = 0;  // event status (status columns only)
};

// Parses one row: its event columns into `f`, with status columns the
// server-block and channel status of channel i into statuses[2i] and
// statuses[2i+1], and the cells into cells[0 .. channels-1], their values
// into `store`. Throws table_error.
void parse_row(const table_header& header, std::string_view line, row_fields& f, uint32_t* statuses,
               cell* cells, cell_store& store);

}  // namespace h5c

#endif
