/*
 * Prepares a run: it reads the option words into settings, rebuilds the channel tables from the
 * reader and opens the output table with its header row. The shared state in `plugin_run` is what
 * the later stages work from, and end of run reads the same channel names, pulse-number lists and
 * table writer. Tables of an earlier run are released first, so several runs can follow one
 * another in one process. A failed step prints a message, except for a null reader, and returns a
 * negative code.
 */
#include "run_start.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host_calls.h"
#include "options.h"
#include "parameter_table.h"
#include "plugin_shared.h"
#include "table_layout.h"
#include "text_writer.h"

namespace kvo3 {

namespace {

// Releases what an earlier run in this process left allocated.
void release_previous_tables(run_state& st) {
  release_parameter_table(st);
  std::free(st.do_conv);
  // Nulling matters because start() can return before it allocates again; the next release then
  // frees null, which does nothing.
  st.do_conv = nullptr;
  std::free(st.chans);
  st.chans = nullptr;
  std::free(st.subchans);
  st.subchans = nullptr;
}

// Event column heads of the header row.
void write_event_heads(plugin_run& r) {
  namespace layout = table_layout;
  text_writer& table = r.table;
  if (r.settings.hdf5) {
    for (const std::string_view head : {layout::event_id, layout::time, layout::time_iso}) {
      table.put(head);
      table.put(layout::hdf5_separator);
    }
    if (r.settings.status_columns) {
      table.put(layout::event_status);
      table.put(layout::hdf5_separator);
    }
  } else {
    table.put(layout::event_id);
    table.put(layout::tab_separator);
    table.put(layout::time);
    table.put(layout::tab_wide_separator);
    if (r.settings.status_columns) {
      table.put(layout::event_status);
      table.put(layout::tab_wide_separator);
    }
  }
}

// Header cell of entry i; full names are written whole, whatever their length.
void write_channel_head(plugin_run& r, int i) {
  const run_state& st = r.state;
  text_writer& table = r.table;
  const bool hdf5 = r.settings.hdf5;
  // Status columns add two heads per channel to the one per event. With three channels, the HDF5
  // header has 3 + 1 + 3 * 3 = 13 heads and the tabbed one, which lacks the ISO time, 12.
  if (r.settings.status_columns) {
    for (const std::string_view head : {table_layout::block_status, table_layout::channel_status}) {
      table.put(head);
      if (hdf5)
        table.put(table_layout::hdf5_separator);
      else
        table.put(table_layout::tab_wide_separator);
    }
  }
  table.put(st.chans[i]);
  // Zero is a real sub-channel and is written as ":0"; only negative numbers mean none.
  if (st.subchans[i] >= 0) {
    table.put(':');
    table.put_int(st.subchans[i]);
  }
  table.put(i == st.nchans - 1
                ? table_layout::row_end
                : (hdf5 ? table_layout::hdf5_separator : table_layout::tab_separator));
}

void print_channel(const run_state& st, int i) {
  if (st.subchans[i] >= 0)
    std::printf("[%d] \t %s:%d\n", i, st.chans[i], st.subchans[i]);
  else
    std::printf("[%d] \t %s\n", i, st.chans[i]);
}

template <class Reader>
int start(int argc, char** argv, Reader* reader, plugin_run& r) {
  if (reader == nullptr) return -1;
  parse_options(argc, argv, r.options);
  // Must follow parse_options(), since the settings are a copy of the variables that the option
  // words set.
  r.settings = read_settings();
  const run_settings& s = r.settings;
  run_state& st = r.state;
  release_previous_tables(st);

  st.nchans = reader->get_number_of_channels();
  std::printf("CHANNELS: %d\n", st.nchans);
  if (st.nchans < 1) {
    std::printf("kvo3_user_init(): no channels in the reader !!!\n");
    st.nchans = 0;
    return -2;
  }
  // The pulse-number lists are fixed arrays indexed by channel, so 4096 channels still fit, with
  // 4095 as the last index.
  if (st.nchans > kvo3_max_channels) {
    std::printf("kvo3_user_init(): too many channels: %d, at most %d !!!\n", st.nchans,
                kvo3_max_channels);
    st.nchans = 0;
    return -2;
  }
  const auto n = static_cast<std::size_t>(st.nchans);
  st.chans = static_cast<char**>(std::malloc(n * sizeof(char*)));
  if (st.chans == nullptr) {
    std::printf("kvo3_user_init(): failed to malloc chans !!!\n");
    return -3;
  }
  st.subchans = static_cast<int*>(std::malloc(n * sizeof(int)));
  if (st.subchans == nullptr) {
    std::printf("kvo3_user_init(): failed to malloc subchans !!!\n");
    return -3;
  }
  for (int i = 0; i < st.nchans; ++i) {
    // Preset to "none", which stays unless the host call stores a number through the pointer.
    st.subchans[i] = -1;
    st.chans[i] = host::channel_name(reader, i, &st.subchans[i]);
    if (st.chans[i] == nullptr) {
      std::printf("kvo3_user_init(): failed to get channel %d !!!\n", i);
      std::free(st.chans);
      // A null `chans` makes end of run skip the channel lines and the descriptor selection,
      // although `nchans` keeps its count.
      st.chans = nullptr;
      return -4;
    }
  }
  for (int i = 0; i < st.nchans; ++i) {
    st.eventids[i].clear();
    st.eventids64[i].clear();
  }
  if (s.fti_list != nullptr) {
    st.do_conv = static_cast<int*>(std::calloc(n, sizeof(int)));
    // Without memory for the flags the run goes on with `do_conv` null, which means that no
    // channel is converted.
    if (st.do_conv != nullptr) {
      for (int i = 0; i < st.nchans; ++i)
        st.do_conv[i] = std::strstr(s.fti_list, st.chans[i]) != nullptr ? 1 : 0;
    }
  }
  if (!s.no_table) {
    st.fd = open_for_writing(s.table_path);
    if (st.fd == nullptr) {
      std::perror("fopen");
      std::printf("kvo3_user_init(): failed to open file for writing\n");
      return -5;
    }
    r.table.attach(st.fd, s.table_path, {"rows", "event"});
    r.table.buffer_stream();
    write_event_heads(r);
  }
  std::printf("kvo3_user_init()==== CHANNELS ==============\n");
  for (int i = 0; i < st.nchans; ++i) {
    print_channel(st, i);
    if (!s.no_table) write_channel_head(r, i);
  }
  if (!s.no_table) r.table.end_row();  // the header row goes to st.fd now
  if (s.xml_description) make_parameter_table(st);
  std::printf("kvo3_user_init()===== CHANNELS END ==============\n");
  return 0;
}

}  // namespace

// Both overloads instantiate one template, so a change in start() affects both generations and
// must compile for both reader types.
int start_run(int argc, char** argv, kvo3_daq_reader_2010* reader, plugin_run& run) {
  return start(argc, argv, reader, run);
}

int start_run(int argc, char** argv, kvo3_daq_reader_2024* reader, plugin_run& run) {
  return start(argc, argv, reader, run);
}

}  // namespace kvo3
