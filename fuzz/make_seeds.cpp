// Makes seeds for the whole-run fuzz target from run files: each run file
// is encoded with several sets of plug-in words and host variables.
//   kvo3_fuzz_seeds OUTDIR RUNFILE...
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "generator.h"
#include "run_codec.h"
#include "run_file.h"

namespace {

// One set of plug-in words and host variables; every run file is encoded once with each set.
struct variant {
  std::vector<std::string> words;
  int nbunch;
  int outmode;
};

}  // namespace

// Returns 2 for wrong usage and 1 at the first run file that fails to load or seed that fails to
// be written; seeds written before that stay.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kvo3_fuzz_seeds OUTDIR RUNFILE...\n");
    return 2;
  }
  const std::filesystem::path out(argv[1]);
  std::filesystem::create_directories(out);
  int made = 0;
  for (int k = 2; k < argc; ++k) {
    standin::run_model model;
    standin::parse_error err;
    if (!standin::load_run_file(argv[k], model, err)) {
      std::fprintf(stderr, "%s\n", standin::format_error(err).c_str());
      return 1;
    }
    // The codec carries explicit events only: the first events of the run,
    // generated ones included, are written out.
    if (!model.generated.empty()) {
      // The copy keeps the rest of the model, while the source still reads the original with its
      // generated parts. The model is replaced only once the source is done.
      standin::run_model flat = model;
      flat.generated.clear();
      flat.events.clear();
      standin::event_source source(model);
      while (const standin::event_data* e = source.next()) {
        flat.events.push_back(*e);
        // Stops a long generated run at the codec's event limit instead of producing events to its
        // end.
        if (flat.events.size() == fuzzrun::max_events) break;
      }
      model = std::move(flat);
    }
    // The "-fti" variant needs a channel name, so a run without channels gets a placeholder.
    const std::string first = model.channels.empty() ? "X" : model.channels[0].name;
    const std::vector<variant> variants = {
        {{}, 0, 0},
        {{"-hdf5"}, 0, 1},
        {{"-xdump", "d.xml", "-evstat"}, 3, 0},
        {{"-imdump", "img"}, 0, 0},
        {{"-imdump", "img", "-imbin", "-hdf5"}, 0, 0},
        {{"-nodump", "-evstat"}, 0, 1},
        {{"-zerocheck", "-dumpall", "-nostat"}, -1, 0},
        {{"-nonvn", "-fti", first}, 0, 0},
    };
    // "a.run" gives seeds "a-0" to "a-7". Run files with equal stems share these names, and the
    // later one replaces the earlier.
    const std::string stem = std::filesystem::path(argv[k]).stem().string();
    for (std::size_t v = 0; v < variants.size(); ++v) {
      fuzzrun::fuzz_case c;
      c.model = model;
      c.nbunch = variants[v].nbunch;
      c.outmode = variants[v].outmode;
      // Words that cannot be turned into items leave the seed without words, but it is still
      // written.
      if (!fuzzrun::items_from_words(variants[v].words, c.words)) c.words.clear();
      const std::vector<uint8_t> bytes = fuzzrun::encode(std::move(c));
      std::ofstream f(out / (stem + "-" + std::to_string(v)), std::ios::binary);
      f.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
      // A failed open shows here as well, because the stream is then already in error and the
      // write does nothing.
      if (!f) {
        std::fprintf(stderr, "kvo3_fuzz_seeds: cannot write into %s\n", out.c_str());
        return 1;
      }
      ++made;
    }
  }
  std::fprintf(stderr, "kvo3_fuzz_seeds: %d seeds in %s\n", made, out.c_str());
  return 0;
}
