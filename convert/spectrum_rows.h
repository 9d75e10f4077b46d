// One row of a spectrum channel of a fixed layout (every cell of the same
// member and value counts), as its datasets hold it: shared by the writing
// after the last row and the chunks made while the table is read.
#ifndef KVO3_H5CONVERT_SPECTRUM_ROWS_H
#define KVO3_H5CONVERT_SPECTRUM_ROWS_H

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "record_codec.h"

namespace h5c {

// The host's names of the statistics bits.
inline std::string stat_bit_name(int bit) {
  static const char* const named[] = {"SPEC_STAT_MIN",   "SPEC_STAT_MAX",   "SPEC_STAT_MEAN",
                                      "SPEC_STAT_RMS",   "SPEC_STAT_SIGMA", "SPEC_STAT_PP_ON",
                                      "SPEC_STAT_PP_A0", "SPEC_STAT_PP_A1", "SPEC_STAT_PP_A2"};
  if (bit < 9) return named[bit];
  return "SPEC_STAT_SPARE" + std::to_string(bit - 9);
}

// Statistics: one column per bit that occurs, lowest bit first.
struct stat_columns {
  std::vector<int32_t> bits;
  int column_of_bit[32] = {};
  std::vector<std::string> names;
  explicit stat_columns(uint32_t mask) {
    for (int b = 0; b < 32; ++b)
      if ((mask >> b & 1u) != 0) {
        column_of_bit[b] = static_cast<int>(bits.size());
        bits.push_back(b);
        names.push_back(stat_bit_name(b));
      }
  }
  // Writes the group's statistics into a row of bits.size() floats.
  void put(const cell_view& c, const group_view& gv, char* row) const {
    uint32_t m = gv.stat_mask;
    const float* v = c.stats.data() + gv.first_stat;
    for (; m != 0; m &= m - 1, ++v) std::memcpy(row + 4 * column_of_bit[std::countr_zero(m)], v, 4);
  }
};

// A member is valid data only where the cell holds its values: a failed
// member, one without data and one of statistics alone (a negative nbunch
// writes "[ [j]:E ]") are not, whatever the layout; their statistics are
// kept in stat and stat_mask.
inline bool member_has_values(const group_view& gv) {
  return (gv.flags & (flag_failed | flag_outside_stats)) == 0 && gv.values != 0;
}

// The members of a bracketed cell into the rows of the per-value (`v`,
// `bad`: null without an invalid dataset; `l` values per member) and
// per-member datasets (`ok`; `st`, `sm`: null without statistics), which
// hold their fill values.
inline void put_spectrum_members(const cell_view& c, const stat_columns& sc, size_t l, char* v,
                                 char* ok, char* bad, char* st, char* sm) {
  const size_t nbits = sc.bits.size();
  for (size_t k = 0; k < c.groups.size(); ++k) {
    const group_view& gv = c.groups[k];
    if (gv.values != 0)
      std::memcpy(v + 4 * k * l, c.values.data() + gv.first_value, 4 * size_t{gv.values});
    ok[k] = member_has_values(gv) ? 1 : 0;
    if (bad != nullptr && (gv.flags & flag_invalid) != 0)
      std::memcpy(bad + k * l, c.invalid.data() + gv.first_value, gv.values);
    if (st != nullptr && gv.stat_mask != 0) {
      sc.put(c, gv, st + 4 * k * nbits);
      std::memcpy(sm + 4 * k, &gv.stat_mask, 4);
    }
  }
}

}  // namespace h5c

#endif
