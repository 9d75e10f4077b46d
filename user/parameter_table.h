// The parameter table (the run state's `spectprms`): one `dim_params` entry
// per channel of the channel table, holding the headers that spectrum and image cells capture
// for the XML description.
//
// Contract:
// - Made at the start of a run when "-xdump" is given (entry i: `name` the
//   channel's name, `num` its sub-channel number, no arrays), released when
//   the next run starts; null when not made or when it could not be.
// - `num` is shared by the entry's two arrays: `params` (spectrum headers,
//   one per member) and `iparams` (frame headers, the first one filled).
//   Whichever array is not null holds `num` records: when a spectrum raises
//   `num`, a frame array is grown with it (its captured header kept).
// - The read-out for the XML step passes the entries that carry headers.
#ifndef KVO3_PARAMETER_TABLE_H
#define KVO3_PARAMETER_TABLE_H

#include <vector>

#include "kvo3_host.h"

namespace kvo3 {

struct run_state;

// Makes the table for the channel table's `nchans` entries; prints
// "Failed to create spectrum parameters structures" when it cannot.
void make_parameter_table(run_state& state);

// Releases the table and its arrays (the entries of `nchans` channels).
void release_parameter_table(run_state& state);

// The record for member m of channel i's spectrum of `members` members in
// `table`, the spectrum array made or replaced as needed; null without a
// table or memory.
kvo3_spect_header_2010* spectrum_record(dim_params* table, int i, int members, int m);

// The record for channel i's frame header in `table`, the frame array made as
// needed; null without a table or memory.
kvo3_image_ext_frame_head* frame_record(dim_params* table, int i);

// Appends, in table order, the entries with a name, a nonzero `num` and at
// least one array.
void collect_parameters(const run_state& state, std::vector<dim_params*>& dims);

}  // namespace kvo3

#endif
