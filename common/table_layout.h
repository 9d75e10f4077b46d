// The output table's layout, shared by its writer (the plug-in's header row)
// and its reader (the converter): the header cells, the separators of the
// two layouts and the tokens cells stand in for missing data.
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
inline constexpr char row_end = '\n';

// Tokens.
inline constexpr std::string_view hdf5_empty = "[]";  // a cell without data, HDF5 layout
inline constexpr std::string_view tab_not_found = "Not found";  // a cell without data, tab layout

}  // namespace kvo3::table_layout

#endif
