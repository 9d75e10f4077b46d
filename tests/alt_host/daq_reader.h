// A second host's header, written apart from host/kvo3_host.h: it declares
// the same interface but makes other choices wherever the interface leaves
// a type open, names the raw headers otherwise or not at all, and omits the
// accessor's raw-header queries. The plug-in and the stand-in are built
// against it (tests/CMakeLists.txt) to show that they take these types from
// the declarations.
#ifndef DAQ_READER_H
#define DAQ_READER_H

#include <cstdint>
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

// Raw headers of this host: the event slot and the server blocks under its
// own names, the channel header only as an address.
struct daq_slot;
struct sblock_head_v1;
struct sblock_head_v2;

class EqData;

// The XML mode of dump_chan_desr.
constexpr int DUMP_XML_FILE = 2;

class kvo3_daq_reader_2010 {
 public:
  int get_number_of_channels();
  int get_number_of_events();
  int get_number_of_empty_events();
  const char* get_channel_name(int i, int* sub);
  std::vector<chan_descr_2010*>* get_descr_list();
};

class kvo3_daq_reader_2024 {
 public:
  int get_number_of_channels();
  int get_number_of_events();
  int get_number_of_empty_events();
  const char* get_channel_name(int i, int* sub);
  std::vector<chan_descr_2010*>* get_descr_list();
};

class kvo3_daq_getdata {
 public:
  int data_2010 = 0;
  int data_2024 = 0;
  int Nmemb = 0;
  void* ChanHeader_2010 = nullptr;
  sblock_head_v1* SrvbHeader_2010 = nullptr;
  sblock_head_v2* SrvbHeader_2024 = nullptr;

  int GetEventInfo(unsigned* number, int* type, unsigned* length, unsigned* tup, unsigned* tlow, int* status,
                   int* blocks);
  int GetEventInfo_2024(unsigned long long* number, int* type, unsigned* length, unsigned* tup, unsigned* tlow,
                        int* status, int* blocks);
  int SetImage(int n);
  int SetFast(int n);
  int GetServBlockInfo(unsigned* tup, unsigned* tlow, int* length, int* pulse, int* mask, int* status, int* items);
  int GetServBlockInfo_2024(unsigned* tup, unsigned* tlow, int* length, unsigned long long* pulse, int* mask,
                            int* status, int* items);
  int SetProp(char* full_name);
  int GetChanInfo(char** name, int* type, int* error, int* length);
  bool GetValNamPrm(void** block, int* id, char** comment, int* n, void** entries);
  float GetSingle(int k);
  int GetValNamChan(char** name, float* value, int k);
  int GetSpectPar(float* start, float* inc, float** values, int* ndata, int member, int* groups, float* group_inc,
                  kvo3_spect_statistics_2010** stat);
  float GetSpectVal(int member, int k);
  int GetRoiPar(void** roi, float* start, float* inc, float** values, int* count, int member);
  int GetImagePar(int* nframe, int* compr, int* bpp, int* length);
  int GetImageSize(int* xstart, int* xinc, int* nx, int* ystart, int* yinc, int* ny);
  char* GetImage();
  const kvo3_image_ext_frame_head* GetImageHeader();
};

std::string event_name_itoa(int type);
int create_isodate_from_sec(long long seconds, char* text, int utc);
void kvo3_swap2(unsigned char* from, unsigned char* to, long nwords);
int kvo3_daq_to_eqdata(daq_slot* slot, sblock_head_v1* block, void* chan, EqData** out, int copy);
int kvo3_daq_to_eqdata_2024(const void* slot, sblock_head_v2* block, const void* chan, EqData** out, int copy);
int dump_chan_desr(std::vector<chan_descr_2010*>* descriptors, char* path, int mode, int level, int chan,
                   std::string* text, std::vector<dim_params*>* dims);

extern int nbunch;
extern int outmode;

#endif
