// Camera frames to files: PGM, PPM and raw files per frame, or one appended
// .bin file per channel; guarded by a free-space check of the working
// directory's file system. A frame whose file cannot be written whole is
// reported and leaves no part of itself behind; a frame file appears under
// its final name only when whole.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "image_files.h"
#include "plugin_shared.h"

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

void report_open(const char* name, int error) {
  std::fprintf(stderr, "grab: can't open %s: %s\n", name, std::strerror(error));
}

void report_write(const char* name, int error) {
  std::fprintf(stderr, "grab: can't write %s: %s\n", name, std::strerror(error != 0 ? error : EIO));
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

// ---------------------------------------------------------------- frame files
// A frame file is written under a temporary name in its directory, created
// exclusively (never through a name another user placed there), synced and
// renamed to its final name when whole: the final name never holds part of
// a frame.

constexpr std::size_t temp_size = 512;  // temporary names: the final name and some 30 more

// Makes "DIR/.BASE.tmp-PID-XXXXXX" beside `final_name` and opens it, new,
// for writing; the file's mode is 0666 less the umask, as for any new file.
int create_temp(const char* final_name, char (&temp)[temp_size]) {
  const char* slash = std::strrchr(final_name, '/');
  const std::size_t dir_length = slash != nullptr ? static_cast<std::size_t>(slash - final_name) + 1
                                                  : 0;
  const char* base = final_name + dir_length;
  // The base is shortened where the temporary name would be too long for
  // the file system (255 bytes a name).
  const int base_length = static_cast<int>(std::min<std::size_t>(std::strlen(base), 200));
  static constexpr char letters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    unsigned char noise[6] = {};
    if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
      const uint64_t mix = static_cast<uint64_t>(std::time(nullptr)) * 6364136223846793005u +
                           static_cast<uint64_t>(attempt) * 1442695040888963407u;
      std::memcpy(noise, &mix, sizeof noise);
    }
    char suffix[7];
    for (std::size_t k = 0; k < 6; ++k) suffix[k] = letters[noise[k] % (sizeof letters - 1)];
    suffix[6] = '\0';
    std::snprintf(temp, sizeof temp, "%.*s.%.*s.tmp-%ld-%s", static_cast<int>(dir_length),
                  final_name, base_length, base, static_cast<long>(getpid()), suffix);
    const int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    error = errno;
  }
  errno = error;
  return -1;
}

// Writes `head` and the frame bytes to a new file under a temporary name,
// then renames it to `name`. Returns 0, or -2 with a message.
int write_frame_file(const char* name, const char* head, const unsigned char* data,
                     std::size_t bytes) {
  char temp[temp_size];
  const int fd = create_temp(name, temp);
  if (fd < 0) {
    report_open(name, errno);
    return -2;
  }
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    report_open(name, errno);
    close(fd);
    unlink(temp);
    return -2;
  }
  write_check check;
  errno = 0;
  check.wrote(std::fputs(head, f) >= 0);
  write_bytes(f, data, bytes, check);
  check.wrote(std::fflush(f) == 0);
  if (check.error == 0) check.wrote(fsync(fileno(f)) == 0);
  check.wrote(std::fclose(f) == 0);
  if (check.error == 0) check.wrote(rename(temp, name) == 0);
  if (check.error == 0) return 0;
  report_write(name, check.error);
  unlink(temp);
  return -2;
}

// ---------------------------------------------------------------- .bin files
// A .bin file is a sequence of frames: "EVENT TIMEUP TIMELOW\n", then
// "WIDTH HEIGHT LBPX\n", then WIDTH x HEIGHT x LBPX bytes. Before a frame is
// appended, the file is walked frame by frame (over the headers, seeking
// past the pixels), and a torn last frame, left by a process that died
// while appending, is cut off. What this process has verified or written
// is remembered (kvo3::verified_bins), so each file is walked once.

enum class tail_kind { whole, torn, foreign };

// One header line of `fields` blank-separated decimal fields at p[0, n):
// the line's length, 0 when the bytes end inside a line that could still
// be one, -1 when they cannot be one. Fields from `signed_from` on may have
// a minus sign; a field has at most `max_digits` digits; `values`, when
// given (fields of at most 18 digits), receives the fields.
int header_line(const char* p, std::size_t n, int fields, int signed_from, std::size_t max_digits,
                int64_t* values) {
  std::size_t at = 0;
  for (int k = 0; k < fields; ++k) {
    bool minus = false;
    if (at < n && p[at] == '-' && k >= signed_from) {
      minus = true;
      ++at;
    }
    const std::size_t digits_from = at;
    uint64_t v = 0;
    while (at < n && p[at] >= '0' && p[at] <= '9') {
      if (at - digits_from >= max_digits) return -1;
      v = v * 10 + static_cast<uint64_t>(p[at] - '0');
      ++at;
    }
    if (at == n) return 0;
    if (at == digits_from) return -1;
    const char want = k + 1 < fields ? ' ' : '\n';
    if (p[at] != want) return -1;
    ++at;
    if (values != nullptr) values[k] = minus ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  }
  return static_cast<int>(at);
}

