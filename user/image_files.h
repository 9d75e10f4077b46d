// Camera frames to files, as the image cell writes them with the run's
// settings; the exported write_image_to_file(), write_raw_file() and
// camera_small_space() (kvo3_daq_user.cpp) call these with the settings the
// exported variables hold when they are called.
#ifndef KVO3_IMAGE_FILES_H
#define KVO3_IMAGE_FILES_H

#include <cstdint>

#include "kvo3_host.h"
#include "settings.h"

namespace kvo3 {

// Where and how frames are written.
struct image_output {
  bool bin;  // appended to one .bin file per channel ("-imbin")
  const char* dir;  // the directory of the files
};

inline image_output image_output_of(const run_settings& s) { return {s.bin_images, s.image_dir}; }

// camera_small_space(): 1 when less than `lim` percent of "./" is free, 0
// when not, -1 for a `lim` outside 0 to 95 or a failed query.
int small_space(float lim);

// write_raw_file(), appending to a .bin file when `bin`.
int write_raw_frame(bool bin, char* file_name, int width, int height, int lbpx, unsigned char* data);

// write_image_to_file() under `out`.
int write_image(const image_output& out, int width, int height, int lbpx, unsigned char* data,
                time_stamp* tm, uint64_t event_id, char* channel);

}  // namespace kvo3

#endif
