// Fuzz target: the plug-in's option words, through the start hook of either
// generation over a reader without channels (the words are parsed, then the
// hook returns -2). The settings it leaves are compared with a reference
// walk of the option grammar, pointers included.
//
// Input: byte 0 picks the hook (bit 0) and how argc relates to the words
// (bits 1-2: exact, one less, zero, or negative); the rest are the words,
// separated by NUL bytes. A word after "-fti" that holds a '-' would end
// the process by design, so such a word has its '-' replaced by '_'.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kvo3_daq_user.h"
#include "standin_host.h"

namespace {

struct settings {
  const char* file;
  const char* xfile;
  const char* imdir;
  char* ftilist;
  bool zerocheck, imbin, evstatdump, nodump, dallval, nostat, nonvn, hdf5mode, dumpxml, imdump;
  bool operator==(const settings&) const = default;
};

settings current() {
  return {file,   xfile,   imdir,  ftilist, zerocheck, imbin,   evstatdump,
          nodump, dallval, nostat, nonvn,   hdf5mode,  dumpxml, imdump};
}

bool dash(const char* w) { return std::strchr(w, '-') != nullptr; }

// The grammar, written out word by word.
settings reference(settings s, int argc, char** argv) {
  int k = 1;
  while (k < argc) {
    const std::string w = argv[k];
    const bool next = k + 1 < argc;
    if (w == "-out") {
      if (!next) break;
      s.file = argv[k + 1];
      k += 2;
    } else if (w == "-xdump" || w == "-imdump") {
      (w == "-xdump" ? s.dumpxml : s.imdump) = true;
      if (!next) break;
      if (dash(argv[k + 1])) {
        k += 1;
      } else {
        (w == "-xdump" ? s.xfile : s.imdir) = argv[k + 1];
        k += 2;
      }
    } else if (w == "-fti") {
      if (!next) break;
      if (dash(argv[k + 1])) std::abort();  // kept out of the input
      s.ftilist = argv[k + 1];
      k += 2;
    } else {
      if (w == "-zerocheck") s.zerocheck = true;
      if (w == "-imbin") s.imbin = true;
      if (w == "-evstat") s.evstatdump = true;
      if (w == "-nodump") s.nodump = true;
      if (w == "-dumpall") s.dallval = true;
      if (w == "-nostat") s.nostat = true;
      if (w == "-nonvn") s.nonvn = true;
      if (w == "-hdf5") s.hdf5mode = true;
      k += 1;
    }
  }
  return s;
}

void report(const char* what, const settings& got, const settings& want) {
  std::fprintf(stderr,
               "kvo3 fuzz options: %s differs: got file=%p xfile=%p imdir=%p fti=%p, want file=%p "
               "xfile=%p imdir=%p fti=%p\n",
               what, static_cast<const void*>(got.file), static_cast<const void*>(got.xfile),
               static_cast<const void*>(got.imdir), static_cast<const void*>(got.ftilist),
               static_cast<const void*>(want.file), static_cast<const void*>(want.xfile),
               static_cast<const void*>(want.imdir), static_cast<const void*>(want.ftilist));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzzsupport::enter_work_dir();
  fuzzsupport::reset_settings();
  if (size == 0) return 0;
  const uint8_t mode = data[0];

  std::vector<std::string> words{"host"};
  std::string w;
  for (std::size_t k = 1; k < size; ++k) {
    if (data[k] == 0) {
      words.push_back(w);
      w.clear();
    } else {
      w += static_cast<char>(data[k]);
    }
    if (words.size() > 256) break;
  }
  if (!w.empty()) words.push_back(w);
  for (std::size_t k = 0; k + 1 < words.size(); ++k) {
    if (words[k] != "-fti") continue;
    for (char& ch : words[k + 1])
      if (ch == '-') ch = '_';
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int n = static_cast<int>(words.size());
  const int argc_modes[] = {n, n - 1, 0, -1};
  const int argc = argc_modes[(mode >> 1) & 3];

  const settings want = reference(current(), argc, argv.data());
  standin::run_model empty;
  empty.channel_count = 0;
  int r = 0;
  if (mode & 1) {
    standin::reader_2024 reader(empty);
    r = kvo3_user_init_2024(argc, argv.data(), &reader);
  } else {
    standin::reader_2010 reader(empty);
    r = kvo3_user_init_2010(argc, argv.data(), &reader);
  }
  if (r != -2) {
    std::fprintf(stderr, "kvo3 fuzz options: start hook returned %d, not -2\n", r);
    std::abort();
  }
  const settings got = current();
  if (!(got == want)) report("settings", got, want);
  std::fflush(stdout);
  return 0;
}
