// Pixel chunks made while the table is still being read. A channel's
// layout is known only after its last row, but a camera's frames nearly
// always keep the size and pixel width of the first one: so the chunks of
// that layout are assembled and compressed as the rows come in, beside the
// reading, and written as they are when the channel turned out to have it.
// Otherwise their frames come back to the channel's side stream and the
// channel is written from its records as any other.
#ifndef KVO3_H5CONVERT_EARLY_CHUNKS_H
#define KVO3_H5CONVERT_EARLY_CHUNKS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cell_parser.h"
#include "chunk_deflate.h"
#include "h5_output.h"
#include "ordered_pool.h"
#include "scratch_store.h"

namespace h5c {

class early_pixels;
class early_compression;
struct early_column;
struct place_op;

struct early_job {
  std::vector<char> data;  // the raw chunk, then the compressed one
  size_t element_size = 1;
  size_t owner = 0;  // index of the owner it belongs to
  unsigned column = 0;  // which of the owner's datasets
  bool failed = false;
};

// What early chunks are made for: a camera's frames (early_pixels) or the
// datasets of a spectrum (early_spectrum).
class early_owner {
 public:
  virtual ~early_owner() = default;

 private:
  friend class early_compression;
  // A row placed, into its chunks (on the assembling thread, when there is one).
  virtual void place_row(const place_op& op) = 0;
  // Its last chunks (the rows after the last whole chunk of each dataset),
  // to compression with submit_last, in the order they are taken.
  virtual void submit_last_chunks() = 0;
  // Compressed chunk of dataset `column`, the next one, back from the
  // workers; `data` is given back for reuse after the call.
  virtual void compressed(unsigned column, std::vector<char>& data) = 0;
};

// A row for an owner's chunks, as the reading thread saw it.
struct place_op {
  early_owner* owner;
  const void* data;  // a frame's pixels, or a cell
  const void* more;  // the cell's store
  uint32_t a;  // a pixel's bytes, or the row's statuses
  uint32_t b;
};

// Where early chunks go as soon as they are compressed: the output file.
class early_sink {
 public:
  virtual ~early_sink() = default;
  // Compressed chunk k of `owner`, its next one. `data` stays as it is
  // while the conversion runs when `lasting`, else only during the call.
  virtual void chunk(early_pixels& owner, uint64_t k, const char* data, size_t size,
                     bool lasting) = 0;
  // The owner's chunks will not be used: what was made of them can go.
  virtual void drop(early_pixels& owner) = 0;
};

// The element types of early columns, named without the HDF5 library
// (which only the file's thread calls).
enum class early_type : uint8_t { u8, u16, u32, i32, f32 };
inline size_t early_type_size(early_type t) {
  return t == early_type::u8 ? 1 : t == early_type::u16 ? 2 : 4;
}
// The HDF5 type (on the file's thread only).
inline hid_t native_type(early_type t) {
  switch (t) {
    case early_type::u8: return H5T_NATIVE_UINT8;
    case early_type::u16: return H5T_NATIVE_UINT16;
    case early_type::u32: return H5T_NATIVE_UINT32;
    case early_type::i32: return H5T_NATIVE_INT32;
    case early_type::f32: break;
  }
  return H5T_NATIVE_FLOAT;
}

// One dataset of early chunks whose rows the converter assembles from the
// cells (a spectrum's); its compressed chunks are kept with the scratch data
// until the channel is written.
struct early_column {
  std::string name;  // in the channel's group
  std::string path;  // for messages
  early_type type = early_type::u8;
  size_t element_size = 1;
  std::vector<hsize_t> row_dims;
  std::vector<char> fill;  // one element of fill value; empty: none set (zeros)
  std::vector<char> fill_row;
  size_t row_bytes = 0;
  uint64_t chunk_rows = 0;
  std::vector<char> buf;  // the chunk being filled
  uint64_t in_chunk = 0;  // its rows
  bool last = false;  // the rows after the whole chunks go to compression apart
  uint64_t submitted = 0;  // chunks given to compression
  struct extent {
    const char* memory;  // the bytes, or null: they are in the scratch file
    uint64_t offset;
    uint64_t size;
  };
  std::vector<extent> stored;  // the chunks back from compression
};

// The worker threads that compress early chunks, shared by the channels;
// the compressed chunks are kept with the scratch data.
class early_compression {
 public:
  early_compression(int level, unsigned threads, scratch_file& scratch);
  ~early_compression();
  early_compression(const early_compression&) = delete;
  early_compression& operator=(const early_compression&) = delete;

  // Frames are copied into their chunks on a thread of their own from
  // now on, not on the thread that reads the rows: that one says where
  // each row goes (place), and hands the rows over once it is done with a
  // block of them (hand_over).
  void start_assembler();
  // A row of `op.owner`, into its chunks.
  void place(const place_op& op);
  // The rows placed since the last call are copied on the assembling
  // thread; `rows` (what holds their memory) is let go of once they are.
  // Waits while a few blocks are in hand there. Throws what that thread
  // failed with.
  void hand_over(std::shared_ptr<void> rows);
  // Waits until every row placed is in its chunk. Throws as hand_over.
  void drain();
  // Ends the assembling thread, without placing what it has not placed yet:
  // before the channels it places rows for go away.
  void stop_assembler();
  // Whether rows were placed since the last hand_over.
  bool placed() const { return !ops_.empty(); }
  scratch_file& scratch() { return *scratch_; }
  // Chunks go to `sink` too, as they are kept (null: only kept).
  void set_sink(early_sink* sink) { sink_ = sink; }
  early_sink* sink() const { return sink_; }
  // Queues a chunk of `owner`'s dataset `column`; hands compressed chunks
  // back to their owners.
  void submit(early_owner& owner, unsigned column, std::vector<char> data, size_t element_size);
  // Takes one more channel's spectra early, unless as many are already
  // (each holds a chunk of rows of each of its datasets in memory).
  bool take_spectrum() { return spectra_ < max_spectra ? (++spectra_, true) : false; }
  // Waits for every row placed and every queued chunk. Throws what
  // compression threw.
  void finish();
  // A buffer of n bytes for a chunk, one of a chunk already kept when there is one.
  std::vector<char> buffer(size_t n) { return buffers_.take(n); }
  // After the last row and the channels' settle(): the chunks of the rows
  // after the last whole chunk of each channel whose chunks are written as
  // they are, to compression; taken in channel order by take_last, on the
  // file's thread, when the channel is written.
  void compress_last();
  void take_last(std::vector<char>& out);
  // From an owner's settle(): its last chunks go to compression with the others'.
  void last_pending(early_owner& owner) { last_pending_.push_back(&owner); }
  void submit_last(std::vector<char> data, size_t element_size);
  // After the file is written: the threads end.
  void end();

