// The stand-in host's driver: command line, then one run of a plug-in over a
// run file (start hook, per-event hook for every event, end hook).
#ifndef STANDIN_DRIVER_H
#define STANDIN_DRIVER_H

#include <cstdio>
#include <string>
#include <vector>

#include "run_model.h"

namespace standin {

struct driver_options {
  std::string plugin;
  std::string run_file;
  int nbunch = 0;
  int outmode = 0;
  bool help = false;
  bool plugin_help = false;
  std::vector<char*> words;  // after "--": pointers into the caller's argv
};

// Exit statuses of the driver.
enum driver_status {
  driver_ok = 0,
  // The start hook returned a negative result, or the run file, the plug-in
  // or the run's generation could not be used.
  driver_failed = 1,
  driver_usage_error = 2  // wrong options or arguments
};

// Parses argv[1..]; plugin and run_file start from the given defaults.
// False on a usage error, with the reason in `error`.
bool parse_driver_args(int argc, char** argv, const char* default_plugin, const char* default_run,
                       driver_options& opt, std::string& error);

// Runs `model` through the plug-in opt.plugin; the plug-in's words are
// [program, opt.words...]. Messages and the summary go to `err`.
int run_session(char* program, const driver_options& opt, run_model& model, std::FILE* err);

// The whole command; returns its exit status.
int run_driver(int argc, char** argv, const char* default_plugin, const char* default_run);

// The --help text.
extern const char* const driver_usage;

}  // namespace standin

#endif
