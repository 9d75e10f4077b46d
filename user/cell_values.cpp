// Marker (type 1) and single-value / name-value (type 2) cells.
// Not written yet: the default cell stands in.
#include "cells.h"

namespace kvo3 {

void write_marker_cell(const cell_context&) { write_default_cell(); }

void write_value_cell(const cell_context&) { write_default_cell(); }

}  // namespace kvo3
