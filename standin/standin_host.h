// The stand-in host's objects over a run model: the two reader classes and
// the event accessor, as the host hands them to the plug-in.
#ifndef STANDIN_HOST_H
#define STANDIN_HOST_H

#include <memory>
#include <vector>

#include "kvo3_host.h"
#include "run_model.h"

namespace standin {

// Reader state shared by both generations' reader classes.
struct reader_state {
  explicit reader_state(run_model& m);
  run_model& model;
  std::vector<chan_descr_2010> descr_storage;
  std::vector<chan_descr_2010*> descr;
  // get_descr_list() calls. The stand-in itself never reads it: it is how a
  // test host sees that the plug-in asks for the list once, and only for
  // its XML step (the reader classes are host types a test cannot wrap).
  int descr_list_calls = 0;
};

class reader_2010 : public kvo3_daq_reader_2010 {
 public:
  explicit reader_2010(run_model& m) : state(m) {}
  reader_state state;
};

class reader_2024 : public kvo3_daq_reader_2024 {
 public:
  explicit reader_2024(run_model& m) : state(m) {}
  reader_state state;
};

struct accessor_state;

// Event accessor positioned on one event at a time.
class event_accessor : public kvo3_daq_getdata {
 public:
  event_accessor();
  ~event_accessor();
  event_accessor(const event_accessor&) = delete;
  event_accessor& operator=(const event_accessor&) = delete;

  // Positions the accessor on `ev` (kept by reference until the next call)
  // and clears the channel selection.
  void set_event(event_data& ev);

  accessor_state& state() { return *state_; }

 private:
  std::unique_ptr<accessor_state> state_;
};

}  // namespace standin

#endif
