// Host functions and variables other than the readers, the accessor and the
// XML writer.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "standin_objects.h"

int nbunch = 0;
int outmode = 0;

namespace {

constexpr const char* event_names[] = {"NONE", "PHYS", "CALIB", "PED",
                                       "START", "STOP", "EMPTY", "SLOW"};
constexpr int event_name_count = sizeof event_names / sizeof event_names[0];

}  // namespace

// Names of the known event types; any other type reads "TYPE<n>", in a
// buffer that the next call overwrites.
const char* event_name_itoa(int type) {
  if (type >= 0 && type < event_name_count) return event_names[type];
  static char other[24];
  std::snprintf(other, sizeof other, "TYPE%d", type);
  return other;
}

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, or local time with its offset
// ("YYYY-MM-DDTHH:MM:SS+HH:MM"). A time the C library cannot break down
// gives "0000-00-00T00:00:00" (with "Z" in UTC). text must hold 64 bytes.
void create_isodate_from_sec(time_t seconds, char* text, bool utc) {
  if (!text) return;
  constexpr std::size_t size = 64;
  std::tm tm{};
  if (!(utc ? gmtime_r(&seconds, &tm) : localtime_r(&seconds, &tm))) {
    std::snprintf(text, size, "%s", utc ? "0000-00-00T00:00:00Z" : "0000-00-00T00:00:00");
    return;
  }
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  int n = std::snprintf(text, size, "%04lld-%02d-%02dT%02d:%02d:%02d", year,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n < 0 || static_cast<std::size_t>(n) >= size) return;
  const std::size_t used = static_cast<std::size_t>(n);
  if (utc) {
    std::snprintf(text + used, size - used, "Z");
  } else {
    const long off = tm.tm_gmtoff;
    const long mag = off < 0 ? -off : off;
    std::snprintf(text + used, size - used, "%c%02ld:%02ld", off < 0 ? '-' : '+',
                  mag / 3600, (mag / 60) % 60);
  }
}

// Swaps the two bytes of each of nwords 16-bit words; in may equal out.
void kvo3_swap2(void* in, void* out, int nwords) {
  if (!in || !out || nwords <= 0) return;
  const unsigned char* src = static_cast<const unsigned char*>(in);
  unsigned char* dst = static_cast<unsigned char*>(out);
  for (int i = 0; i < nwords; ++i) {
    uint16_t w;
    std::memcpy(&w, src + 2 * static_cast<std::size_t>(i), 2);
    w = static_cast<uint16_t>((w << 8) | (w >> 8));
    std::memcpy(dst + 2 * static_cast<std::size_t>(i), &w, 2);
  }
}

namespace {

// Result codes of the conversions.
enum {
  eqdata_bad_channel = 1,  // null channel header or output pointer
  eqdata_bad_block = 2,    // server-block header null or of another accessor
  eqdata_fails = 3         // the channel's conversion is set to fail
};

int convert(standin::accessor_state* owner, kvo3_chan_header_2010* chan,
            EqData** out, int generation) {
  if (out) *out = nullptr;
  if (!chan || !chan->owner || !out) return eqdata_bad_channel;
  if (owner != chan->owner) return eqdata_bad_block;
  standin::accessor_state& s = *chan->owner;
  const standin::channel_data& c = *s.chan;
  if (c.eqdata.fails) return eqdata_fails;
  s.eqdata.channel.assign(c.full_name);
  s.eqdata.generation = generation;
  s.eqdata.type = c.type;
  s.eqdata.pulse = c.block.pulse;
  s.eqdata.length = c.data_length;
  *out = &s.eqdata;
  return 0;
}

}  // namespace

// The result belongs to the accessor: the next conversion overwrites it and
// it goes away with the accessor.
int kvo3_daq_to_eqdata(kvo3_event_slot_header*, kvo3_srvb_header_2010* block,
                       kvo3_chan_header_2010* chan, EqData** out, bool) {
  return convert(block ? block->owner : nullptr, chan, out, 2010);
}

int kvo3_daq_to_eqdata_2024(kvo3_event_slot_header*, kvo3_srvb_header_2024* block,
                            kvo3_chan_header_2010* chan, EqData** out, bool) {
  return convert(block ? block->owner : nullptr, chan, out, 2024);
}
