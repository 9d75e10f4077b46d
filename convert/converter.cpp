#include "converter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "channel_writer.h"
#include "early_chunks.h"
#include "nexus_entry.h"
#include "record_codec.h"
#include "row_pipeline.h"
#include "scratch_store.h"
#include "table_reader.h"

namespace h5c {

namespace {

// Bad rows that --skip-bad-rows reports one by one; the rest are counted.
constexpr uint64_t bad_rows_shown = 10;

// The temporary output, removed when a signal ends the process.
char temp_path[4096];

extern "C" void remove_temp_and_die(int sig) {
  if (temp_path[0] != '\0') unlink(temp_path);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// This machine's name as it goes into temporary file names.
std::string host_name() {
  char h[256] = {};
  if (gethostname(h, sizeof h - 1) != 0 || h[0] == '\0') return "host";
  std::string s(h);
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
  return s;
}

// The temporary output is named OUTPUT.tmp-HOST-PID-XXXXXX: a later
// conversion of the same OUTPUT on the same machine removes those whose
// process is gone (one killed by SIGKILL, or a machine that went down).
class temp_guard {
 public:
  temp_guard() = default;
  ~temp_guard() { remove(); }
  temp_guard(const temp_guard&) = delete;
  temp_guard& operator=(const temp_guard&) = delete;

  // Creates a new empty file beside `final_path`; throws std::runtime_error.
  const std::string& create(const std::string& final_path) {
    const std::string host = host_name();
    remove_stale(final_path, host);
    std::string name = final_path + ".tmp-" + host + "-" + std::to_string(getpid()) + "-XXXXXX";
    if (name.size() >= sizeof temp_path) throw std::runtime_error("output path too long");
    const int fd = mkstemp(name.data());
    if (fd < 0)
      throw std::runtime_error("cannot create a file beside " + final_path + ": " +
                               std::strerror(errno));
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);  // the permissions of a file created as usual
    close(fd);
    path_ = name;
    std::memcpy(temp_path, name.c_str(), name.size() + 1);
    // Signals that end the process remove the file first; an ignored one
    // (as under nohup) stays ignored.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old {};
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
        std::signal(sig, remove_temp_and_die);
    }
    return path_;
  }
  void commit(const std::string& final_path) {
    if (std::rename(path_.c_str(), final_path.c_str()) != 0)
      throw std::runtime_error("cannot rename " + path_ + " to " + final_path + ": " +
                               std::strerror(errno));
    forget();
  }
  void remove() {
    if (path_.empty()) return;
    unlink(path_.c_str());
    forget();
  }

 private:
  // Removes OUTPUT.tmp-HOST-PID-XXXXXX files of this machine and this user
  // whose process no longer runs.
  static void remove_stale(const std::string& final_path, const std::string& host) {
    const std::string dir = dir_of(final_path);
    const std::string prefix = base_of(final_path) + ".tmp-" + host + "-";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = readdir(d)) {
      const std::string_view n = e->d_name;
      if (!n.starts_with(prefix) || n.size() < prefix.size() + 8) continue;
      // PID-XXXXXX after the prefix.
      const std::string_view rest = n.substr(prefix.size());
      const size_t dash = rest.size() - 7;
      if (rest[dash] != '-' || dash == 0 || dash > 10) continue;
      long pid = 0;
      bool digits = true;
      for (size_t k = 0; k < dash; ++k) {
        if (rest[k] < '0' || rest[k] > '9')
          digits = false;
        else
          pid = pid * 10 + (rest[k] - '0');
      }
      if (!digits || pid <= 0 || pid == getpid()) continue;
      if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still running
      const std::string path = dir + "/" + std::string(n);
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) continue;
      unlink(path.c_str());
    }
    closedir(d);
  }
  void forget() {
    temp_path[0] = '\0';
    path_.clear();
  }
  std::string path_;
};

class progress_line {
 public:
  progress_line(bool on, std::string name, uint64_t total)
      : on_(on), name_(std::move(name)), total_(total), start_(clock::now()), last_(start_) {}
  ~progress_line() { clear(); }

