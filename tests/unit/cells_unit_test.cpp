// The value and marker cells on their own: a cell_context over the
// stand-in's accessor, settings made by the test and a writer on a
// temporary file, no run and no hooks. Expected text from snprintf.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cells.h"
#include "run_file.h"
#include "settings.h"
#include "standin_host.h"
#include "text_writer.h"

namespace {

// The attribute lets the compiler check the arguments against the format. The string's length is
// vsnprintf's return value, which is the length of the uncut text, so an expected text has to stay
// under 512 characters.
__attribute__((format(printf, 1, 2))) std::string printf_text(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return std::string(buf, static_cast<std::size_t>(n));
}

struct cell_case {
  const char* title;
  std::string chan;  // the channel's lines of event 1 (channel A)
  // hdf5 and no_names reach the cell through run_settings, convert through cell_context itself, so
  // no command-line word is involved.
  bool hdf5, convert, no_names;
  std::string want;
};

void PrintTo(const cell_case& c, std::ostream* os) { *os << c.title; }

// The expected integer of a converted value: 1.0f has the pattern 0x3F800000, printed as
// 1065353216.
int32_t bits(float v) { return std::bit_cast<int32_t>(v); }

// In the tab layout a single value ends with a tab, while a list starts with one and has a tab
// between entries but none after the last. HDF5 entries follow each other directly: A 1.5 and B -2
// give [[A:1.50e+00][B:-2.00e+00]].
const cell_case cases[] = {
    {"MarkerTab", "chan A 1\n", false, false, false, "1\t"},
    {"SingleTab", "chan A 2\nsingle 1.5\n", false, false, false, printf_text("%f\t", 1.5)},
    {"SingleHdf5", "chan A 2\nsingle -0.125\n", true, false, false, printf_text("[[%f]]", -0.125)},
    {"SingleConverted", "chan A 2\nsingle 1\n", false, true, false, printf_text("%d\t", bits(1.0f))},
    {"ListTab", "chan A 2\nnv A 1.5\nnv B -2\n", false, false, false,
     printf_text("\t{[%s:%.2e]\t[%s:%.2e]}", "A", 1.5, "B", -2.0)},
    {"ListHdf5", "chan A 2\nnv A 1.5\nnv B -2\n", true, false, false,
     printf_text("[[%s:%.2e][%s:%.2e]]", "A", 1.5, "B", -2.0)},
    {"ListWithoutNames", "chan A 2\nnv A 1.5\nnv B 3e30\n", false, false, true,
     printf_text("\t{[%.2e]\t[%.2e]}", 1.5, 3e30)},
    {"ListConverted", "chan A 2\nnv A 1\nnv B -2.5\n", true, true, false,
     printf_text("[[%s:%d][%s:%d]]", "A", bits(1.0f), "B", bits(-2.5f))},
    {"ListSpecials", "chan A 2\nnv I -inf\nnv Z -0\n", false, false, false,
     printf_text("\t{[%s:%.2e]\t[%s:%.2e]}", "I", -HUGE_VAL, "Z", -0.0)},
};

class ValueCell : public testing::TestWithParam<cell_case> {};

TEST_P(ValueCell, MatchesSnprintf) {
  const cell_case& c = GetParam();
  standin::run_model model;
  standin::parse_error error;
  ASSERT_TRUE(standin::parse_run_text("channel A\nevent 1\n" + c.chan, "t.run", model, error))
      << standin::format_error(error);
  standin::event_accessor accessor;
  accessor.set_event(model.events.at(0));
  char name[] = "A";
  const int type = accessor.SetProp(name);

  kvo3::run_settings settings;
  settings.hdf5 = c.hdf5;
  settings.no_names = c.no_names;
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  kvo3::text_writer writer;
  writer.attach(out);
  // Neither cell writer reads chan_header or the event numbers, so null and fixed numbers do here.
  const kvo3::cell_context cell{.accessor = &accessor,
                                .channel_index = 0,
                                .name = name,
                                .convert = c.convert,
                                .stored_name = name,
                                .chan_header = nullptr,
                                .event_2010 = 1,
                                .event_2024 = 0,
                                .settings = settings,
                                .out = writer};
  // The type SetProp returned, not a field of the case, chooses the cell writer.
  if (type == static_cast<int>(kvo3::data_type::marker))
    kvo3::write_marker_cell(cell);
  else
    kvo3::write_value_cell(cell);
  // The order matters: the writer hands its buffered text to the stream, the stream is flushed,
  // and only then can the same stream be rewound and read.
  writer.flush();
  std::fflush(out);
  std::rewind(out);
  std::string text;
  for (int ch = std::fgetc(out); ch != EOF; ch = std::fgetc(out)) text += static_cast<char>(ch);
  std::fclose(out);
  // The writer outlives the closed stream, so it must not keep pointing to it.
  writer.attach(nullptr);
  EXPECT_EQ(text, c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, ValueCell, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<cell_case>& i) { return std::string(i.param.title); });

}  // namespace
