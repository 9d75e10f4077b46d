// Writing what was read: the events group and one group per channel.
#ifndef KVO3_H5CONVERT_CHANNEL_WRITER_H
#define KVO3_H5CONVERT_CHANNEL_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

#include "channel_cells.h"
#include "h5_output.h"
#include "scratch_store.h"

namespace h5c {

// The events stream holds one event record (record_codec.h) per row.
struct events_info {
  const scratch_stream* stream = nullptr;
  uint64_t rows = 0;
  size_t date_size = 0;  // longest ISO date
  bool status_columns = false;
};

void write_events(h5_file& f, const events_info& ev);

// Writes channel `ch` (table column `index`) as the group `group_name`.
void write_channel(h5_file& f, hid_t channels, const std::string& group_name, int index,
                   const channel_cells& ch, uint64_t rows);

// A group name for a channel name: '/' and control characters become '_',
// bytes of invalid UTF-8 too; empty, "." and ".." get a leading '_'.
std::string safe_group_name(const std::string& channel_name);

// Group names for all channels, made unique with "~2", "~3", ... in column order.
std::vector<std::string> group_names(const std::vector<std::string>& channel_names);

}  // namespace h5c

#endif
