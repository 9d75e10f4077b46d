#include "converter.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "file_thread.h"
#include "h5_layout.h"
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
  write_attr(f.id(), h5_layout::layout, h5_layout::run_layout);
  write_attr(f.id(), h5_layout::layout_version, h5_layout::current_layout_version);
  write_attr(f.id(), h5_layout::converter_options, c.options_text);
  write_attr(f.id(), h5_layout::source, c.source);
  write_attr(f.id(), h5_layout::source_size, c.source_size);
  write_attr(f.id(), h5_layout::source_mtime, c.source_mtime);
  write_attr(f.id(), h5_layout::converter_version, KVO3_VERSION);
  write_attr(f.id(), h5_layout::rows, static_cast<int64_t>(c.rows));
  write_attr(f.id(), h5_layout::skipped_rows, static_cast<int64_t>(c.skipped_rows));
  write_attr(f.id(), h5_layout::cut_row, static_cast<int64_t>(c.cut_row));
  write_attr(f.id(), h5_layout::status_columns, int64_t{header.status_columns ? 1 : 0});
  write_events(f, {c.events, c.rows, c.date_size, header.status_columns});
  const std::vector<std::string> names = group_names(header.channels);
  {
    h5_handle g = create_group(f.id(), h5_layout::channels, true);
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

namespace {

convert_status program_fault(exit_status status, std::string message) {
  return {status, {"", 0, 0, std::move(message)}, ""};
}

// The table, opened.
struct input_table {
  int fd = -1;
  struct stat st {};
  bool from_stdin = false;
  std::string shown;  // its name in messages
  input_table() = default;
  input_table(const input_table&) = delete;
  input_table& operator=(const input_table&) = delete;
  ~input_table() {
    if (fd >= 0) close(fd);
  }
};

// Phase 1: opens the table and checks the output's name; `target` is the
// file to write.
convert_status open_files(const convert_options& opt, input_table& in, std::string& target) {
  in.from_stdin = opt.input == "-";
  const bool to_stdout = opt.output == "-";
  in.shown = in.from_stdin ? "(standard input)" : opt.input;
  in.fd = in.from_stdin ? seekable_stdin() : open(opt.input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) {
    // Standard input from a pipe is first copied into TMPDIR, which may be full.
    const int e = errno;
    return program_fault(in.from_stdin ? write_failure(e) : exit_status::failed,
                         std::string("cannot ") + (in.from_stdin ? "read " : "open ") + in.shown +
                             ": " + std::strerror(e));
  }
  fstat(in.fd, &in.st);
  if (opt.output.empty()) return program_fault(exit_status::failed, "the output name is empty");
  struct stat out_st {};
  if (!to_stdout && stat(opt.output.c_str(), &out_st) == 0 && out_st.st_dev == in.st.st_dev &&
      out_st.st_ino == in.st.st_ino)
    return program_fault(exit_status::failed, "the output " + opt.output + " is the table itself");
  // A symlink is written through: the file goes where it leads. A device,
  // FIFO, socket or directory is never replaced. Standard output gets a
  // file written in TMPDIR.
  try {
    target = to_stdout ? temp_dir() + "/kvo3_h5convert-stdout.h5" : output_target(opt.output);
  } catch (const std::exception& e) {
    return program_fault(exit_status::failed, e.what());
  }
  return {};
}

// The output file, on the thread that makes every HDF5 call: created
// before the rows are read, it takes each early chunk as soon as it is
// compressed, then the rest of the file.
class output_writer final : public early_sink {
 public:
  explicit output_writer(const temp_output& temp) : temp_(&temp) {}
  output_writer(const output_writer&) = delete;
  output_writer& operator=(const output_writer&) = delete;
  // Closes what is open, on the thread; a file not closed is left as it is
  // (its temporary directory is removed).
  ~output_writer() override {
    thread_.call_always([this] {
      for (const auto& d : datasets_) d->dset.reset();
      file_.reset();
      h5_library::thread_done();
    });
  }

  // Creates the file (on the thread: a failure comes back from a later call).
  void create(const std::string& path, const compression& c, unsigned threads) {
    thread_.post([this, path, c, threads] { file_ = std::make_unique<h5_file>(path, c, threads); });
  }
  // Runs `write` on the file, on the thread, and waits for it. Throws what
  // it, or an earlier write, threw.
  void write(const std::function<void(h5_file&)>& write) {
    thread_.call([this, &write] { write(*file_); });
  }
  // Throws what an earlier write threw.
  void check() { thread_.check(); }

  void chunk(early_pixels& owner, uint64_t k, const char* data, size_t size, bool lasting) override {
    if (owner.written() == nullptr) {
      auto d = std::make_shared<early_dataset>();
      d->rank = owner.row_dims().size() + 1;
      d->chunk_rows = owner.chunk_rows();
      d->what = owner.path();
      datasets_.push_back(d);
      owner.set_written(d);
      thread_.post([this, d, wide = owner.wide(), dims = owner.row_dims()] {
        const hid_t type = wide ? H5T_NATIVE_UINT16 : H5T_NATIVE_UINT8;
        d->dset = create_row_dataset(*file_, file_->id(), nullptr, type, dims, 0, d->chunk_rows,
                                     nullptr);
        if (d->dset.get() < 0) h5_fail("cannot create the dataset " + d->what);
      });
    }
    const std::shared_ptr<early_dataset> d = owner.written_ptr();
    // What the chunks add to the file goes to disk beside the reading, so
    // that the sync at the end has less to wait for.
    if (lasting) {
      thread_.post([this, d, k, data, size] {
        d->write_chunk(k, data, size);
        temp_->start_writeback();
      });
    } else {
      auto copy = std::make_shared<std::vector<char>>(data, data + size);
      thread_.post([this, d, k, copy] {
        d->write_chunk(k, copy->data(), copy->size());
        temp_->start_writeback();
      });
    }
  }
  void drop(early_pixels& owner) override {
    if (const std::shared_ptr<early_dataset> d = owner.written_ptr())
      thread_.post([d] { d->dset.reset(); });
  }

 private:
  const temp_output* temp_;
  std::unique_ptr<h5_file> file_;  // on the thread only
  std::vector<std::shared_ptr<early_dataset>> datasets_;
  file_thread thread_;  // last: ends first
};

// What is read of the table, kept in scratch files until it is written.
struct table_read {
  row_pipeline pipeline;
  table_header header;
  std::unique_ptr<scratch_file> scratch;
  // After the scratch memory that early chunks are written from, before
  // the compression that hands them over.
  std::unique_ptr<output_writer> output;
  std::unique_ptr<early_compression> early;
  std::vector<std::unique_ptr<channel_cells>> channels;
  std::unique_ptr<scratch_stream> events;
  size_t date_size = 0;

  table_read(int fd, const std::string& name) : pipeline(fd, name) {}
  // The workers and the assembling thread end before the channels and the
  // header they read.
  ~table_read() {
    pipeline.stop();
    if (early) early->stop_assembler();
  }
};

// Phase 2a: reads and checks the header row and sets up the channels.
convert_status read_header(const convert_options& opt, const input_table& in,
                           const temp_output& temp, unsigned threads, table_read& t) {
  const int scratch_fd = temp.scratch_fd();
  std::string header_text;
  if (!t.pipeline.header_line(header_text))
    return {exit_status::failed, {in.shown, 1, 1, "empty file: no header row"}, ""};
  try {
    t.header = parse_header(header_text);
  } catch (const table_error& e) {
    return {exit_status::failed,
            {in.shown, 1, static_cast<size_t>(e.where - header_text.data()) + 1, e.message},
            ""};
  }
  const std::vector<std::string>& names = t.header.channels;
  for (const auto& [name, co] : opt.channels) {
    if (std::find(names.begin(), names.end(), name) == names.end())
      return program_fault(exit_status::failed, std::string(co.height != 0 ? "--shape" : "--kind") +
                                                    ": no channel " + name + " in the header row");
  }
  t.scratch = std::make_unique<scratch_file>(scratch_fd);
  t.output = std::make_unique<output_writer>(temp);
  h5_show_name_as(temp.open_name(), temp.shown_name());
  t.output->create(temp.open_name(), opt.comp, compression_threads(threads));
  // Frames are compressed beside the reading when the output is compressed,
  // and written as soon as they are.
  if (opt.comp.deflate) {
    t.early = std::make_unique<early_compression>(opt.comp.level, compression_threads(threads),
                                                  *t.scratch);
    t.early->set_sink(t.output.get());
    if (threads > 1) t.early->start_assembler();
  }
  const size_t n = names.size();
  const size_t block = std::clamp<size_t>((size_t{64} << 20) / (n + 1), size_t{16} << 10,
                                          size_t{4} << 20);
  t.channels.reserve(n);
  for (const std::string& name : names) {
    const auto it = opt.channels.find(name);
    t.channels.push_back(std::make_unique<channel_cells>(
        name, it != opt.channels.end() ? it->second : channel_options{}, *t.scratch, block,
        t.header.status_columns, t.early.get()));
  }
  const std::vector<std::string> groups = group_names(names);
  for (size_t i = 0; i < n; ++i) {
    const std::string group = h5_layout::absolute(h5_layout::channels, groups[i]);
    if (early_pixels* e = t.channels[i]->early()) e->set_path(group + "/" + h5_layout::pixels);
    if (early_spectrum* e = t.channels[i]->spectrum()) e->set_group(group);
  }
  t.events = std::make_unique<scratch_stream>(*t.scratch, size_t{4} << 20);
  return {};
}

// Phase 2b: reads and checks the rows and keeps them.
convert_status read_rows(const convert_options& opt, const input_table& in, unsigned threads,
                         table_read& t, convert_result& result, convert_observer& observer) {
  const table_header& header = t.header;
  auto& channels = t.channels;
  const size_t n = header.channels.size();
  const uint64_t total = S_ISREG(in.st.st_mode) ? static_cast<uint64_t>(in.st.st_size) : 0;
  // The workers check each block's cells against one another and make
  // their records; here the blocks are merged in row order, and a block
  // with a cell that may not fit is checked row by row.
  t.pipeline.start(header, std::min(threads, 8u),
                   [&](row_block& b) { digest_block(b, header, channels); });
  std::vector<char> ev;
  std::string why;
  uint64_t line_no = 1;
  while (const row_block* b = t.pipeline.next()) {
    t.output->check();  // a write of an early chunk that failed stops the reading
    if (absorb_block(*b, channels, line_no)) {
      for (const parsed_row& row : b->rows) {
        write_event_record(*t.events, ev, row.fields, b->line(row), header.status_columns);
        t.date_size = std::max<size_t>(t.date_size, row.fields.date_size);
      }
      line_no += b->rows.size();
      result.rows += b->rows.size();
      if (t.early && t.early->placed()) t.early->hand_over(t.pipeline.keep_current());
      observer.reading(t.pipeline.bytes_read(), total, result.rows);
      continue;
    }
    for (size_t r = 0; r < b->rows.size(); ++r) {
      const parsed_row& row = b->rows[r];
      ++line_no;
      if (row.cut) {
        // The last row of a run that ended inside it: every whole row is
        // converted, this one left out.
        const std::string cut = "the last row (line " + std::to_string(line_no) + ") is cut";
        if (opt.strict)
          return {exit_status::failed,
                  {in.shown, 0, 0, cut},
                  "conversion stopped (--strict); no output written"};
        observer.noted({in.shown, 0, 0, cut + ": left out"});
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
        t.pipeline.check_unchanged();  // a table rewritten under the reader shows faults
        const size_t col = bad_at + 1;
        if (!opt.skip_bad_rows)
          return {exit_status::bad_row,
                  {in.shown, line_no, col, bad},
                  "conversion stopped; no output written"};
        if (++result.bad_rows <= bad_rows_shown)
          observer.noted({in.shown, line_no, col, bad + " (row skipped)"});
        continue;
      }
      for (size_t i = 0; i < n; ++i)
        channels[i]->commit(cells[i], b->store, line, line_no, statuses ? statuses[2 * i] : 0,
                            statuses ? statuses[2 * i + 1] : 0);
      const row_fields& f = row.fields;
      write_event_record(*t.events, ev, f, line, header.status_columns);
      t.date_size = std::max<size_t>(t.date_size, f.date_size);
      ++result.rows;
    }
    if (t.early && t.early->placed()) t.early->hand_over(t.pipeline.keep_current());
    observer.reading(t.pipeline.bytes_read(), total, result.rows);
  }
  result.bytes_in = t.pipeline.bytes_read();
  result.channels = n;
  if (result.rows == 0 && result.bad_rows != 0)
    return program_fault(exit_status::bad_row, "no row of " + in.shown + " could be converted (" +
                                                   std::to_string(result.bad_rows) + " bad " +
                                                   (result.bad_rows == 1 ? "row" : "rows") +
                                                   "); no output written");
  return {};
}

// Phase 3: writes the file under its temporary name.
void write_file(const convert_options& opt, const input_table& in, table_read& t,
                const convert_result& result, convert_observer& observer) {
  settle_channels(t.early.get(), t.channels, result.rows);
  table_contents c;
  c.header = &t.header;
  c.events = t.events.get();
  c.channels = &t.channels;
  c.rows = result.rows;
  c.skipped_rows = result.bad_rows;
  c.cut_row = result.cut_row;
  c.date_size = t.date_size;
  c.source = opt.input;
  c.source_size = static_cast<int64_t>(S_ISREG(in.st.st_mode) ? in.st.st_size : 0);
  // A pipe copied into a file of this process: its time says nothing.
  const bool pipe_copy = in.from_stdin && in.st.st_nlink == 0;
  c.source_mtime = pipe_copy ? "" : iso_utc(in.st.st_mtim);
  c.options_text = opt.options_text;
  t.output->write([&](h5_file& f) {
    write_table_file(f, c, [&](size_t i, size_t count) { observer.writing(i, count); });
  });
  if (t.early) t.early->end();
}

// Phase 4: renames the file to its name, or copies it to standard output.
void commit_file(const convert_options& opt, temp_output& temp, convert_result& result) {
  if (opt.output == "-") {
    result.bytes_out = copy_to_stdout(temp.open_name());
    return;  // the temporary file and its directory go with `temp`
  }
  temp.commit();
  struct stat st {};
  if (stat(opt.output.c_str(), &st) == 0) result.bytes_out = static_cast<uint64_t>(st.st_size);
}

}  // namespace

convert_status convert(const convert_options& opt, convert_result& result,
                       convert_observer& observer) {
  result = {};
  // First, so that it ends the library after every HDF5 object below.
  const h5_library library;
  input_table in;
  std::string target;
  if (convert_status s = open_files(opt, in, target); !s.ok()) return s;
  temp_output temp;
  const unsigned threads = std::max(opt.threads, 1u);
  try {
    // The output's directory and disk are checked before the table is read.
    temp.create(target);
    table_read t(in.fd, in.shown);
    if (convert_status s = read_header(opt, in, temp, threads, t); !s.ok()) return s;
    if (convert_status s = read_rows(opt, in, threads, t, result, observer); !s.ok()) return s;
    write_file(opt, in, t, result, observer);
    commit_file(opt, temp, result);
    return {};
  } catch (const status_error& e) {
    return program_fault(e.status(), std::string(e.what()) + "; no output written");
  } catch (const std::exception& e) {
    return program_fault(exit_status::failed, std::string(e.what()) + "; no output written");
  }
}

}  // namespace h5c
