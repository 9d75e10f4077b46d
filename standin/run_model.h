// In-memory model of a run as the stand-in host serves it: the reader's
// channels and descriptors, and per event the answers of every query of the
// event accessor. Run files (run_file.h) are parsed into this model.
#ifndef STANDIN_RUN_MODEL_H
#define STANDIN_RUN_MODEL_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvo3_host.h"

namespace standin {

// One channel-table entry as the reader reports it.
struct channel_entry {
  std::string name;
  bool has_name = true;  // false: get_channel_name returns null
  int sub = -1;  // negative: no sub-channel
};

// Answer of a server-block query (event-level image/fast block, or a
// channel's own block).
struct server_block {
  bool fails = false;  // nonzero result
  uint32_t tup = 0;
  uint32_t tlow = 0;
  int length = 0;
  uint64_t pulse = 0;  // 2010 events hand out its low 32 bits as int
  int mask = 0;
  int status = 0;
  int items = 0;
};

// Answer of GetImagePar (for the image cell and the bad-channel line).
struct image_par {
  bool fails = true;  // no frame unless a frame or imagepar line gives one
  int nframe = 0;
  int compr = 0;
  int bpp = 0;
  int length = 0;
};

// Data type 2: one value or a name-value list.
struct nv_entry {
  std::string name;
  bool has_name = true;  // false: GetValNamChan gives a null name
  float value = 0.0f;
};

struct value_data {
  bool single = false;  // GetValNamPrm answers true
  float value = 0.0f;  // GetSingle(0)
  std::vector<nv_entry> entries;
  std::optional<int> count;  // count reported by GetValNamPrm (default: entries)
};

// Data type 3: spectrum members and the ROI block.
struct spectrum_member {
  bool fails = false;  // GetSpectPar returns nonzero
  float start = 0.0f;
  float inc = 0.0f;
  int ndata = 0;
  int groups = 0;
  float group_inc = 0.0f;
  bool has_stat = false;
  kvo3_spect_statistics_2010 stat{};
  std::vector<float> values;  // GetSpectVal(m, k); out of range gives 0
};

struct roi_data {
  bool present = false;  // a "roi" line was given
  bool fails = false;  // GetRoiPar returns nonzero
  kvo3_image_roi1 block{};
};

struct spectrum_data {
  std::optional<int> nmemb;  // Nmemb (default: number of members)
  std::vector<spectrum_member> members;
  roi_data roi;
};

// Data type 4: one camera frame.
struct frame_data {
  image_par par;  // GetImagePar, whatever the channel's type
  int xstart = 0, xinc = 1, nx = 0, ystart = 0, yinc = 1, ny = 0;
  std::optional<int> size_result;  // GetImageSize (default: nx*ny*bpp)
  std::vector<unsigned char> pixels;  // frame buffer, par.length bytes
  kvo3_image_ext_frame_head header{};
};

// Data type 5: control-system data.
struct eqdata_data {
  bool fails = false;  // the conversion returns nonzero
};

// One channel's answers in one event.
struct channel_data {
  std::string full_name;  // what SetProp is called with
  int type = 0;  // SetProp result
  server_block block;  // GetServBlockInfo(_2024)
  bool info_fails = false;
  std::string chan_name;  // GetChanInfo name (default: the full name)
  int chan_status = 0;  // GetChanInfo error word
  int data_length = 0;
  value_data values;
  spectrum_data spectrum;
  frame_data frame;
  eqdata_data eqdata;
};

struct event_data {
  int generation = 2010;
  bool info_fails = false;  // GetEventInfo(_2024) returns nonzero
  uint64_t number = 0;  // a 2010 event hands out its low 32 bits
  int type = 0;
  unsigned length = 0;
  uint32_t tup = 0;
  uint32_t tlow = 0;
  int status = 0;
  int blocks = 0;
  std::optional<server_block> image_block;  // SetImage(0) > 0
  std::optional<server_block> fast_block;  // SetFast(0) > 0
  // Channels not listed answer SetProp with 0 and queries with zeros.
  std::vector<channel_data> channels;
};

// One channel of a generated part (generator.h makes its data per event).
enum class gen_kind { marker, single, nv, spectrum, image, eqdata };

struct gen_channel {
  gen_kind kind = gen_kind::marker;
  std::string full_name;
  float lo = -1000.0f, hi = 1000.0f;  // range of float values
  int entries = 0;  // nv: entries per event
  int members = 0, values = 0, groups = 1;  // spectrum: values per group
  uint32_t stat_mask = 0;  // spectrum: statistics bits
  int width = 0, height = 0, bpp = 1, bits = 8;  // image
};

// Probabilities of the faults a generated part injects.
struct gen_faults {
  double missing_frame = 0;  // GetImagePar fails
  double failed_query = 0;  // GetSpectPar of a member, the EqData conversion,
      // or GetImageSize disagreeing with the frame
  double bad_status = 0;  // nonzero channel status word
  double nan = 0;  // a float value is a NaN
};

// Events made on demand from a seed ("generate" in a run file).
struct generated_part {
  std::size_t position = 0;  // explicit events that come before it
  uint64_t count = 0;
  uint64_t seed = 0;
  uint64_t first = 1;  // number of the first event
  uint64_t step = 1;  // between event numbers
  int generation = 2010;
  int type = 1;
  uint32_t tup = 0, tlow = 0;  // time of the first event
  uint32_t period = 100000;  // microseconds between events
  std::vector<gen_channel> channels;
  gen_faults faults;
};

struct run_model {
  int generation = 2010;  // reader class and default event generation
  std::vector<channel_entry> channels;
  std::optional<int> channel_count;  // reported count (default: entries)
  std::optional<int> events_count;  // default: all events, generated ones included
  int empty_events = 0;
  std::optional<std::vector<std::string>> descriptors;  // default: one per distinct name
  std::vector<event_data> events;  // explicit events
  std::vector<generated_part> generated;  // in file order among the events
};

}  // namespace standin

#endif
