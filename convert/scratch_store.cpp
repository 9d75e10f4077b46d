/*
 * Keeps byte streams in an arena of anonymous memory and, when that has no room left, in an
 * unnamed file. A stream fills one memory block at a time and lists it in its blocks once the next
 * append does not fit. The first refusal of memory turns the stream to its buffer for good, and
 * the buffer goes to the file whenever it reaches the block size. A reader walks the listed blocks
 * in order and then the unlisted tail, so appending has to be over before reading starts.
 */
#include "scratch_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "exit_status.h"

namespace h5c {

namespace {

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "out" gives ".", "/out" gives "/" and "d/out" gives "d"; without the special case, a file in
  // the root would give an empty path.
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

[[noreturn]] void system_error(const char* what) {
  // Saved first, since building the message may change errno.
  const int e = errno;
  throw status_error(write_failure(e), std::string(what) + ": " + std::strerror(e));
}

}  // namespace

scratch_file::scratch_file(const std::string& near_path) {
  // A file without a name where the file system has them; else one named
  // and unlinked at once.
  fd_ = open(dir_of(near_path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    std::string name = dir_of(near_path) + "/.kvo3_h5convert-scratch-XXXXXX";
    // mkstemp replaces the X's in place, so name then holds the real path that unlink needs; the
    // open descriptor keeps the file usable.
    fd_ = mkstemp(name.data());
    if (fd_ < 0) system_error(("cannot create a scratch file in " + dir_of(near_path)).c_str());
    unlink(name.c_str());
  }
  set_up_memory();
}

scratch_file::scratch_file(int fd) : fd_(fd) { set_up_memory(); }

void scratch_file::set_up_memory() {
  size_t size = 0;
  const char* env = std::getenv("KVO3_H5CONVERT_MEMORY");  // MiB; 0: all to the file
  char* env_end = nullptr;
  const unsigned long long mib = env != nullptr ? std::strtoull(env, &env_end, 10) : 0;
  if (env != nullptr && *env != '\0') {
    // The first character has to be a digit because strtoull itself would accept leading blanks or
    // a sign. A number too large for it comes back as the maximum and fails the upper bound. An
    // empty variable counts as unset.
    if (*env_end != '\0' || *env < '0' || *env > '9' || mib > (uint64_t{1} << 24)) {
      // A constructor that throws runs no destructor, so the descriptor is closed here.
      close(fd_);
      throw std::runtime_error(std::string("KVO3_H5CONVERT_MEMORY=") + env +
                               " is no number of MiB from 0 to 16777216");
    }
    size = static_cast<size_t>(mib << 20);
  } else {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0)
      size = static_cast<size_t>(std::min<uint64_t>(
          static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 8, uint64_t{2} << 30));
  }
  if (size == 0) return;
  void* a = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  // Not an error: without an arena memory_for() returns null and the streams go to the file.
  if (a == MAP_FAILED) return;
  arena_ = static_cast<char*>(a);
  arena_size_ = size;
}

scratch_file::~scratch_file() {
  if (arena_ != nullptr) munmap(arena_, arena_size_);
  if (fd_ >= 0) close(fd_);
}

uint64_t scratch_file::append(const void* data, size_t n) {
  // Held over the whole loop, so that the pieces of one append stay adjacent even when pwrite
  // writes less than asked.
  const std::lock_guard<std::mutex> lock(m_);
  const uint64_t at = size_;
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = pwrite(fd_, p, n, static_cast<off_t>(size_));
    if (w < 0) {
      if (errno == EINTR) continue;
      system_error("cannot write the scratch file");
    }
    p += w;
    n -= static_cast<size_t>(w);
    size_ += static_cast<uint64_t>(w);
  }
  return at;
}

void scratch_file::read(uint64_t offset, void* data, size_t n) const {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    // pread takes its own offset and leaves size_ alone, so no lock is needed here.
    const ssize_t r = pread(fd_, p, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      system_error("cannot read the scratch file");
    }
    // Nothing more can come at the end of the file; without this the loop would not end.
    if (r == 0) throw std::runtime_error("scratch file ends early");
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
}

char* scratch_file::memory_for(size_t n) {
  // Rounded up to a multiple of 64 (100 becomes 128), so that each block starts 64-byte aligned in
  // the page-aligned arena.
  n = (n + 63) & ~size_t{63};
  const std::lock_guard<std::mutex> lock(m_);
  if (arena_ == nullptr || n > arena_size_ - arena_used_) return nullptr;
  char* p = arena_ + arena_used_;
  arena_used_ += n;
  return p;
}

void scratch_stream::close_memory_block() {
  if (mem_ == nullptr) return;
  // The bytes stay where they are and only the list learns of them. The unused end of the block is
  // not given back, and moving mem_used_ into spilled_ leaves size() the same.
  blocks_.push_back({mem_, 0, mem_used_});
  spilled_ += mem_used_;
  mem_ = nullptr;
  mem_used_ = 0;
}

void scratch_stream::append(const void* data, size_t n) {
  if (n == 0) return;  // (data may then be null)
  if (!to_file_) {
    if (mem_ == nullptr || n > mem_size_ - mem_used_) {
      close_memory_block();
      // An append larger than block_ gets a block of its own size, so no append is split between
      // two memory blocks.
      mem_size_ = std::max(block_, n);
      mem_ = file_->memory_for(mem_size_);
      // The last memory block is already listed at this point, so the file blocks that follow keep
      // the stream's order.
      to_file_ = mem_ == nullptr;
    }
    if (mem_ != nullptr) {
      std::memcpy(mem_ + mem_used_, data, n);
      mem_used_ += n;
      return;
    }
  }
  buf_.insert(buf_.end(), static_cast<const char*>(data), static_cast<const char*>(data) + n);
  if (buf_.size() >= block_) {
    blocks_.push_back({nullptr, file_->append(buf_.data(), buf_.size()), buf_.size()});
    spilled_ += buf_.size();
    buf_.clear();
  }
}

void scratch_stream::reader::next_piece() {
  if (next_block_ < s_.blocks_.size()) {
    const block& b = s_.blocks_[next_block_++];
    if (b.memory != nullptr) {
      cur_ = b.memory;
    } else {
      // The buffer is reused for the next file block, which ends the life of pointers into the
      // previous one.
      file_block_.resize(b.size);
      s_.file_->read(b.offset, file_block_.data(), b.size);
      cur_ = file_block_.data();
    }
    end_ = cur_ + b.size;
  } else if (!tail_loaded_) {
    // The stream's last bytes: in memory, or in buf_ once memory ran out.
    tail_loaded_ = true;
    cur_ = s_.mem_ != nullptr ? s_.mem_ : s_.buf_.data();
    end_ = cur_ + (s_.mem_ != nullptr ? s_.mem_used_ : s_.buf_.size());
  } else {
    throw std::runtime_error("scratch stream ends early");
  }
}

const char* scratch_stream::reader::gather(size_t n) {
  // The rest of the current piece is copied before next_piece() may overwrite it. With 16 bytes
  // wanted and 6 left, 6 are taken here and 10 from the next piece, or from several when they are
  // short.
  win_.assign(cur_, end_);
  cur_ = end_;
  while (win_.size() < n) {
    next_piece();
    const size_t want = std::min(n - win_.size(), static_cast<size_t>(end_ - cur_));
    win_.insert(win_.end(), cur_, cur_ + want);
    cur_ += want;
  }
  return win_.data();
}

}  // namespace h5c
