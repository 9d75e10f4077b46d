// What a cell writer may use of the row, and the cell writers by data type.
#ifndef KVO3_CELLS_H
#define KVO3_CELLS_H

#include <cstdint>

#include "host_calls.h"
#include "settings.h"
#include "text_writer.h"

namespace kvo3 {

// A channel's data type, as the host's SetProp() gives it.
enum class data_type : int {
  marker = 1,  // a channel that is present, nothing more
  value = 2,  // one value, or a list of name-value pairs
  spectrum = 3,  // one or more members of values
  image = 4,  // a camera frame
  eqdata = 5,  // control-system data the host converts
};

// Whether a channel of this type has its pulse number recorded.
constexpr bool records_pulse(data_type t) {
  return t == data_type::marker || t == data_type::value || t == data_type::spectrum ||
         t == data_type::image;
}

// Everything a cell writer reads: the row's channel, the run's settings and
// the writer the cell's text goes to.
struct cell_context {
  kvo3_daq_getdata* accessor;  // positioned on the channel
  int channel_index;  // in the channel table
  char* name;  // the channel's name in the channel table
  bool convert;  // float values written as their 32-bit patterns ("-fti")
  char* stored_name;  // the channel's name as the event stores it
  host::chan_head chan_header;  // the channel's sub-header
  unsigned event_2010;  // 2010 event number (0 in 2024 events)
  uint64_t event_2024;  // 2024 event number (0 in 2010 events)
  const run_settings& settings;
  text_writer& out;
  dim_params* parameters = nullptr;  // the parameter table; null: none kept
};

// "Not found" (tab layout) or "[]" (HDF5 layout).
void write_default_cell(const cell_context& c);

void write_marker_cell(const cell_context& c);  // data_type::marker
void write_value_cell(const cell_context& c);  // data_type::value
void write_spectrum_cell(const cell_context& c);  // data_type::spectrum
void write_image_cell(const cell_context& c);  // data_type::image
void write_eqdata_cell(const cell_context& c);  // data_type::eqdata

}  // namespace kvo3

#endif
