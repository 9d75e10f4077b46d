/*
 * Packs rows of pixels into chunks, compresses them on a pool while the table is still being read,
 * and keeps each result in scratch storage. A row goes from add through place to place_row, on the
 * assembler thread when one runs; a full chunk is submitted, and harvest passes the compressed
 * bytes to its owner, which stores them and tells the sink. Settling comes after the last row,
 * then compress_last, then take_last in the order of settling. If the pixels cannot stay in this
 * form, give_up turns the stored chunks back into plain frames.
 */
#include "early_chunks.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "chunk_deflate.h"

namespace h5c {

early_compression::early_compression(int level, unsigned threads, scratch_file& scratch)
    // Chunks in flight: one per thread and two ahead (more only add memory).
    : limit_(static_cast<size_t>(std::max(threads, 1u)) + 2),
      scratch_(&scratch),
      buffers_(limit_),
      pool_(std::make_unique<ordered_pool<early_job>>(threads, [level](early_job& j) {
        // Only recorded here, on the worker; the thread that takes the job throws.
        j.failed = !deflate_chunk(j.data, j.element_size, level);
      })) {}

void early_compression::submit(early_owner& owner, unsigned column, std::vector<char> data,
                               size_t element_size) {
  auto j = std::make_unique<early_job>();
  const auto at = std::find(owners_.begin(), owners_.end(), &owner);
  // For a new owner this is the index that push_back is about to give it: with two known, the
  // third gets 2.
  j->owner = static_cast<size_t>(at - owners_.begin());
  if (at == owners_.end()) owners_.push_back(&owner);
  j->data = std::move(data);
  j->element_size = element_size;
  j->column = column;
  pool_->submit(std::move(j));
  harvest(false);
}

void early_compression::harvest(bool wait) {
  // Without `wait` this takes finished jobs at the front and blocks only above the limit: with 4
  // threads the limit is 6, so a seventh job forces a take.
  while (pool_->in_flight() != 0 && ((wait || pool_->in_flight() > limit_) || pool_->front_done())) {
    const std::unique_ptr<early_job> j = pool_->take();
    if (j->failed) throw std::runtime_error("cannot compress a chunk of pixels");
    // Returns the buffer even when compressed() throws. The owner must therefore be done with the
    // bytes, or have copied them, when it returns.
    struct give_back {
      chunk_buffers& buffers;
      std::vector<char>& data;
      ~give_back() { buffers.give_back(std::move(data)); }
    } back{buffers_, j->data};
    owners_[j->owner]->compressed(j->column, j->data);
  }
}

void early_pixels::compressed(unsigned, std::vector<char>& data) {
  if (dead_) return;
  const size_t size = data.size();
  // The chunk's number is the count stored so far, so an owner's jobs must come back in the order
  // they were submitted.
  const uint64_t k = stored_.size();
  scratch_file& scratch = comp_->scratch();
  early_sink* sink = comp_->sink();
  if (char* m = scratch.memory_for(size)) {
    std::memcpy(m, data.data(), size);
    stored_.push_back({m, 0, size});
    if (sink != nullptr) sink->chunk(*this, k, m, size, true);
  } else {
    // No scratch memory: the bytes go to the scratch file, and the sink is told they do not last,
    // as this buffer is reused for later chunks.
    stored_.push_back({nullptr, scratch.append(data.data(), size), size});
    if (sink != nullptr) sink->chunk(*this, k, data.data(), size, false);
  }
}

void early_compression::finish() {
  drain();
  if (pool_) harvest(true);
}

void early_compression::end() {
  drain();
  pool_.reset();
}

unsigned early_pixels::add(const cell& c, const cell_store& store) {
  if (dead_) return 0;
  const bool bracketed = c.tag == cell_tag::bracketed;
  if ((bracketed || c.tag == cell_tag::marker) && (c.kinds & kind_image) == 0) {
    give_up();
    return 0;
  }
  const value_group* g = bracketed ? &store.groups[c.first_group] : nullptr;
  if (g == nullptr || g->values == 0) {
    // A row without a frame: zeros, as the dataset's fill.
    if (shaped_)
      append_row(nullptr, 0, false);
    else
      ++blank_rows_;
    return 0;
  }
  // The first frame fixes the layout. With 262144 values up to 255, a row takes 262144 bytes and a
  // chunk 4 rows; a larger value makes it 2 bytes per value and 2 rows. Blank rows counted before
  // it can only be placed now that their size is known.
  if (!shaped_) {
    shaped_ = true;
    wide_ = c.max_int > 255;
    values_ = g->values;
    row_bytes_ = size_t{values_} * (wide_ ? 2 : 1);
    chunk_rows_ = chunk_rows_for(row_bytes_, UINT64_MAX);
    for (; blank_rows_ != 0; --blank_rows_) append_row(nullptr, 0, false);
  }
  if (g->values != values_ || (!wide_ && c.max_int > 255) || (g->width != 1 && g->width != 2)) {
    give_up();
    return 0;
  }
  append_row(reinterpret_cast<const char*>(store.values.data() + g->first_value), g->width, true);
  return wide_ ? 2 : 1;
}

// The pixels are not copied here: with an assembler running, they must stay in place until the
// batch that holds them is done.
void early_pixels::append_row(const char* pixels, unsigned width, bool frame) {
  framed_.push_back(frame);
  comp_->place({this, pixels, nullptr, width, 0});
}

void early_pixels::place_row(const place_op& op) {
  const auto* pixels = static_cast<const char*>(op.data);
  const unsigned width = op.a;
  if (chunk_.empty()) chunk_ = comp_->buffer(chunk_rows_ * row_bytes_);
  char* dst = chunk_.data() + in_chunk_ * row_bytes_;
  if (pixels == nullptr) {
    // Needed because a reused buffer still holds old bytes.
    std::memset(dst, 0, row_bytes_);
  } else if (!wide_ || width == 2) {
    std::memcpy(dst, pixels, row_bytes_);
  } else {
    for (uint32_t k = 0; k < values_; ++k) {
      // Through unsigned char, as a signed 200 would widen to 65480.
      const uint16_t w = static_cast<unsigned char>(pixels[k]);
      std::memcpy(dst + 2 * k, &w, 2);
    }
  }
  if (++in_chunk_ < chunk_rows_) return;
  std::vector<char> full = comp_->buffer(chunk_.size());
  full.swap(chunk_);
  in_chunk_ = 0;
  comp_->submit(*this, 0, std::move(full), wide_ ? 2 : 1);
}

void early_compression::place(const place_op& op) {
  if (!assembler_.joinable()) return op.owner->place_row(op);
  ops_.push_back(op);
}

void early_compression::start_assembler() {
  if (assembler_.joinable()) return;
  assembler_ = std::thread([this] { assemble(); });
}

void early_compression::assemble() {
  for (;;) {
    batch b;
    {
      std::unique_lock<std::mutex> lock(m_);
      // A stop does not end the loop while batches remain; they are taken and dropped, since
      // failed_ is set.
      cv_.wait(lock, [this] { return stop_ || !batches_.empty(); });
      if (batches_.empty()) return;
      b = std::move(batches_.front());
      batches_.pop_front();
    }
    if (!failed_) {
      try {
        for (const place_op& op : b.ops) op.owner->place_row(op);
      } catch (...) {
        std::lock_guard<std::mutex> lock(m_);
        error_ = std::current_exception();
        failed_ = true;
      }
    }
    b = {};  // gives the block back
    {
      // Counted down after a failure too, or drain and hand_over would wait forever.
      std::lock_guard<std::mutex> lock(m_);
      --pending_;
    }
    cv_.notify_all();
  }
}

// `rows` owns the memory that the queued pixels point into and is held until their batch is
// placed. An assembler's failure is rethrown here, on the caller's thread.
void early_compression::hand_over(std::shared_ptr<void> rows) {
  if (ops_.empty()) return;
  std::unique_lock<std::mutex> lock(m_);
  // A few blocks ahead at most: the blocks stay in memory until their
  // frames are placed.
  cv_.wait(lock, [this] { return pending_ < 4; });
  if (failed_) std::rethrow_exception(error_);
  batches_.push_back({std::move(ops_), std::move(rows)});
  ops_.clear();
  ++pending_;
  lock.unlock();
  cv_.notify_all();
}

// On return the assembler is idle, so the caller may use the chunk being filled, the stored chunks
// and the pool, which that thread otherwise changes.
void early_compression::drain() {
  if (!assembler_.joinable()) return;
  hand_over(nullptr);  // the rows are those in hand, which stay while this waits
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait(lock, [this] { return pending_ == 0; });
  if (failed_) std::rethrow_exception(error_);
}

early_compression::~early_compression() { stop_assembler(); }

void early_compression::stop_assembler() {
  if (!assembler_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
    failed_ = true;  // what is left is not placed
  }
  cv_.notify_all();
  assembler_.join();
}

// Rows without a frame are left out, so the side store holds frames only.
void early_pixels::frames_to_side(const char* chunk, uint64_t first_row, uint64_t rows) {
  for (uint64_t r = 0; r < rows; ++r)
    if (framed_[first_row + r]) side_->append(chunk + r * row_bytes_, row_bytes_);
}

void early_pixels::give_up() {
  if (dead_) return;
  // The frames taken so far: every chunk back from compression, inflated,
  // then the chunk being filled.
  comp_->drain();
  comp_->finish();
  std::vector<char> compressed;
  std::vector<char> raw;
  for (uint64_t k = 0; k < stored_.size(); ++k) {
    read_chunk(k, compressed);
    if (!inflate_chunk(compressed.data(), compressed.size(), chunk_rows_ * row_bytes_,
                       wide_ ? 2 : 1, raw))
      throw std::runtime_error("cannot read back a compressed chunk of pixels");
    frames_to_side(raw.data(), k * chunk_rows_, chunk_rows_);
  }
  // With 4 rows per chunk, 2 chunks stored and 3 rows in hand, these are rows 8 to 10.
  frames_to_side(chunk_.data(), stored_.size() * chunk_rows_, in_chunk_);
  // Set only after finish(), because compressed() discards what reaches a dead owner.
  dead_ = true;
  if (early_sink* s = comp_->sink()) s->drop(*this);
  chunk_ = {};
  stored_ = {};
  framed_ = {};
}

void early_pixels::settle(bool used) {
  if (!used) return give_up();
  comp_->drain();
  comp_->finish();
  if (in_chunk_ != 0 && written_ != nullptr) {
    // The rows after the last whole chunk: their chunk is compressed as
    // soon as every channel is settled (compress_last), beside the writing.
    comp_->last_pending(*this);
    last_pending_ = true;
    return;
  }
  // Appends nothing when the last chunk was full; otherwise no chunk went to a sink, and the
  // remaining frames go to the side.
  frames_to_side(chunk_.data(), stored_.size() * chunk_rows_, in_chunk_);
  chunk_ = {};
}

void early_compression::compress_last() {
  for (early_owner* o : last_pending_) o->submit_last_chunks();
  last_pending_.clear();
}

// The job names no owner, so it must be fetched by take_last and not by harvest.
void early_compression::submit_last(std::vector<char> data, size_t element_size) {
  auto j = std::make_unique<early_job>();
  j->data = std::move(data);
  j->element_size = element_size;
  pool_->submit(std::move(j));
}

void early_pixels::submit_last_chunks() {
  // The rows after the last one stay zero, as the dataset's fill.
  std::memset(chunk_.data() + in_chunk_ * row_bytes_, 0, (chunk_rows_ - in_chunk_) * row_bytes_);
  std::vector<char> last;
  last.swap(chunk_);
  comp_->submit_last(std::move(last), wide_ ? 2 : 1);
}

// Gives the oldest job whoever asks, so owners must call in the order they were settled, once
// each.
void early_compression::take_last(std::vector<char>& out) {
  if (!pool_ || pool_->in_flight() == 0) throw std::logic_error("no last chunk to take");
  const std::unique_ptr<early_job> j = pool_->take();
  if (j->failed) throw std::runtime_error("cannot compress a chunk of pixels");
  out = std::move(j->data);
}

void early_pixels::take_last(std::vector<char>& out) const {
  if (!last_pending_) throw std::logic_error("no last chunk for " + path_);
  comp_->take_last(out);
}

bool early_pixels::fits(bool wide, uint64_t values, uint64_t chunk_rows) const {
  return !dead_ && shaped_ && wide == wide_ && values == values_ && chunk_rows == chunk_rows_;
}

void early_pixels::read_chunk(uint64_t k, std::vector<char>& out) const {
  const extent& e = stored_[k];
  if (e.memory != nullptr) {
    out.assign(e.memory, e.memory + e.size);
  } else {
    out.resize(e.size);
    comp_->scratch().read(e.offset, out.data(), out.size());
  }
}

}  // namespace h5c
