// The plug-in's option words and their help text.
#ifndef KVO3_OPTIONS_H
#define KVO3_OPTIONS_H

namespace kvo3 {

// The exported settings variables the option words set, by reference
// (kvo3_daq_user.cpp binds them).
struct option_targets {
  const char*& table_path;  // "-out"
  const char*& xml_path;  // "-xdump FILE"
  const char*& image_dir;  // "-imdump DIR"
  char*& fti_list;  // "-fti"
  bool& zero_check;  // "-zerocheck"
  bool& bin_images;  // "-imbin"
  bool& event_ids;  // "-evstat"
  bool& no_table;  // "-nodump"
  bool& all_values;  // "-dumpall"
  bool& no_statistics;  // "-nostat"
  bool& no_names;  // "-nonvn"
  bool& hdf5;  // "-hdf5"
  bool& xml_description;  // "-xdump"
  bool& image_files;  // "-imdump"
};

void print_help();

// Sets `to` from argv[1 .. argc-1]. A "-fti" followed by a word holding a
// "-" ends the process with status 1.
void parse_options(int argc, char** argv, const option_targets& to);

}  // namespace kvo3

#endif
