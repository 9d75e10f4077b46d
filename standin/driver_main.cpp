// kvo3_standin_run: runs a plug-in over a run file.
#include "driver.h"

#ifdef KVO3_PATHS_BESIDE_EXECUTABLE
#include <unistd.h>

#include <climits>
#include <string>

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
  const std::string plugin = beside_executable(KVO3_DEFAULT_PLUGIN);
  const std::string run = beside_executable(KVO3_DEFAULT_RUN);
  return standin::run_driver(argc, argv, plugin.c_str(), run.c_str());
}
#else
int main(int argc, char** argv) {
  return standin::run_driver(argc, argv, KVO3_DEFAULT_PLUGIN, KVO3_DEFAULT_RUN);
}
#endif
