// The whole-run fuzz codec: a run file's model, encoded and decoded again,
// gives the plug-in the same run (so seeds made from run files mean what the
// run files say), and encoding is stable.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "generator.h"
#include "plugin_harness.h"
#include "run_codec.h"
#include "run_file.h"

namespace {

struct codec_case {
  std::string title;
  std::string path;
  friend void PrintTo(const codec_case& c, std::ostream* os) { *os << c.path; }
};

std::vector<codec_case> run_files() {
  std::vector<codec_case> v;
  for (const char* dir : {KVO3_SOURCE_DIR "/runs", KVO3_SOURCE_DIR "/fuzz/seeds/runs"})
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == ".run") {
        std::string title = e.path().stem().string();
        for (char& c : title)
          if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        v.push_back({title, e.path().string()});
      }
  return v;
}

class Codec : public testing::TestWithParam<codec_case> {};

TEST_P(Codec, DecodedRunWritesTheSameTableAndEventIds) {
  standin::run_model model;
  standin::parse_error err;
  ASSERT_TRUE(standin::load_run_file(GetParam().path, model, err)) << standin::format_error(err);
  // The codec carries explicit events only: generated parts are written out.
  if (!model.generated.empty()) {
    standin::run_model flat = model;
    flat.generated.clear();
    flat.events.clear();
    standin::event_source src(model);
    while (const standin::event_data* e = src.next()) flat.events.push_back(*e);
    model = std::move(flat);
  }
  fuzzrun::fuzz_case c;
  c.model = model;
  const std::vector<uint8_t> bytes = fuzzrun::encode(c);
  fuzzrun::fuzz_case back = fuzzrun::decode(bytes.data(), bytes.size());
  EXPECT_EQ(fuzzrun::encode(back), bytes);

  std::string table[2];
  std::string ids[2];
  harness::run_outcome r[2];
  standin::run_model* models[2] = {&model, &back.model};
  for (int k = 0; k < 2; ++k) {
    harness::work_dir dir;
    r[k] = harness::run_plugin(*models[k], {"-evstat"});
    table[k] = dir.read("user_out.txt");
    ids[k] = dir.read("user_evids.txt");
  }
  EXPECT_EQ(table[1], table[0]);
  EXPECT_EQ(ids[1], ids[0]);
  EXPECT_EQ(r[1].init, r[0].init);
  EXPECT_EQ(r[1].loops, r[0].loops);
}

INSTANTIATE_TEST_SUITE_P(RunFiles, Codec, testing::ValuesIn(run_files()), harness::by_title());

}  // namespace
