// Generated events: event k of a generated part, made from the part's seed
// alone, and the walk over all events of a run (explicit and generated) that
// keeps the memory of one generated event whatever the run's length.
#ifndef STANDIN_GENERATOR_H
#define STANDIN_GENERATOR_H

#include <cstdint>

#include "run_model.h"

namespace standin {

// Fills `ev` with event k (from 0) of `part`. Every field is rewritten; the
// storage `ev` already holds (names, values, frame buffers) is reused, so
// filling one event after another allocates nothing once sizes are reached.
void generate_event(const generated_part& part, uint64_t k, event_data& ev);

// Number of events of the run, generated ones included.
uint64_t event_total(const run_model& m);

// The run's events in file order. Generated events are made one at a time
// into one event object that the source reuses.
class event_source {
 public:
  explicit event_source(run_model& m) : m_(m) {}
  event_source(const event_source&) = delete;
  event_source& operator=(const event_source&) = delete;

  // The next event, valid until the next call; null after the last one.
  event_data* next();

 private:
  run_model& m_;
  std::size_t explicit_ = 0;  // next explicit event
  std::size_t part_ = 0;  // current generated part
  uint64_t k_ = 0;  // next event of the current part
  event_data scratch_;
};

}  // namespace standin

#endif
