#include "scratch_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace h5c {

namespace {

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

[[noreturn]] void system_error(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

scratch_file::scratch_file(const std::string& near_path) {
  // A file without a name where the file system has them; else one named
  // and unlinked at once.
  fd_ = open(dir_of(near_path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return;
  std::string name = dir_of(near_path) + "/.kvo3_h5convert-scratch-XXXXXX";
  fd_ = mkstemp(name.data());
  if (fd_ < 0) system_error(("cannot create a scratch file in " + dir_of(near_path)).c_str());
  unlink(name.c_str());
}

scratch_file::~scratch_file() {
  if (fd_ >= 0) close(fd_);
}

uint64_t scratch_file::append(const void* data, size_t n) {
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
    const ssize_t r = pread(fd_, p, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      system_error("cannot read the scratch file");
    }
    if (r == 0) throw std::runtime_error("scratch file ends early");
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
}

void scratch_stream::append(const void* data, size_t n) {
  buf_.insert(buf_.end(), static_cast<const char*>(data), static_cast<const char*>(data) + n);
  if (buf_.size() >= block_) {
    blocks_.push_back({file_->append(buf_.data(), buf_.size()), buf_.size()});
    spilled_ += buf_.size();
    buf_.clear();
  }
}

const char* scratch_stream::reader::take(size_t n) {
  if (win_.size() - pos_ < n) {
    win_.erase(win_.begin(), win_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
    while (win_.size() < n) {
      if (next_block_ < s_.blocks_.size()) {
        const block& b = s_.blocks_[next_block_++];
        const size_t at = win_.size();
        win_.resize(at + b.size);
        s_.file_->read(b.offset, win_.data() + at, b.size);
      } else if (!tail_loaded_) {
        win_.insert(win_.end(), s_.buf_.begin(), s_.buf_.end());
        tail_loaded_ = true;
      } else {
        throw std::runtime_error("scratch stream ends early");
      }
    }
  }
  const char* p = win_.data() + pos_;
  pos_ += n;
  return p;
}

}  // namespace h5c
