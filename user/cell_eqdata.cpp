// Control-system data cells (data_type::eqdata): the host converts the channel's raw
// data; the cell itself holds no text.
#include <cstdio>

#include "cells.h"

namespace kvo3 {

// The EqData object stays the host's; the cell does not read it.
void write_eqdata_cell(const cell_context& c) {
  EqData* eq = nullptr;
  if (c.accessor->data_2024) {
    if (host::to_eqdata_2024(c.accessor->SrvbHeader_2024, c.chan_header, &eq) != 0)
      std::printf("!!!Failed to extract data of type EqData (2024)!!!\n");
  } else {
    if (host::to_eqdata_2010(host::srvb_head_2010_of(c.accessor), c.chan_header, &eq) != 0)
      std::printf("!!!Failed to extract data of type EqData!!!\n");
  }
}

}  // namespace kvo3
