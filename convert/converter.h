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
#include "exit_status.h"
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

// A message of the conversion: a fault of the table at file:line:column, or
// the program's own message.
struct diagnostic {
  std::string file;  // the table as shown; "": a message of the program's own
  uint64_t line = 0;  // 0: no line
  size_t column = 0;  // 1-based; 0: no column
  std::string message;
};

// How a conversion ended: its exit status and, when it failed, why.
struct convert_status {
  exit_status status = exit_status::converted;
  diagnostic fault;
  // A second message of the program's own, such as "conversion stopped; no
  // output written"; "": none.
  std::string outcome;
  bool ok() const { return status == exit_status::converted; }
};

// What the program is told while a conversion runs; each call may show it.
class convert_observer {
 public:
  virtual ~convert_observer() = default;
  // `bytes` of `total` (0: unknown) read, `rows` rows kept.
  virtual void reading(uint64_t bytes, uint64_t total, uint64_t rows) = 0;
  // Channel `channel` of `channels` is written.
  virtual void writing(size_t channel, size_t channels) = 0;
  // A fault the conversion goes on after: a skipped row, a cut last row left out.
  virtual void noted(const diagnostic& d) = 0;
};

// Reads the table and writes the file under a temporary name that is renamed
// to `output` when complete. "-" as input is standard input (a pipe is
// first copied to an unnamed file in TMPDIR, as the reader needs to seek),
// "-" as output standard output (the file written in TMPDIR, then copied).
// Prints nothing: faults come back in the status (exit_status.h; then no
// file is left under either name), progress and notes go to `observer`.
convert_status convert(const convert_options& opt, convert_result& result,
                       convert_observer& observer);

}  // namespace h5c

#endif
