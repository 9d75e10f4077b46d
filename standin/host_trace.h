// A record of the host calls a plug-in makes: which query or function, its
// arguments, which outputs it asked for, and a sum of the answers it got.
// The benchmark records one event's calls of the plug-in and makes them again
// without it (bench/host_replay.cpp), to tell the plug-in's own time from the
// host's. Recording is off unless `tracing` is set.
#ifndef STANDIN_HOST_TRACE_H
#define STANDIN_HOST_TRACE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace standin {

enum class host_call : uint8_t {
  event_info,
  event_info_2024,
  set_image,
  set_fast,
  serv_block_info,
  serv_block_info_2024,
  chan_head,
  srvb_head,
  set_prop,
  chan_info,
  val_nam_prm,
  single,
  val_nam_chan,
  spect_par,
  spect_val,
  roi_par,
  image_par,
  image_size,
  image,
  image_header,
  swap2,
  isodate,
  event_name,
  to_eqdata,
  to_eqdata_2024,
};

struct traced_call {
  host_call call = host_call::event_info;
  uint32_t outputs = 0;  // bit k: output k was asked for (not null)
  int a = 0;  // member, block number, type
  int b = 0;  // k of the first of `repeat` calls (k counting up)
  long long c = 0;  // word count, seconds, flags
  uint32_t repeat = 1;
  uint32_t name = 0;  // SetProp: index into host_trace::names
};

struct host_trace {
  std::vector<traced_call> calls;
  std::vector<std::string> names;
  uint64_t sum = 0;  // of every answer, by answer_sum
  const void* image = nullptr;  // the last frame GetImage handed out

  // Appends a call; one of GetSpectVal or GetValNamChan whose k follows the
  // previous call's last k extends that call's run.
  void add(const traced_call& t) {
    if (!calls.empty() && (t.call == host_call::spect_val || t.call == host_call::val_nam_chan)) {
      traced_call& last = calls.back();
      if (last.call == t.call && last.a == t.a && last.outputs == t.outputs &&
          static_cast<long long>(last.b) + last.repeat == t.b) {
        ++last.repeat;
        return;
      }
    }
    calls.push_back(t);
  }
};

// Set: every host call of the stand-in is added to it.
extern host_trace* tracing;

// What an answer adds to the sum: integers their value, floats their bits,
// a text its first byte, any other pointer whether it is set.
template <typename T>
uint64_t answer_value(const T& v) {
  if constexpr (std::is_same_v<std::remove_cv_t<T>, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return static_cast<uint64_t>(v);
  } else if constexpr (std::is_same_v<T, float>) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
  } else if constexpr (std::is_pointer_v<T> &&
                       std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
    return v ? static_cast<unsigned char>(v[0]) + 1u : 0u;
  } else {
    static_assert(std::is_pointer_v<T>);
    return v ? 1 : 0;
  }
}

// The outputs given (not null) as bits, the first argument the lowest.
template <typename... P>
uint32_t output_mask(P*... p) {
  uint32_t m = 0, bit = 1;
  ((m |= p != nullptr ? bit : 0, bit <<= 1), ...);
  return m;
}

// Sum of the given outputs' values.
template <typename... P>
uint64_t answer_sum(P*... p) {
  return ((p != nullptr ? answer_value(*p) : 0) + ... + uint64_t{0});
}

// The answer of kvo3_swap2: its first and last word as swapped.
inline uint64_t swap_answer(const void* out, long long nwords) {
  if (!out || nwords <= 0) return 0;
  const unsigned char* p = static_cast<const unsigned char*>(out);
  const std::size_t last = 2 * static_cast<std::size_t>(nwords - 1);
  return p[0] + (uint64_t{p[1]} << 8) + (uint64_t{p[last]} << 16) + (uint64_t{p[last + 1]} << 24);
}

}  // namespace standin

#endif
