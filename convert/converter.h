// The conversion of an HDF5-layout table into an HDF5 file.
#ifndef KVO3_H5CONVERT_CONVERTER_H
#define KVO3_H5CONVERT_CONVERTER_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "channel_cells.h"
#include "h5_output.h"
#include "scratch_store.h"
#include "table_reader.h"

namespace h5c {

struct convert_options {
  std::string input;
  std::string output;
  bool skip_bad_rows = false;
  compression comp;
  std::map<std::string, channel_options> channels;  // by full channel name
  bool progress = false;  // a progress line on standard error
  std::string options_text;  // the options as given, for the file's converter_options
  bool strict = false;  // a cut last row fails the conversion instead of being left out
  unsigned threads = 1;  // processors to keep busy: parsing workers and compressing threads
};

struct convert_result {
  uint64_t rows = 0;  // rows written
  uint64_t bad_rows = 0;  // rows skipped
  size_t channels = 0;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  uint64_t cut_row = 0;  // line of the last row, left out because it is cut; 0: none
};

// The processors this process may run on (its CPU affinity, as taskset
// and a batch system's CPU binding set it), at least 1.
unsigned usable_processors();

// What was read of a table, to be written.
struct table_contents {
  const table_header* header = nullptr;
  const scratch_stream* events = nullptr;  // one event record per row
  const std::vector<std::unique_ptr<channel_cells>>* channels = nullptr;
  uint64_t rows = 0;
  uint64_t skipped_rows = 0;
  uint64_t cut_row = 0;
  size_t date_size = 0;  // the longest ISO date
  std::string source;  // the table's name
  int64_t source_size = 0;  // its size in bytes when opened (standard input: bytes read)
  std::string source_mtime;  // its modification time, ISO 8601 UTC; "" for a pipe
  std::string options_text;
};

// Writes the attributes, the events and the channels into `f` and closes
// it. `writing(i, n)` is told before channel i of n is written. Throws
// std::runtime_error.
void write_table_file(h5_file& f, const table_contents& c,
                      const std::function<void(size_t, size_t)>& writing);

// Reads the table and writes the file under a temporary name that is renamed
// to `output` when complete. "-" as input is standard input (a pipe is
// first copied to an unnamed file in TMPDIR, as the reader needs to seek),
// "-" as output standard output (the file written in TMPDIR, then copied). Messages go to standard error. Returns 0, or
// the exit status of the failure (exit_status.h; then no file is left
// under either name).
int convert(const convert_options& opt, convert_result& result);

}  // namespace h5c

#endif
