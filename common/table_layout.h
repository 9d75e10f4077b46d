// The output table's layout, shared by its writer (the plug-in's header row
// and cells) and its reader (the converter): the header cells, the
// separators of the two layouts and the cells' tokens.
#ifndef KVO3_TABLE_LAYOUT_H
#define KVO3_TABLE_LAYOUT_H

#include <string_view>

namespace kvo3::table_layout {

// Header cells.
inline constexpr std::string_view event_id = "EventId";
inline constexpr std::string_view time = "Time";
inline constexpr std::string_view time_iso = "TimeISO";  // HDF5 layout only
inline constexpr std::string_view event_status = "EvHeadStatus";  // with status columns
inline constexpr std::string_view block_status = "SrvBlockStatus";  // per channel, with status columns
inline constexpr std::string_view channel_status = "ChanStatus";  // per channel, with status columns

// Separators.
inline constexpr char hdf5_separator = ',';  // between the cells of the HDF5 layout
inline constexpr char tab_separator = '\t';  // between the cells of the tab layout
inline constexpr std::string_view tab_wide_separator =
    "\t\t\t";  // after a tab-layout status or time head
inline constexpr std::string_view tab_time_separator = "\t\t";  // after a tab-layout event ID
inline constexpr char row_end = '\n';
inline constexpr char time_separator = ':';  // between a time's seconds and microseconds

// Brackets.
inline constexpr char list_open = '[';  // a list, a member, an entry, a tab-layout event type
inline constexpr char list_close = ']';
inline constexpr char tab_list_open = '{';  // a spectrum or name-value list, tab layout
inline constexpr char tab_list_close = '}';
inline constexpr std::string_view hdf5_nested_open = "[[";  // a single value or a frame, HDF5 layout
inline constexpr std::string_view hdf5_nested_close = "]]";

// Tokens.
inline constexpr std::string_view hdf5_empty = "[]";  // a cell without data, HDF5 layout
inline constexpr std::string_view tab_not_found = "Not found";  // a cell without data, tab layout
inline constexpr std::string_view tab_no_data = "No data";  // a spectrum member without data
inline constexpr std::string_view tab_no_image = "No Image";  // a frame without parameters
inline constexpr std::string_view tab_invalid_image = "Invalid Image";  // a frame of another size
inline constexpr std::string_view invalid_value = "Invalid";  // an infinite or NaN spectrum value
inline constexpr std::string_view marker_cell = "1\t";  // a marker channel's cell, both layouts
inline constexpr std::string_view status_prefix = "0x";  // before a status column's hex digits

}  // namespace kvo3::table_layout

#endif
