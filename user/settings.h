// The run's settings: what the option words chose and the host's two
// variables, copied once at the start of a run from the exported variables
// (read_settings()), then handed to the modules that need them.
#ifndef KVO3_SETTINGS_H
#define KVO3_SETTINGS_H

namespace kvo3 {

struct run_settings {
  const char* table_path = nullptr;  // the output table ("-out")
  const char* ids_path = nullptr;  // the event-ID file
  const char* xml_path = nullptr;  // the XML description ("-xdump FILE")
  const char* image_dir = nullptr;  // where frame files go ("-imdump DIR")
  const char* fti_list = nullptr;  // float-to-int channel list ("-fti"); null: none
  bool zero_check = false;  // "-zerocheck": warn about all-zero spectra
  bool bin_images = false;  // "-imbin": frames appended to one .bin per channel
  bool event_ids = false;  // "-evstat": write the event-ID file
  bool no_table = false;  // "-nodump": write no output table
  bool all_values = false;  // "-dumpall": every spectrum value
  bool no_statistics = false;  // "-nostat": spectrum statistics left out
  bool no_names = false;  // "-nonvn": names left out of name-value lists
  bool hdf5 = false;  // "-hdf5": the HDF5 layout instead of the tab layout
  bool xml_description = false;  // "-xdump": the XML description is written
  bool image_files = false;  // "-imdump": camera frames written to files
  bool status_columns = false;  // the host's outmode is nonzero
  int value_limit = 100;  // spectrum values per member: the host's nbunch, 0 standing for 100
};

// The settings as the exported variables and the host's variables hold them
// now; the one place that reads them.
run_settings read_settings();

}  // namespace kvo3

#endif
