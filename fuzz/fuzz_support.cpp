/*
 * Gives the process one temporary directory to work in and puts the plug-in's global settings back
 * between inputs. The path in work_dir() is the shared state: once set, it makes further set-up
 * calls return at once and tells the exit handler what to remove. enter_work_dir must come before
 * clean_work_dir, which empties whatever directory is current.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "kvo3_daq_user.h"

namespace fuzzsupport {

namespace {

std::string& work_dir() {
  static std::string dir;
  return dir;
}

void remove_work_dir() {
  if (work_dir().empty()) return;
  std::error_code ec;
  std::filesystem::current_path("/", ec);
  std::filesystem::remove_all(work_dir(), ec);
}

}  // namespace

void enter_work_dir() {
  if (!work_dir().empty()) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                      "/kvo3-fuzz-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr || chdir(templ.c_str()) != 0) {
    std::perror("kvo3 fuzz: working directory");
    std::abort();
  }
  work_dir() = templ;
  std::filesystem::create_directory("img");
  // The string in work_dir() was constructed before this registration, so at exit the handler runs
  // before the string is destroyed.
  std::atexit(remove_work_dir);
  if (std::getenv("KVO3_FUZZ_VERBOSE") == nullptr) {
    // Text already buffered must leave before descriptor 1 is redirected, or it would go to
    // /dev/null too.
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      close(null);
    }
  }
}

void clean_work_dir() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(".", ec)) {
    if (entry.path().filename() == "img") {
      for (const auto& image : std::filesystem::directory_iterator(entry.path(), ec))
        std::filesystem::remove_all(image.path(), ec);
      continue;
    }
    std::filesystem::remove_all(entry.path(), ec);
  }
}

void reset_settings() {
  file = "./user_out.txt";
  fileids = "./user_evids.txt";
  xfile = "./user_descr.xml";
  imdir = "./";
  ftilist = nullptr;
  zerocheck = false;
  imbin = false;
  evstatdump = false;
  nodump = false;
  dallval = false;
  nostat = false;
  nonvn = false;
  hdf5mode = false;
  dumpxml = false;
  imdump = false;
}

}  // namespace fuzzsupport
