// The names of a run file as the converter writes it: its groups, datasets
// and attributes for each kind of channel, the NeXus description under
// /entry, and the few fixed values written beside them. The readers have the
// same names in python/kvo3data/layout.py, grouped the same way;
// tests/h5_layout_test.py checks that the two agree name for name.
#ifndef KVO3_H5_LAYOUT_H
#define KVO3_H5_LAYOUT_H

#include <cstdint>
#include <string>
#include <string_view>

namespace h5c::h5_layout {

// ---------------------------------------------------------------- the file
inline constexpr char events[] = "events";  // group: one row per event
inline constexpr char channels[] = "channels";  // group: one group per channel
inline constexpr char entry[] = "entry";  // group: the NeXus description for viewers

// Attributes of the root group.
inline constexpr char layout[] = "layout";
inline constexpr char layout_version[] = "layout_version";
inline constexpr char rows[] = "rows";
inline constexpr char skipped_rows[] = "skipped_rows";
inline constexpr char cut_row[] = "cut_row";
inline constexpr char source[] = "source";
inline constexpr char source_size[] = "source_size";
inline constexpr char source_mtime[] = "source_mtime";
inline constexpr char status_columns[] = "status_columns";
inline constexpr char converter_version[] = "converter_version";
inline constexpr char converter_options[] = "converter_options";
inline constexpr char nx_class[] = "NX_class";
inline constexpr char default_[] = "default";

// Their fixed values: the layout's name and the version written.
inline constexpr char run_layout[] = "kvo3_h5convert";
inline constexpr int64_t current_layout_version = 4;

// ---------------------------------------------------------------- /events
inline constexpr char number[] = "number";
inline constexpr char time_sec[] = "time_sec";
inline constexpr char time_usec[] = "time_usec";
inline constexpr char time_iso[] = "time_iso";
inline constexpr char event_status[] = "status";  // with status columns only

// ---------------------------------------------------------------- /channels/NAME
// Attributes of a channel's group.
inline constexpr char name[] = "name";
inline constexpr char kind[] = "kind";
inline constexpr char column[] = "column";
inline constexpr char width[] = "width";  // image: the frame's shape, when every frame has it
inline constexpr char height[] = "height";
inline constexpr char max_values[] = "max_values";  // spectrum: values per member, when not all alike
inline constexpr char value_format[] = "value_format";  // spectrum: how its values were written

// The values of value_format.
inline constexpr char integer_format[] = "%d";
inline constexpr char float_format[] = "%.e";

// The kinds of channel (the group's `kind` attribute).
inline constexpr char none[] = "none";
inline constexpr char marker[] = "marker";
inline constexpr char value[] = "value";
inline constexpr char spectrum[] = "spectrum";
inline constexpr char image[] = "image";

// Datasets of a channel.
inline constexpr char valid[] = "valid";  // every kind: the channel answered in this event
inline constexpr char srv_block_status[] = "srv_block_status";  // with status columns only
inline constexpr char chan_status[] = "chan_status";  // with status columns only
inline constexpr char value_data[] = "value";  // value: a single value per event
inline constexpr char list[] = "list";  // value: a name-value list per event
inline constexpr char list_valid[] = "list_valid";
inline constexpr char values[] = "values";  // spectrum: the members' values
inline constexpr char member_valid[] = "member_valid";
inline constexpr char invalid[] = "invalid";  // spectrum: values written as invalid
inline constexpr char stat[] = "stat";  // spectrum: the members' statistics
inline constexpr char stat_mask[] = "stat_mask";
inline constexpr char member_offset[] =
    "member_offset";  // spectrum of varying shape: where each event's members begin
inline constexpr char value_offset[] = "value_offset";  // ... and each member's values
inline constexpr char pixels[] = "pixels";  // image: the frames (or pixel lists)
inline constexpr char pixel_offset[] =
    "pixel_offset";  // image of varying shape: where each event's pixels begin

// Attributes of a channel's datasets.
inline constexpr char long_name[] = "long_name";
inline constexpr char names[] = "names";  // list: the entries' names; stat: the statistics' names
inline constexpr char interpretation[] = "interpretation";
inline constexpr char bits[] = "bits";  // stat: the statistics' bit numbers

// ---------------------------------------------------------------- /entry
// The NeXus description: these datasets and one NXdata group per channel.
inline constexpr char start_time[] = "start_time";
inline constexpr char end_time[] = "end_time";
inline constexpr char program_name[] = "program_name";
inline constexpr char input_table[] = "input_table";
inline constexpr const char* entry_datasets[] = {start_time, end_time, program_name, input_table};

inline constexpr char program[] = "kvo3_h5convert";  // the value of program_name
inline constexpr char version[] = "version";  // program_name's attribute
inline constexpr char units[] = "units";  // attribute of /events/time_sec and time_usec
inline constexpr char seconds[] = "s";
inline constexpr char microseconds[] = "us";

// The NX_class values.
inline constexpr char nx_root[] = "NXroot";
inline constexpr char nx_entry[] = "NXentry";
inline constexpr char nx_data[] = "NXdata";

// Attributes of an NXdata group, and the names in it besides the channel's
// linked datasets.
inline constexpr char signal[] = "signal";
inline constexpr char axes[] = "axes";
inline constexpr char event_indices[] = "event_indices";
inline constexpr char channel[] = "channel";  // the channel's group in /channels
inline constexpr char event[] = "event";  // link to /events/number, the first axis
inline constexpr char no_axis[] = ".";  // the axes of a frame's or spectrum's pixels
inline constexpr char member_count[] = "member_count";  // spectrum of varying shape: members per event
inline constexpr char pixel_count[] = "pixel_count";  // image of varying shape: pixels per event

// The values of `interpretation`.
inline constexpr char image_interpretation[] = "image";
inline constexpr char spectrum_interpretation[] = "spectrum";

// "/group/name".
inline std::string absolute(std::string_view parent, std::string_view child) {
  std::string s;
  s.reserve(parent.size() + child.size() + 2);
  s += '/';
  s += parent;
  s += '/';
  s += child;
  return s;
}

}  // namespace h5c::h5_layout

#endif
