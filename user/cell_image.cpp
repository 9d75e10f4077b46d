// Image cells (type 4): frame checks, the image file, the captured frame
// header and the pixel list of one- and two-byte frames.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cells.h"
#include "kvo3_daq_user.h"
#include "text_writer.h"

namespace kvo3 {

namespace {

// A pixel's text with its separator, stored in 8 bytes so that it can be
// copied with one fixed-size store; `size` says how many of them count.
struct pixel_text {
  char text[7];
  unsigned char size;
};

// Digits of v followed by a tab (tab layout) or preceded by a blank (HDF5
// layout, where the separator goes between pixels).
static_assert(sizeof(pixel_text) == 8);

constexpr pixel_text make_pixel_text(unsigned v, bool blank_first) {
  char digits[5] = {};
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  pixel_text t{};
  int k = 0;
  if (blank_first) t.text[k++] = ' ';
  while (n > 0) t.text[k++] = digits[--n];
  if (!blank_first) t.text[k++] = '\t';
  t.size = static_cast<unsigned char>(k);
  return t;
}

template <bool BlankFirst>
constexpr std::array<pixel_text, 256> make_byte_table() {
  std::array<pixel_text, 256> t{};
  for (unsigned v = 0; v < 256; ++v) t[v] = make_pixel_text(v, BlankFirst);
  return t;
}

constexpr std::array<pixel_text, 256> byte_tab = make_byte_table<false>();
constexpr std::array<pixel_text, 256> byte_blank = make_byte_table<true>();

// "00" .. "99".
constexpr std::array<char, 200> digit_pairs = [] {
  std::array<char, 200> t{};
  for (int k = 0; k < 100; ++k) {
    t[static_cast<std::size_t>(2 * k)] = static_cast<char>('0' + k / 10);
    t[static_cast<std::size_t>(2 * k + 1)] = static_cast<char>('0' + k % 10);
  }
  return t;
}();

// Decimal digits of a 16-bit value ("%d"); at most 5 characters.
inline char* put_u16(char* p, unsigned v) {
  if (v < 10) {
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
  if (v < 100) {
    std::memcpy(p, &digit_pairs[2 * v], 2);
    return p + 2;
  }
  if (v < 1000) {
    *p = static_cast<char>('0' + v / 100);
    std::memcpy(p + 1, &digit_pairs[2 * (v % 100)], 2);
    return p + 3;
  }
  if (v >= 10000) {
    *p++ = static_cast<char>('0' + v / 10000);
    v %= 10000;
  }
  std::memcpy(p, &digit_pairs[2 * (v / 100)], 2);
  std::memcpy(p + 2, &digit_pairs[2 * (v % 100)], 2);
  return p + 4;
}

// The writer always grants this much room; pixels go in steps that fit it.
constexpr std::size_t step_bytes = text_writer::max_reserve;
// A byte pixel takes at most 4 bytes, but its store writes 8.
constexpr std::size_t byte_step = (step_bytes - sizeof(pixel_text)) / 4 + 1;
constexpr std::size_t word_step = step_bytes / 6;  // 5 digits and a separator

void write_byte_pixels(const unsigned char* px, std::size_t n) {
  const pixel_text* texts = hdf5mode ? byte_blank.data() : byte_tab.data();
  std::size_t k = 0;
  if (hdf5mode && n > 0) {  // no blank before the first pixel
    const pixel_text& t = byte_tab[px[0]];
    table.put(std::string_view(t.text, t.size - 1u));
    k = 1;
  }
  while (k < n) {
    const std::size_t end = k + byte_step < n ? k + byte_step : n;
    char* p = table.reserve(step_bytes);
    for (; k < end; ++k) {
      const pixel_text& t = texts[px[k]];
      std::memcpy(p, &t, sizeof t);
      p += t.size;
    }
    table.commit(p);
  }
}

void write_word_pixels(const unsigned char* px, std::size_t n) {
  const bool blank_first = hdf5mode;
  std::size_t k = 0;
  while (k < n) {
    const std::size_t end = k + word_step < n ? k + word_step : n;
    char* p = table.reserve(step_bytes);
    for (; k < end; ++k) {
      uint16_t v = 0;
      std::memcpy(&v, px + 2 * k, 2);
      if (blank_first) {
        if (k != 0) *p++ = ' ';
        p = put_u16(p, v);
      } else {
        p = put_u16(p, v);
        *p++ = '\t';
      }
    }
    table.commit(p);
  }
}

void write_pixel_list(unsigned char* frame, int bpp, int leni) {
  const int pnts = leni / bpp;
  const std::size_t n = pnts > 0 ? static_cast<std::size_t>(pnts) : 0;
  table.put(hdf5mode ? "[[" : "[");
  if (bpp == 1)
    write_byte_pixels(frame, n);
  else
    write_word_pixels(frame, n);
  table.put(hdf5mode ? "]]" : "]");
}

// nx * ny * bpp within the frame's leni bytes (no negative width or height).
bool geometry_fits(int nx, int ny, int bpp, int leni) {
  if (nx < 0 || ny < 0) return false;
  int64_t need = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(nx) * ny, static_cast<int64_t>(bpp), &need)) return false;
  return need <= leni;
}

// Keeps the frame header of the channel's latest good frame for the XML
// description.
void capture_header(kvo3_daq_getdata* data, int i) {
  if (spectprms == nullptr) return;
  dim_params& e = spectprms[i];
  if (e.num < 1) {
    std::free(e.iparams);
    e.num = 1;
    e.iparams = static_cast<kvo3_image_ext_frame_head*>(std::calloc(1, sizeof(kvo3_image_ext_frame_head)));
  } else if (e.iparams == nullptr) {
    e.iparams = static_cast<kvo3_image_ext_frame_head*>(
        std::calloc(static_cast<std::size_t>(e.num), sizeof(kvo3_image_ext_frame_head)));
  }
  if (e.iparams == nullptr) return;
  const kvo3_image_ext_frame_head* h = data->GetImageHeader();
  if (h != nullptr) e.iparams[0] = *h;
}

}  // namespace

