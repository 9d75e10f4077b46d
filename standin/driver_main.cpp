// kvo3_standin_run: runs a plug-in over a run file.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver.h"
#include "driver_defaults.h"
#include "kvo3_version.h"

namespace {

// --version among the options (before "--"): the name, the version and the
// host header this driver was built against.
bool version_asked(int argc, char** argv) {
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--") == 0) return false;
    if (std::strcmp(argv[k], "--version") == 0) return true;
  }
  return false;
}

int print_version() {
  std::printf("kvo3_standin_run (kvo3_daq_user) %s\nhost header: %s (sha256 %s)\n",
              KVO3_PACKAGE_VERSION, KVO3_HOST_HEADER_NAME, KVO3_HOST_HEADER_SHA256);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

namespace {

// `relative` taken from the directory of the running executable; as given
// when that directory cannot be read.
std::string beside_executable(const char* relative) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return relative;
  std::string dir(self, static_cast<std::size_t>(n));
  dir.erase(dir.rfind('/') + 1);
  return dir + relative;
}

}  // namespace

int main(int argc, char** argv) {
  if (version_asked(argc, argv)) return print_version();
  if (!standin::default_paths_beside_executable)
    return standin::run_driver(argc, argv, standin::default_plugin, standin::default_run);
  const std::string plugin = beside_executable(standin::default_plugin);
  const std::string run = beside_executable(standin::default_run);
  return standin::run_driver(argc, argv, plugin.c_str(), run.c_str());
}
