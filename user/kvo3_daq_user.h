// What the library exports: the hooks, the image helpers and the
// process-wide variables, under the names and types the host resolves.
// What the modules share besides is in plugin_shared.h.
#ifndef KVO3_DAQ_USER_H
#define KVO3_DAQ_USER_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "kvo3_host.h"

#define KVO3_EXPORT __attribute__((visibility("default")))

// ---------------------------------------------------------------- hooks
KVO3_EXPORT void kvo3_user_help();
KVO3_EXPORT int kvo3_user_init_2010(int argc, char** argv, kvo3_daq_reader_2010* reader);
KVO3_EXPORT int kvo3_user_init_2024(int argc, char** argv, kvo3_daq_reader_2024* reader);
KVO3_EXPORT int kvo3_user_loop(kvo3_daq_getdata* data);
KVO3_EXPORT int kvo3_user_end_2010(kvo3_daq_reader_2010* reader);
KVO3_EXPORT int kvo3_user_end_2024(kvo3_daq_reader_2024* reader);

// ---------------------------------------------------------------- image files
KVO3_EXPORT int write_image_to_file(int width, int height, int lbpx, unsigned char* data,
                                    time_stamp* tm, uint64_t event_id, char* channel);
KVO3_EXPORT int write_raw_file(char* file_name, int width, int height, int lbpx,
                               unsigned char* data);
KVO3_EXPORT int camera_small_space(float lim);

// ---------------------------------------------------------------- run settings
extern KVO3_EXPORT const char* file;
extern KVO3_EXPORT const char* fileids;
extern KVO3_EXPORT const char* xfile;
extern KVO3_EXPORT const char* imdir;
extern KVO3_EXPORT char* ftilist;
extern KVO3_EXPORT bool zerocheck;
extern KVO3_EXPORT bool imbin;
extern KVO3_EXPORT bool evstatdump;
extern KVO3_EXPORT bool nodump;
extern KVO3_EXPORT bool dallval;
extern KVO3_EXPORT bool nostat;
extern KVO3_EXPORT bool nonvn;
extern KVO3_EXPORT bool hdf5mode;
extern KVO3_EXPORT bool dumpxml;
extern KVO3_EXPORT bool imdump;
extern KVO3_EXPORT const char* prog[5];
extern KVO3_EXPORT int sbl_count;

// ---------------------------------------------------------------- channel and parameter tables
extern KVO3_EXPORT int nchans;
extern KVO3_EXPORT char** chans;
extern KVO3_EXPORT int* subchans;
extern KVO3_EXPORT int* do_conv;
extern KVO3_EXPORT dim_params* spectprms;
extern KVO3_EXPORT FILE* fd;
extern KVO3_EXPORT FILE* fdids;

// ---------------------------------------------------------------- run state
// Pulse-number lists, one per channel index 0 to 4095.
extern KVO3_EXPORT std::vector<int> eventids[4096];
extern KVO3_EXPORT std::vector<uint64_t> eventids64[4096];
extern KVO3_EXPORT uint64_t first_event;
extern KVO3_EXPORT uint64_t last_event;
extern KVO3_EXPORT int bad_chans;

#endif
