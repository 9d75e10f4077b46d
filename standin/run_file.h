// Run files: the stand-in host's text format describing a run (docs/run-files.md).
#ifndef STANDIN_RUN_FILE_H
#define STANDIN_RUN_FILE_H

#include <string>
#include <string_view>

#include "run_model.h"

namespace standin {

struct parse_error {
  std::string file;
  int line = 0;  // 1-based; 0 when the file itself cannot be read
  std::string message;
};

// Parses run-file text into `model`. On failure returns false and fills `err`.
bool parse_run_text(std::string_view text, const std::string& file_name, run_model& model,
                    parse_error& err);

// Reads and parses the run file at `path`.
bool load_run_file(const std::string& path, run_model& model, parse_error& err);

// "FILE:LINE: MESSAGE", or "FILE: MESSAGE" when no line applies.
std::string format_error(const parse_error& err);

}  // namespace standin

#endif
