// The converted file's description for viewers that follow the NeXus
// conventions: the root an NXroot whose `default` is /entry, an NXentry with
// the run's first and last event times, the program and the table's name,
// and per channel an NXdata group of hard links to the channel's datasets.
#ifndef KVO3_H5CONVERT_NEXUS_ENTRY_H
#define KVO3_H5CONVERT_NEXUS_ENTRY_H

#include <cstdint>
#include <string>
#include <vector>

#include "h5_output.h"

namespace h5c {

struct nexus_run {
  std::vector<std::string> groups;  // the channels' groups in /channels, table order
  std::vector<std::string> names;  // their full channel names
  uint64_t rows = 0;
  std::string table;  // the input table's name
};

// Adds /entry and the root's NeXus attributes to a file whose /events and
// /channels are written and whose chunks are flushed. Throws std::runtime_error.
void write_nexus_entry(h5_file& f, const nexus_run& run);

// Formats microseconds since the epoch as ISO 8601 in UTC
// ("2010-03-15T12:00:00.000123+00:00").
std::string iso8601_utc(uint64_t usec_since_epoch);

}  // namespace h5c

#endif
