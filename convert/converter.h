// The conversion of an HDF5-layout table into an HDF5 file.
#ifndef KVO3_H5CONVERT_CONVERTER_H
#define KVO3_H5CONVERT_CONVERTER_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "channel_cells.h"
#include "h5_output.h"

namespace h5c {

struct convert_options {
  std::string input;
  std::string output;
  bool skip_bad_rows = false;
  compression comp;
  std::map<std::string, channel_options> channels;  // by full channel name
  bool progress = false;  // a progress line on standard error
  std::string options_text;  // the options as given, for the file's converter_options
};

struct convert_result {
  uint64_t rows = 0;  // rows written
  uint64_t bad_rows = 0;  // rows skipped
  size_t channels = 0;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
};

// Reads the table and writes the file under a temporary name that is renamed
// to `output` when complete. Messages go to standard error. Returns 0, or 1
// when the conversion failed (then no file is left under either name).
int convert(const convert_options& opt, convert_result& result);

}  // namespace h5c

#endif
