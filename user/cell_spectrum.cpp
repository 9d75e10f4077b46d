// Spectrum cells (data_type::spectrum): one bracketed list per member with its statistics
// and values; the ROI summary and the zero check on the console; the member
// headers captured for the XML description.
#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cells.h"
#include "parameter_table.h"
#include "spectrum_text.h"
#include "text_format.h"
#include "table_layout.h"
#include "text_writer.h"

namespace kvo3 {

namespace {

struct member_header {
  float start = 0.0f;
  float inc = 0.0f;
  int ndata = 0;
  int groups = 0;
  float group_inc = 0.0f;
};

// ndata per group times the groups; the product is held to the int range.
int total_values(const member_header& h) {
  if (h.groups < 2) return h.ndata;
  const int64_t n = static_cast<int64_t>(h.ndata) * h.groups;
  return static_cast<int>(std::clamp<int64_t>(n, INT_MIN, INT_MAX));
}

void print_roi_summary(const cell_context& c) {
  void* roi = nullptr;
  float start = 0.0f;
  float inc = 0.0f;
  float* values = nullptr;
  int count = 0;
  if (c.accessor->GetRoiPar(&roi, &start, &inc, &values, &count, 0) != 0) return;
  const auto* r = static_cast<const kvo3_image_roi1*>(roi);
  // The first value of the returned array stands in the parentheses.
  const float first = count >= 1 && values != nullptr ? values[0] : 0.0f;
  std::printf("ROI %s\n", c.stored_name != nullptr ? c.stored_name : "(null)");
  std::printf("IMAGE %dx%d MEAN: %f (%f) MAX: %f  SIGMA: %f COFM: %f start:%f inc:%f ndata:%d\n",
              r->roi_param.w, r->roi_param.h, static_cast<double>(r->stat.stat1.mean),
              static_cast<double>(first), static_cast<double>(r->stat.stat1.max),
              static_cast<double>(r->stat.stat1.sig), static_cast<double>(r->stat.stat1.cofm),
              static_cast<double>(r->stat.start1), static_cast<double>(r->stat.inc1),
              r->stat.ndata1);
}

// Records member m's header in the channel's parameter-table entry.
void capture_header(dim_params* table, int i, int members, int m, const member_header& h) {
  kvo3_spect_header_2010* record = spectrum_record(table, i, members, m);
  if (record != nullptr) *record = {h.start, h.inc, h.ndata, h.groups, h.group_inc};
}

// Warns when the member's values are all zero (either sign); a NaN is not.
void zero_check(const cell_context& c, int m, int lndata) {
  for (int k = 0; k < lndata; ++k)
    if (c.accessor->GetSpectVal(m, k) != 0.0f) return;
  if (c.event_2010 != 0)
    std::printf("ALL ZEROS for %d total_data: %d st: %d\n", static_cast<int>(c.event_2010), lndata,
                0);
  else
    std::printf("ALL ZEROS for %lu total_data: %d st: %d\n",
                static_cast<unsigned long>(c.event_2024), lndata, 0);
}

// " [%d]:%e" per set bit (" [%d]:%e " for a member without data), then " ".
void write_statistics(const cell_context& c, const kvo3_spect_statistics_2010* stat,
                      bool empty_member) {
  if (stat == nullptr || stat->mask == 0 || c.settings.no_statistics) return;
  text_writer& table = c.out;
  for (int j = 0; j < 32; ++j) {
    if ((stat->mask >> j & 1u) == 0) continue;
    table.put(' ');
    table.put(table_layout::list_open);
    table.put_int(j);
    table.put(table_layout::list_close);
    table.put(':');
    table.put_sci(static_cast<double>(stat->val[j]), 6);
    if (empty_member) table.put(' ');
  }
  table.put(' ');
}

// A value without its separator: "Invalid", "%d" of its bit pattern on a
// converted channel, else "%.e". Stores 12 bytes at most.
char* put_value(char* p, float v, bool convert) {
  if ((std::bit_cast<uint32_t>(v) & 0x7F800000) == 0x7F800000) [[unlikely]] {  // infinity or NaN
    constexpr std::string_view invalid = table_layout::invalid_value;
    std::memcpy(p, invalid.data(), invalid.size());
    return p + invalid.size();
  }
  return convert ? format_i64(p, std::bit_cast<int32_t>(v)) : format_float_sci_p<0>(p, v);
}

// The values are fetched from the host a batch at a time, in order, and each
// batch is written straight into the writer's buffer: on a converted
// channel value by value, else by the machine's list kernel.
void write_values(const cell_context& c, int m, int lndata) {
  int n = lndata;
  const int limit = c.settings.value_limit;
  if (!c.settings.all_values) n = limit <= 0 ? 0 : std::min(lndata, limit);
  if (n <= 0) return;
  kvo3_daq_getdata* const d = c.accessor;
  text_writer& table = c.out;
  const bool convert = c.convert;
  const spectrum_text::kernel& kernel = spectrum_text::best();
  constexpr int batch = 512;
  constexpr std::size_t value_max = 1 + 11;  // a separator and "%d" of an int
  float values[batch];
  for (int k = 0; k < n;) {
    const int got = std::min(batch, n - k);
    for (int j = 0; j < got; ++j) values[j] = d->GetSpectVal(m, k + j);
    int j = 0;
    if (k == 0) {  // the first value has no separator
      char* const p = table.reserve(value_max);
      table.commit(put_value(p, values[0], convert));
      j = 1;
    }
    while (j < got) {
      const auto left = static_cast<std::size_t>(got - j);
      std::size_t granted = 0;
      if (convert) {
        char* p = table.reserve_up_to(left * value_max, granted);
        const std::size_t fit = std::min(left, granted / value_max);
        for (std::size_t i = 0; i < fit; ++i) {
          *p++ = ' ';
          p = put_value(p, values[j + static_cast<int>(i)], true);
        }
        table.commit(p);
        j += static_cast<int>(fit);
      } else {
        constexpr std::size_t each = spectrum_text::value_text_max, slack = spectrum_text::slack;
        char* const p = table.reserve_up_to(left * each + slack, granted);
        const std::size_t fit = std::min(left, (granted - slack) / each);
        table.commit(kernel.values(p, values + j, fit));
        j += static_cast<int>(fit);
      }
    }
    k += got;
  }
}

}  // namespace

void write_spectrum_cell(const cell_context& c) {
  kvo3_daq_getdata* const d = c.accessor;
  if (d->Nmemb == 1) print_roi_summary(c);
  const int members = d->Nmemb;
  text_writer& table = c.out;
  const bool hdf5 = c.settings.hdf5;

  namespace layout = table_layout;
  table.put(hdf5 ? layout::list_open : layout::tab_list_open);
  for (int m = 0; m < members; ++m) {
    member_header h;
    kvo3_spect_statistics_2010* stat = nullptr;
    if (d->GetSpectPar(&h.start, &h.inc, nullptr, &h.ndata, m, &h.groups, &h.group_inc, &stat) != 0) {
      if (hdf5) {
        table.put(layout::hdf5_empty);
      } else {
        table.put(layout::tab_no_data);
        table.put(layout::tab_separator);
      }
      table.put(',');
      continue;
    }
    if (h.ndata == 0) {
      write_statistics(c, stat, true);
      if (hdf5) {
        table.put(layout::hdf5_empty);
      } else {
        table.put(layout::tab_not_found);
        table.put(layout::tab_separator);
      }
      continue;
    }
    const int lndata = total_values(h);
    if (c.settings.xml_description) capture_header(c.parameters, c.channel_index, members, m, h);
    table.put(layout::list_open);
    if (c.settings.zero_check) zero_check(c, m, lndata);
    write_statistics(c, stat, false);
    write_values(c, m, lndata);
    table.put(layout::list_close);
    if (m != members - 1 && !hdf5) table.put(layout::tab_separator);
  }
  table.put(hdf5 ? layout::list_close : layout::tab_list_close);
}

}  // namespace kvo3
