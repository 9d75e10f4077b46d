// What the plug-in's modules share: the run (its settings, the writer of its
// output table and its view of the run-state variables), the .bin files
// known to hold whole frames and the number of channels the pulse-number
// lists hold.
#ifndef KVO3_PLUGIN_SHARED_H
#define KVO3_PLUGIN_SHARED_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "kvo3_host.h"
#include "options.h"
#include "settings.h"
#include "text_writer.h"

// Pulse-number lists exist for this many channel indices.
inline constexpr int kvo3_max_channels = 4096;

namespace kvo3 {
// The run-state variables the host may read at any time, by reference: the
// modules read and write them through this view only (kvo3_daq_user.cpp
// binds it to the exported variables).
struct run_state {
  int& nchans;  // entries of the channel table
  char**& chans;  // channel names
  int*& subchans;  // sub-channel numbers, negative for none
  int*& do_conv;  // float-to-int flags; null: none converted
  dim_params*& spectprms;  // the parameter table (parameter_table.h)
  FILE*& fd;  // output table stream
  FILE*& fdids;  // event-ID file stream while it is written
  std::vector<int> (&eventids)[kvo3_max_channels];  // pulse numbers, 2010 events
  std::vector<uint64_t> (&eventids64)[kvo3_max_channels];  // pulse numbers, 2024 events
  uint64_t& first_event;  // first nonzero event number; 0: none yet
  uint64_t& last_event;  // number of the latest event
  int& bad_chans;  // (event, channel) pairs with a nonzero status
};

// What the hooks keep from the start of a run to its end, handed to the
// modules that write the run's outputs.
struct plugin_run {
  run_state state;  // the exported run-state variables
  option_targets options;  // the exported settings variables the option words set
  run_settings settings;  // copied at the start of the run
  text_writer table;  // buffers the output table's text for `state.fd`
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
