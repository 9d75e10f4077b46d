#include "run_start.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host_calls.h"
#include "kvo3_daq_user.h"
#include "options.h"
#include "parameter_table.h"
#include "plugin_shared.h"
#include "table_layout.h"
#include "text_writer.h"

namespace kvo3 {

namespace {

// Releases what an earlier run in this process left allocated.
void release_previous_tables() {
  release_parameter_table();
  std::free(do_conv);
  do_conv = nullptr;
  std::free(chans);
  chans = nullptr;
  std::free(subchans);
  subchans = nullptr;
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
  text_writer& table = r.table;
  const bool hdf5 = r.settings.hdf5;
  if (r.settings.status_columns) {
    for (const std::string_view head : {table_layout::block_status, table_layout::channel_status}) {
      table.put(head);
      if (hdf5)
        table.put(table_layout::hdf5_separator);
      else
        table.put(table_layout::tab_wide_separator);
    }
  }
  table.put(chans[i]);
  if (subchans[i] >= 0) {
    table.put(':');
    table.put_int(subchans[i]);
  }
  table.put(i == nchans - 1 ? table_layout::row_end
                            : (hdf5 ? table_layout::hdf5_separator : table_layout::tab_separator));
}

void print_channel(int i) {
  if (subchans[i] >= 0)
    std::printf("[%d] \t %s:%d\n", i, chans[i], subchans[i]);
  else
    std::printf("[%d] \t %s\n", i, chans[i]);
}

template <class Reader>
int start(int argc, char** argv, Reader* reader, plugin_run& r) {
  if (reader == nullptr) return -1;
  parse_options(argc, argv);
  r.settings = read_settings();
  const run_settings& s = r.settings;
  release_previous_tables();

  nchans = reader->get_number_of_channels();
  std::printf("CHANNELS: %d\n", nchans);
  if (nchans < 1) {
    std::printf("kvo3_user_init(): no channels in the reader !!!\n");
    nchans = 0;
    return -2;
  }
  if (nchans > kvo3_max_channels) {
    std::printf("kvo3_user_init(): too many channels: %d, at most %d !!!\n", nchans,
                kvo3_max_channels);
    nchans = 0;
    return -2;
  }
  const auto n = static_cast<std::size_t>(nchans);
  chans = static_cast<char**>(std::malloc(n * sizeof(char*)));
  if (chans == nullptr) {
    std::printf("kvo3_user_init(): failed to malloc chans !!!\n");
    return -3;
  }
  subchans = static_cast<int*>(std::malloc(n * sizeof(int)));
  if (subchans == nullptr) {
    std::printf("kvo3_user_init(): failed to malloc subchans !!!\n");
    return -3;
  }
  for (int i = 0; i < nchans; ++i) {
    subchans[i] = -1;
    chans[i] = host::channel_name(reader, i, &subchans[i]);
    if (chans[i] == nullptr) {
      std::printf("kvo3_user_init(): failed to get channel %d !!!\n", i);
      std::free(chans);
      chans = nullptr;
      return -4;
    }
  }
  for (int i = 0; i < nchans; ++i) {
    eventids[i].clear();
    eventids64[i].clear();
  }
  if (s.fti_list != nullptr) {
    do_conv = static_cast<int*>(std::calloc(n, sizeof(int)));
    if (do_conv != nullptr) {
      for (int i = 0; i < nchans; ++i)
        do_conv[i] = std::strstr(s.fti_list, chans[i]) != nullptr ? 1 : 0;
    }
  }
  if (!s.no_table) {
    fd = open_for_writing(s.table_path);
    if (fd == nullptr) {
      std::perror("fopen");
      std::printf("kvo3_user_init(): failed to open file for writing\n");
      return -5;
    }
    r.table.attach(fd, s.table_path, {"rows", "event"});
    r.table.buffer_stream();
    write_event_heads(r);
  }
  std::printf("kvo3_user_init()==== CHANNELS ==============\n");
  for (int i = 0; i < nchans; ++i) {
    print_channel(i);
    if (!s.no_table) write_channel_head(r, i);
  }
  if (!s.no_table) r.table.end_row();  // the header row goes to fd now
  if (s.xml_description) make_parameter_table();
  std::printf("kvo3_user_init()===== CHANNELS END ==============\n");
  return 0;
}

}  // namespace

int start_run(int argc, char** argv, kvo3_daq_reader_2010* reader, plugin_run& run) {
  return start(argc, argv, reader, run);
}

int start_run(int argc, char** argv, kvo3_daq_reader_2024* reader, plugin_run& run) {
  return start(argc, argv, reader, run);
}

}  // namespace kvo3
