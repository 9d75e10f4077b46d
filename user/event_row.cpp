#include "event_row.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "cells.h"
#include "host_calls.h"
#include "kvo3_daq_user.h"
#include "text_writer.h"

namespace kvo3 {

namespace {

// Ends a row broken by a failed query so the next row starts on its own line.
int broken_row(const char* message) {
  std::fputs(message, stdout);
  if (!nodump) table.put('\n');
  return -1;
}

void write_status_column(int status) {
  table.put("0x");
  table.put_hex(static_cast<uint32_t>(status));
  table.put(hdf5mode ? "," : "\t\t\t");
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
char* long_full_name(int i, std::string& out, char* cut) {
  try {
    out = chans[i];
    if (subchans[i] >= 0) {
      char digits[16];
      out += ':';
      out.append(digits, format_i64(digits, subchans[i]));
    }
    return out.data();
  } catch (const std::bad_alloc&) {
    std::printf("kvo3_user_loop(): failed to form the full name of channel %d !!!\n", i);
    return cut;
  }
}

void write_event_columns(unsigned evid, uint64_t evid64, int evtype, unsigned tup, unsigned tlow,
                         const char* ltime) {
  if (!hdf5mode) {
    const auto name = host::event_name(evtype);
    table.put('[');
    table.put(host::text_of(name));
    table.put(']');
  }
  if (evid != 0)
    table.put_int(static_cast<int>(evid));
  else
    table.put_uint(evid64);
  table.put(hdf5mode ? "," : "\t\t");
  table.put_int(static_cast<int>(tup));
  table.put(':');
  table.put_int(static_cast<int>(tlow));
  table.put(hdf5mode ? ',' : '\t');
  table.put(std::string_view(ltime, strnlen(ltime, 63)));
  table.put(hdf5mode ? ',' : '\t');
}

}  // namespace

void write_default_cell() { table.put(hdf5mode ? "[]" : "Not found"); }

namespace {

int write_row(kvo3_daq_getdata* data) {
  unsigned evid = 0;
  uint64_t evid64 = 0;
  int evtype = 0;
  unsigned length = 0;
  unsigned tup = 0;
  unsigned tlow = 0;
  int status = 0;
  int blocks = 0;
  const int info = data->data_2024
                       ? host::event_info_2024(data, &evid64, &evtype, &length, &tup, &tlow, &status, &blocks)
                       : data->GetEventInfo(&evid, &evtype, &length, &tup, &tlow, &status, &blocks);
  if (info != 0) {
    std::printf("kvo3_user_loop(): failed to get event info\n");
    return -1;
  }
  // The fast block's time and status win over the image block's, and both
  // over the event header's.
  for (int pass = 0; pass < 2; ++pass) {
    const int present = pass == 0 ? data->SetImage(0) : data->SetFast(0);
    if (present <= 0) continue;
    if (data->data_2024) {
      uint64_t pulse64 = 0;
      host::serv_block_info_2024(data, &tup, &tlow, nullptr, &pulse64, nullptr, &status, nullptr);
    } else {
      int pulse = 0;
      data->GetServBlockInfo(&tup, &tlow, nullptr, &pulse, nullptr, &status, nullptr);
    }
  }
  const uint64_t number = evid != 0 ? evid : evid64;
  if (first_event == 0) first_event = number;
  last_event = number;

  char ltime[64] = {};
  host::iso_date(tup, ltime);
  ltime[sizeof ltime - 1] = '\0';
  if (!nodump) {
    table.begin_row(number);
    write_event_columns(evid, evid64, evtype, tup, tlow, ltime);
    if (outmode != 0) write_status_column(status);
  }
  const int samples = nbunch != 0 ? nbunch : 100;
  if (nchans < 1) return 0;

  char fullname[256];
  std::string long_name;  // only for names too long for fullname
  for (int i = 0; i < nchans; ++i) {
    // "%s" or "%s:%d" of the name and sub-channel number.
    const std::size_t base = std::strlen(chans[i]);
    char* name = fullname;
    if (base + 13 <= sizeof fullname) {
      std::memset(fullname, 0, sizeof fullname);
      std::memcpy(fullname, chans[i], base);
      char* end = fullname + base;
      if (subchans[i] >= 0) {
        *end++ = ':';
        format_i64(end, subchans[i]);
      }
    } else {
      // Kept whole on the heap; the cut copy serves only when memory is short.
      const std::size_t cut = std::min(base, sizeof fullname - 1);
      std::memcpy(fullname, chans[i], cut);
      fullname[cut] = '\0';
      name = long_full_name(i, long_name, fullname);
    }
    const int ddtt = data->SetProp(name);

    unsigned sb_tup = 0;
    unsigned sb_tlow = 0;
    int sb_length = 0;
    int nchan = 0;
    int mpulse = 0;
    uint64_t mpulse64 = 0;
    const bool gen2024 = data->data_2024;
    if (gen2024) {
      if (host::serv_block_info_2024(data, &sb_tup, &sb_tlow, &sb_length, &mpulse64, nullptr, &status,
                                      &nchan) != 0)
        return broken_row("kvo3_user_loop(): failed to get Server Block info 2024\n");
    } else {
      if (data->GetServBlockInfo(&sb_tup, &sb_tlow, &sb_length, &mpulse, nullptr, &status, &nchan) != 0)
        return broken_row("kvo3_user_loop(): failed to get Server Block info\n");
    }
    const host::chan_head chhd = host::chan_head_of(data);
    if (!nodump && outmode != 0) write_status_column(status);

    char* channml = nullptr;
    int statusch = 0;
    int data_length = 0;
    if (data->GetChanInfo(&channml, nullptr, &statusch, &data_length) != 0)
      return broken_row("kvo3_user_loop(): failed to get Server Block info\n");
    if (!nodump && outmode != 0) write_status_column(statusch);

    if (statusch != 0) {
      bad_chans = static_cast<int>(static_cast<unsigned>(bad_chans) + 1u);
      int nframe = 0;
      int compr = 0;
      int bpp = 0;
      int leni = 0;
      if (data->GetImagePar(&nframe, &compr, &bpp, &leni) == 0)
        std::printf(" Image.nframe:%d  compr:%d bpp:%d len:%d\n", nframe, compr, bpp, leni);
      else
        std::printf("No image parameters availanle\n");  // verbatim, "availanle" included
    }

    bool record = ddtt >= 1 && ddtt <= 4;
    if (!nodump) {
      const cell_context cell{data, i, ddtt, channml, chhd, sb_tup, sb_tlow,
                              nchan, evid, evid64, samples};
      record = true;
      switch (ddtt) {
        case 1:
          write_marker_cell(cell);
          break;
        case 2:
          write_value_cell(cell);
          break;
        case 3:
          write_spectrum_cell(cell);
          break;
        case 4:
          write_image_cell(cell);
          break;
        case 5:
          write_eqdata_cell(cell);
          break;
        default:
          write_default_cell();
          record = false;
          break;
      }
      table.put(i == nchans - 1 ? '\n' : (hdf5mode ? ',' : '\t'));
    }
    if (record && i < kvo3_max_channels) {
      if (gen2024)
        record_pulse(eventids64[i], i, mpulse64);
      else
        record_pulse(eventids[i], i, mpulse);
    }
  }
  return 0;
}

}  // namespace

// Whatever the row holds when the hook returns goes to fd, so that fd holds
// every row as soon as it is written.
int write_event_row(kvo3_daq_getdata* data) {
  const int result = write_row(data);
  if (!nodump) table.end_row();
  return result;
}

}  // namespace kvo3
