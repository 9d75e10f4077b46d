// One row of the output table per event.
#ifndef KVO3_EVENT_ROW_H
#define KVO3_EVENT_ROW_H

#include "kvo3_host.h"

namespace kvo3 {

struct plugin_run;

// Returns 0 when the row is complete, -1 after a failed host query.
int write_event_row(kvo3_daq_getdata* data, plugin_run& run);

}  // namespace kvo3

#endif
