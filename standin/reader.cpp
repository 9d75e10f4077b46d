// The reader classes of both generations over a run model.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "generator.h"
#include "host_signatures.h"
#include "standin_host.h"

namespace standin {

namespace {

// Zeroing the whole record first means the copied name always ends in a NUL. At most sizeof
// daq_name - 1 bytes are copied, so a name that fills the array or exceeds it loses its tail.
void fill_descriptor(chan_descr_2010& d, std::string_view name) {
  std::memset(&d, 0, sizeof d);
  const std::size_t n = std::min(name.size(), sizeof d.daq_name - 1);
  std::memcpy(d.daq_name, name.data(), n);
}

int clamp_count(std::size_t n) {
  return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

// A count given in the model wins over the table size and may disagree with it. With a count of 5
// over 3 entries, indexes 3 and 4 are still asked for, and channel_name answers null for them.
int channel_count(const run_model& m) {
  return m.channel_count ? *m.channel_count : clamp_count(m.channels.size());
}

// The total is 64-bit because generated parts can hold more events than an int; a larger total is
// reported as INT_MAX rather than wrapping negative.
int event_count(const run_model& m) {
  if (m.events_count) return *m.events_count;
  const uint64_t n = event_total(m);
  return n > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

// Null when the reader has no name for index i; *sub is then left alone.
char* channel_name(run_model& m, int i, int* sub) {
  if (i < 0 || static_cast<std::size_t>(i) >= m.channels.size()) return nullptr;
  channel_entry& e = m.channels[static_cast<std::size_t>(i)];
  if (!e.has_name) return nullptr;
  if (sub) *sub = e.sub;
  // The pointer leads into the model's own string, so it holds only while that name and the
  // channel table stay unchanged.
  return e.name.data();
}

}  // namespace

// Keeps a reference to the model, which must outlive the reader. The descriptors are built once
// here, so later changes to the channel table do not reach them.
reader_state::reader_state(run_model& m) : model(m) {
  if (m.descriptors) {
    // An explicit list is taken as it stands: duplicates remain, and an empty list gives no
    // descriptors instead of the default ones.
    descr_storage.resize(m.descriptors->size());
    for (std::size_t i = 0; i < descr_storage.size(); ++i)
      fill_descriptor(descr_storage[i], (*m.descriptors)[i]);
  } else {
    // One descriptor per distinct named channel, in table order.
    std::unordered_set<std::string_view> seen;
    for (const channel_entry& e : m.channels) {
      // Names are compared in full, before truncation. Entries A, B, A give two descriptors, A and
      // B.
      if (!e.has_name || !seen.insert(e.name).second) continue;
      descr_storage.emplace_back();
      fill_descriptor(descr_storage.back(), e.name);
    }
  }
  descr.reserve(descr_storage.size());
  // Pointers are taken only once the storage has its final size, since emplace_back may move the
  // elements.
  for (chan_descr_2010& d : descr_storage) descr.push_back(&d);
}

}  // namespace standin

using standin::reader_2010;
using standin::reader_2024;

// The stand-in's readers are the only instances of these classes.
int kvo3_daq_reader_2010::get_number_of_channels()
    KVO3_QUALS_kvo3_daq_reader_2010_get_number_of_channels {
  // The const_cast lets the body compile whether or not the qualifier macro makes the method
  // const.
  return standin::channel_count(
      static_cast<reader_2010*>(const_cast<kvo3_daq_reader_2010*>(this))->state.model);
}
int kvo3_daq_reader_2010::get_number_of_events() KVO3_QUALS_kvo3_daq_reader_2010_get_number_of_events {
  return standin::event_count(
      static_cast<reader_2010*>(const_cast<kvo3_daq_reader_2010*>(this))->state.model);
}
int kvo3_daq_reader_2010::get_number_of_empty_events()
    KVO3_QUALS_kvo3_daq_reader_2010_get_number_of_empty_events {
  return static_cast<reader_2010*>(const_cast<kvo3_daq_reader_2010*>(this))->state.model.empty_events;
}
standin::host::channel_name_ptr kvo3_daq_reader_2010::get_channel_name(int i, int* sub)
    KVO3_QUALS_kvo3_daq_reader_2010_get_channel_name {
  return standin::channel_name(
      static_cast<reader_2010*>(const_cast<kvo3_daq_reader_2010*>(this))->state.model, i, sub);
}
std::vector<chan_descr_2010*>* kvo3_daq_reader_2010::get_descr_list()
    KVO3_QUALS_kvo3_daq_reader_2010_get_descr_list {
  standin::reader_state& s =
      static_cast<reader_2010*>(const_cast<kvo3_daq_reader_2010*>(this))->state;
  ++s.descr_list_calls;
  // The list belongs to the reader, and every call returns the same vector.
  return &s.descr;
}

int kvo3_daq_reader_2024::get_number_of_channels()
    KVO3_QUALS_kvo3_daq_reader_2024_get_number_of_channels {
  return standin::channel_count(
      static_cast<reader_2024*>(const_cast<kvo3_daq_reader_2024*>(this))->state.model);
}
int kvo3_daq_reader_2024::get_number_of_events() KVO3_QUALS_kvo3_daq_reader_2024_get_number_of_events {
  return standin::event_count(
      static_cast<reader_2024*>(const_cast<kvo3_daq_reader_2024*>(this))->state.model);
}
int kvo3_daq_reader_2024::get_number_of_empty_events()
    KVO3_QUALS_kvo3_daq_reader_2024_get_number_of_empty_events {
  return static_cast<reader_2024*>(const_cast<kvo3_daq_reader_2024*>(this))->state.model.empty_events;
}
standin::host::channel_name_ptr_2024 kvo3_daq_reader_2024::get_channel_name(int i, int* sub)
    KVO3_QUALS_kvo3_daq_reader_2024_get_channel_name {
  return standin::channel_name(
      static_cast<reader_2024*>(const_cast<kvo3_daq_reader_2024*>(this))->state.model, i, sub);
}
std::vector<chan_descr_2010*>* kvo3_daq_reader_2024::get_descr_list()
    KVO3_QUALS_kvo3_daq_reader_2024_get_descr_list {
  standin::reader_state& s =
      static_cast<reader_2024*>(const_cast<kvo3_daq_reader_2024*>(this))->state;
  ++s.descr_list_calls;
  // This generation also hands out 2010 descriptors, built by the same reader_state constructor.
  return &s.descr;
}
