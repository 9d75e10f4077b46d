#include "event_row.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "cells.h"
#include "host_calls.h"
#include "plugin_shared.h"
#include "text_format.h"
#include "table_layout.h"
#include "text_writer.h"

namespace kvo3 {

namespace {

// Ends a row broken by a failed query so the next row starts on its own line.
int broken_row(plugin_run& r, const char* message) {
  std::fputs(message, stdout);
  if (!r.settings.no_table) r.table.put('\n');
  return -1;
}

void write_status_column(plugin_run& r, int status) {
  r.table.put(table_layout::status_prefix);
  r.table.put_hex(static_cast<uint32_t>(status));
  if (r.settings.hdf5)
    r.table.put(table_layout::hdf5_separator);
  else
    r.table.put(table_layout::tab_wide_separator);
}

// Appends a pulse number unless it repeats the list's last entry. A list
// that cannot grow loses the number, and says so.
template <typename Pulse>
void record_pulse(std::vector<Pulse>& list, int i, Pulse v) {
  if (!list.empty() && list.back() == v) return;
  try {
    list.push_back(v);
  } catch (const std::bad_alloc&) {
    if constexpr (std::is_same_v<Pulse, int>)
      std::printf("kvo3_user_loop(): failed to record pulse number %d of channel %d !!!\n", v, i);
    else
      std::printf("kvo3_user_loop(): failed to record pulse number %lu of channel %d !!!\n",
                  static_cast<unsigned long>(v), i);
  }
}

// The full name of a channel whose name does not fit in 255 characters, or
// the cut name when there is no memory for it.
char* long_full_name(const run_state& st, int i, std::string& out, char* cut) {
  try {
    out = st.chans[i];
    if (st.subchans[i] >= 0) {
      char digits[16];
      out += ':';
      out.append(digits, format_i64(digits, st.subchans[i]));
    }
    return out.data();
  } catch (const std::bad_alloc&) {
    std::printf("kvo3_user_loop(): failed to form the full name of channel %d !!!\n", i);
    return cut;
  }
}

void write_event_columns(plugin_run& r, unsigned evid, uint64_t evid64, int event_type,
                         unsigned tup, unsigned tlow, const char* iso_time) {
  namespace layout = table_layout;
  text_writer& table = r.table;
  const bool hdf5 = r.settings.hdf5;
  if (!hdf5) {
    const auto name = host::event_name(event_type);
    table.put(layout::list_open);
    table.put(host::text_of(name));
    table.put(layout::list_close);
  }
  if (evid != 0)
    table.put_int(static_cast<int>(evid));
  else
    table.put_uint(evid64);
  if (hdf5)
    table.put(layout::hdf5_separator);
  else
    table.put(layout::tab_time_separator);
  table.put_int(static_cast<int>(tup));
  table.put(layout::time_separator);
  table.put_int(static_cast<int>(tlow));
  const char separator = hdf5 ? layout::hdf5_separator : layout::tab_separator;
  table.put(separator);
  table.put(std::string_view(iso_time, strnlen(iso_time, 63)));
  table.put(separator);
}

}  // namespace

void write_default_cell(const cell_context& c) {
  c.out.put(c.settings.hdf5 ? table_layout::hdf5_empty : table_layout::tab_not_found);
}

namespace {

// The event's header as the row uses it.
struct event_header {
  unsigned evid = 0;  // 2010 event number (0 in 2024 events)
  uint64_t evid64 = 0;  // 2024 event number (0 in 2010 events)
  int event_type = 0;
  unsigned tup = 0;
  unsigned tlow = 0;
  int status = 0;  // the event's; then, channel by channel, its server block's
};

// The event part of the row: the event header and the event-level server
// blocks, the run's first and last event numbers, the event columns. False
// when the event-header query fails (nothing is written then).
bool write_event_part(plugin_run& r, kvo3_daq_getdata* data, event_header& ev) {
  unsigned length = 0;
  int blocks = 0;
  const int info = data->data_2024
                       ? host::event_info_2024(data, &ev.evid64, &ev.event_type, &length, &ev.tup,
                                               &ev.tlow, &ev.status, &blocks)
                       : data->GetEventInfo(&ev.evid, &ev.event_type, &length, &ev.tup, &ev.tlow,
                                            &ev.status, &blocks);
  if (info != 0) {
    std::printf("kvo3_user_loop(): failed to get event info\n");
    return false;
  }
  // The fast block's time and status win over the image block's, and both
  // over the event header's.
  for (int pass = 0; pass < 2; ++pass) {
    const int present = pass == 0 ? data->SetImage(0) : data->SetFast(0);
    if (present <= 0) continue;
    if (data->data_2024) {
      uint64_t pulse64 = 0;
      host::serv_block_info_2024(data, &ev.tup, &ev.tlow, nullptr, &pulse64, nullptr, &ev.status,
                                 nullptr);
    } else {
      int pulse = 0;
      data->GetServBlockInfo(&ev.tup, &ev.tlow, nullptr, &pulse, nullptr, &ev.status, nullptr);
    }
  }
  const uint64_t number = ev.evid != 0 ? ev.evid : ev.evid64;
  run_state& st = r.state;
  if (st.first_event == 0) st.first_event = number;
  st.last_event = number;

  char iso_time[64] = {};
  host::iso_date(ev.tup, iso_time);
  iso_time[sizeof iso_time - 1] = '\0';
  if (!r.settings.no_table) {
    r.table.begin_row(number);
    write_event_columns(r, ev.evid, ev.evid64, ev.event_type, ev.tup, ev.tlow, iso_time);
    if (r.settings.status_columns) write_status_column(r, ev.status);
  }
  return true;
}

// Room after the name for ":", the sign and up to 10 digits of the
// sub-channel number, and the terminating NUL.
constexpr std::size_t sub_channel_room = 1 + 11 + 1;

// The full name of channel i, "%s" or "%s:%d" of the name and sub-channel
// number: in `fullname` (cleared first), or for longer names in `long_name`.
char* full_channel_name(const run_state& st, int i, char (&fullname)[256], std::string& long_name) {
  const std::size_t base = std::strlen(st.chans[i]);
  if (base + sub_channel_room <= sizeof fullname) {
    std::memset(fullname, 0, sizeof fullname);
    std::memcpy(fullname, st.chans[i], base);
    char* end = fullname + base;
    if (st.subchans[i] >= 0) {
      *end++ = ':';
      format_i64(end, st.subchans[i]);
    }
    return fullname;
  }
  // Kept whole on the heap; the cut copy serves only when memory is short.
  const std::size_t cut = std::min(base, sizeof fullname - 1);
  std::memcpy(fullname, st.chans[i], cut);
  fullname[cut] = '\0';
  return long_full_name(st, i, long_name, fullname);
}

// Counts a bad channel and prints its image parameters.
void report_bad_channel(run_state& st, kvo3_daq_getdata* data) {
  st.bad_chans = static_cast<int>(static_cast<unsigned>(st.bad_chans) + 1u);
  int nframe = 0;
  int compr = 0;
  int bpp = 0;
  int frame_length = 0;
  if (data->GetImagePar(&nframe, &compr, &bpp, &frame_length) == 0)
    std::printf(" Image.nframe:%d  compr:%d bpp:%d len:%d\n", nframe, compr, bpp, frame_length);
  else
    std::printf("No image parameters availanle\n");  // verbatim, "availanle" included
}

// The cell of the channel's data type; false when its pulse number is not
// recorded.
bool write_cell(const cell_context& cell, data_type type) {
  switch (type) {
    case data_type::marker: write_marker_cell(cell); return true;
    case data_type::value: write_value_cell(cell); return true;
    case data_type::spectrum: write_spectrum_cell(cell); return true;
    case data_type::image: write_image_cell(cell); return true;
    case data_type::eqdata: write_eqdata_cell(cell); return true;
  }
  write_default_cell(cell);  // a type the host does not define
  return false;
}

// The channel loop: per channel its status columns, its cell and terminator,
// and its pulse number. Returns 0, or -1 after a failed query (the row is
// then ended where it stands).
int write_channel_cells(plugin_run& r, kvo3_daq_getdata* data, event_header& ev) {
  const run_settings& s = r.settings;
  run_state& st = r.state;
  const bool status_columns = !s.no_table && s.status_columns;
  char fullname[256];
  std::string long_name;  // only for names too long for fullname
  for (int i = 0; i < st.nchans; ++i) {
    const auto type = static_cast<data_type>(
        data->SetProp(full_channel_name(st, i, fullname, long_name)));

    unsigned sb_tup = 0;
    unsigned sb_tlow = 0;
    int sb_length = 0;
    int nchan = 0;
    int pulse = 0;
    uint64_t pulse64 = 0;
    const bool gen2024 = data->data_2024;
    if (gen2024) {
      if (host::serv_block_info_2024(data, &sb_tup, &sb_tlow, &sb_length, &pulse64, nullptr,
                                     &ev.status, &nchan) != 0)
        return broken_row(r, "kvo3_user_loop(): failed to get Server Block info 2024\n");
    } else {
      if (data->GetServBlockInfo(&sb_tup, &sb_tlow, &sb_length, &pulse, nullptr, &ev.status,
                                 &nchan) != 0)
        return broken_row(r, "kvo3_user_loop(): failed to get Server Block info\n");
    }
    const host::chan_head chan_header = host::chan_head_of(data);
    if (status_columns) write_status_column(r, ev.status);

    char* stored_name = nullptr;
    int chan_status = 0;
    int data_length = 0;
    if (data->GetChanInfo(&stored_name, nullptr, &chan_status, &data_length) != 0)
      return broken_row(r, "kvo3_user_loop(): failed to get Server Block info\n");
    if (status_columns) write_status_column(r, chan_status);
    if (chan_status != 0) report_bad_channel(st, data);

    bool record = records_pulse(type);
    if (!s.no_table) {
      const cell_context cell{.accessor = data,
                              .channel_index = i,
                              .name = st.chans[i],
                              .convert = st.do_conv != nullptr && st.do_conv[i] != 0,
                              .stored_name = stored_name,
                              .chan_header = chan_header,
                              .event_2010 = ev.evid,
                              .event_2024 = ev.evid64,
                              .settings = s,
                              .out = r.table,
                              .parameters = st.spectprms};
      record = write_cell(cell, type);
      r.table.put(i == st.nchans - 1
                      ? table_layout::row_end
                      : (s.hdf5 ? table_layout::hdf5_separator : table_layout::tab_separator));
    }
    if (record && i < kvo3_max_channels) {
      if (gen2024)
        record_pulse(st.eventids64[i], i, pulse64);
      else
        record_pulse(st.eventids[i], i, pulse);
    }
  }
  return 0;
}

int write_row(plugin_run& r, kvo3_daq_getdata* data) {
  event_header ev;
  if (!write_event_part(r, data, ev)) return -1;
  if (r.state.nchans < 1) return 0;
  return write_channel_cells(r, data, ev);
}

}  // namespace

// Whatever the row holds when the hook returns goes to fd, so that fd holds
// every row as soon as it is written.
int write_event_row(kvo3_daq_getdata* data, plugin_run& run) {
  const int result = write_row(run, data);
  if (!run.settings.no_table) run.table.end_row();
  return result;
}

}  // namespace kvo3
