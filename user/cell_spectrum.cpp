// Spectrum cells (type 3).
// Not written yet: the default cell stands in.
#include "cells.h"

namespace kvo3 {

void write_spectrum_cell(const cell_context&) { write_default_cell(); }

}  // namespace kvo3