  void reading(uint64_t bytes, uint64_t rows) {
    if (!due()) return;
    if (total_ > 0)
      std::fprintf(
          stderr, "\r%s: %3d%%  %.1f of %.1f MB, %llu rows\033[K", name_.c_str(),
          static_cast<int>(100.0 * static_cast<double>(bytes) / static_cast<double>(total_)),
          static_cast<double>(bytes) / 1e6, static_cast<double>(total_) / 1e6,
          static_cast<unsigned long long>(rows));
    else
      std::fprintf(stderr, "\r%s: %.1f MB, %llu rows\033[K", name_.c_str(),
                   static_cast<double>(bytes) / 1e6, static_cast<unsigned long long>(rows));
    shown_ = true;
  }
  void writing(size_t channel, size_t channels) {
    if (!due()) return;
    std::fprintf(stderr, "\r%s: writing channel %zu of %zu\033[K", name_.c_str(), channel, channels);
    shown_ = true;
  }
  void clear() {
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  using clock = std::chrono::steady_clock;
  // Shown once the conversion has run half a second, then five times a second.
  bool due() {
    if (!on_) return false;
    const auto now = clock::now();
    if (now - start_ < std::chrono::milliseconds(500) ||
        now - last_ < std::chrono::milliseconds(200))
      return false;
    last_ = now;
    return true;
  }
  bool on_;
  std::string name_;
  uint64_t total_;
  clock::time_point start_;
  clock::time_point last_;
  bool shown_ = false;
};

}  // namespace

