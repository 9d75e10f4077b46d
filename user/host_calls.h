// Calls into the host where its header chooses the types. Parameter and
// result types that the host interface leaves open, and the raw headers it
// does not name, are taken from the header's own declarations, so the
// plug-in builds against any header that declares the interface with
// compatible types.
#ifndef KVO3_HOST_CALLS_H
#define KVO3_HOST_CALLS_H

#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "declared_types.h"
#include "kvo3_host.h"

namespace kvo3::host {

// ---------------------------------------------------------------- raw headers

// The raw headers as the accessor declares them.
using chan_head = decltype(kvo3_daq_getdata::ChanHeader_2010);
using srvb_head_2010 = decltype(kvo3_daq_getdata::SrvbHeader_2010);
using srvb_head_2024 = decltype(kvo3_daq_getdata::SrvbHeader_2024);

// The channel's sub-header: the accessor's query where the header declares
// it, else what it answers, read from the fields.
template <typename Data>
chan_head chan_head_of(Data* d) {
  if constexpr (requires { d->GetChanHead_2010(); })
    return pointer_as<chan_head>(d->GetChanHead_2010());
  else
    return (d->data_2010 || d->data_2024) ? d->ChanHeader_2010 : nullptr;
}

// The 2010 server-block header, in the same way.
template <typename Data>
srvb_head_2010 srvb_head_2010_of(Data* d) {
  if constexpr (requires { d->GetServBlockHead_2010(); })
    return pointer_as<srvb_head_2010>(d->GetServBlockHead_2010());
  else
    return d->data_2010 ? d->SrvbHeader_2010 : nullptr;
}

// ---------------------------------------------------------------- 64-bit numbers

// Calls a query whose output `*out` is a 64-bit number of the header's
// spelling (uint64_t, unsigned long long, ...), through a local of that type.
template <typename Number, typename Call>
int with_number64(uint64_t* out, Call call) {
  using N = std::remove_cvref_t<Number>;
  static_assert(std::is_integral_v<N> && std::is_unsigned_v<N> && sizeof(N) == 8,
                "the host's 64-bit number is an unsigned 64-bit integer");
  if constexpr (std::is_same_v<N, uint64_t>) {
    return call(out);
  } else {
    N n = out != nullptr ? static_cast<N>(*out) : N{};
    const int r = call(out != nullptr ? &n : nullptr);
    if (out != nullptr) *out = static_cast<uint64_t>(n);
    return r;
  }
}

template <typename Data>
int event_info_2024(Data* d, uint64_t* number, int* type, unsigned* length, unsigned* tup,
                    unsigned* tlow, int* status, int* blocks) {
  using N = std::remove_pointer_t<param_t<decltype(&Data::GetEventInfo_2024), 0>>;
  return with_number64<N>(number, [&](auto* n) {
    return d->GetEventInfo_2024(n, type, length, tup, tlow, status, blocks);
  });
}

template <typename Data>
int serv_block_info_2024(Data* d, unsigned* tup, unsigned* tlow, int* length, uint64_t* pulse,
                         int* mask, int* status, int* items) {
  using N = std::remove_pointer_t<param_t<decltype(&Data::GetServBlockInfo_2024), 3>>;
  return with_number64<N>(pulse, [&](auto* p) {
    return d->GetServBlockInfo_2024(tup, tlow, length, p, mask, status, items);
  });
}

// ---------------------------------------------------------------- accessor results

// The writable frame as bytes, whatever pointer the header returns it as.
template <typename Data>
unsigned char* frame_of(Data* d) {
  return pointer_as<unsigned char*>(d->GetImage());
}

// A channel name of the reader, as the channel table keeps it.
template <typename Reader>
char* channel_name(Reader* r, int i, int* sub) {
  return pointer_as<char*>(r->get_channel_name(i, sub));
}

// ---------------------------------------------------------------- functions

// kvo3_swap2 on `nwords` 16-bit words of `buffer`, in place.
inline void swap2(unsigned char* buffer, int nwords) {
  using F = decltype(&::kvo3_swap2);
  ::kvo3_swap2(pointer_as<param_t<F, 0>>(buffer), pointer_as<param_t<F, 1>>(buffer),
               static_cast<param_t<F, 2>>(nwords));
}

// create_isodate_from_sec for `seconds` into `text` (64 bytes), UTC.
template <typename F = decltype(&::create_isodate_from_sec)>
void iso_date(unsigned seconds, char* text) {
  using S = param_t<F, 0>;
  if constexpr (std::is_pointer_v<S>) {
    std::remove_cv_t<std::remove_pointer_t<S>> s = static_cast<std::remove_pointer_t<S>>(seconds);
    ::create_isodate_from_sec(&s, pointer_as<param_t<F, 1>>(text), static_cast<param_t<F, 2>>(true));
  } else {
    const std::remove_cvref_t<S> s = static_cast<std::remove_cvref_t<S>>(seconds);
    ::create_isodate_from_sec(s, pointer_as<param_t<F, 1>>(text), static_cast<param_t<F, 2>>(true));
  }
}

// The text of event_name_itoa's result, which the caller keeps alive: a
// pointer (null reads "(null)") or a string object.
template <typename Text>
std::string_view text_of(const Text& t) {
  if constexpr (std::is_pointer_v<Text>) {
    if (t == nullptr) return "(null)";
    return std::string_view(pointer_as<const char*>(t));
  } else {
    return std::string_view(t);
  }
}

// The event type's name as the host returns it; pass it to text_of().
inline auto event_name(int type) {
  using F = decltype(&::event_name_itoa);
  return ::event_name_itoa(static_cast<param_t<F, 0>>(type));
}

// kvo3_daq_to_eqdata(_2024) with no event slot, the block and channel
// headers in the header's types, and no copy.
template <typename F, typename Block>
int to_eqdata(F fn, Block block, chan_head chan, EqData** out) {
  return fn(pointer_as<param_t<F, 0>>(nullptr), pointer_as<param_t<F, 1>>(block),
            pointer_as<param_t<F, 2>>(chan), out, static_cast<param_t<F, 4>>(false));
}

inline int to_eqdata_2010(srvb_head_2010 block, chan_head chan, EqData** out) {
  return to_eqdata(&::kvo3_daq_to_eqdata, block, chan, out);
}

inline int to_eqdata_2024(srvb_head_2024 block, chan_head chan, EqData** out) {
  return to_eqdata(&::kvo3_daq_to_eqdata_2024, block, chan, out);
}

}  // namespace kvo3::host

#endif
