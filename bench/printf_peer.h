// The straightforward forms of the per-event hook, for comparison: the same
// host queries and the same bytes as the plug-in's row, every formatted piece
// made by snprintf in a 256-byte buffer and handed to the stream with fputs,
// or (`direct`) written by fprintf straight on the stream, a list's separator
// in the same call.
// It covers what the benchmark's runs use: the tab and HDF5 layouts, the
// marker, value, spectrum, image and control-system cells, no status
// columns, no conversion list, no bad channels, no image files, no XML
// capture, no zero check.
#ifndef KVO3_BENCH_PRINTF_PEER_H
#define KVO3_BENCH_PRINTF_PEER_H

#include <cstdio>
#include <string>
#include <vector>

#include "kvo3_host.h"

namespace bench {

struct peer_settings {
  bool hdf5 = false;  // "-hdf5"
  bool dallval = false;  // "-dumpall"
  bool nostat = false;  // "-nostat"
  bool nonvn = false;  // "-nonvn"
  int samples = 100;  // from nbunch
  bool direct = false;  // fprintf on the stream instead of snprintf + fputs
};

struct peer_channel {
  std::string name;
  int sub = -1;
};

// One row for the event `data` is positioned on; returns 0 or -1 as the hook.
int peer_event_row(kvo3_daq_getdata* data, const std::vector<peer_channel>& chans, const peer_settings& s,
                   std::FILE* out);

}  // namespace bench

#endif
