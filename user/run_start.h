// Start of run: options, channel table, output table and its header row,
// parameter table.
#ifndef KVO3_RUN_START_H
#define KVO3_RUN_START_H

#include "kvo3_host.h"

namespace kvo3 {

struct plugin_run;

// Returns 0, or -1 (no reader), -2 (no channels, or more than the
// pulse-number lists hold), -3 (allocation), -4 (unnamed channel),
// -5 (output table cannot be opened).
// The options are parsed, then copied into `run`'s settings.
int start_run(int argc, char** argv, kvo3_daq_reader_2010* reader, plugin_run& run);
int start_run(int argc, char** argv, kvo3_daq_reader_2024* reader, plugin_run& run);

}  // namespace kvo3

#endif
