// Drives the linked plug-in in-process over the stand-in host, and captures
// what it prints.
#ifndef KVO3_TESTS_PLUGIN_HARNESS_H
#define KVO3_TESTS_PLUGIN_HARNESS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "run_model.h"
#include "test_support.h"

namespace harness {

// Parses run-file text; a parse error fails the calling test.
standin::run_model parse_run(const std::string& text);

// A channel of an event with its full name and data type, the rest default.
standin::channel_data channel(const std::string& name, int type);

// A fresh temporary directory that is the working directory while it lives.
class work_dir {
 public:
  work_dir();
  ~work_dir();
  work_dir(const work_dir&) = delete;
  work_dir& operator=(const work_dir&) = delete;
  const std::string& path() const { return dir_.path(); }
  // Content of a file in the directory; empty when it cannot be read.
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  test_support::temp_dir dir_;
  std::string old_cwd_;
};

struct captured {
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `f` with file descriptors 1 and 2 redirected, and returns what they got.
captured capture(const std::function<void()>& f);

struct run_outcome {
  int init = 0;
  std::vector<int> loops;  // result of the per-event hook, per event
  int end = 0;
  int descr_list_calls = 0;  // the reader's get_descr_list() calls
  std::string out;
  std::string err;
};

// The start hook's arguments: word 0 "host", then `words`, then a null
// pointer. The words stay valid for the life of the process, as the plug-in
// keeps pointers to them.
struct start_words {
  int argc = 0;
  char** argv = nullptr;
};
start_words plugin_words(const std::vector<std::string>& words);

// Calls the start hook of the model's generation with the plug-in words
// (word 0 is "host"), the per-event hook for every event unless the start
// failed, and the end hook when `call_end` is set. The words stay valid for
// the life of the process, as the plug-in keeps pointers to them.
run_outcome run_plugin(standin::run_model& model, const std::vector<std::string>& words, bool call_end = true);

// ctime's text for `seconds` without its line end and with blanks as "_":
// the time part of a frame file's name (ctime is the oracle; it gives local
// time).
std::string name_time(uint32_t seconds);

// Files below the working directory other than the table and the XML
// description, by relative path.
std::set<std::string> frame_files();

// The stand-in host's ISO date of `tup`, as the rows show it.
std::string iso_date(unsigned tup);

// The rows of a table without the header row and without the event columns
// (four tab-ended fields, or three comma-ended ones in the HDF5 layout).
std::string cells_of_rows(const std::string& table, bool hdf5);

// Names parameterized cases after their `title` field.
struct by_title {
  template <class P>
  std::string operator()(const testing::TestParamInfo<P>& info) const {
    return info.param.title;
  }
};

// snprintf into a std::string: the oracle for printf-formatted text.
std::string printf_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace harness

#endif
