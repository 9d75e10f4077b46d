// Camera frames to files: PGM, PPM and raw files per frame, or one appended
// .bin file per channel; guarded by a free-space check of the working
// directory's file system. A frame whose file cannot be written whole is
// reported and leaves no part of itself behind.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kvo3_daq_user.h"

namespace {

constexpr std::size_t name_size = 256;  // file and channel names: 255 characters at most

// width * height * lbpx as a byte count; false for a negative factor or a
// product that does not fit in 64 bits.
bool frame_bytes(int width, int height, int lbpx, std::size_t& bytes) {
  if (width < 0 || height < 0 || lbpx < 0) return false;
  uint64_t wh = 0;
  uint64_t all = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(width), static_cast<uint64_t>(height), &wh) ||
      __builtin_mul_overflow(wh, static_cast<uint64_t>(lbpx), &all))
    return false;
  bytes = static_cast<std::size_t>(all);
  return true;
}

// Refuses a frame whose size cannot be written; the file is not opened.
bool frame_size_ok(const char* name, int width, int height, int lbpx, const unsigned char* data,
                   std::size_t& bytes) {
  if (frame_bytes(width, height, lbpx, bytes) && (data != nullptr || bytes == 0)) return true;
  std::fprintf(stderr, "grab: can't write %s: invalid frame of %d x %d pixels, %d bytes each\n",
               name, width, height, lbpx);
  return false;
}

// A file as it was before the frame: absent, or of `size` bytes.
struct file_before {
  bool existed = false;
  off_t size = 0;
};

file_before look_at(const char* name) {
  struct stat st;
  if (stat(name, &st) != 0) return {};
  return {true, st.st_size};
}

// Takes the frame's part out of its file: a file the frame made is removed,
// one it appended to is cut back to its size before the frame.
void take_back(const char* name, const file_before& before) {
  if (!before.existed)
    std::remove(name);
  else if (truncate(name, before.size) != 0)
    return;  // nothing more to be done about it
}

FILE* open_or_report(const char* name, const char* mode) {
  FILE* f = std::fopen(name, mode);
  if (f == nullptr) std::fprintf(stderr, "grab: can't open %s: %s\n", name, std::strerror(errno));
  return f;
}

// The first failure of a file's writes, with the system's error number.
struct write_check {
  int error = 0;
  void wrote(bool ok) {
    if (!ok && error == 0) error = errno != 0 ? errno : EIO;
  }
};

void write_bytes(FILE* f, const unsigned char* data, std::size_t bytes, write_check& check) {
  if (bytes != 0) check.wrote(std::fwrite(data, 1, bytes, f) == bytes);
}

// Closes the file; after a failed write or close reports it, takes the
// frame back out of the file and returns -2.
int finish(FILE* f, const char* name, write_check& check, const file_before& before) {
  errno = 0;
  check.wrote(std::fclose(f) == 0);
  if (check.error == 0) return 0;
  std::fprintf(stderr, "grab: can't write %s: %s\n", name, std::strerror(check.error));
  take_back(name, before);
  return -2;
}

// Netpbm picture: the header, then the frame bytes.
int write_netpbm(const char* name, const char* magic, int width, int height,
                 const unsigned char* data, std::size_t bytes) {
  FILE* f = open_or_report(name, "w");
  if (f == nullptr) return -2;
  write_check check;
  errno = 0;
  check.wrote(std::fprintf(f, "%s\n%d %d\n255\n", magic, width, height) >= 0);
  write_bytes(f, data, bytes, check);
  return finish(f, name, check, file_before{});
}

// The raw part: "%d %d %d\n" and the frame bytes, appended in binary mode.
// `before` is what a failure restores.
int write_raw(const char* file_name, int width, int height, int lbpx, const unsigned char* data,
              std::size_t bytes, const file_before& before) {
  FILE* f = open_or_report(file_name, imbin ? "a" : "w");
  if (f == nullptr) {
    if (imbin) take_back(file_name, before);
    return -2;
  }
  write_check check;
  errno = 0;
  check.wrote(std::fprintf(f, "%d %d %d\n", width, height, lbpx) >= 0);
  write_bytes(f, data, bytes, check);
  return finish(f, file_name, check, before);
}

