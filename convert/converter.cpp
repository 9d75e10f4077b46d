#include "converter.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "channel_writer.h"
#include "early_chunks.h"
#include "exit_status.h"
#include "nexus_entry.h"
#include "record_codec.h"
#include "row_pipeline.h"
#include "scratch_store.h"
#include "table_reader.h"
#include "temp_output.h"

namespace h5c {

namespace {

// Bad rows that --skip-bad-rows reports one by one; the rest are counted.
constexpr uint64_t bad_rows_shown = 10;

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

unsigned usable_processors() {
  for (size_t n = 1024; n <= (size_t{1} << 16); n *= 4) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<unsigned>(count) : 1;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;  // EINVAL: a set too small for the machine's
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

void write_table_file(h5_file& f, const table_contents& c,
                      const std::function<void(size_t, size_t)>& writing) {
  const table_header& header = *c.header;
  write_attr(f.id(), "layout", "kvo3_h5convert");
  write_attr(f.id(), "layout_version", int64_t{4});
  write_attr(f.id(), "converter_options", c.options_text);
  write_attr(f.id(), "source", c.source);
  write_attr(f.id(), "source_size", c.source_size);
  write_attr(f.id(), "source_mtime", c.source_mtime);
  write_attr(f.id(), "converter_version", KVO3_VERSION);
  write_attr(f.id(), "rows", static_cast<int64_t>(c.rows));
  write_attr(f.id(), "skipped_rows", static_cast<int64_t>(c.skipped_rows));
  write_attr(f.id(), "cut_row", static_cast<int64_t>(c.cut_row));
  write_attr(f.id(), "status_columns", int64_t{header.status_columns ? 1 : 0});
  write_events(f, {c.events, c.rows, c.date_size, header.status_columns});
  const std::vector<std::string> names = group_names(header.channels);
  {
    h5_handle g = create_group(f.id(), "channels", true);
    const size_t n = header.channels.size();
    for (size_t i = 0; i < n; ++i) {
      if (writing) writing(i + 1, n);
      write_channel(f, g.get(), names[i], static_cast<int>(i), *(*c.channels)[i], c.rows);
    }
  }
  f.compressor().flush();  // the NeXus entry reads the offsets back
  write_nexus_entry(f, {names, header.channels, c.rows, c.source});
  f.close();
}

namespace {

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

// Standard input as a file the reader can seek in: itself when it is a
// regular file, else a copy in an unnamed file in TMPDIR. -1 with errno.
int seekable_stdin() {
  struct stat st {};
  if (fstat(0, &st) == 0 && S_ISREG(st.st_mode)) return fcntl(0, F_DUPFD_CLOEXEC, 0);
  const std::string dir = temp_dir();
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = dir + "/kvo3_h5convert-stdin-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    unlink(name.c_str());
  }
  std::vector<char> buf(size_t{1} << 20);
  for (;;) {
    const ssize_t n = read(0, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    bool ok = n > 0;
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = write(fd, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      done += w > 0 ? w : 0;
    }
    if (!ok) {
      const int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
  }
  if (lseek(fd, 0, SEEK_SET) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Copies the finished file to standard output; the bytes copied, or throws.
uint64_t copy_to_stdout(const std::string& open_name) {
  const int fd = open(open_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error(std::string("cannot read the output file: ") + std::strerror(errno));
  uint64_t total = 0;
  std::vector<char> buf(size_t{1} << 20);
  int failed = 0;
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0 ? errno : 0;
      break;
    }
    for (ssize_t done = 0; failed == 0 && done < n;) {
      const ssize_t w = write(1, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) failed = w < 0 ? errno : EIO;
      done += w > 0 ? w : 0;
    }
    if (failed != 0) break;
    total += static_cast<uint64_t>(n);
  }
  close(fd);
  if (failed != 0)
    throw status_error(write_failure(failed),
                       std::string("cannot write standard output (") + std::strerror(failed) + ")");
  return total;
}

std::string iso_utc(const timespec& t) {
  std::tm tm{};
  gmtime_r(&t.tv_sec, &tm);
  char s[64];
  const size_t n = std::strftime(s, sizeof s, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(s + n, sizeof s - n, ".%09ldZ", static_cast<long>(t.tv_nsec));
  return s;
}

}  // namespace

int convert(const convert_options& opt, convert_result& result) {
  result = {};
  // First, so that it ends the library after every HDF5 object below.
  const h5_library library;
  const char* const prog = "kvo3_h5convert";
  const bool from_stdin = opt.input == "-";
  const bool to_stdout = opt.output == "-";
  const std::string shown_input = from_stdin ? "(standard input)" : opt.input;
  const int in = from_stdin ? seekable_stdin() : open(opt.input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    // Standard input from a pipe is first copied into TMPDIR, which may be full.
    const int e = errno;
    std::fprintf(stderr, "%s: cannot %s %s: %s\n", prog, from_stdin ? "read" : "open",
                 shown_input.c_str(), std::strerror(e));
    return exit_code(from_stdin ? write_failure(e) : exit_status::failed);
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
  if (!to_stdout && stat(opt.output.c_str(), &out_st) == 0 && out_st.st_dev == in_st.st_dev &&
      out_st.st_ino == in_st.st_ino) {
    std::fprintf(stderr, "%s: the output %s is the table itself\n", prog, opt.output.c_str());
    return 1;
  }
  // A symlink is written through: the file goes where it leads. A device,
  // FIFO, socket or directory is never replaced. Standard output gets a
  // file written in TMPDIR.
  std::string target;
  try {
    target = to_stdout ? temp_dir() + "/kvo3_h5convert-stdout.h5" : output_target(opt.output);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", prog, e.what());
    return 1;
  }
  const char* const file = shown_input.c_str();
  temp_output temp;
  progress_line progress(opt.progress, shown_input,
                         S_ISREG(in_st.st_mode) ? static_cast<uint64_t>(in_st.st_size) : 0);
  const unsigned threads = std::max(opt.threads, 1u);
  try {
    // The output's directory and disk are checked before the table is read.
    temp.create(target);
    row_pipeline pipeline(in, shown_input);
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

    scratch_file scratch(temp.scratch_fd());
    // Frames are compressed beside the reading when the output is compressed.
    std::unique_ptr<early_compression> early;
    if (opt.comp.deflate)
      early = std::make_unique<early_compression>(opt.comp.level, compression_threads(threads),
                                                  scratch);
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
    // The workers end before the channels and the header they read.
    struct stopper {
      row_pipeline& p;
      ~stopper() { p.stop(); }
    } stop_workers{pipeline};
    scratch_stream events(scratch, size_t{4} << 20);
    size_t date_size = 0;

    // The workers check each block's cells against one another and make
    // their records; here the blocks are merged in row order, and a block
    // with a cell that may not fit is checked row by row.
    pipeline.start(header, std::min(threads, 8u),
                   [&](row_block& b) { digest_block(b, header, channels); });
    std::vector<char> ev;
    std::string why;
    uint64_t line_no = 1;
    while (const row_block* b = pipeline.next()) {
      if (absorb_block(*b, channels, line_no)) {
        for (const parsed_row& row : b->rows) {
          write_event_record(events, ev, row.fields, b->line(row), header.status_columns);
          date_size = std::max<size_t>(date_size, row.fields.date_size);
        }
        line_no += b->rows.size();
        result.rows += b->rows.size();
        progress.reading(pipeline.bytes_read(), result.rows);
        continue;
      }
      for (size_t r = 0; r < b->rows.size(); ++r) {
        const parsed_row& row = b->rows[r];
        ++line_no;
        if (row.cut) {
          // The last row of a run that ended inside it: every whole row is
          // converted, this one left out.
          progress.clear();
          if (opt.strict) {
            std::fprintf(stderr, "%s: the last row (line %llu) is cut\n", file,
                         static_cast<unsigned long long>(line_no));
            std::fprintf(stderr, "%s: conversion stopped (--strict); no output written\n", prog);
            return 1;
          }
          std::fprintf(stderr, "%s: the last row (line %llu) is cut: left out\n", file,
                       static_cast<unsigned long long>(line_no));
          result.cut_row = line_no;
          continue;
        }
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
            return exit_code(exit_status::bad_row);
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
      return exit_code(exit_status::bad_row);
    }
    if (early) early->finish();
    for (const auto& ch : channels) ch->settle_early(result.rows);
    if (early) early->end();
    {
      h5_show_name_as(temp.open_name(), temp.shown_name());
      h5_file f(temp.open_name(), opt.comp, compression_threads(threads));
      table_contents c;
      c.header = &header;
      c.events = &events;
      c.channels = &channels;
      c.rows = result.rows;
      c.skipped_rows = result.bad_rows;
      c.cut_row = result.cut_row;
      c.date_size = date_size;
      c.source = opt.input;
      c.source_size = static_cast<int64_t>(S_ISREG(in_st.st_mode) ? in_st.st_size : 0);
      // A pipe copied into a file of this process: its time says nothing.
      const bool pipe_copy = from_stdin && in_st.st_nlink == 0;
      c.source_mtime = pipe_copy ? "" : iso_utc(in_st.st_mtim);
      c.options_text = opt.options_text;
      write_table_file(f, c, [&](size_t i, size_t count) { progress.writing(i, count); });
    }
    progress.clear();
    if (to_stdout) {
      result.bytes_out = copy_to_stdout(temp.open_name());
      return 0;  // the temporary file and its directory go with `temp`
    }
    temp.commit();
    struct stat st {};
    if (stat(opt.output.c_str(), &st) == 0) result.bytes_out = static_cast<uint64_t>(st.st_size);
    return 0;
  } catch (const status_error& e) {
    progress.clear();
    std::fprintf(stderr, "%s: %s; no output written\n", prog, e.what());
    return exit_code(e.status());
  } catch (const std::exception& e) {
    progress.clear();
    std::fprintf(stderr, "%s: %s; no output written\n", prog, e.what());
    return exit_code(exit_status::failed);
  }
}

}  // namespace h5c