void write_image_cell(const cell_context& c) {
  kvo3_daq_getdata* data = c.data;
  time_stamp stamp{0, 0};
  uint64_t event_number = 0;
  int status = 0;
  if (data->data_2024) {
    data->GetEventInfo_2024(&event_number, nullptr, nullptr, &stamp.timeup, &stamp.timelow, &status,
                            nullptr);
  } else {
    unsigned number = 0;
    data->GetEventInfo(&number, nullptr, nullptr, &stamp.timeup, &stamp.timelow, &status, nullptr);
    event_number = number;
  }

  int nframe = 0;
  int compr = 0;
  int bpp = 0;
  int leni = 0;
  if (data->GetImagePar(&nframe, &compr, &bpp, &leni) != 0) {
    table.put(hdf5mode ? "[]" : "No Image\t");
    return;
  }
  int xstart = 0;
  int xinc = 0;
  int nx = 0;
  int ystart = 0;
  int yinc = 0;
  int ny = 0;
  if (data->GetImageSize(&xstart, &xinc, &nx, &ystart, &yinc, &ny) != leni) {
    table.put(hdf5mode ? "[]" : "Invalid Image\t");
    return;
  }
  unsigned char* frame = data->GetImage();
  char* name = chans[c.i];

  if (imdump) {
    // The file writer reads nx * ny * bpp bytes; the frame holds leni.
    if (!geometry_fits(nx, ny, bpp, leni)) {
      std::printf("kvo3_user_loop(): image %s of %d x %d pixels, %d bytes each, does not fit in its %d bytes:"
                  " no file written\n",
                  name, nx, ny, bpp, leni);
    } else if (write_image_to_file(nx, ny, bpp, frame, &stamp, event_number, name) != 0) {
      std::printf("Failed to dump image %s to file\n", name);
    }
  }
  if (dumpxml) capture_header(data, c.i);

  switch (bpp) {
    case 1:
      write_pixel_list(frame, 1, leni);
      break;
    case 2:
      if (leni / 2 > 0) kvo3_swap2(frame, frame, leni / 2);
      write_pixel_list(frame, 2, leni);
      break;
    case 3:
    case 4:
      break;
    default:
      std::printf("Invalid bpp:%d for %s\n", bpp, name);
      break;
  }
}

}  // namespace kvo3
