// What a cell writer may use of the row, and the cell writers by data type.
#ifndef KVO3_CELLS_H
#define KVO3_CELLS_H

#include <cstdint>

#include "host_calls.h"

namespace kvo3 {

struct cell_context {
  kvo3_daq_getdata* accessor;  // positioned on the channel
  int channel_index;  // in the channel table
  char* stored_name;  // the channel's name as the event stores it
  host::chan_head chan_header;  // the channel's sub-header
  unsigned event_2010;  // 2010 event number (0 in 2024 events)
  uint64_t event_2024;  // 2024 event number (0 in 2010 events)
  int value_limit;  // spectrum values per member, unless -dumpall
};

// "Not found" (tab layout) or "[]" (HDF5 layout).
void write_default_cell();

void write_marker_cell(const cell_context& c);  // data type 1
void write_value_cell(const cell_context& c);  // data type 2
void write_spectrum_cell(const cell_context& c);  // data type 3
void write_image_cell(const cell_context& c);  // data type 4
void write_eqdata_cell(const cell_context& c);  // data type 5

}  // namespace kvo3

#endif
