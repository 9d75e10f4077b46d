#include "row_pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "exit_status.h"

namespace h5c {

namespace {

// Blocks of about this much text keep the workers busy and the memory small.
// KVO3_H5CONVERT_BLOCK_BYTES sets another size (at least 64), for the
// tests that want rows merged across many block ends.
size_t block_size() {
  const char* e = std::getenv("KVO3_H5CONVERT_BLOCK_BYTES");
  if (e == nullptr || *e == '\0') return size_t{1} << 20;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(e, &end, 10);
  if (*end != '\0' || v < 64 || v > (size_t{1} << 30))
    throw std::runtime_error("KVO3_H5CONVERT_BLOCK_BYTES: not a size of 64 to 2^30 bytes");
  return static_cast<size_t>(v);
}

}  // namespace

void row_block::parse(const table_header& h) {
  const size_t n = h.channels.size();
  rows.clear();
  store.clear();
  const char* p = base;
  const char* const end = base + used;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* line_end = nl != nullptr ? nl : end;
    parsed_row& r = rows.emplace_back();
    r.begin = static_cast<uint32_t>(p - base);
    r.size = static_cast<uint32_t>(line_end - p);
    r.cut = nl == nullptr;
    const size_t at = (rows.size() - 1) * n;
    if (cells.size() < at + n) cells.resize(at + n);
    if (h.status_columns && statuses.size() < 2 * (at + n)) statuses.resize(2 * (at + n));
    const size_t groups = store.groups.size();
    const size_t values = store.values.size();
    const size_t invalid = store.invalid_at.size();
    const size_t stats = store.stats.size();
    try {
      parse_row(h, {p, r.size}, r.fields, h.status_columns ? &statuses[2 * at] : nullptr,
                &cells[at], store);
    } catch (const table_error& e) {
      r.error = e.message;
      r.error_offset = static_cast<uint32_t>(e.where - p);
      // What the row left in the store belongs to no row.
      store.groups.resize(groups);
      store.values.resize_down(values);
      store.invalid_at.resize(invalid);
      store.stats.resize(stats);
    }
    p = line_end + 1;
  }
}

void digest_block(row_block& b, const table_header& h,
                  const std::vector<std::unique_ptr<channel_cells>>& channels) {
  b.whole = false;
  for (const parsed_row& r : b.rows)
    if (r.cut || !r.error.empty()) return;
  const size_t n = channels.size();
  const size_t rows = b.rows.size();
  b.lines.resize(rows);
  for (size_t r = 0; r < rows; ++r) b.lines[r] = b.line(b.rows[r]);
  if (b.parts.size() < n) b.parts.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const channel_cells& ch = *channels[i];
    // Frames of early chunks are recorded in row order, on the main thread.
    // (A block without rows has no cells: no pointers into them.)
    channel_cells::digest(b.parts[i], ch.options(), h.status_columns, !ch.takes_early(),
                          rows != 0 ? b.cells.data() + i : nullptr, n, rows, b.store, b.lines.data(),
                          h.status_columns && rows != 0 ? b.statuses.data() + 2 * i : nullptr);
  }
  b.whole = true;
}

bool absorb_block(const row_block& b, const std::vector<std::unique_ptr<channel_cells>>& channels,
                  uint64_t line0) {
  if (!b.whole) return false;
  const size_t n = channels.size();
  for (size_t i = 0; i < n; ++i)
    if (!channels[i]->fits(b.parts[i])) return false;
  const size_t rows = b.rows.size();
  for (size_t i = 0; i < n; ++i) {
    if (channels[i]->absorb(b.parts[i], rows, line0)) continue;
    const uint32_t* st = channels[i]->status_columns() && rows != 0 ? b.statuses.data() + 2 * i
                                                                    : nullptr;
    for (size_t r = 0; r < rows; ++r, st = st ? st + 2 * n : nullptr)
      channels[i]->commit(b.cells[r * n + i], b.store, b.lines[r], line0 + r + 1, st ? st[0] : 0,
                          st ? st[1] : 0);
  }
  return true;
}

row_pipeline::row_pipeline(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), block_bytes_(block_size()) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // A regular file is read, not mapped: a file cut short while it is read
  // then ends early instead of raising a signal, and the change is seen.
  regular_ = true;
  size_ = static_cast<uint64_t>(st.st_size);
  mtime_ = st.st_mtim;
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

