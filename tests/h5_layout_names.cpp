// Prints every name of convert/h5_layout.h as CONSTANT=value, one a line (a
// list's values joined by commas), for tests/h5_layout_test.py to compare with
// python/kvo3data/layout.py.
#include "h5_layout.h"

#include <cstdio>

namespace {

using namespace h5c::h5_layout;

// Both pointers refer to text that outlives the program's loop: the spelling is a string literal
// and the value comes from the header's constant. The value goes to printf as %s, so it has to be
// a terminated string.
struct named {
  const char* constant;
  const char* value;
};

// The constant's own name, spelt by the preprocessor: no second copy to drift.
#define NAMED(c) \
  { #c, c }

// Kept by hand: a constant added to the header is not printed until it has an entry here, while
// one renamed or removed there stops the build. NAMED(rows) becomes { "rows", rows }, and the
// identifier is printed exactly as spelt, so default_ keeps its underscore. Output follows this
// order.
constexpr named all[] = {
    NAMED(events),
    NAMED(channels),
    NAMED(entry),
    NAMED(layout),
    NAMED(layout_version),
    NAMED(rows),
    NAMED(skipped_rows),
    NAMED(cut_row),
    NAMED(source),
    NAMED(source_size),
    NAMED(source_mtime),
    NAMED(status_columns),
    NAMED(converter_version),
    NAMED(converter_options),
    NAMED(nx_class),
    NAMED(default_),
    NAMED(run_layout),
    NAMED(number),
    NAMED(time_sec),
    NAMED(time_usec),
    NAMED(time_iso),
    NAMED(event_status),
    NAMED(name),
    NAMED(kind),
    NAMED(column),
    NAMED(width),
    NAMED(height),
    NAMED(max_values),
    NAMED(value_format),
    NAMED(integer_format),
    NAMED(float_format),
    NAMED(none),
    NAMED(marker),
    NAMED(value),
    NAMED(spectrum),
    NAMED(image),
    NAMED(valid),
    NAMED(srv_block_status),
    NAMED(chan_status),
    NAMED(value_data),
    NAMED(list),
    NAMED(list_valid),
    NAMED(values),
    NAMED(member_valid),
    NAMED(invalid),
    NAMED(stat),
    NAMED(stat_mask),
    NAMED(member_offset),
    NAMED(value_offset),
    NAMED(pixels),
    NAMED(pixel_offset),
    NAMED(long_name),
    NAMED(names),
    NAMED(interpretation),
    NAMED(bits),
    NAMED(start_time),
    NAMED(end_time),
    NAMED(program_name),
    NAMED(input_table),
    NAMED(program),
    NAMED(version),
    NAMED(units),
    NAMED(seconds),
    NAMED(microseconds),
    NAMED(nx_root),
    NAMED(nx_entry),
    NAMED(nx_data),
    NAMED(signal),
    NAMED(axes),
    NAMED(event_indices),
    NAMED(channel),
    NAMED(event),
    NAMED(no_axis),
    NAMED(member_count),
    NAMED(pixel_count),
    NAMED(image_interpretation),
    NAMED(spectrum_interpretation),
};

}  // namespace

int main() {
  for (const named& n : all) std::printf("%s=%s\n", n.constant, n.value);
  // A number, so it cannot go through the table of strings above; the cast makes the argument
  // match %lld whatever integer type the header gives it.
  std::printf("current_layout_version=%lld\n", static_cast<long long>(current_layout_version));
  std::printf("entry_datasets=");
  // Empty before the first value and a comma from then on, so values a and b print as a,b with no
  // comma at the end.
  const char* sep = "";
  for (const char* d : entry_datasets) {
    std::printf("%s%s", sep, d);
    sep = ",";
  }
  std::printf("\n");
  return 0;
}
