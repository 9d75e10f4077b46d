// The stand-in's raw headers and EqData, which the host interface only
// declares, and the event accessor's state.
#ifndef STANDIN_OBJECTS_H
#define STANDIN_OBJECTS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_signatures.h"
#include "kvo3_host.h"
#include "run_model.h"
#include "standin_host.h"

namespace standin {
struct accessor_state;

// A raw header handed out after SetProp, under the type the host header
// gives it (host::chan_head, ...). Each stands for the accessor's current
// channel selection and leads back to the accessor that made it.
struct raw_header {
  accessor_state* owner = nullptr;
};
}  // namespace standin

// Control-system data of one channel, as the conversion functions make it.
// The accessor owns it; the next conversion overwrites it.
class EqData {
 public:
  std::string channel;  // full name the channel was selected with
  int generation = 0;  // 2010 or 2024: the conversion that filled it
  int type = 0;  // the channel's data type
  uint64_t pulse = 0;  // the channel's server-block pulse number
  int length = 0;  // the channel's data length
};

namespace standin {

// What a conversion's answer adds to a host trace's sum (host_trace.h).
inline uint64_t eqdata_answer(int r, EqData* const* out) {
  uint64_t a = static_cast<uint64_t>(r);
  if (out && *out)
    a += static_cast<uint64_t>((*out)->type) + (*out)->pulse +
         static_cast<uint64_t>((*out)->length) + static_cast<uint64_t>((*out)->generation) +
         (*out)->channel.size();
  return a;
}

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

  raw_header chan_head;
  raw_header srvb_2010;
  raw_header srvb_2024;
  EqData eqdata;

  // SetProp lookup for events with many channels, built for one channel
  // layout (the full names in order) and kept while the events repeat it:
  // at an event's first SetProp its names are compared with `layout` and the
  // lookup is built again only if they differ.
  std::vector<std::string> layout;
  // (name up to its first NUL, index of the first channel of that name),
  // sorted by name, one entry per name; views into `layout`.
  std::vector<std::pair<std::string_view, uint32_t>> index;
  // Per channel of the layout: the index of the first channel of its name.
  std::vector<uint32_t> first_of;
  bool layout_checked = false;  // the current event's names were compared
  std::size_t next = 0;  // where the next name is looked for first: after the last found
};

// Events with at most this many channels are searched linearly.
inline constexpr std::size_t linear_lookup_limit = 8;

}  // namespace standin

#endif
