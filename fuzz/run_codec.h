// The whole-run fuzz case: the plug-in's words, the host variables and a run
// model, decoded from fuzz bytes (and encoded back, to make seeds).
#ifndef KVO3_FUZZ_RUN_CODEC_H
#define KVO3_FUZZ_RUN_CODEC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "run_model.h"

namespace fuzzrun {

// One option item: a word of the fixed vocabulary, or "-fti" with a free
// channel list (which never holds a '-', so it cannot end the process).
struct word_item {
  uint8_t code = 0;  // below vocabulary_size: vocabulary[code]; else "-fti" + list
  std::string list;
};

// Words that may follow one another in any order. Every path among them is
// relative to the working directory or names a device, so no input can
// write outside the fuzz directory.
extern const char* const vocabulary[];
extern const std::size_t vocabulary_size;

struct fuzz_case {
  std::vector<word_item> words;
  int nbunch = 0;
  int outmode = 0;
  standin::run_model model;
};

// Any bytes decode to a case.
fuzz_case decode(const uint8_t* data, std::size_t size);

// Bytes that decode to `c` (fields beyond the codec's limits are cut).
std::vector<uint8_t> encode(fuzz_case c);

// Items for plug-in words: vocabulary words by code, "-fti LIST" pairs as
// list items; false if a word is outside the vocabulary.
bool items_from_words(const std::vector<std::string>& words, std::vector<word_item>& items);

// The plug-in's words for the items (word 0 not included). A word after
// "-fti" that holds a '-' has it replaced by '_', so the parser never ends
// the process.
std::vector<std::string> words_of(const std::vector<word_item>& items);

// Holds sizes that only make a run slow to bounds (see docs/reliability.md):
// value and pixel counts, member and list counts, frame lengths.
void bound_for_speed(fuzz_case& c);

}  // namespace fuzzrun

#endif
