/*
 * Turns command-line words into settings and prints the help text. The parser walks argv once from
 * left to right: options with a value consume the word after them, plain flags are looked up in a
 * small table, and unknown words are passed over silently. Results go straight through the
 * references in option_targets, so a setting whose word is absent keeps the value it had before
 * the call.
 */
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvo3 {

// The help text is the one hosts show, kept verbatim: its spelling
// ("checcks", "statistsics") and spacing are part of it.
void print_help() {
  std::fputs(
      "-out file -zerocheck -imbin  -evstat -nodump -dumpall -nostat -nonvn -hdf5  -imdump  dir "
      "-fti LOC -xdump xfile\n"
      "file       -  file name to dump (default ./user_out.txt)\n"
      "-zerocheck  -  sets checcks for all ZEROs in spectra \n"
      "-imbin     -  dump image(s) to binary file(s) \n"
      "-evstat     -  dump event IDs for every channel \n"
      "-nodump - don't dump data to the file \n"
      "-dumpall - dump all  data values  to the file (spectrum) \n"
      "-nostat   - no statistsics info for spectrum\n"
      "-nonvn - no names for value name data\n"
      "-hdf5      - make a file for HDF5 conversion\n"
      "-imdump     -  dump image(s) to file(s) \n"
      "dir        -  directory to dump images (./ if not set) \n"
      "-fti           -  convert data from float to int for a list of channels \n"
      "LOC        -  list of channels for which make float to int conversion (separated with ; "
      "or :)\n"
      "-xdump    - dump XML description file for processes channels\n"
      "xfile       - file name to dump the  XML description file (default ./user_descr.xml)\n",
      stdout);
}

namespace {

bool has_dash(const char* word) { return std::strchr(word, '-') != nullptr; }

struct flag_option {
  const char* name;
  bool* flag;
};

}  // namespace

void parse_options(int argc, char** argv, const option_targets& to) {
  const flag_option flags[] = {
      {"-zerocheck", &to.zero_check}, {"-imbin", &to.bin_images},   {"-evstat", &to.event_ids},
      {"-nodump", &to.no_table},      {"-dumpall", &to.all_values}, {"-nostat", &to.no_statistics},
      {"-nonvn", &to.no_names},       {"-hdf5", &to.hdf5},
  };
  if (argv == nullptr) return;
  int k = 1;
  while (k < argc) {
    const char* word = argv[k];
    if (word == nullptr) {
      ++k;
      continue;
    }
    // A null entry counts as no next word, so a value option in front of it ends the parsing even
    // if more words follow.
    const bool has_next = k + 1 < argc && argv[k + 1] != nullptr;
    if (std::strcmp(word, "-out") == 0) {
      if (!has_next) break;
      // Only the pointer is stored, so the argv strings must outlive the settings. A dash in the
      // word is accepted here, unlike below.
      to.table_path = argv[k + 1];
      k += 2;
      continue;
    }
    if (std::strcmp(word, "-xdump") == 0 || std::strcmp(word, "-imdump") == 0) {
      const bool xml = word[1] == 'x';
      (xml ? to.xml_description : to.image_files) = true;
      if (!has_next) break;
      // The value is optional, and a dash anywhere in the next word rules it out. With "-imdump
      // -hdf5", image_files is set, image_dir stays as it was and "-hdf5" is parsed next.
      if (has_dash(argv[k + 1])) {
        ++k;
        continue;
      }
      (xml ? to.xml_path : to.image_dir) = argv[k + 1];
      k += 2;
      continue;
    }
    if (std::strcmp(word, "-fti") == 0) {
      if (!has_next) break;
      if (has_dash(argv[k + 1])) {
        std::printf("No channels list is provided for float to int conversion\n");
        print_help();
        std::fflush(nullptr);
        std::exit(1);
      }
      to.fti_list = argv[k + 1];
      k += 2;
      continue;
    }
    for (const flag_option& f : flags) {
      if (std::strcmp(word, f.name) == 0) *f.flag = true;
    }
    ++k;
  }
}

}  // namespace kvo3
