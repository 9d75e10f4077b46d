// Host reader interface: the classes, records, functions and variables that
// the reader program provides to a user plug-in. Declarations only; the host
// defines them and resolves them when it loads the plug-in.
#ifndef KVO3_HOST_H
#define KVO3_HOST_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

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
struct kvo3_event_slot_header;
struct kvo3_srvb_header_2010;
struct kvo3_srvb_header_2024;
struct kvo3_chan_header_2010;

// Control-system data object made by the host's conversion.
class EqData;

// Modes of dump_chan_desr.
enum kvo3_dump_mode {
  DUMP_TO_SCREEN = 0,
  DUMP_TXT_FILE = 1,
  DUMP_XML_FILE = 2,
  DUMP_TXT_FILE_SHORT = 3
};

// ---------------------------------------------------------------- readers

class kvo3_daq_reader_2010 {
 public:
  int get_number_of_channels();
  int get_number_of_events();
  int get_number_of_empty_events();
  char* get_channel_name(int i, int* sub);
  std::vector<chan_descr_2010*>* get_descr_list();
};

class kvo3_daq_reader_2024 {
 public:
  int get_number_of_channels();
  int get_number_of_events();
  int get_number_of_empty_events();
  char* get_channel_name(int i, int* sub);
  std::vector<chan_descr_2010*>* get_descr_list();
};

// ---------------------------------------------------------------- event accessor

class kvo3_daq_getdata {
 public:
  bool data_2010 = false;
  bool data_2024 = false;
  int Nmemb = 0;
  kvo3_chan_header_2010* ChanHeader_2010 = nullptr;
  kvo3_srvb_header_2010* SrvbHeader_2010 = nullptr;
  kvo3_srvb_header_2024* SrvbHeader_2024 = nullptr;

  int GetEventInfo(unsigned* number, int* type, unsigned* length, unsigned* tup, unsigned* tlow,
                   int* status, int* blocks);
  int GetEventInfo_2024(uint64_t* number, int* type, unsigned* length, unsigned* tup,
                        unsigned* tlow, int* status, int* blocks);
  int SetImage(int n);
  int SetFast(int n);
  int GetServBlockInfo(unsigned* tup, unsigned* tlow, int* length, int* pulse, int* mask,
                       int* status, int* items);
  int GetServBlockInfo_2024(unsigned* tup, unsigned* tlow, int* length, uint64_t* pulse, int* mask,
                            int* status, int* items);
  kvo3_chan_header_2010* GetChanHead_2010();
  kvo3_srvb_header_2010* GetServBlockHead_2010();
  int SetProp(char* full_name);
  int GetChanInfo(char** name, int* type, int* error, int* length);

  bool GetValNamPrm(kvo3_name_value_block** block, int* id, char** comment, int* n,
                    kvo3_name_value_channel** entries);
  float GetSingle(int k);
  int GetValNamChan(char** name, float* value, int k);

  int GetSpectPar(float* start, float* inc, float** values, int* ndata, int member, int* groups,
                  float* group_inc, kvo3_spect_statistics_2010** stat);
  float GetSpectVal(int member, int k);
  int GetRoiPar(void** roi, float* start, float* inc, float** values, int* count, int member);

  int GetImagePar(int* nframe, int* compr, int* bpp, int* length);
  int GetImageSize(int* xstart, int* xinc, int* nx, int* ystart, int* yinc, int* ny);
  unsigned char* GetImage();
  kvo3_image_ext_frame_head* GetImageHeader();
};

// ---------------------------------------------------------------- functions

const char* event_name_itoa(int type);
void create_isodate_from_sec(time_t seconds, char* text, bool utc);
void kvo3_swap2(void* in, void* out, int nwords);
int kvo3_daq_to_eqdata(kvo3_event_slot_header* slot, kvo3_srvb_header_2010* block,
                       kvo3_chan_header_2010* chan, EqData** out, bool copy);
int kvo3_daq_to_eqdata_2024(kvo3_event_slot_header* slot, kvo3_srvb_header_2024* block,
                            kvo3_chan_header_2010* chan, EqData** out, bool copy);
int dump_chan_desr(std::vector<chan_descr_2010*>* descriptors, char* path, int mode, int level,
                   int chan, std::string* text, std::vector<dim_params*>* dims);

// ---------------------------------------------------------------- variables

extern int nbunch;  // spectrum value limit, 0 standing for 100
extern int outmode;  // nonzero: the table carries status columns

#endif
