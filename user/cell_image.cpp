// Image cells (data_type::image): frame checks, the image file, the captured frame
// header and the pixel list of one- and two-byte frames.
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cells.h"
#include "image_files.h"
#include "parameter_table.h"
#include "pixel_text.h"
#include "table_layout.h"
#include "text_writer.h"

namespace kvo3 {

namespace {

// Pixels go in pieces as large as the writer's buffer has room for, at
// least what max_reserve bytes hold; every piece but the last is a multiple
// of `whole` pixels, so that the vector kernels leave no remainder within it.
constexpr std::size_t whole = 64;
static_assert((text_writer::max_reserve - pixel_text::slack) / pixel_text::word_text_max >= whole);

// The pixel list's numbers: "%d\t" each (tab layout), or "%d" with one
// blank between two (HDF5 layout).
void write_pixels(text_writer& table, bool hdf5, const unsigned char* px, std::size_t n, int bpp) {
  const pixel_text::kernel& k = pixel_text::best();
  std::size_t i = 0;
  if (hdf5 && n > 0) {  // no blank before the first pixel
    uint16_t v = px[0];
    if (bpp == 2) std::memcpy(&v, px, 2);
    table.put_uint(v);
    i = 1;
  }
  const std::size_t text_max = bpp == 1 ? pixel_text::byte_text_max : pixel_text::word_text_max;
  while (i < n) {
    std::size_t room = 0;
    char* p = table.reserve_up_to((n - i) * text_max + pixel_text::slack, room);
    std::size_t m = (room - pixel_text::slack) / text_max;
    if (m < n - i)
      m -= m % whole;
    else
      m = n - i;
    table.commit(bpp == 1 ? k.bytes(p, px + i, m, hdf5) : k.words(p, px + 2 * i, m, hdf5));
    i += m;
  }
}

void write_pixel_list(const cell_context& c, unsigned char* frame, int bpp, int frame_length) {
  text_writer& table = c.out;
  const bool hdf5 = c.settings.hdf5;
  const int pixels = frame_length / bpp;
  const std::size_t n = pixels > 0 ? static_cast<std::size_t>(pixels) : 0;
  namespace layout = table_layout;
  if (hdf5)
    table.put(layout::hdf5_nested_open);
  else
    table.put(layout::list_open);
  write_pixels(table, hdf5, frame, n, bpp);
  if (hdf5)
    table.put(layout::hdf5_nested_close);
  else
    table.put(layout::list_close);
}

// nx * ny * bpp within the frame's frame_length bytes (no negative width or
// height).
bool geometry_fits(int nx, int ny, int bpp, int frame_length) {
  if (nx < 0 || ny < 0) return false;
  int64_t need = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(nx) * ny, static_cast<int64_t>(bpp), &need))
    return false;
  return need <= frame_length;
}

// The cell of a frame not written: "[]", or `tab_text` and a tab.
void write_missing_frame(const cell_context& c, std::string_view tab_text) {
  if (c.settings.hdf5) {
    c.out.put(table_layout::hdf5_empty);
  } else {
    c.out.put(tab_text);
    c.out.put(table_layout::tab_separator);
  }
}

// Keeps the frame header of the channel's latest good frame for the XML
// description.
void capture_header(dim_params* table, kvo3_daq_getdata* data, int i) {
  kvo3_image_ext_frame_head* record = frame_record(table, i);
  if (record == nullptr) return;
  const kvo3_image_ext_frame_head* h = data->GetImageHeader();
  if (h != nullptr) *record = *h;
}

}  // namespace

void write_image_cell(const cell_context& c) {
  kvo3_daq_getdata* data = c.accessor;
  time_stamp stamp{0, 0};
  uint64_t event_number = 0;
  int status = 0;
  if (data->data_2024) {
    host::event_info_2024(data, &event_number, nullptr, nullptr, &stamp.timeup, &stamp.timelow,
                          &status, nullptr);
  } else {
    unsigned number = 0;
    data->GetEventInfo(&number, nullptr, nullptr, &stamp.timeup, &stamp.timelow, &status, nullptr);
    event_number = number;
  }

  int nframe = 0;
  int compr = 0;
  int bpp = 0;
  int frame_length = 0;
  if (data->GetImagePar(&nframe, &compr, &bpp, &frame_length) != 0) {
    write_missing_frame(c, table_layout::tab_no_image);
    return;
  }
  int xstart = 0;
  int xinc = 0;
  int nx = 0;
  int ystart = 0;
  int yinc = 0;
  int ny = 0;
  if (data->GetImageSize(&xstart, &xinc, &nx, &ystart, &yinc, &ny) != frame_length) {
    write_missing_frame(c, table_layout::tab_invalid_image);
    return;
  }
  unsigned char* frame = host::frame_of(data);
  char* name = c.name;

  if (c.settings.image_files) {
    // The file writer reads nx * ny * bpp bytes; the frame holds frame_length.
    if (!geometry_fits(nx, ny, bpp, frame_length)) {
      std::printf(
          "kvo3_user_loop(): image %s of %d x %d pixels, %d bytes each, does not fit in its %d "
          "bytes:"
          " no file written\n",
          name, nx, ny, bpp, frame_length);
    } else if (write_image(image_output_of(c.settings), nx, ny, bpp, frame, &stamp, event_number,
                           name) != 0) {
      std::printf("Failed to dump image %s to file\n", name);
    }
  }
  if (c.settings.xml_description) capture_header(c.parameters, data, c.channel_index);

  switch (bpp) {
    case 1: write_pixel_list(c, frame, 1, frame_length); break;
    case 2:
      if (frame_length / 2 > 0) host::swap2(frame, frame_length / 2);
      write_pixel_list(c, frame, 2, frame_length);
      break;
    case 3:
    case 4: break;
    default: std::printf("Invalid bpp:%d for %s\n", bpp, name); break;
  }
}

}  // namespace kvo3
