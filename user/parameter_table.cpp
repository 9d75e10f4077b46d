/*
 * Keeps one entry per channel and allocates its header arrays only when a cell first asks for a
 * record. The record functions return pointers into those arrays for the caller to fill, and
 * collect_parameters later lists the entries that have an array. nchans must not change between
 * making and releasing the table, since both loops rely on it.
 */
#include "parameter_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin_shared.h"

namespace kvo3 {

namespace {

template <class Record>
Record* zeroed(int count) {
  return static_cast<Record*>(std::calloc(static_cast<std::size_t>(count), sizeof(Record)));
}

// Grows a frame array of `from` records to `to`, keeping its records; on
// failure the array is released (a later frame makes it again).
void grow_frames(dim_params& e, int from, int to) {
  if (e.iparams == nullptr || from >= to) return;
  kvo3_image_ext_frame_head* grown = zeroed<kvo3_image_ext_frame_head>(to);
  if (grown != nullptr && from > 0)
    std::memcpy(grown, e.iparams,
                static_cast<std::size_t>(from) * sizeof(kvo3_image_ext_frame_head));
  // Freed even when the allocation failed, so a frame array never holds fewer records than the
  // raised num.
  std::free(e.iparams);
  e.iparams = grown;
}

}  // namespace

void make_parameter_table(run_state& state) {
  state.spectprms = zeroed<dim_params>(state.nchans);
  if (state.spectprms == nullptr) {
    std::printf("Failed to create spectrum parameters structures\n");
    return;
  }
  for (int i = 0; i < state.nchans; ++i) {
    // The name is borrowed from the channel table, so release_parameter_table leaves it alone.
    state.spectprms[i].name = state.chans[i];
    state.spectprms[i].num = state.subchans[i];
  }
}

void release_parameter_table(run_state& state) {
  if (state.spectprms == nullptr) return;
  for (int i = 0; i < state.nchans; ++i) {
    std::free(state.spectprms[i].params);
    std::free(state.spectprms[i].iparams);
  }
  std::free(state.spectprms);
  state.spectprms = nullptr;
}

kvo3_spect_header_2010* spectrum_record(dim_params* table, int i, int members, int m) {
  if (table == nullptr) return nullptr;
  dim_params& e = table[i];
  // With num 1 and members 3, the old spectrum headers are dropped, the frame array grows from 1
  // to 3 and num becomes 3. Growing comes before the update because it needs the old count.
  // Pointers returned earlier for this entry become invalid.
  if (e.num < members) {
    std::free(e.params);
    grow_frames(e, e.num, members);
    e.num = members;
    e.params = zeroed<kvo3_spect_header_2010>(e.num);
  } else if (e.params == nullptr) {
    // Sized by num, which may exceed members; this also retries after a failed allocation.
    e.params = zeroed<kvo3_spect_header_2010>(e.num);
  }
  return e.params != nullptr ? &e.params[m] : nullptr;
}

kvo3_image_ext_frame_head* frame_record(dim_params* table, int i) {
  if (table == nullptr) return nullptr;
  dim_params& e = table[i];
  if (e.num < 1) {
    // No spectrum array: that would hold num (at least 1) records.
    std::free(e.iparams);
    e.num = 1;
    e.iparams = zeroed<kvo3_image_ext_frame_head>(e.num);
  } else if (e.iparams == nullptr) {
    e.iparams = zeroed<kvo3_image_ext_frame_head>(e.num);
  }
  return e.iparams;
}

void collect_parameters(const run_state& state, std::vector<dim_params*>& dims) {
  if (state.spectprms == nullptr) return;
  for (int i = 0; i < state.nchans; ++i) {
    dim_params& e = state.spectprms[i];
    if (e.name != nullptr && e.num != 0 && (e.params != nullptr || e.iparams != nullptr))
      dims.push_back(&e);
  }
}

}  // namespace kvo3
