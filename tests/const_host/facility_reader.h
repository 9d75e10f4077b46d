// A third host's header, written apart from the other two: the reader's and
// the accessor's queries are const member functions (some noexcept), and
// every type the interface leaves open has a name of this host's own (the
// 64-bit number, texts, flags, counts, frames, raw headers). The plug-in
// and the stand-in are built against it with the default options
// (tests/CMakeLists.txt).
#ifndef FACILITY_READER_H
#define FACILITY_READER_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// This host's names for the open types.
typedef unsigned long fr_u64;
typedef char* fr_text;
typedef int fr_flag;
typedef int fr_status;
typedef int fr_event_type;
typedef long fr_count;
typedef time_t fr_seconds;
typedef unsigned char fr_frame;

// ---------------------------------------------------------------- records

// Time stamp of an event: seconds since the epoch and microseconds.
struct time_stamp {
  uint32_t timeup;
  uint32_t timelow;
};

// Header of one spectrum member.
struct kvo3_spect_header_2010 {
  float start;
  float inc;
  int ndata;
  int groups;
  float group_inc;
};

// Names of the statistics bits of a spectrum.
enum kvo3_spect_stat_bits {
  SPEC_STAT_MIN = 0,
  SPEC_STAT_MAX = 1,
  SPEC_STAT_MEAN = 2,
  SPEC_STAT_RMS = 3,
  SPEC_STAT_SIGMA = 4,
  SPEC_STAT_PP_ON = 5,
  SPEC_STAT_PP_A0 = 6,
  SPEC_STAT_PP_A1 = 7,
  SPEC_STAT_PP_A2 = 8,
  SPEC_STAT_SPARE0 = 9,
  SPEC_STAT_SPARE22 = 31
};

// Statistics block of a spectrum member: bit j of mask set means val[j] holds
// a statistic.
struct kvo3_spect_statistics_2010 {
  uint32_t mask;
  float val[32];
};

// Extended camera frame header.
struct kvo3_image_ext_frame_head {
  int width;
  int height;
  int aoi_width;
  int aoi_height;
  int x_start;
  int y_start;
  int bpp;
  int ebitpp;
  int hbin;
  int vbin;
  int source_format;
  int image_format;
  unsigned int frame;
  unsigned int event;
  float scale_x;
  float scale_y;
  float image_rotation;
  float fspare2;
  float fspare3;
  float fspare4;
  int image_flags;
  int ispare2;
  int ispare3;
  int ispare4;
  int length;
};

// Region of interest of a spectrum channel.
struct kvo3_image_roi_param {
  int w;
  int h;
  int bpp;
  int flag;
  int x0;
  int y0;
  int hs;
  int vs;
  float angle;
  int cw;
  int cs;
  float prm[8];
};

struct kvo3_image_stat1 {
  float mean;
  float max;
  float cofm;
  float sig;
  float further[8];
};

enum { KVO3_ROI_MAX_DATA = 2048 };

struct kvo3_image_roi_stat {
  kvo3_image_stat1 stat1;
  float start1;
  float inc1;
  int ndata1;
  float data1[KVO3_ROI_MAX_DATA];
};

struct kvo3_image_roi1 {
  kvo3_image_roi_param roi_param;
  kvo3_image_roi_stat stat;
};

// One entry of a name-value list.
struct kvo3_name_value_channel {
  char name[80];
  float value;
};

// A name-value list: ndata entries follow the fixed part.
struct kvo3_name_value_block {
  int id;
  char comment[80];
  int ndata;
  kvo3_name_value_channel data[1];
};

// Channel descriptor of the reader; the plug-in reads only daq_name.
struct chan_descr_2010 {
  char daq_name[256];
  int daq_type;
  int daq_subchannels;
  char description[256];
};

// Parameter-table entry: captured spectrum and frame headers of a channel.
struct dim_params {
  char* name;
  int num;
  kvo3_spect_header_2010* params;
  kvo3_image_ext_frame_head* iparams;
};

// Raw-data headers that the plug-in only passes back to the host.
struct fr_event_slot;
struct fr_block_2010;
struct fr_block_2024;
struct fr_channel_head;