int convert(const convert_options& opt, convert_result& result) {
  result = {};
  // First, so that it ends the library after every HDF5 object below.
  const h5_library library;
  const char* const prog = "kvo3_h5convert";
  const int in = open(opt.input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", prog, opt.input.c_str(), std::strerror(errno));
    return 1;
  }
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } in_closer{in};
  struct stat in_st {};
  fstat(in, &in_st);
  if (opt.output.empty()) {
    std::fprintf(stderr, "%s: the output name is empty\n", prog);
    return 1;
  }
  struct stat out_st {};
  if (stat(opt.output.c_str(), &out_st) == 0 && out_st.st_dev == in_st.st_dev &&
      out_st.st_ino == in_st.st_ino) {
    std::fprintf(stderr, "%s: the output %s is the table itself\n", prog, opt.output.c_str());
    return 1;
  }
  if ((stat(opt.output.c_str(), &out_st) == 0 && S_ISDIR(out_st.st_mode)) ||
      opt.output.back() == '/') {
    std::fprintf(stderr, "%s: the output %s is a directory; name a file\n", prog,
                 opt.output.c_str());
    return 1;
  }
  const char* const file = opt.input.c_str();
  temp_guard temp;
  progress_line progress(opt.progress, opt.input,
                         S_ISREG(in_st.st_mode) ? static_cast<uint64_t>(in_st.st_size) : 0);
  try {
    // The output's directory is checked before the table is read.
    const std::string& temp_name = temp.create(opt.output);
    row_pipeline pipeline(in, opt.input);
    std::string header_text;
    if (!pipeline.header_line(header_text)) {
      std::fprintf(stderr, "%s:1:1: empty file: no header row\n", file);
      return 1;
    }
    table_header header;
    try {
      header = parse_header(header_text);
    } catch (const table_error& e) {
      std::fprintf(stderr, "%s:1:%zu: %s\n", file,
                   static_cast<size_t>(e.where - header_text.data()) + 1, e.message.c_str());
      return 1;
    }
    for (const auto& [name, co] : opt.channels) {
      if (std::find(header.channels.begin(), header.channels.end(), name) == header.channels.end()) {
        std::fprintf(stderr, "%s: %s: no channel %s in the header row\n", prog,
                     co.height != 0 ? "--shape" : "--kind", name.c_str());
        return 1;
      }
    }

    scratch_file scratch(opt.output);
    // Frames are compressed beside the reading when the output is compressed.
    std::unique_ptr<early_compression> early;
    if (opt.comp.deflate)
      early = std::make_unique<early_compression>(opt.comp.level, compression_threads(), scratch);
    const size_t n = header.channels.size();
    const size_t block = std::clamp<size_t>((size_t{64} << 20) / (n + 1), size_t{16} << 10,
                                            size_t{4} << 20);
    std::vector<std::unique_ptr<channel_cells>> channels;
    channels.reserve(n);
    for (const std::string& name : header.channels) {
      const auto it = opt.channels.find(name);
      channels.push_back(std::make_unique<channel_cells>(
          name, it != opt.channels.end() ? it->second : channel_options{}, scratch, block,
          header.status_columns, early.get()));
    }
    scratch_stream events(scratch, size_t{4} << 20);
    size_t date_size = 0;

    pipeline.start(header, std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    std::vector<char> ev;
    std::string why;
    uint64_t line_no = 1;
    while (const row_block* b = pipeline.next()) {
      for (size_t r = 0; r < b->rows.size(); ++r) {
        const parsed_row& row = b->rows[r];
        ++line_no;
        const std::string_view line = b->line(row);
        const cell* cells = b->cells.data() + r * n;
        const uint32_t* statuses = header.status_columns ? b->statuses.data() + 2 * r * n : nullptr;
        size_t bad_at = row.error_offset;
        std::string bad = row.error;
        for (size_t i = 0; bad.empty() && i < n; ++i) {
          if (!channels[i]->check(cells[i], b->store, why)) {
            bad_at = cells[i].offset;
            bad = "channel " + header.channels[i] + ": " + why;
          }
        }
        if (!bad.empty()) {
          pipeline.check_unchanged();  // a table rewritten under the reader shows faults
          const size_t col = bad_at + 1;
          if (!opt.skip_bad_rows) {
            progress.clear();
            std::fprintf(stderr, "%s:%llu:%zu: %s\n", file,
                         static_cast<unsigned long long>(line_no), col, bad.c_str());
            std::fprintf(stderr, "%s: conversion stopped; no output written\n", prog);
            return 1;
          }
          if (++result.bad_rows <= bad_rows_shown) {
            progress.clear();
            std::fprintf(stderr, "%s:%llu:%zu: %s (row skipped)\n", file,
                         static_cast<unsigned long long>(line_no), col, bad.c_str());
          }
          continue;
        }
        for (size_t i = 0; i < n; ++i)
          channels[i]->commit(cells[i], b->store, line, line_no, statuses ? statuses[2 * i] : 0,
                              statuses ? statuses[2 * i + 1] : 0);
        const row_fields& f = row.fields;
        write_event_record(events, ev, f, line, header.status_columns);
        date_size = std::max<size_t>(date_size, f.date_size);
        ++result.rows;
      }
      progress.reading(pipeline.bytes_read(), result.rows);
    }
    result.bytes_in = pipeline.bytes_read();
    result.channels = n;
    if (result.rows == 0 && result.bad_rows != 0) {
      progress.clear();
      std::fprintf(stderr, "%s: no row of %s could be converted (%llu bad %s); no output written\n",
                   prog, file, static_cast<unsigned long long>(result.bad_rows),
                   result.bad_rows == 1 ? "row" : "rows");
      return 1;
    }
    if (early) early->finish();
    for (const auto& ch : channels) ch->settle_early(result.rows);
    if (early) early->end();
    {
      h5_file f(temp_name, opt.comp);
      write_attr(f.id(), "layout", "kvo3_h5convert");
      write_attr(f.id(), "layout_version", int64_t{3});
      write_attr(f.id(), "converter_options", opt.options_text);
      write_attr(f.id(), "source", opt.input);
      write_attr(f.id(), "rows", static_cast<int64_t>(result.rows));
      write_attr(f.id(), "skipped_rows", static_cast<int64_t>(result.bad_rows));
      write_attr(f.id(), "status_columns", int64_t{header.status_columns ? 1 : 0});
      write_events(f, {&events, result.rows, date_size, header.status_columns});
      const std::vector<std::string> names = group_names(header.channels);
      {
        h5_handle g = create_group(f.id(), "channels", true);
        for (size_t i = 0; i < n; ++i) {
          progress.writing(i + 1, n);
          write_channel(f, g.get(), names[i], static_cast<int>(i), *channels[i], result.rows);
        }
      }
      f.compressor().flush();  // the NeXus entry reads the offsets back
      write_nexus_entry(f, {names, header.channels, result.rows, opt.input});
      f.close();
    }
    progress.clear();
    temp.commit(opt.output);
    struct stat st {};
    if (stat(opt.output.c_str(), &st) == 0) result.bytes_out = static_cast<uint64_t>(st.st_size);
    return 0;
  } catch (const std::exception& e) {
    progress.clear();
    std::fprintf(stderr, "%s: %s; no output written\n", prog, e.what());
    return 1;
  }
}

}  // namespace h5c