 private:
  void harvest(bool wait);
  void assemble();

  static constexpr unsigned max_spectra = 32;
  unsigned spectra_ = 0;
  struct batch {
    std::vector<place_op> ops;
    std::shared_ptr<void> rows;
  };
  std::vector<place_op> ops_;  // placed, not yet handed over
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<batch> batches_;
  size_t pending_ = 0;  // batches handed over and not yet done
  bool stop_ = false;
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
  std::thread assembler_;

  size_t limit_;
  scratch_file* scratch_;
  early_sink* sink_ = nullptr;
  std::vector<early_owner*> owners_;
  std::vector<early_owner*> last_pending_;
  chunk_buffers buffers_;  // of chunks already kept
  std::unique_ptr<ordered_pool<early_job>> pool_;
};

// The early chunks of one channel: the frames as a fixed-shape dataset of
// one-byte or two-byte pixels, as the first frame suggests. A frame taken
// into a chunk is kept only there: when the chunks cannot be used, the
// frames go back, in row order, to the channel's side stream.
class early_pixels final : public early_owner {
 public:
  // `height` x `width`: the frames' shape (--shape), 0 x 0: a row of pixels.
  early_pixels(early_compression& c, scratch_stream& side, uint32_t height = 0, uint32_t width = 0)
      : comp_(&c), side_(&side), height_(height), width_(width) {}
  early_pixels(const early_pixels&) = delete;
  early_pixels& operator=(const early_pixels&) = delete;

  // Every cell the channel keeps, in row order. Returns the pixel width (1
  // or 2) when the cell's frame was taken, else 0 (no frame, or the chunks
  // gave up: they no longer take frames).
  unsigned add(const cell& c, const cell_store& store);

  // Whether the chunks are those of a dataset of `values` pixels per row,
  // two-byte pixels when `wide`, in chunks of `chunk_rows` rows.
  bool fits(bool wide, uint64_t values, uint64_t chunk_rows) const;
  // After the last row: `used` when the full chunks are written as they are;
  // the frames of the other rows go to the side stream. Throws
  // std::runtime_error.
  void settle(bool used);
  // Full chunks made, compressed.
  uint64_t chunks() const { return stored_.size(); }
  // Whether the rows after them are a last chunk compressed apart (see
  // early_compression::compress_last), and that chunk.
  bool last_pending() const { return last_pending_; }
  void take_last(std::vector<char>& out) const;
  // Compressed chunk k.
  void read_chunk(uint64_t k, std::vector<char>& out) const;

  // The layout of the chunks, once the first frame is seen: a pixel's
  // bytes, one row's dimensions, rows per chunk.
  bool wide() const { return wide_; }
  std::vector<hsize_t> row_dims() const {
    if (height_ != 0) return {height_, width_};
    return {values_};
  }
  uint64_t chunk_rows() const { return chunk_rows_; }
  // The dataset its chunks were written to as they were made (by an
  // early_sink), or null.
  early_dataset* written() const { return written_.get(); }
  const std::shared_ptr<early_dataset>& written_ptr() const { return written_; }
  void set_written(std::shared_ptr<early_dataset> d) { written_ = std::move(d); }
  // The dataset's path, for messages.
  const std::string& path() const { return path_; }
  void set_path(std::string p) { path_ = std::move(p); }

 private:
  void give_up();
  void append_row(const char* pixels, unsigned width, bool frame);
  // Copies a row (op.data: its pixels, null: none; op.a: their width) into the chunk.
  void place_row(const place_op& op) override;
  // Keeps the compressed chunk (and has it written).
  void compressed(unsigned column, std::vector<char>& data) override;
  void submit_last_chunks() override;
  void frames_to_side(const char* chunk, uint64_t first_row, uint64_t rows);
  struct extent {
    const char* memory;  // the bytes, or null: they are in the scratch file
    uint64_t offset;
    uint64_t size;
  };
  early_compression* comp_;
  scratch_stream* side_;
  uint32_t height_;
  uint32_t width_;
  std::string path_;
  std::shared_ptr<early_dataset> written_;
  bool dead_ = false;
  bool shaped_ = false;  // the first frame was seen
  bool wide_ = false;
  uint32_t values_ = 0;
  size_t row_bytes_ = 0;
  uint64_t chunk_rows_ = 0;
  uint64_t blank_rows_ = 0;  // rows without a frame before the first frame
  uint64_t in_chunk_ = 0;
  bool last_pending_ = false;
  std::vector<bool> framed_;  // per row in the chunks: it has a frame
  std::vector<char> chunk_;
  std::vector<extent> stored_;
};

}  // namespace h5c

#endif
