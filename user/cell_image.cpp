// Image cells (type 4): frame checks, the image file, the captured frame
// header and the pixel list of one- and two-byte frames.
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cells.h"
#include "kvo3_daq_user.h"
#include "text_writer.h"

namespace kvo3 {

namespace {

// A pixel's text in one 64-bit word: its characters from the lowest byte up
// (so that one little-endian 8-byte store writes them), its length in the
// highest byte. Texts are at most 7 characters.
static_assert(std::endian::native == std::endian::little);
constexpr uint64_t text_mask = (uint64_t{1} << 56) - 1;

constexpr uint64_t decimal_text(uint64_t v) {
  uint64_t text = 0;
  uint64_t n = 0;
  do {
    text = (text << 8) | ('0' + v % 10);
    v /= 10;
    ++n;
  } while (v != 0);
  return text | n << 56;
}

// Followed by a tab (tab layout) or preceded by a blank (HDF5 layout, where
// the separator goes between pixels).
constexpr uint64_t with_tab(uint64_t t) {
  const uint64_t n = t >> 56;
  return (t & text_mask) | uint64_t{'\t'} << (8 * n) | (n + 1) << 56;
}
constexpr uint64_t with_blank(uint64_t t) {
  return ((t & text_mask) << 8 | ' ') | ((t >> 56) + 1) << 56;
}

template <uint64_t (*Form)(uint64_t)>
constexpr std::array<uint64_t, 256> byte_table() {
  std::array<uint64_t, 256> t{};
  for (uint64_t v = 0; v < 256; ++v) t[v] = Form(decimal_text(v));
  return t;
}

constexpr std::array<uint64_t, 256> byte_tab = byte_table<with_tab>();
constexpr std::array<uint64_t, 256> byte_blank = byte_table<with_blank>();

// Every 16-bit value (512 KiB of constants).
constexpr std::array<uint64_t, 65536> word_digits = [] {
  std::array<uint64_t, 65536> t{};
  for (uint64_t v = 0; v < t.size(); ++v) t[v] = decimal_text(v);
  return t;
}();

// Appends the pixel text t at p; returns the end.
inline char* put_text(char* p, uint64_t t) {
  std::memcpy(p, &t, sizeof t);
  return p + (t >> 56);
}

// The writer always grants this much room; pixels go in steps that fit it.
constexpr std::size_t step_bytes = text_writer::max_reserve;
// A pixel takes at most 4 (byte) or 6 (word) bytes, but its store writes 8.
constexpr std::size_t byte_step = (step_bytes - 8) / 4 + 1;
constexpr std::size_t word_step = (step_bytes - 9) / 6 + 1;  // 9: the blank and 8

void write_byte_pixels(const unsigned char* px, std::size_t n) {
  const uint64_t* texts = hdf5mode ? byte_blank.data() : byte_tab.data();
  std::size_t k = 0;
  if (hdf5mode && n > 0) {  // no blank before the first pixel
    char* p = table.reserve(8);
    table.commit(put_text(p, decimal_text(px[0])));
    k = 1;
  }
  while (k < n) {
    const std::size_t end = k + byte_step < n ? k + byte_step : n;
    char* p = table.reserve(step_bytes);
    for (; k + 2 <= end; k += 2) {
      const uint64_t a = texts[px[k]];
      const uint64_t b = texts[px[k + 1]];
      p = put_text(p, a);
      p = put_text(p, b);
    }
    if (k < end) p = put_text(p, texts[px[k++]]);
    table.commit(p);
  }
}

void write_word_pixels(const unsigned char* px, std::size_t n) {
  std::size_t k = 0;
  if (hdf5mode && n > 0) {  // no blank before the first pixel
    uint16_t v = 0;
    std::memcpy(&v, px, 2);
    char* p = table.reserve(8);
    table.commit(put_text(p, word_digits[v]));
    k = 1;
  }
  while (k < n) {
    const std::size_t end = k + word_step < n ? k + word_step : n;
    char* p = table.reserve(step_bytes);
    // The separator as a store of its own: shorter than making the text.
    if (hdf5mode) {
      for (; k < end; ++k) {
        uint16_t v = 0;
        std::memcpy(&v, px + 2 * k, 2);
        const uint64_t t = word_digits[v];
        *p = ' ';
        std::memcpy(p + 1, &t, sizeof t);
        p += (t >> 56) + 1;
      }
    } else {
      for (; k < end; ++k) {
        uint16_t v = 0;
        std::memcpy(&v, px + 2 * k, 2);
        const uint64_t t = word_digits[v];
        const uint64_t size = t >> 56;
        std::memcpy(p, &t, sizeof t);
        p[size] = '\t';
        p += size + 1;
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
    host::event_info_2024(data, &event_number, nullptr, nullptr, &stamp.timeup, &stamp.timelow, &status,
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
  unsigned char* frame = host::frame_of(data);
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
      if (leni / 2 > 0) host::swap2(frame, leni / 2);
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
