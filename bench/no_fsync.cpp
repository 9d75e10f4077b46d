// Preloaded (LD_PRELOAD) by tools/bench-convert.sh into one timed run of the
// converter: fsync and fdatasync do nothing, so that the run's time against
// a normal run is what syncing the output costs.
#include <unistd.h>

extern "C" int fsync(int) noexcept { return 0; }
extern "C" int fdatasync(int) noexcept { return 0; }
