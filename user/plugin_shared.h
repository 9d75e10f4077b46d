// What the plug-in's modules share beyond the exported variables: the run
// (its settings and the writer of its output table), the .bin files known to
// hold whole frames and the number of channels the pulse-number lists hold.
#ifndef KVO3_PLUGIN_SHARED_H
#define KVO3_PLUGIN_SHARED_H

#include <cstdint>
#include <type_traits>
#include <vector>

#include "kvo3_daq_user.h"
#include "settings.h"
#include "text_writer.h"

// Pulse-number lists exist for this many channel indices.
inline constexpr int kvo3_max_channels = static_cast<int>(std::extent_v<decltype(eventids)>);
static_assert(std::extent_v<decltype(eventids64)> == std::extent_v<decltype(eventids)>);

namespace kvo3 {
// What the hooks keep from the start of a run to its end, handed to the
// modules that write the run's outputs.
struct plugin_run {
  run_settings settings;  // copied at the start of the run
  text_writer table;  // buffers the output table's text for `fd`
};

// A .bin frame file, by device and inode, known to hold whole frames up to
// `size` bytes.
struct verified_bin {
  uint64_t dev;
  uint64_t ino;
  uint64_t size;
};
// The .bin files this process has checked or appended to.
extern std::vector<verified_bin> verified_bins;
}  // namespace kvo3

#endif
