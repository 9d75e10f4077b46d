// Control-system data cells (type 5).
// Not written yet: the default cell stands in.
#include "cells.h"

namespace kvo3 {

void write_eqdata_cell(const cell_context&) { write_default_cell(); }

}  // namespace kvo3
