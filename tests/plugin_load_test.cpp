// The built library as a host sees it: hooks by their mangled names,
// exported variables by name, and no host symbol of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "plugin_loader.h"

namespace {

// In nm's posix format the name is the first field, so each line is cut at its first space. A
// failure to start or run nm shows only as an empty set, which the caller has to check before it
// trusts a loop over the names.
std::set<std::string> dynamic_symbols(const std::string& flags) {
  std::set<std::string> names;
  const std::string cmd = "nm -D " + flags + " --format=posix '" KVO3_PLUGIN_PATH "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    names.insert(s.substr(0, s.find(' ')));
  }
  pclose(p);
  return names;
}

// The pointers are checked with EXPECT, so one missing hook does not hide the others.
TEST(PluginLibrary, LoadsAndResolvesEveryHookByItsTypedName) {
  standin::plugin_hooks hooks;
  std::string error;
  ASSERT_TRUE(standin::load_plugin(KVO3_PLUGIN_PATH, hooks, error)) << error;
  EXPECT_NE(hooks.help, nullptr);
  EXPECT_NE(hooks.init_2010, nullptr);
  EXPECT_NE(hooks.init_2024, nullptr);
  EXPECT_NE(hooks.loop, nullptr);
  EXPECT_NE(hooks.end_2010, nullptr);
  EXPECT_NE(hooks.end_2024, nullptr);
}

// The mangled names carry the parameter types, so a changed hook signature makes its lookup fail
// even if the plain name stays. RTLD_NOW resolves the open symbols during dlopen, so the process
// must already offer the host's variables and functions or the load itself fails.
TEST(PluginLibrary, ExportsTheHooksHelpersAndVariables) {
  void* h = dlopen(KVO3_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  const char* const names[] = {
      "_Z14kvo3_user_helpv",
      "_Z19kvo3_user_init_2010iPPcP20kvo3_daq_reader_2010",
      "_Z19kvo3_user_init_2024iPPcP20kvo3_daq_reader_2024",
      "_Z14kvo3_user_loopP16kvo3_daq_getdata",
      "_Z18kvo3_user_end_2010P20kvo3_daq_reader_2010",
      "_Z18kvo3_user_end_2024P20kvo3_daq_reader_2024",
      "_Z19write_image_to_fileiiiPhP10time_stampmPc",
      "_Z14write_raw_filePciiiPh",
      "_Z18camera_small_spacef",
      "file",
      "fileids",
      "xfile",
      "imdir",
      "ftilist",
      "zerocheck",
      "imbin",
      "evstatdump",
      "nodump",
      "dallval",
      "nostat",
      "nonvn",
      "hdf5mode",
      "dumpxml",
      "imdump",
      "prog",
      "sbl_count",
      "nchans",
      "chans",
      "subchans",
      "do_conv",
      "spectprms",
      "fd",
      "fdids",
      "eventids",
      "eventids64",
      "first_event",
      "last_event",
      "bad_chans",
  };
  for (const char* n : names) EXPECT_NE(dlsym(h, n), nullptr) << n;
  // For a variable dlsym returns its address, here that of a pointer, so one dereference gives the
  // text. For the array "prog" the address is already that of its first element.
  EXPECT_STREQ(*static_cast<const char**>(dlsym(h, "file")), "./user_out.txt");
  // The progress glyphs and block count as the host reads them.
  const auto* glyphs = static_cast<const char* const*>(dlsym(h, "prog"));
  ASSERT_NE(glyphs, nullptr);
  // The array has no length to ask for, so five entries are read. The glyph texts belong to the
  // library and must be read before dlclose.
  const std::vector<std::string> seen(glyphs, glyphs + 5);
  EXPECT_EQ(seen, (std::vector<std::string>{"|", "/", "-", "\\", "-"}));
  EXPECT_EQ(*static_cast<const int*>(dlsym(h, "sbl_count")), 0);
  dlclose(h);
}

TEST(PluginLibrary, DefinesNoHostSymbol) {
  const std::set<std::string> defined = dynamic_symbols("--defined-only");
  const std::set<std::string> undefined = dynamic_symbols("--undefined-only");
  // With an empty set the loop below would pass without checking a thing.
  ASSERT_FALSE(defined.empty());
  // No member of the host's classes, nothing of the stand-in.
  for (const std::string& s : defined) {
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_NE(s.rfind("_ZN16kvo3_daq_getdata", 0), 0u) << s;
    EXPECT_NE(s.rfind("_ZN20kvo3_daq_reader_20", 0), 0u) << s;
    EXPECT_EQ(s.find("standin"), std::string::npos) << s;
  }
  // Each variable must be absent from the defined names and present among the undefined ones: the
  // plugin uses it and leaves its storage to the host.
  for (const char* n : {"nbunch", "outmode"}) {
    EXPECT_EQ(defined.count(n), 0u) << n;
    EXPECT_EQ(undefined.count(n), 1u) << n;
  }
  // The host's functions, under whatever parameter types the header gives them.
  for (const std::string f : {"_Z15event_name_itoa", "_Z23create_isodate_from_sec"}) {
    // The prefix stops before the parameter codes, so the count is of signatures needed. Zero
    // would mean the plugin no longer imports the function, two that it imports two overloads.
    int needed = 0;
    for (const std::string& s : defined) EXPECT_NE(s.rfind(f, 0), 0u) << s;
    for (const std::string& s : undefined) needed += s.rfind(f, 0) == 0 ? 1 : 0;
    EXPECT_EQ(needed, 1) << f;
  }
}

}  // namespace
