// kvo3_h5convert: converts an output table written in the HDF5 layout into
// an HDF5 file.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "converter.h"
#include "exit_status.h"
#include "kvo3_version.h"

namespace {

// The default level 4 and the range 0 to 9 given here are repeated as numbers in main's --compress
// branch, so a change to one needs the other.
const char usage[] =
    "Usage: kvo3_h5convert [OPTIONS] TABLE [OUTPUT]\n"
    "Converts an output table written in the HDF5 layout (plug-in option -hdf5)\n"
    "into an HDF5 file. OUTPUT defaults to TABLE with its extension replaced by .h5;\n"
    "it is written under a temporary name, synced and renamed when complete (a\n"
    "symlink is written through; a device, FIFO, socket or directory is refused).\n"
    "TABLE - reads standard input, OUTPUT - writes standard output (OUTPUT is then\n"
    "required after TABLE -; this summary line goes to standard error).\n"
    "\n"
    "Options:\n"
    "  --skip-bad-rows                 skip rows that cannot be read; count and report them\n"
    "                                  (without it the first such row stops the conversion)\n"
    "  --shape CHANNEL=HEIGHTxWIDTH    write CHANNEL's pixel lists as HEIGHT x WIDTH frames\n"
    "  --kind CHANNEL=KIND             read CHANNEL's cells as KIND: value, spectrum or image\n"
    "  --compress none|deflate[=LEVEL] shuffle + deflate at LEVEL 0 to 9 (default deflate=4),\n"
    "                                  or no compression\n"
    "  --strict                        a cut last row (a line without a line end) fails\n"
    "                                  the conversion (without it the row is left out)\n"
    "  --threads N                     keep N processors busy (default: the processors\n"
    "                                  this process may run on, its CPU affinity)\n"
    "  --help                          show this text\n"
    "  --version                       show the version\n"
    "\n"
    "Environment:\n"
    "  KVO3_H5CONVERT_MEMORY=MIB       memory for what was read before it goes to a scratch\n"
    "                                  file (default an eighth of the machine's, at most\n"
    "                                  2048; 0: all to the file); the output does not change\n"
    "  TMPDIR                          where standard input and output are staged (/tmp)\n"
    "\n"
    "Exit status:\n"
    "  0  converted\n"
    "  1  conversion failed (any failure without a status of its own)\n"
    "  2  wrong usage\n"
    "  3  a bad row (without --skip-bad-rows), or every row bad (with it)\n"
    "  4  the table changed while it was read\n"
    "  5  no room on a disk (ENOSPC, EDQUOT) for the output or its scratch files\n";

// Writes to standard error, since standard output may be meant for the converted file, and hands
// back the usage status so that main can end with "return bad_usage(...)".
int bad_usage(const std::string& message) {
  std::fprintf(stderr, "kvo3_h5convert: %s\nTry 'kvo3_h5convert --help'.\n", message.c_str());
  return h5c::exit_code(h5c::exit_status::usage);
}

// Accepts decimal digits only: no sign, blank or empty text. On failure out keeps its old value,
// which lets a caller preset a default.
bool parse_uint(std::string_view s, uint64_t max, uint64_t& out) {
  // Ten digits are enough for UINT32_MAX (4294967295) and keep v below 10^10, so the loop cannot
  // overflow 64 bits before v is compared with max.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

// TABLE with its extension (after the last '.' of the file name) replaced by ".h5".
std::string default_output(const std::string& table) {
  const size_t slash = table.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = table.rfind('.');
  // The dot must lie after the first character of the file name. "runs/a.txt" gives "runs/a.h5",
  // but "runs.d/a" (dot in the directory) and "runs/.a" (dot at base) keep their full names and
  // become "runs.d/a.h5" and "runs/.a.h5".
  if (dot != std::string::npos && dot > base) return table.substr(0, dot) + ".h5";
  return table + ".h5";
}

// "CHANNEL=VALUE", split at the last '='.
bool split_channel(std::string_view arg, std::string& channel, std::string_view& value) {
  // Searching from the end lets a channel name hold '=' itself: "a=b=image" splits into "a=b" and
  // "image". On success value is a view into arg, so it is valid only as long as arg's characters
  // are.
  const size_t eq = arg.rfind('=');
  if (eq == std::string_view::npos) return false;
  channel = std::string(arg.substr(0, eq));
  value = arg.substr(eq + 1);
  return true;
}

// The progress line on standard error (when it is a terminal) and the
// notes of a conversion, which first clear the line.
class progress_line final : public h5c::convert_observer {
 public:
  progress_line(bool on, std::string name) : on_(on), name_(std::move(name)) {}
  // Leaves no half-drawn line on the terminal however the object ends; after an explicit clear()
  // this does nothing, because shown_ is already false.
  ~progress_line() override { clear(); }

  void reading(uint64_t bytes, uint64_t total, uint64_t rows) override {
    // due() also records the time of the drawing, so it is called once per update and only when a
    // line will follow.
    if (!due()) return;
    // A total of 0 would be a division by zero in the percentage, so that case gets the form
    // without one.
    if (total > 0)
      std::fprintf(stderr, "\r%s: %3d%%  %.1f of %.1f MB, %llu rows\033[K", name_.c_str(),
                   static_cast<int>(100.0 * static_cast<double>(bytes) / static_cast<double>(total)),
                   static_cast<double>(bytes) / 1e6, static_cast<double>(total) / 1e6,
                   static_cast<unsigned long long>(rows));
    else
      std::fprintf(stderr, "\r%s: %.1f MB, %llu rows\033[K", name_.c_str(),
                   static_cast<double>(bytes) / 1e6, static_cast<unsigned long long>(rows));
    shown_ = true;
  }
  void writing(size_t channel, size_t channels) override {
    if (!due()) return;
    std::fprintf(stderr, "\r%s: writing channel %zu of %zu\033[K", name_.c_str(), channel, channels);
    shown_ = true;
  }
  // Notes bypass due(): they are printed even when the progress line is off, and none is dropped
  // for coming too soon after another.
  void noted(const h5c::diagnostic& d) override {
    clear();
    print(d);
  }
  void clear() {
    // Carriage return, then erase to the end of the line. It is sent only if a line was drawn, so
    // redirected output gets no control characters.
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

  // "FILE:LINE:COLUMN: message", "FILE: message" or "kvo3_h5convert: message".
  static void print(const h5c::diagnostic& d) {
    if (d.file.empty())
      std::fprintf(stderr, "kvo3_h5convert: %s\n", d.message.c_str());
    else if (d.line == 0)
      std::fprintf(stderr, "%s: %s\n", d.file.c_str(), d.message.c_str());
    else
      std::fprintf(stderr, "%s:%llu:%zu: %s\n", d.file.c_str(),
                   static_cast<unsigned long long>(d.line), d.column, d.message.c_str());
  }

 private:
  using clock = std::chrono::steady_clock;
  // Shown once the conversion has run half a second, then five times a second.
  bool due() {
    if (!on_) return false;
    const auto now = clock::now();
    // last_ starts equal to start_, so the first line waits for the 500 ms limit. With updates at
    // 400, 510, 600 and 720 ms, those at 510 and 720 are drawn.
    if (now - start_ < std::chrono::milliseconds(500) ||
        now - last_ < std::chrono::milliseconds(200))
      return false;
    last_ = now;
    return true;
  }
  bool on_;
  std::string name_;
  clock::time_point start_ = clock::now();
  // Initialised from start_, so it must stay declared after it: members are initialised in the
  // order of declaration.
  clock::time_point last_ = start_;
  bool shown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Chunks and blocks of about 1 MB are allocated and freed all the time:
  // from the heap they are reused, where each mapping of its own would cost
  // page faults and zeroed pages.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // Up to 128 MiB of free memory at the top of the heap is kept rather than given back to the
  // kernel, so blocks freed there are not faulted in again at the next allocation.
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  h5c::convert_options opt;
  unsigned threads = 0;  // 0: the processors this process may run on
  std::vector<std::string> files;
  bool options_done = false;
  for (int k = 1; k < argc; ++k) {
    // A view into argv, which lasts as long as main, so name and value cut from it stay valid too.
    std::string_view a = argv[k];
    // A lone "-" counts as a file name, for a standard stream. The empty test must come before
    // a[0] is looked at.
    if (options_done || a.empty() || a[0] != '-' || a == "-") {
      files.emplace_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    std::string_view name = a;
    std::string_view value;
    bool has_value = false;
    // Split at the first '=', so "--shape=det=10x20" gives the name "--shape" and the value
    // "det=10x20". An argument with a single '-' is not split.
    if (const size_t eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    // Gets the value from after the '=' or else from the next argument, moving k past it. Returns
    // false only when no argument is left. The text is recorded before the value is checked, which
    // does no harm because a bad value ends the program.
    const auto take_value = [&]() -> bool {
      if (!has_value) {
        if (k + 1 >= argc) return false;
        value = argv[++k];
      }
      // Recorded in the file as "--name value".
      if (!opt.options_text.empty()) opt.options_text += ' ';
      // Both spellings are recorded alike: "--kind=a=image" and "--kind a=image" each give "--kind
      // a=image".
      opt.options_text += std::string(name) + " " + std::string(value);
      return true;
    };
    if (name == "--help" || name == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (name == "--version") {
      std::printf("kvo3_h5convert (kvo3_daq_user) %s\n", KVO3_PACKAGE_VERSION);
      // Flushed here so that a failed write shows in the exit status.
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // With a value, as in "--skip-bad-rows=1", no branch matches and the argument is refused as an
    // unknown option.
    if (name == "--skip-bad-rows" && !has_value) {
      opt.skip_bad_rows = true;
      opt.options_text += opt.options_text.empty() ? "--skip-bad-rows" : " --skip-bad-rows";
    } else if (name == "--strict" && !has_value) {
      opt.strict = true;
      opt.options_text += opt.options_text.empty() ? "--strict" : " --strict";
    } else if (name == "--threads") {
      // Not recorded in the file: the threads do not change it.
      uint64_t n = 0;
      // Fetches the value itself, since take_value would add it to options_text.
      if (!has_value) {
        if (k + 1 >= argc) return bad_usage("--threads needs a number of 1 or more");
        value = argv[++k];
      }
      // Zero is refused because threads == 0 means below that the option was not given.
      if (!parse_uint(value, 4096, n) || n == 0)
        return bad_usage("--threads: '" + std::string(value) + "' is not a number from 1 to 4096");
      threads = static_cast<unsigned>(n);
    } else if (name == "--compress") {
      if (!take_value()) return bad_usage("--compress needs none or deflate[=LEVEL]");
      // Remains 4 for a plain "deflate", as parse_uint writes level only on success. "deflate="
      // leaves an empty number and is refused.
      uint64_t level = 4;
      if (value == "none") {
        opt.comp.deflate = false;
      } else if (value == "deflate" ||
                 (value.starts_with("deflate=") && parse_uint(value.substr(8), 9, level))) {
        opt.comp.deflate = true;
        opt.comp.level = static_cast<int>(level);
      } else {
        return bad_usage("--compress: '" + std::string(value) +
                         "' is not none or deflate[=LEVEL] with LEVEL 0 to 9");
      }
    } else if (name == "--shape") {
      if (!take_value()) return bad_usage("--shape needs CHANNEL=HEIGHTxWIDTH");
      std::string channel;
      std::string_view dims;
      uint64_t h = 0;
      uint64_t w = 0;
      const size_t x = dims.npos;
      // The order of the tests matters: split_channel fills dims, and the 'x' must be known to
      // exist before the substr calls, as npos + 1 would wrap to 0. Both sides fit in 32 bits, so
      // h * w cannot overflow 64. 65535x65537 is just accepted (4294967295), 65536x65536 is not.
      if (!split_channel(value, channel, dims) || dims.find('x') == x ||
          !parse_uint(dims.substr(0, dims.find('x')), UINT32_MAX, h) ||
          !parse_uint(dims.substr(dims.find('x') + 1), UINT32_MAX, w) || h == 0 || w == 0 ||
          h * w > UINT32_MAX)
        return bad_usage("--shape: '" + std::string(value) + "' is not CHANNEL=HEIGHTxWIDTH");
      h5c::channel_options& co = opt.channels[channel];
      // Together with the test in the --kind branch this refuses a --shape on a value or spectrum
      // channel in either order of the options. A nonzero height marks an earlier --shape, which a
      // later one replaces.
      if (co.kinds != h5c::kind_any && co.kinds != h5c::kind_image && co.height == 0)
        return bad_usage("--shape: channel " + channel + " is given another --kind");
      co.kinds = h5c::kind_image;
      co.height = static_cast<uint32_t>(h);
      co.width = static_cast<uint32_t>(w);
    } else if (name == "--kind") {
      if (!take_value()) return bad_usage("--kind needs CHANNEL=KIND");
      std::string channel;
      std::string_view kind;
      uint8_t bits = 0;
      if (split_channel(value, channel, kind)) {
        if (kind == "value") bits = h5c::kind_value;
        if (kind == "spectrum") bits = h5c::kind_spectrum;
        if (kind == "image") bits = h5c::kind_image;
      }
      // Still 0 both when there is no '=' and when the word is none of the three kinds, so one
      // message serves both.
      if (bits == 0)
        return bad_usage("--kind: '" + std::string(value) +
                         "' is not CHANNEL=value, CHANNEL=spectrum or CHANNEL=image");
      h5c::channel_options& co = opt.channels[channel];
      if (co.height != 0 && bits != h5c::kind_image)
        return bad_usage("--kind: channel " + channel + " has a --shape, so it is an image");
      // Without a --shape, the last --kind given for a channel wins.
      co.kinds = bits;
    } else {
      return bad_usage("unknown option '" + std::string(a) + "'");
    }
  }
  // The files are counted only after the loop, because options may also follow the file names.
  if (files.empty()) return bad_usage("no table given");
  if (files.size() > 2) return bad_usage("more than one output given");
  // default_output would turn "-" into a file called "-.h5", so the output must be named.
  if (files.size() == 1 && files[0] == "-")
    return bad_usage(
        "name the output after the table - (standard input): OUTPUT or - for standard output");
  opt.input = files[0];
  opt.output = files.size() == 2 ? files[1] : default_output(files[0]);
  const bool to_stdout = opt.output == "-";
  // Tested before the conversion starts, so binary data never reaches a terminal and no table is
  // read in vain.
  if (to_stdout && isatty(1) != 0)
    return bad_usage("standard output is a terminal; redirect it or name an output file");
  opt.threads = threads != 0 ? threads : h5c::usable_processors();

  h5c::convert_result r;
  progress_line progress(isatty(2) != 0, opt.input == "-" ? "(standard input)" : opt.input);
  const h5c::convert_status status = h5c::convert(opt, r, progress);
  // The line must be gone before the fault or the summary is printed, or they would be written
  // onto its remains.
  progress.clear();
  if (!status.ok()) {
    progress_line::print(status.fault);
    // A second line after the fault; the empty file name makes print put the program's name in
    // front.
    if (!status.outcome.empty()) progress_line::print({"", 0, 0, status.outcome});
    return h5c::exit_code(status.status);
  }
  // Adds the plural s except for exactly 1: "1 row", but "0 rows" and "2 rows".
  const auto count = [](uint64_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  // Standard output holds the file when it is the output.
  FILE* const say = to_stdout ? stderr : stdout;
  const auto shown = [](const std::string& f, const char* std_name) {
    return f == "-" ? std::string(std_name) : f;
  };
  // The strings made by shown and count are temporaries that last until the end of this statement,
  // so their c_str() pointers are good for the call but must not be kept.
  std::fprintf(say, "converted %s to %s: %s, %s, %s in, %s out",
               shown(opt.input, "standard input").c_str(),
               shown(opt.output, "standard output").c_str(), count(r.rows, "row").c_str(),
               count(r.channels, "channel").c_str(), count(r.bytes_in, "byte").c_str(),
               count(r.bytes_out, "byte").c_str());
  if (r.bad_rows != 0) std::fprintf(say, ", %s skipped", count(r.bad_rows, "bad row").c_str());
  if (r.cut_row != 0) std::fprintf(say, ", the cut last row left out");
  std::fprintf(say, "\n");
  // A summary that cannot be written gives status 1, even though convert itself succeeded.
  return std::fflush(say) == 0 ? 0 : 1;
}
