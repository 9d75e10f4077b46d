// The types that the host header chooses where the interface leaves them
// open, taken from its declarations: the stand-in defines the host's
// functions and methods with exactly these, whatever header it is built
// against.
#ifndef STANDIN_HOST_SIGNATURES_H
#define STANDIN_HOST_SIGNATURES_H

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>

#include "declared_types.h"
#include "host_member_quals.h"
#include "kvo3_host.h"

namespace standin::host {

using kvo3::host::param_t;
using kvo3::host::pointer_as;
using kvo3::host::result_t;

// A text result of the declared type R (a pointer or a string object).
template <typename R>
R text_result(const char* text) {
  if constexpr (std::is_pointer_v<R>)
    return pointer_as<R>(text);
  else
    return R(text);
}

// Raw headers, as the accessor's fields declare them.
using chan_head = decltype(kvo3_daq_getdata::ChanHeader_2010);
using srvb_head_2010 = decltype(kvo3_daq_getdata::SrvbHeader_2010);
using srvb_head_2024 = decltype(kvo3_daq_getdata::SrvbHeader_2024);

// The accessor's methods whose types the header chooses.
using event_number_2024 =
    std::remove_pointer_t<param_t<decltype(&kvo3_daq_getdata::GetEventInfo_2024), 0>>;
using pulse_2024 =
    std::remove_pointer_t<param_t<decltype(&kvo3_daq_getdata::GetServBlockInfo_2024), 3>>;
using nv_block_out = param_t<decltype(&kvo3_daq_getdata::GetValNamPrm), 0>;
using nv_entries_out = param_t<decltype(&kvo3_daq_getdata::GetValNamPrm), 4>;
using image_ptr = result_t<decltype(&kvo3_daq_getdata::GetImage)>;
using image_header_ptr = result_t<decltype(&kvo3_daq_getdata::GetImageHeader)>;
using channel_name_ptr = result_t<decltype(&kvo3_daq_reader_2010::get_channel_name)>;
using channel_name_ptr_2024 = result_t<decltype(&kvo3_daq_reader_2024::get_channel_name)>;

// The functions.
using event_name_text = result_t<decltype(&::event_name_itoa)>;
using event_name_type = param_t<decltype(&::event_name_itoa), 0>;
using isodate_result = result_t<decltype(&::create_isodate_from_sec)>;
using isodate_seconds = param_t<decltype(&::create_isodate_from_sec), 0>;
using isodate_text = param_t<decltype(&::create_isodate_from_sec), 1>;
using isodate_utc = param_t<decltype(&::create_isodate_from_sec), 2>;
using swap_result = result_t<decltype(&::kvo3_swap2)>;
using swap_in = param_t<decltype(&::kvo3_swap2), 0>;
using swap_out = param_t<decltype(&::kvo3_swap2), 1>;
using swap_count = param_t<decltype(&::kvo3_swap2), 2>;
using eqdata_slot = param_t<decltype(&::kvo3_daq_to_eqdata), 0>;
using eqdata_block_2010 = param_t<decltype(&::kvo3_daq_to_eqdata), 1>;
using eqdata_chan = param_t<decltype(&::kvo3_daq_to_eqdata), 2>;
using eqdata_copy = param_t<decltype(&::kvo3_daq_to_eqdata), 4>;
using eqdata_slot_2024 = param_t<decltype(&::kvo3_daq_to_eqdata_2024), 0>;
using eqdata_block_2024 = param_t<decltype(&::kvo3_daq_to_eqdata_2024), 1>;
using eqdata_chan_2024 = param_t<decltype(&::kvo3_daq_to_eqdata_2024), 2>;
using eqdata_copy_2024 = param_t<decltype(&::kvo3_daq_to_eqdata_2024), 4>;

}  // namespace standin::host

#endif
