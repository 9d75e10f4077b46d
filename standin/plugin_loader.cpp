// Loading a plug-in: dlopen, then dlsym of each hook by its mangled name.
#include "plugin_loader.h"

#include <dlfcn.h>

#include <cstring>

namespace standin {

// Opens a shared library and binds its hooks by mangled C++ symbol, filling the caller's table
// only when every hook is found. load_plugin passes the dlopen handle to resolve once per hook;
// the first miss stops the && chain, leaves its message in error and closes the library. Each
// symbol string encodes parameter types, so a hook defined with other parameters counts as
// missing, while a different return type goes unnoticed.
const char* const hook_help_symbol = "_Z14kvo3_user_helpv";
const char* const hook_init_2010_symbol = "_Z19kvo3_user_init_2010iPPcP20kvo3_daq_reader_2010";
const char* const hook_init_2024_symbol = "_Z19kvo3_user_init_2024iPPcP20kvo3_daq_reader_2024";
const char* const hook_loop_symbol = "_Z14kvo3_user_loopP16kvo3_daq_getdata";
const char* const hook_end_2010_symbol = "_Z18kvo3_user_end_2010P20kvo3_daq_reader_2010";
const char* const hook_end_2024_symbol = "_Z18kvo3_user_end_2024P20kvo3_daq_reader_2024";

namespace {

// Resolves `symbol` into the function pointer `fn`; on failure sets `error`.
template <typename Fn>
bool resolve(void* handle, const std::string& path, const char* symbol, const char* signature,
             Fn& fn, std::string& error) {
  dlerror();
  void* p = dlsym(handle, symbol);
  if (!p) {
    error = "plug-in " + path + " has no hook " + signature + " (symbol " + symbol + ")";
    return false;
  }
  static_assert(sizeof fn == sizeof p);
  // Copying the bytes turns the object pointer from dlsym into a function pointer without a cast
  // between the two kinds; the assertion above guarantees equal sizes.
  std::memcpy(&fn, &p, sizeof fn);
  return true;
}

}  // namespace

bool load_plugin(const std::string& path, plugin_hooks& hooks, std::string& error) {
  hooks = plugin_hooks{};
  // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL keeps
  // the plug-in's symbols from resolving references in libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    error = "cannot load plug-in " + path + ": " + (why ? why : "unknown error");
    return false;
  }
  // Hooks collect in a local, so a partial failure leaves the caller's table in the empty state
  // set on entry.
  plugin_hooks h;
  h.handle = handle;
  const bool ok =
      resolve(handle, path, hook_help_symbol, "kvo3_user_help()", h.help, error) &&
      resolve(handle, path, hook_init_2010_symbol,
              "kvo3_user_init_2010(int, char**, kvo3_daq_reader_2010*)", h.init_2010, error) &&
      resolve(handle, path, hook_init_2024_symbol,
              "kvo3_user_init_2024(int, char**, kvo3_daq_reader_2024*)", h.init_2024, error) &&
      resolve(handle, path, hook_loop_symbol, "kvo3_user_loop(kvo3_daq_getdata*)", h.loop, error) &&
      resolve(handle, path, hook_end_2010_symbol, "kvo3_user_end_2010(kvo3_daq_reader_2010*)",
              h.end_2010, error) &&
      resolve(handle, path, hook_end_2024_symbol, "kvo3_user_end_2024(kvo3_daq_reader_2024*)",
              h.end_2024, error);
  if (!ok) {
    dlclose(handle);
    return false;
  }
  // From here the caller holds the handle; nothing in this function closes it after success.
  hooks = h;
  return true;
}

}  // namespace standin
