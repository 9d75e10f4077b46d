// Uses the installed library through its installed headers: the plug-in's
// file and version, a setting's initial value, then the option help.
#include <kvo3_daq_user.h>

#include <cstdio>

int main() {
  std::printf("plugin %s\nversion %s\nfile %s\n", PLUGIN_FILE, PACKAGE_VERSION, file);
  std::fflush(stdout);
  kvo3_user_help();
  return 0;
}
