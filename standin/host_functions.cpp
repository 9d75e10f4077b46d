// Host functions and variables other than the readers, the accessor and the
// XML writer.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "host_trace.h"
#include "standin_objects.h"

int nbunch = 0;
int outmode = 0;

namespace {

constexpr const char* event_names[] = {"NONE",  "PHYS", "CALIB", "PED",
                                       "START", "STOP", "EMPTY", "SLOW"};
constexpr int event_name_count = sizeof event_names / sizeof event_names[0];

// Names of the known event types; any other type reads "TYPE<n>", in a
// buffer that the next call overwrites.
const char* event_name(int type) {
  if (type >= 0 && type < event_name_count) return event_names[type];
  static char other[24];
  std::snprintf(other, sizeof other, "TYPE%d", type);
  return other;
}

}  // namespace

standin::host::event_name_text event_name_itoa(standin::host::event_name_type type) {
  if (standin::tracing) [[unlikely]] {
    standin::tracing->add({.call = standin::host_call::event_name, .a = static_cast<int>(type)});
    standin::tracing->sum += standin::answer_value(event_name(static_cast<int>(type)));
  }
  return standin::host::text_result<standin::host::event_name_text>(
      event_name(static_cast<int>(type)));
}

namespace {

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, or local time with its offset
// ("YYYY-MM-DDTHH:MM:SS+HH:MM"). A time the C library cannot break down
// gives "0000-00-00T00:00:00" (with "Z" in UTC). text must hold 64 bytes.
void iso_date(time_t seconds, char* text, bool utc) {
  if (!text) return;
  constexpr std::size_t size = 64;
  std::tm tm{};
  if (!(utc ? gmtime_r(&seconds, &tm) : localtime_r(&seconds, &tm))) {
    std::snprintf(text, size, "%s", utc ? "0000-00-00T00:00:00Z" : "0000-00-00T00:00:00");
    return;
  }
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  int n = std::snprintf(text, size, "%04lld-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n < 0 || static_cast<std::size_t>(n) >= size) return;
  const std::size_t used = static_cast<std::size_t>(n);
  if (utc) {
    std::snprintf(text + used, size - used, "Z");
  } else {
    const long off = tm.tm_gmtoff;
    const long mag = off < 0 ? -off : off;
    std::snprintf(text + used, size - used, "%c%02ld:%02ld", off < 0 ? '-' : '+', mag / 3600,
                  (mag / 60) % 60);
  }
}

// The seconds passed by value or through a pointer, as the header declares them.
template <typename S>
time_t seconds_of(S seconds) {
  if constexpr (std::is_pointer_v<S>)
    return seconds != nullptr ? static_cast<time_t>(*seconds) : 0;
  else
    return static_cast<time_t>(seconds);
}

}  // namespace

// The seconds and the flag in the header's types; a text result is the
// text itself.
standin::host::isodate_result create_isodate_from_sec(standin::host::isodate_seconds seconds,
                                                      standin::host::isodate_text text,
                                                      standin::host::isodate_utc utc) {
  using namespace standin::host;
  char* out = pointer_as<char*>(text);
  iso_date(seconds_of(seconds), out, static_cast<bool>(utc));
  if (standin::tracing) [[unlikely]] {
    standin::tracing->add({.call = standin::host_call::isodate,
                           .outputs = out != nullptr ? 1u : 0u,
                           .a = static_cast<bool>(utc) ? 1 : 0,
                           .c = static_cast<long long>(seconds_of(seconds))});
    if (out) standin::tracing->sum += std::strlen(out) + static_cast<unsigned char>(out[0]);
  }
  if constexpr (std::is_pointer_v<isodate_result>)
    return pointer_as<isodate_result>(out);
  else
    return isodate_result();
}

// Swaps the two bytes of each of nwords 16-bit words; in may equal out.
standin::host::swap_result kvo3_swap2(standin::host::swap_in in_words,
                                      standin::host::swap_out out_words,
                                      standin::host::swap_count count) {
  using standin::host::pointer_as;
  const unsigned char* src = pointer_as<const unsigned char*>(in_words);
  unsigned char* dst = pointer_as<unsigned char*>(out_words);
  const long long nwords = static_cast<long long>(count);
  if (src && dst && nwords > 0) {
    for (long long i = 0; i < nwords; ++i) {
      uint16_t w;
      std::memcpy(&w, src + 2 * static_cast<std::size_t>(i), 2);
      w = static_cast<uint16_t>((w << 8) | (w >> 8));
      std::memcpy(dst + 2 * static_cast<std::size_t>(i), &w, 2);
    }
  }
  if (standin::tracing) [[unlikely]] {
    // How the words were given: in place (1), from the last frame (2).
    standin::tracing->add(
        {.call = standin::host_call::swap2,
         .a = (src == dst ? 1 : 0) | (src && src == standin::tracing->image ? 2 : 0),
         .c = nwords});
    standin::tracing->sum += standin::swap_answer(dst, nwords);
  }
  return standin::host::swap_result();
}

namespace {

// Result codes of the conversions.
enum {
  eqdata_bad_channel = 1,  // null channel header or output pointer
  eqdata_bad_block = 2,  // server-block header null or of another accessor
  eqdata_fails = 3  // the channel's conversion is set to fail
};

int convert(standin::accessor_state* owner, const standin::raw_header* chan, EqData** out,
            int generation) {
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

// How the headers were given: a = 1 for the accessor's own 2010 block
// header, 2 for its 2024 one; c = 1 for its channel header.
void record_eqdata(standin::host_call call, const standin::raw_header* b,
                   const standin::raw_header* c, EqData** out, int r) {
  const standin::accessor_state* s = b ? b->owner : c ? c->owner : nullptr;
  standin::tracing->add({.call = call,
                         .outputs = out != nullptr ? 1u : 0u,
                         .a = !s                   ? 0
                              : b == &s->srvb_2010 ? 1
                              : b == &s->srvb_2024 ? 2
                                                   : 0,
                         .c = s && c == &s->chan_head ? 1 : 0});
  standin::tracing->sum += standin::eqdata_answer(r, out);
}

}  // namespace

// The result belongs to the accessor: the next conversion overwrites it and
// it goes away with the accessor.
int kvo3_daq_to_eqdata(standin::host::eqdata_slot, standin::host::eqdata_block_2010 block,
                       standin::host::eqdata_chan chan, EqData** out, standin::host::eqdata_copy) {
  using standin::host::pointer_as;
  const auto* b = pointer_as<const standin::raw_header*>(block);
  const auto* c = pointer_as<const standin::raw_header*>(chan);
  const int r = convert(b ? b->owner : nullptr, c, out, 2010);
  if (standin::tracing) [[unlikely]]
    record_eqdata(standin::host_call::to_eqdata, b, c, out, r);
  return r;
}

int kvo3_daq_to_eqdata_2024(standin::host::eqdata_slot_2024, standin::host::eqdata_block_2024 block,
                            standin::host::eqdata_chan_2024 chan, EqData** out,
                            standin::host::eqdata_copy_2024) {
  using standin::host::pointer_as;
  const auto* b = pointer_as<const standin::raw_header*>(block);
  const auto* c = pointer_as<const standin::raw_header*>(chan);
  const int r = convert(b ? b->owner : nullptr, c, out, 2024);
  if (standin::tracing) [[unlikely]]
    record_eqdata(standin::host_call::to_eqdata_2024, b, c, out, r);
  return r;
}
