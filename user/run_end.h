// End of run: statistics, event-ID file, closing the table, XML description.
#ifndef KVO3_RUN_END_H
#define KVO3_RUN_END_H

#include "kvo3_host.h"

namespace kvo3 {

struct plugin_run;

enum class generation { g2010, g2024 };

// Always returns 0.
int end_run(kvo3_daq_reader_2010* reader, generation gen, plugin_run& run);
int end_run(kvo3_daq_reader_2024* reader, generation gen, plugin_run& run);

}  // namespace kvo3

#endif