// `pool_` is the last member and so destroyed first, which joins the workers while the members
// they use still exist. The descriptor stays open.
row_pipeline::~row_pipeline() = default;

size_t row_pipeline::read_some(char* p, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, p, n);
    if (got > 0) {
      read_total_ += static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
    if (got == 0) {
      eof_ = true;
      check_unchanged();
      return 0;
    }
    if (errno != EINTR)
      throw std::runtime_error(std::string("cannot read the table: ") + std::strerror(errno));
  }
}

void row_pipeline::check_unchanged() const {
  if (!regular_) return;
  struct stat st {};
  if (fstat(fd_, &st) != 0) return;
  const auto now = static_cast<uint64_t>(st.st_size);
  const bool same = now == size_ && st.st_mtim.tv_sec == mtime_.tv_sec &&
                    st.st_mtim.tv_nsec == mtime_.tv_nsec && (!eof_ || read_total_ == size_);
  if (same) return;
  throw status_error(exit_status::input_changed, name_ + " changed while it was read (" +
                                                     std::to_string(size_) +
                                                     " bytes when opened, " + std::to_string(now) +
                                                     " now); convert it again once it is complete");
}

bool row_pipeline::header_line(std::string& line) {
  size_t scan = 0;
  for (;;) {
    const char* nl = carry_.size() > scan ? static_cast<const char*>(std::memchr(
                                                carry_.data() + scan, '\n', carry_.size() - scan))
                                          : nullptr;
    if (nl != nullptr) {
      const size_t len = static_cast<size_t>(nl - carry_.data());
      line.assign(carry_.data(), len);
      carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(len + 1));
      bytes_ += len + 1;
      return true;
    }
    scan = carry_.size();
    if (eof_) break;
    const size_t at = carry_.size();
    carry_.resize(at + block_bytes_);
    const size_t got = read_some(carry_.data() + at, block_bytes_);
    carry_.resize(at + got);
  }
  if (carry_.empty()) return false;
  line.assign(carry_.data(), carry_.size());
  bytes_ += carry_.size();
  carry_.clear();
  return true;
}

bool row_pipeline::fill(row_block& b) {
  // The text after the last line end may be longer than a block (the
  // start of a long line): it has to fit.
  if (b.text.size() < std::max(block_bytes_, carry_.size() + 1))
    b.text.resize(std::max(block_bytes_, carry_.size() + 1));
  if (!carry_.empty()) std::memcpy(b.text.data(), carry_.data(), carry_.size());
  size_t used = carry_.size();
  carry_.clear();
  size_t cut = 0;
  size_t scanned = 0;
  for (;;) {
    // The last line end read so far.
    const char* nl = used > scanned ? static_cast<const char*>(
                                          memrchr(b.text.data() + scanned, '\n', used - scanned))
                                    : nullptr;
    if (nl != nullptr) cut = static_cast<size_t>(nl - b.text.data()) + 1;
    scanned = used;
    if (eof_ || (cut != 0 && used >= block_bytes_ / 2)) break;
    if (used == b.text.size()) b.text.resize(2 * b.text.size());  // a long line
    const size_t got = read_some(b.text.data() + used, b.text.size() - used);
    used += got;
  }
  if (eof_) cut = used;  // the last line may lack its line end
  carry_.assign(b.text.data() + cut, b.text.data() + used);
  b.base = b.text.data();
  b.used = cut;
  bytes_ += cut;
  return cut > 0;
}

// pread leaves the shared file position alone, so the workers can call this at the same time on
// one descriptor.
size_t row_pipeline::pread_some(char* p, size_t n, uint64_t offset) const {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      throw std::runtime_error(std::string("cannot read the table: ") + std::strerror(errno));
    }
  }
  return done;
}

