// What the plug-in's modules share beyond the exported variables: the
// writer of the output table, the .bin files known to hold whole frames and
// the number of channels the pulse-number lists hold.
#ifndef KVO3_PLUGIN_SHARED_H
#define KVO3_PLUGIN_SHARED_H

#include <cstdint>
#include <type_traits>
#include <vector>

#include "kvo3_daq_user.h"

// Pulse-number lists exist for this many channel indices.
inline constexpr int kvo3_max_channels = static_cast<int>(std::extent_v<decltype(eventids)>);
static_assert(std::extent_v<decltype(eventids64)> == std::extent_v<decltype(eventids)>);

namespace kvo3 {
class text_writer;
// Writer of the output table (on `fd`).
extern text_writer table;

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
