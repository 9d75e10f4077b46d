// The plug-in's exported hooks and every process-wide variable it keeps.
#include "kvo3_daq_user.h"

#include <type_traits>

#include "event_row.h"
#include "image_files.h"
#include "options.h"
#include "plugin_shared.h"
#include "run_end.h"
#include "run_start.h"
#include "text_writer.h"

// ---------------------------------------------------------------- run settings
// Written only by the option parser (options.cpp).
const char* file = "./user_out.txt";  // output table path ("-out")
const char* fileids = "./user_evids.txt";  // event-ID file path
const char* xfile = "./user_descr.xml";  // XML description path ("-xdump")
const char* imdir = "./";  // image directory ("-imdump")
char* ftilist = nullptr;  // float-to-int channel list ("-fti")
bool zerocheck = false;  // warn about all-zero spectra
bool imbin = false;  // append frames to one .bin per channel
bool evstatdump = false;  // write the event-ID file
bool nodump = false;  // write no output table
bool dallval = false;  // write every spectrum value
bool nostat = false;  // leave spectrum statistics out
bool nonvn = false;  // leave names out of name-value lists
bool hdf5mode = false;  // HDF5 layout instead of the tab layout
bool dumpxml = false;  // have the XML description written
bool imdump = false;  // write camera frames to files
const char* prog[5] = {"|", "/", "-", "\\", "-"};  // progress glyphs, for the host
int sbl_count = 0;  // for the host; unused here

// ---------------------------------------------------------------- channel and parameter tables
int nchans = 0;  // entries of the channel table
char** chans = nullptr;  // channel names, owned by the reader
int* subchans = nullptr;  // sub-channel numbers, negative for none
int* do_conv = nullptr;  // float-to-int flags; null: none converted
dim_params* spectprms = nullptr;  // captured headers per channel ("-xdump")
FILE* fd = nullptr;  // output table stream
FILE* fdids = nullptr;  // event-ID file stream while it is written

// ---------------------------------------------------------------- run state
std::vector<int> eventids[kvo3_max_channels];  // pulse numbers, 2010 events
std::vector<uint64_t> eventids64[kvo3_max_channels];  // pulse numbers, 2024 events
uint64_t first_event = 0;  // first nonzero event number; 0: none yet
uint64_t last_event = 0;  // number of the latest event
int bad_chans = 0;  // (event, channel) pairs with a nonzero status

namespace kvo3 {
std::vector<verified_bin> verified_bins;  // .bin files known to hold whole frames

run_settings read_settings() {
  run_settings s;
  s.table_path = file;
  s.ids_path = fileids;
  s.xml_path = xfile;
  s.image_dir = imdir;
  s.fti_list = ftilist;
  s.zero_check = zerocheck;
  s.bin_images = imbin;
  s.event_ids = evstatdump;
  s.no_table = nodump;
  s.all_values = dallval;
  s.no_statistics = nostat;
  s.no_names = nonvn;
  s.hdf5 = hdf5mode;
  s.xml_description = dumpxml;
  s.image_files = imdump;
  s.status_columns = outmode != 0;
  s.value_limit = nbunch != 0 ? nbunch : 100;
  return s;
}
}  // namespace kvo3

static_assert(std::extent_v<decltype(eventids)> == kvo3_max_channels);
static_assert(std::extent_v<decltype(eventids64)> == kvo3_max_channels);

namespace {
// The current run: its view of the exported variables, its settings and its
// table writer.
kvo3::plugin_run the_run{.state = {nchans, chans, subchans, do_conv, spectprms, fd, fdids, eventids,
                                   eventids64, first_event, last_event, bad_chans},
                         .options = {file, xfile, imdir, ftilist, zerocheck, imbin, evstatdump,
                                     nodump, dallval, nostat, nonvn, hdf5mode, dumpxml, imdump},
                         .settings = {},
                         .table = {}};
}  // namespace

// ---------------------------------------------------------------- hooks

void kvo3_user_help() { kvo3::print_help(); }

int kvo3_user_init_2010(int argc, char** argv, kvo3_daq_reader_2010* reader) {
  return kvo3::start_run(argc, argv, reader, the_run);
}

int kvo3_user_init_2024(int argc, char** argv, kvo3_daq_reader_2024* reader) {
  return kvo3::start_run(argc, argv, reader, the_run);
}

int kvo3_user_loop(kvo3_daq_getdata* data) { return kvo3::write_event_row(data, the_run); }

int kvo3_user_end_2010(kvo3_daq_reader_2010* reader) {
  return kvo3::end_run(reader, kvo3::generation::g2010, the_run);
}

int kvo3_user_end_2024(kvo3_daq_reader_2024* reader) {
  return kvo3::end_run(reader, kvo3::generation::g2024, the_run);
}

// ---------------------------------------------------------------- image files

int write_image_to_file(int width, int height, int lbpx, unsigned char* data, time_stamp* tm,
                        uint64_t event_id, char* channel) {
  return kvo3::write_image(kvo3::image_output_of(kvo3::read_settings()), width, height, lbpx, data,
                           tm, event_id, channel);
}

int write_raw_file(char* file_name, int width, int height, int lbpx, unsigned char* data) {
  return kvo3::write_raw_frame(kvo3::read_settings().bin_images, file_name, width, height, lbpx,
                               data);
}

int camera_small_space(float lim) { return kvo3::small_space(lim); }