// Walks the frames of the file from `from` (a frame start) to `size`:
// `end` receives where its whole frames end.
tail_kind walk_frames(int fd, uint64_t from, uint64_t size, uint64_t& end) {
  char window[8192];
  uint64_t window_at = 0;
  std::size_t window_length = 0;
  uint64_t at = from;
  for (;;) {
    end = at;
    if (at == size) return tail_kind::whole;
    // The two header lines are at most 80 bytes; the window is refilled
    // when fewer of them are in it.
    if (at < window_at || at + 96 > window_at + window_length) {
      const ssize_t got = pread(fd, window, sizeof window, static_cast<off_t>(at));
      if (got < 0) return tail_kind::foreign;
      window_at = at;
      window_length = static_cast<std::size_t>(got);
    }
    const char* p = window + (at - window_at);
    const std::size_t n = static_cast<std::size_t>(window_at + window_length - at);
    const bool to_end = at + n >= size;
    const int first = header_line(p, n, 3, 1, 20, nullptr);
    if (first == 0) return to_end ? tail_kind::torn : tail_kind::foreign;
    if (first < 0) return tail_kind::foreign;
    int64_t geometry[3] = {};
    const int second = header_line(p + first, n - static_cast<std::size_t>(first), 3, 3, 10,
                                   geometry);
    if (second == 0) return to_end ? tail_kind::torn : tail_kind::foreign;
    if (second < 0) return tail_kind::foreign;
    uint64_t bytes = 0;
    uint64_t wh = 0;
    if (geometry[0] > INT32_MAX || geometry[1] > INT32_MAX || geometry[2] > INT32_MAX ||
        __builtin_mul_overflow(static_cast<uint64_t>(geometry[0]),
                               static_cast<uint64_t>(geometry[1]), &wh) ||
        __builtin_mul_overflow(wh, static_cast<uint64_t>(geometry[2]), &bytes))
      return tail_kind::foreign;
    const uint64_t next = at + static_cast<uint64_t>(first + second) + bytes;
    if (next > size || next < at) return tail_kind::torn;
    at = next;
  }
}

kvo3::verified_bin* verified_entry(const struct stat& st) {
  for (kvo3::verified_bin& v : kvo3::verified_bins)
    if (v.dev == static_cast<uint64_t>(st.st_dev) && v.ino == static_cast<uint64_t>(st.st_ino))
      return &v;
  return nullptr;
}

void remember_verified(const struct stat& st, uint64_t size) {
  if (kvo3::verified_bin* v = verified_entry(st)) {
    v->size = size;
    return;
  }
  try {
    kvo3::verified_bins.push_back(
        {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), size});
  } catch (...) {
    // Without memory for the entry the file is walked again next time.
  }
}

// Checks that the open .bin file `fd` holds whole frames and cuts a torn
// last frame off; returns the file's size afterwards.
off_t verify_bin(int fd, const char* name, const struct stat& st) {
  const auto size = static_cast<uint64_t>(st.st_size);
  uint64_t from = 0;
  if (const kvo3::verified_bin* v = verified_entry(st)) {
    if (v->size == size) return st.st_size;
    if (v->size < size) from = v->size;  // only what others appended since is walked
  }
  uint64_t end = 0;
  const tail_kind tail = walk_frames(fd, from, size, end);
  if (tail == tail_kind::torn) {
    if (ftruncate(fd, static_cast<off_t>(end)) == 0) {
      std::fprintf(stderr,
                   "grab: %s ends in a torn frame: cut back to %lu bytes, %lu bytes dropped\n",
                   name, static_cast<unsigned long>(end), static_cast<unsigned long>(size - end));
      remember_verified(st, end);
      return static_cast<off_t>(end);
    }
    std::fprintf(stderr, "grab: %s ends in a torn frame of %lu bytes that cannot be cut off: %s\n",
                 name, static_cast<unsigned long>(size - end), std::strerror(errno));
  } else if (tail == tail_kind::foreign) {
    std::fprintf(stderr,
                 "grab: %s does not hold whole frames from byte %lu on: appended to as it is\n",
                 name, static_cast<unsigned long>(end));
  }
  remember_verified(st, size);
  return st.st_size;
}

