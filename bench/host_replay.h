// The plug-in-free caller: makes the host calls of a recorded event again
// (standin/host_trace.h), with the same arguments and outputs asked for.
#ifndef BENCH_HOST_REPLAY_H
#define BENCH_HOST_REPLAY_H

#include <cstdint>

#include "host_trace.h"
#include "standin_host.h"

namespace bench {

// Makes the calls of `t` on `acc` (positioned on the event) in their order
// and returns the sum of the answers, as host_trace::sum counts it.
uint64_t replay_host_calls(standin::host_trace& t, standin::event_accessor& acc);

}  // namespace bench

#endif
