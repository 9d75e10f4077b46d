// The fields of the extended frame header, in their order, with their names:
// one table for the run files' "header" lines and the XML description.
#ifndef STANDIN_FRAME_HEADER_FIELDS_H
#define STANDIN_FRAME_HEADER_FIELDS_H

#include <cstddef>
#include <iterator>
#include <string_view>

#include "kvo3_host.h"

namespace standin {

enum class field_kind { int32, uint32, real };

struct header_field {
  std::string_view name;
  field_kind kind;
  std::size_t offset;  // in kvo3_image_ext_frame_head
};

#define KVO3_HF(f, k) \
  header_field { #f, field_kind::k, offsetof(kvo3_image_ext_frame_head, f) }
inline constexpr header_field header_fields[] = {
    KVO3_HF(width, int32),      KVO3_HF(height, int32),        KVO3_HF(aoi_width, int32),
    KVO3_HF(aoi_height, int32), KVO3_HF(x_start, int32),       KVO3_HF(y_start, int32),
    KVO3_HF(bpp, int32),        KVO3_HF(ebitpp, int32),        KVO3_HF(hbin, int32),
    KVO3_HF(vbin, int32),       KVO3_HF(source_format, int32), KVO3_HF(image_format, int32),
    KVO3_HF(frame, uint32),     KVO3_HF(event, uint32),        KVO3_HF(scale_x, real),
    KVO3_HF(scale_y, real),     KVO3_HF(image_rotation, real), KVO3_HF(fspare2, real),
    KVO3_HF(fspare3, real),     KVO3_HF(fspare4, real),        KVO3_HF(image_flags, int32),
    KVO3_HF(ispare2, int32),    KVO3_HF(ispare3, int32),       KVO3_HF(ispare4, int32),
    KVO3_HF(length, int32),
};
#undef KVO3_HF
static_assert(std::size(header_fields) == 25);
static_assert(sizeof(kvo3_image_ext_frame_head) == std::size(header_fields) * 4,
              "every field of the frame header is in the table");

// The place of a field in the table; a name that is not there does not
// compile where a constant is needed.
constexpr std::size_t header_field_index(std::string_view name) {
  for (std::size_t k = 0; k < std::size(header_fields); ++k)
    if (header_fields[k].name == name) return k;
  throw "no such frame header field";
}

// The bit of a field in a set of fields (bit k: field k of the table).
constexpr unsigned header_field_bit(std::string_view name) {
  return 1u << header_field_index(name);
}

}  // namespace standin

#endif
