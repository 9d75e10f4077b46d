// Loading a plug-in library as a host does: dlopen by path, then each hook
// by its mangled typed name.
#ifndef STANDIN_PLUGIN_LOADER_H
#define STANDIN_PLUGIN_LOADER_H

#include <string>

#include "kvo3_host.h"

namespace standin {

struct plugin_hooks {
  void* handle = nullptr;
  void (*help)() = nullptr;
  int (*init_2010)(int, char**, kvo3_daq_reader_2010*) = nullptr;
  int (*init_2024)(int, char**, kvo3_daq_reader_2024*) = nullptr;
  int (*loop)(kvo3_daq_getdata*) = nullptr;
  int (*end_2010)(kvo3_daq_reader_2010*) = nullptr;
  int (*end_2024)(kvo3_daq_reader_2024*) = nullptr;
};

// Mangled names of the hooks, as the host resolves them.
extern const char* const hook_help_symbol;
extern const char* const hook_init_2010_symbol;
extern const char* const hook_init_2024_symbol;
extern const char* const hook_loop_symbol;
extern const char* const hook_end_2010_symbol;
extern const char* const hook_end_2024_symbol;

// Loads the library at `path` and resolves every hook. On failure returns
// false with a message naming the library or the missing hook.
bool load_plugin(const std::string& path, plugin_hooks& hooks, std::string& error);

}  // namespace standin

#endif
