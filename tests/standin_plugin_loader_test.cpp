// The stand-in host's plug-in loader: the hooks' symbols and their errors.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "plugin_loader.h"
#include "test_support.h"

using namespace standin;
using test_support::run_process;
using test_support::temp_dir;

namespace {

// The symbol constants are mangled names typed by hand or copied as text, so the compiler can't
// check them; running them through the real demangler ties each one to a parameter list.
TEST(PluginLoader, HookSymbolsDemangleToTheHookSignatures) {
  struct row {
    const char* symbol;
    const char* signature;
  };
  const row rows[] = {
      {hook_help_symbol, "kvo3_user_help()"},
      {hook_init_2010_symbol, "kvo3_user_init_2010(int, char**, kvo3_daq_reader_2010*)"},
      {hook_init_2024_symbol, "kvo3_user_init_2024(int, char**, kvo3_daq_reader_2024*)"},
      {hook_loop_symbol, "kvo3_user_loop(kvo3_daq_getdata*)"},
      {hook_end_2010_symbol, "kvo3_user_end_2010(kvo3_daq_reader_2010*)"},
      {hook_end_2024_symbol, "kvo3_user_end_2024(kvo3_daq_reader_2024*)"},
  };
  for (const row& w : rows) {
    // c++filt echoes a name it cannot demangle, so a malformed constant fails the comparison below
    // and shows up raw in the message.
    const auto r = run_process({"c++filt", w.symbol});
    EXPECT_EQ(r.out, std::string(w.signature) + "\n");
  }
}

TEST(PluginLoader, ResolvesEveryHookOfAPlugin) {
  plugin_hooks hooks;
  std::string error;
  ASSERT_TRUE(load_plugin(KVO3_FAKE_PLUGIN, hooks, error)) << error;
  ASSERT_NE(hooks.handle, nullptr);
  // The casts to void* let six pointers of differing function types share one table with their
  // symbols.
  const std::pair<const char*, void*> pairs[] = {{hook_help_symbol, reinterpret_cast<void*>(hooks.help)},
                                                 {hook_init_2010_symbol, reinterpret_cast<void*>(hooks.init_2010)},
                                                 {hook_init_2024_symbol, reinterpret_cast<void*>(hooks.init_2024)},
                                                 {hook_loop_symbol, reinterpret_cast<void*>(hooks.loop)},
                                                 {hook_end_2010_symbol, reinterpret_cast<void*>(hooks.end_2010)},
                                                 {hook_end_2024_symbol, reinterpret_cast<void*>(hooks.end_2024)}};
  for (const auto& [symbol, fn] : pairs) {
    EXPECT_NE(fn, nullptr) << symbol;
    // A non-null check alone would pass if two members were swapped, say init_2010 and init_2024;
    // a second lookup on the same handle catches that.
    EXPECT_EQ(fn, dlsym(hooks.handle, symbol)) << symbol;
  }
}

TEST(PluginLoader, MissingLibraryNamesItAndTheLoaderError) {
  temp_dir dir;
  const std::string path = dir.file("libnothere.so");
  plugin_hooks hooks;
  std::string error;
  EXPECT_FALSE(load_plugin(path, hooks, error));
  EXPECT_EQ(hooks.handle, nullptr);
  EXPECT_EQ(hooks.loop, nullptr);
  // dlerror gives the latest failure and then clears it, so the same dlopen is repeated here to
  // produce the text again. No other dl call may come between this line and the next.
  ASSERT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);
  EXPECT_EQ(error, "cannot load plug-in " + path + ": " + dlerror());
}

TEST(PluginLoader, LibraryWithoutAHookNamesTheHook) {
  struct row {
    const char* library;
    std::string missing;
  };
  const row rows[] = {
      {KVO3_HOOKLESS_PLUGIN, "kvo3_user_help() (symbol " + std::string(hook_help_symbol) + ")"},
      {KVO3_PARTIAL_PLUGIN, "kvo3_user_loop(kvo3_daq_getdata*) (symbol " + std::string(hook_loop_symbol) + ")"},
  };
  for (const row& w : rows) {
    // Fresh per row, so null members cannot be left over from the row before.
    plugin_hooks hooks;
    std::string error;
    EXPECT_FALSE(load_plugin(w.library, hooks, error));
    EXPECT_EQ(error, "plug-in " + std::string(w.library) + " has no hook " + w.missing);
    EXPECT_EQ(hooks.handle, nullptr);
    // In the second row the missing hook is loop, so help must be null even if its lookup had
    // already succeeded.
    EXPECT_EQ(hooks.help, nullptr);
  }
}

}  // namespace