void row_pipeline::load(row_block& b) const {
  const uint64_t start = rows_offset_ + b.index * block_bytes_;
  const uint64_t stop = std::min<uint64_t>(start + block_bytes_, size_);
  // From the byte before the stretch, which tells whether a line starts
  // with it, to the line end at or after its last byte.
  const uint64_t from = b.index == 0 ? start : start - 1;
  const auto short_read = [this] {
    check_unchanged();
    throw status_error(exit_status::input_changed,
                       name_ + " changed while it was read; convert it again once it is complete");
  };
  size_t have = static_cast<size_t>(stop - from);
  // Room for the stretch and the end of its last line, so that the buffer
  // is neither grown nor moved for a line of usual length.
  constexpr size_t line_end_step = size_t{1} << 16;
  if (b.text.size() < have + line_end_step) b.text.resize(have + line_end_step);
  if (pread_some(b.text.data(), have, from) != have) short_read();
  size_t first = 0;  // the first line that starts in the stretch
  if (b.index != 0) {
    const void* nl = std::memchr(b.text.data(), '\n', have);
    if (nl == nullptr) {  // the stretch lies within one line
      b.base = b.text.data();
      b.used = 0;
      return;
    }
    first = static_cast<size_t>(static_cast<const char*>(nl) - b.text.data()) + 1;
    if (first == have) {  // the line starts after the stretch
      b.base = b.text.data();
      b.used = 0;
      return;
    }
  }
  // The last line may run on past the stretch: on to its line end, read in
  // steps that double (most lines end within the first).
  size_t step = line_end_step;
  while (b.text[have - 1] != '\n') {
    const uint64_t at = from + have;
    if (at >= size_) break;  // the last line has no line end
    const auto more = static_cast<size_t>(std::min<uint64_t>(step, size_ - at));
    step *= 2;
    if (b.text.size() < have + more) b.text.resize(have + more);
    if (pread_some(b.text.data() + have, more, at) != more) short_read();
    const void* nl = std::memchr(b.text.data() + have, '\n', more);
    have = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - b.text.data()) + 1
                         : have + more;
  }
  b.base = b.text.data() + first;
  b.used = have - first;
}

void row_pipeline::start(const table_header& h, unsigned threads,
                         std::function<void(row_block&)> digest) {
  header_ = &h;
  digest_ = std::move(digest);
  if (threads == 0) threads = 1;
  // Blocks in flight: one per worker and two ahead. More only add memory
  // that each block faults in once and the process frees at its end.
  limit_ = static_cast<size_t>(threads) + 2;
  if (regular_) {
    rows_offset_ = bytes_;
    blocks_ = size_ > rows_offset_ ? (size_ - rows_offset_ + block_bytes_ - 1) / block_bytes_ : 0;
    carry_.clear();
    pool_ = std::make_unique<ordered_pool<row_block>>(threads, [this](row_block& b) {
      load(b);
      b.parse(*header_);
      if (digest_) digest_(b);
    });
    return;
  }
  pool_ = std::make_unique<ordered_pool<row_block>>(threads, [this](row_block& b) {
    b.parse(*header_);
    if (digest_) digest_(b);
  });
}

std::shared_ptr<void> row_pipeline::keep_current() {
  return std::shared_ptr<void>(current_.release(), [this](void* p) {
    std::unique_ptr<row_block> b(static_cast<row_block*>(p));
    std::lock_guard<std::mutex> lock(returned_m_);
    returned_.push_back(std::move(b));
  });
}

const row_block* row_pipeline::next() {
  if (current_) spare_.push_back(std::move(current_));
  {
    std::lock_guard<std::mutex> lock(returned_m_);
    for (std::unique_ptr<row_block>& b : returned_) spare_.push_back(std::move(b));
    returned_.clear();
  }
  const auto spare = [this] {
    std::unique_ptr<row_block> b;
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    } else {
      b = std::make_unique<row_block>();
    }
    return b;
  };
  if (regular_) {
    while (next_block_ < blocks_ && pool_->in_flight() < limit_) {
      std::unique_ptr<row_block> b = spare();
      b->index = next_block_++;
      pool_->submit(std::move(b));
    }
    if (pool_->in_flight() == 0) {
      // Every byte up to the size it had when opened was read.
      eof_ = true;
      read_total_ = size_;
      check_unchanged();
      return nullptr;
    }
    current_ = pool_->take();
    bytes_ += current_->used;
    return current_.get();
  }
  while (!eof_ || !carry_.empty()) {
    if (pool_->in_flight() >= limit_) break;
    std::unique_ptr<row_block> b = spare();
    if (!fill(*b)) {
      spare_.push_back(std::move(b));
      break;
    }
    pool_->submit(std::move(b));
  }
  if (pool_->in_flight() == 0) return nullptr;
  current_ = pool_->take();
  return current_.get();
}

}  // namespace h5c
