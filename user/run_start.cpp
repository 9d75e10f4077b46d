#include "run_start.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_calls.h"
#include "kvo3_daq_user.h"
#include "options.h"
#include "parameter_table.h"
#include "plugin_shared.h"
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
void write_event_heads() {
  if (hdf5mode) {
    table.put("EventId,Time,TimeISO,");
    if (outmode != 0) table.put("EvHeadStatus,");
  } else {
    table.put("EventId\tTime\t\t\t");
    if (outmode != 0) table.put("EvHeadStatus\t\t\t");
  }
}

// Header cell of entry i; full names are written whole, whatever their length.
void write_channel_head(int i) {
  if (outmode != 0)
    table.put(hdf5mode ? "SrvBlockStatus,ChanStatus," : "SrvBlockStatus\t\t\tChanStatus\t\t\t");
  table.put(chans[i]);
  if (subchans[i] >= 0) {
    table.put(':');
    table.put_int(subchans[i]);
  }
  table.put(i == nchans - 1 ? '\n' : (hdf5mode ? ',' : '\t'));
}

void print_channel(int i) {
  if (subchans[i] >= 0)
    std::printf("[%d] \t %s:%d\n", i, chans[i], subchans[i]);
  else
    std::printf("[%d] \t %s\n", i, chans[i]);
}

template <class Reader>
int start(int argc, char** argv, Reader* reader) {
  if (reader == nullptr) return -1;
  parse_options(argc, argv);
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
  if (ftilist != nullptr) {
    do_conv = static_cast<int*>(std::calloc(n, sizeof(int)));
    if (do_conv != nullptr) {
      for (int i = 0; i < nchans; ++i)
        do_conv[i] = std::strstr(ftilist, chans[i]) != nullptr ? 1 : 0;
    }
  }
  if (!nodump) {
    fd = open_for_writing(file);
    if (fd == nullptr) {
      std::perror("fopen");
      std::printf("kvo3_user_init(): failed to open file for writing\n");
      return -5;
    }
    table.attach(fd, file, {"rows", "event"});
    table.buffer_stream();
    write_event_heads();
  }
  std::printf("kvo3_user_init()==== CHANNELS ==============\n");
  for (int i = 0; i < nchans; ++i) {
    print_channel(i);
    if (!nodump) write_channel_head(i);
  }
  if (!nodump) table.end_row();  // the header row goes to fd now
  if (dumpxml) make_parameter_table();
  std::printf("kvo3_user_init()===== CHANNELS END ==============\n");
  return 0;
}

}  // namespace

int start_run(int argc, char** argv, kvo3_daq_reader_2010* reader) {
  return start(argc, argv, reader);
}

int start_run(int argc, char** argv, kvo3_daq_reader_2024* reader) {
  return start(argc, argv, reader);
}

}  // namespace kvo3