// Control-system data object made by the host's conversion.
class EqData;

// Modes of dump_chan_desr.
enum kvo3_dump_mode { DUMP_TO_SCREEN = 0, DUMP_TXT_FILE = 1, DUMP_XML_FILE = 2, DUMP_TXT_FILE_SHORT = 3 };

// ---------------------------------------------------------------- readers

class kvo3_daq_reader_2010 {
 public:
  int get_number_of_channels() const;
  int get_number_of_events() const;
  int get_number_of_empty_events() const;
  fr_text get_channel_name(int i, int* sub) const;
  std::vector<chan_descr_2010*>* get_descr_list();
};

class kvo3_daq_reader_2024 {
 public:
  int get_number_of_channels() const;
  int get_number_of_events() const;
  int get_number_of_empty_events() const;
  fr_text get_channel_name(int i, int* sub) const;
  std::vector<chan_descr_2010*>* get_descr_list();
};

// ---------------------------------------------------------------- event accessor

class kvo3_daq_getdata {
 public:
  fr_flag data_2010 = 0;
  fr_flag data_2024 = 0;
  int Nmemb = 0;
  fr_channel_head* ChanHeader_2010 = nullptr;
  fr_block_2010* SrvbHeader_2010 = nullptr;
  fr_block_2024* SrvbHeader_2024 = nullptr;

  int GetEventInfo(unsigned* number, int* type, unsigned* length, unsigned* tup, unsigned* tlow, int* status,
                   int* blocks);
  int GetEventInfo_2024(fr_u64* number, int* type, unsigned* length, unsigned* tup, unsigned* tlow, int* status,
                        int* blocks);
  int SetImage(int n);
  int SetFast(int n);
  int GetServBlockInfo(unsigned* tup, unsigned* tlow, int* length, int* pulse, int* mask, int* status, int* items);
  int GetServBlockInfo_2024(unsigned* tup, unsigned* tlow, int* length, fr_u64* pulse, int* mask, int* status,
                            int* items);
  fr_channel_head* GetChanHead_2010() const;
  const fr_block_2010* GetServBlockHead_2010() const noexcept;
  int SetProp(char* full_name);
  int GetChanInfo(char** name, int* type, int* error, int* length);

  bool GetValNamPrm(kvo3_name_value_block** block, int* id, char** comment, int* n, kvo3_name_value_channel** entries);
  float GetSingle(int k) const;
  int GetValNamChan(char** name, float* value, int k);

  int GetSpectPar(float* start, float* inc, float** values, int* ndata, int member, int* groups, float* group_inc,
                  kvo3_spect_statistics_2010** stat);
  float GetSpectVal(int member, int k) const noexcept;
  int GetRoiPar(void** roi, float* start, float* inc, float** values, int* count, int member);

  int GetImagePar(int* nframe, int* compr, int* bpp, int* length);
  int GetImageSize(int* xstart, int* xinc, int* nx, int* ystart, int* yinc, int* ny);
  fr_frame* GetImage() const;
  const kvo3_image_ext_frame_head* GetImageHeader() const;
};

// ---------------------------------------------------------------- functions

fr_text event_name_itoa(fr_event_type type);
fr_status create_isodate_from_sec(const fr_seconds* seconds, fr_text text, fr_flag utc);
fr_status kvo3_swap2(fr_frame* in, fr_frame* out, fr_count nwords);
int kvo3_daq_to_eqdata(fr_event_slot* slot, fr_block_2010* block, fr_channel_head* chan, EqData** out, fr_flag copy);
int kvo3_daq_to_eqdata_2024(fr_event_slot* slot, fr_block_2024* block, fr_channel_head* chan, EqData** out,
                            fr_flag copy);
int dump_chan_desr(std::vector<chan_descr_2010*>* descriptors, char* path, int mode, int level, int chan,
                   std::string* text, std::vector<dim_params*>* dims);

// ---------------------------------------------------------------- variables

extern int nbunch;  // spectrum value limit, 0 standing for 100
extern int outmode;  // nonzero: the table carries status columns

#endif  // FACILITY_READER_H