// Appends `line` (when not null), "%d %d %d\n" and the frame bytes to the
// .bin file `name`; a file holding frames has a torn last frame cut off
// first. A failure takes the frame's part back out. Returns 0 or -2.
int append_frame(const char* name, const char* line, int width, int height, int lbpx,
                 const unsigned char* data, std::size_t bytes) {
  // A file that this frame creates is removed again when the frame fails.
  bool readable = true;
  bool created = false;
  int fd = -1;
  for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
    const int access = readable ? O_RDWR : O_WRONLY;
    fd = open(name, access | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = open(name, access | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST) continue;  // made meanwhile: opened as it is
    }
    // A file we may write but not read is appended to without a walk.
    if (fd < 0 && errno == EACCES && readable) {
      readable = false;
      continue;
    }
    if (fd < 0) break;
  }
  if (fd < 0) {
    report_open(name, errno);
    return -2;
  }
  struct stat st;
  off_t before = 0;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) before = line != nullptr && readable ? verify_bin(fd, name, st) : st.st_size;
  FILE* f = fdopen(fd, "a");
  if (f == nullptr) {
    report_open(name, errno);
    close(fd);
    if (created) unlink(name);
    return -2;
  }
  write_check check;
  errno = 0;
  if (line != nullptr) check.wrote(std::fputs(line, f) >= 0);
  check.wrote(std::fprintf(f, "%d %d %d\n", width, height, lbpx) >= 0);
  write_bytes(f, data, bytes, check);
  check.wrote(std::fflush(f) == 0);
  struct stat after;
  if (check.error == 0 && regular && line != nullptr && fstat(fd, &after) == 0)
    remember_verified(after, static_cast<uint64_t>(after.st_size));
  if (check.error != 0 && regular && !created && ftruncate(fd, before) == 0 && line != nullptr)
    remember_verified(st, static_cast<uint64_t>(before));
  const bool flushed = check.error == 0;
  check.wrote(std::fclose(f) == 0);
  if (check.error == 0) return 0;
  report_write(name, check.error);
  if (created) {
    unlink(name);
  } else if (flushed && regular && truncate(name, before) == 0 && line != nullptr) {
    // A close that failed after a good flush: the frame is cut off by name.
    remember_verified(st, static_cast<uint64_t>(before));
  }
  return -2;
}

// The raw part: "%d %d %d\n" and the frame bytes, appended in binary mode,
// else in a file of its own.
int write_raw(bool bin, const char* file_name, int width, int height, int lbpx,
              const unsigned char* data, std::size_t bytes) {
  if (bin) return append_frame(file_name, nullptr, width, height, lbpx, data, bytes);
  char head[48];
  std::snprintf(head, sizeof head, "%d %d %d\n", width, height, lbpx);
  return write_frame_file(file_name, head, data, bytes);
}

void replace_all(char* s, char from, char to) {
  for (; *s != '\0'; ++s)
    if (*s == from) *s = to;
}

}  // namespace

int kvo3::small_space(float lim) {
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

int kvo3::write_raw_frame(bool bin, char* file_name, int width, int height, int lbpx,
                          unsigned char* data) {
  std::size_t bytes = 0;
  if (!frame_size_ok(file_name, width, height, lbpx, data, bytes)) return -2;
  return write_raw(bin, file_name, width, height, lbpx, data, bytes);
}

// The exported free-space check (kvo3_daq_user.cpp): the guard calls it by
// its exported name, so a host that defines its own check has it used here.
int camera_small_space(float lim);

int kvo3::write_image(const image_output& out, int width, int height, int lbpx, unsigned char* data,
                      time_stamp* tm, uint64_t event_id, char* channel) {
  if (::camera_small_space(10) != 0) return -5;
  // In file mode only these widths make a file; the others have nothing to write.
  if (!out.bin && (lbpx < 1 || lbpx > 3)) return 0;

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
  if (out.bin) {
    length = std::snprintf(file_name, sizeof file_name, "%s/%s.bin", out.dir, channel_nosl);
  } else {
    // ctime's text ends in a line end, which the name drops.
    const time_t seconds = static_cast<time_t>(tm->timeup);
    const int stem = std::snprintf(file_name, sizeof file_name, "%s/%s_%lu_%s", out.dir,
                                   channel_nosl, static_cast<unsigned long>(event_id),
                                   std::ctime(&seconds));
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
  if (out.bin) {
    // The event line and the raw part come and go together, so the file
    // stays a sequence of whole frames.
    char line[80];
    std::snprintf(line, sizeof line, "%lu %d %d\n", static_cast<unsigned long>(event_id),
                  static_cast<int>(tm->timeup), static_cast<int>(tm->timelow));
    return append_frame(file_name, line, width, height, lbpx, data, bytes);
  }
  char head[48];
  switch (lbpx) {
    case 2: return write_raw(false, file_name, width, height, 2, data, bytes);
    case 3:
      std::snprintf(head, sizeof head, "P6\n%d %d\n255\n", width, height);
      return write_frame_file(file_name, head, data, bytes);
    default:
      std::snprintf(head, sizeof head, "P5\n%d %d\n255\n", width, height);
      return write_frame_file(file_name, head, data, bytes);
  }
}
