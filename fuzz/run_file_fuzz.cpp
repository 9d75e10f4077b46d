// Fuzz target: the stand-in's run-file parser. Any text either parses into
// a model that keeps the format's limits, or fails with a message on a
// line of the text; nothing else may happen (no exception escapes).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "run_file.h"
#include "run_model.h"

namespace {

// Aborting makes the broken rule count as a crash, which the fuzzer reports with its input.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "kvo3 fuzz run file: %s\n", what);
  std::abort();
}

// Checks the limits on the finished model, independently of how the parser enforces them.
void check_model(const standin::run_model& m) {
  if (m.generation != 2010 && m.generation != 2024) broken("run generation");
  if (m.channels.size() > 1000000) broken("channel entries above the limit");
  if (m.descriptors)
    for (const std::string& d : *m.descriptors)
      if (d.size() > 255) broken("descriptor name above 255 bytes");
  for (const standin::event_data& e : m.events) {
    if (e.generation != 2010 && e.generation != 2024) broken("event generation");
    for (const standin::channel_data& c : e.channels) {
      for (const standin::nv_entry& v : c.values.entries)
        if (v.name.size() > 79) broken("nv name above 79 bytes");
      if (c.frame.pixels.size() > (std::size_t{64} << 20)) broken("frame above 64 MiB");
      // The length is compared only if the parameters are readable and it is positive, which also
      // keeps the cast from wrapping a negative. A buffer shorter than the length is accepted.
      if (!c.frame.par.fails && c.frame.par.length > 0 &&
          c.frame.pixels.size() > static_cast<std::size_t>(c.frame.par.length))
        broken("frame buffer longer than its length");
    }
  }
}

}  // namespace

// A successful parse is judged by its model, a failed one by its error alone; the model is then
// ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  standin::run_model model;
  standin::parse_error err;
  if (standin::parse_run_text(text, "fuzz.run", model, err)) {
    check_model(model);
    return 0;
  }
  if (err.message.empty()) broken("a failed parse without a message");
  // Counts the piece after the last newline as a line: empty text has one line, "a\nb" has two,
  // and so does "a\n".
  const auto lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (err.line < 1 || err.line > lines) broken("a failed parse names no line of the text");
  if (standin::format_error(err).empty()) broken("empty error text");
  return 0;
}