void replace_all(char* s, char from, char to) {
  for (; *s != '\0'; ++s)
    if (*s == from) *s = to;
}

}  // namespace

int camera_small_space(float lim) {
  if (lim < 0.0f || lim > 95.0f) return -1;
  struct statvfs st;
  if (statvfs("./", &st) != 0) {
    std::perror("statvfs64");
    std::printf("small_space() failed statvfs() for %s", "./");
    return -1;
  }
  const float free_share = static_cast<float>(static_cast<double>(st.f_bfree) /
                                              static_cast<double>(st.f_blocks) * 100.0);
  return (free_share < lim || std::isnan(free_share)) ? 1 : 0;
}

int write_raw_file(char* file_name, int width, int height, int lbpx, unsigned char* data) {
  std::size_t bytes = 0;
  if (!frame_size_ok(file_name, width, height, lbpx, data, bytes)) return -2;
  return write_raw(file_name, width, height, lbpx, data, bytes,
                   imbin ? look_at(file_name) : file_before{});
}

int write_image_to_file(int width, int height, int lbpx, unsigned char* data, time_stamp* tm,
                        uint64_t event_id, char* channel) {
  if (camera_small_space(10) != 0) return -5;
  // In file mode only these widths make a file; the others have nothing to write.
  if (!imbin && (lbpx < 1 || lbpx > 3)) return 0;

  const std::size_t channel_length = std::strlen(channel);
  if (channel_length >= name_size) {
    std::fprintf(stderr, "grab: channel name of %zu characters is too long (at most %zu): %s\n",
                 channel_length, name_size - 1, channel);
    return -2;
  }
  char channel_nosl[name_size];
  std::memcpy(channel_nosl, channel, channel_length + 1);
  replace_all(channel_nosl, '/', '_');

  char file_name[name_size];
  int length = 0;  // of the complete name, even where it does not fit
  if (imbin) {
    length = std::snprintf(file_name, sizeof file_name, "%s/%s.bin", imdir, channel_nosl);
  } else {
    // ctime's text ends in a line end, which the name drops.
    const time_t seconds = static_cast<time_t>(tm->timeup);
    const int stem = std::snprintf(file_name, sizeof file_name, "%s/%s_%lu_%s", imdir, channel_nosl,
                                   static_cast<unsigned long>(event_id), std::ctime(&seconds));
    char time_usec[64];
    const int ms = std::snprintf(time_usec, sizeof time_usec, "_%d",
                                 static_cast<int>(tm->timelow) / 1000);
    const char* extension = lbpx == 1 ? ".pgm" : lbpx == 2 ? ".raw" : ".ppm";
    length = stem - 1 + ms + 4;
    if (length < static_cast<int>(sizeof file_name)) {
      std::snprintf(file_name + stem - 1, sizeof file_name - static_cast<std::size_t>(stem - 1),
                    "%s%s", time_usec, extension);
    }
  }
  if (length < 0 || length >= static_cast<int>(sizeof file_name)) {
    std::fprintf(stderr,
                 "grab: file name of %d characters is too long (at most %zu) for channel %s\n",
                 length, name_size - 1, channel);
    return -2;
  }
  replace_all(file_name, ' ', '_');

  std::size_t bytes = 0;
  if (!frame_size_ok(file_name, width, height, lbpx, data, bytes)) return -2;
  if (imbin) {
    // The event line and the raw part come and go together, so the file
    // stays a sequence of whole frames.
    const file_before before = look_at(file_name);
    FILE* f = open_or_report(file_name, "a");
    if (f == nullptr) return -2;
    write_check check;
    errno = 0;
    check.wrote(std::fprintf(f, "%lu %d %d\n", static_cast<unsigned long>(event_id),
                             static_cast<int>(tm->timeup), static_cast<int>(tm->timelow)) >= 0);
    if (finish(f, file_name, check, before) != 0) return -2;
    return write_raw(file_name, width, height, lbpx, data, bytes, before);
  }
  switch (lbpx) {
    case 2: return write_raw(file_name, width, height, 2, data, bytes, file_before{});
    case 3: return write_netpbm(file_name, "P6", width, height, data, bytes);
    default: return write_netpbm(file_name, "P5", width, height, data, bytes);
  }
}
