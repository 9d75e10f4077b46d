// The stand-in's definitions of the records that the host interface only
// declares (raw headers, EqData) and the event accessor's state.
#ifndef STANDIN_OBJECTS_H
#define STANDIN_OBJECTS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvo3_host.h"
#include "run_model.h"
#include "standin_host.h"

namespace standin {
struct accessor_state;
}

// Raw headers handed out after SetProp. Each stands for the accessor's
// current channel selection and leads back to the accessor that made it.
struct kvo3_chan_header_2010 {
  standin::accessor_state* owner = nullptr;
};
struct kvo3_srvb_header_2010 {
  standin::accessor_state* owner = nullptr;
};
struct kvo3_srvb_header_2024 {
  standin::accessor_state* owner = nullptr;
};

// Control-system data of one channel, as the conversion functions make it.
// The accessor owns it; the next conversion overwrites it.
class EqData {
 public:
  std::string channel;  // full name the channel was selected with
  int generation = 0;   // 2010 or 2024: the conversion that filled it
  int type = 0;         // the channel's data type
  uint64_t pulse = 0;   // the channel's server-block pulse number
  int length = 0;       // the channel's data length
};

namespace standin {

struct accessor_state {
  accessor_state();
  accessor_state(const accessor_state&) = delete;
  accessor_state& operator=(const accessor_state&) = delete;

  event_data* ev = nullptr;
  // Block that GetServBlockInfo(_2024) answers: the one selected by
  // SetImage/SetFast, then the channel's own after SetProp; null: none.
  const server_block* block = nullptr;
  // Selected channel; points at `empty` for a name the event lacks.
  channel_data* chan = nullptr;
  bool selected = false;  // SetProp was called in this event
  // Implicit channel answering for names the event does not list.
  channel_data empty;

  kvo3_chan_header_2010 chan_head;
  kvo3_srvb_header_2010 srvb_2010;
  kvo3_srvb_header_2024 srvb_2024;
  EqData eqdata;

  // SetProp lookup for events with many channels: (name, index) sorted,
  // built at the event's first SetProp. Capacity is reused across events.
  std::vector<std::pair<std::string_view, uint32_t>> index;
  bool index_built = false;
};

// Events with at most this many channels are searched linearly.
inline constexpr std::size_t linear_lookup_limit = 8;

}  // namespace standin

#endif
