// Fuzz target: whole runs through the plug-in's hooks over the stand-in
// host, every host answer decoded from the input (run_codec.h). Each input
// is one full run: start hook, the per-event hook for every event, end hook.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kvo3_daq_user.h"
#include "run_codec.h"
#include "standin_host.h"

namespace {

[[noreturn]] void broken(const char* what, int value) {
  std::fprintf(stderr, "kvo3 fuzz run: %s: %d\n", what, value);
  std::abort();
}

template <class Reader, class Base>
void run(fuzzrun::fuzz_case& c, int (*init)(int, char**, Base*), int (*end)(Base*)) {
  // The plug-in keeps pointers to its words until the run ends.
  std::deque<std::string> words{"host"};
  for (std::string& w : fuzzrun::words_of(c.words)) words.push_back(std::move(w));
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  nbunch = c.nbunch;
  outmode = c.outmode;
  Reader reader(c.model);
  const int started = init(static_cast<int>(argv.size()) - 1, argv.data(), &reader);
  if (started != 0) {
    if (started < -5 || started > -2) broken("start hook result", started);
    return;
  }
  standin::event_accessor accessor;
  for (standin::event_data& ev : c.model.events) {
    accessor.set_event(ev);
    const int r = kvo3_user_loop(&accessor);
    if (r != 0 && r != -1) broken("per-event hook result", r);
  }
  const int ended = end(&reader);
  if (ended != 0) broken("end hook result", ended);
  if (fd != nullptr || fdids != nullptr) broken("a file is still open after the end hook", 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzzsupport::enter_work_dir();
  fuzzsupport::reset_settings();
  fuzzrun::fuzz_case c = fuzzrun::decode(data, size);
  fuzzrun::bound_for_speed(c);
  if (c.model.generation == 2024)
    run<standin::reader_2024>(c, kvo3_user_init_2024, kvo3_user_end_2024);
  else
    run<standin::reader_2010>(c, kvo3_user_init_2010, kvo3_user_end_2010);
  std::fflush(stdout);
  fuzzsupport::clean_work_dir();
  return 0;
}
