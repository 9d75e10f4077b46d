// The HDF5 side of the converter: the output file, groups, attributes and
// chunked datasets written chunk by chunk.
#ifndef KVO3_H5CONVERT_H5_OUTPUT_H
#define KVO3_H5CONVERT_H5_OUTPUT_H

#include <hdf5.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chunk_compressor.h"
#include "h5_error.h"

namespace h5c {

// Closes an HDF5 identifier with the function that fits its type.
class h5_handle {
 public:
  h5_handle() = default;
  explicit h5_handle(hid_t id) : id_(id) {}
  ~h5_handle() { reset(); }
  h5_handle(h5_handle&& o) noexcept : id_(o.id_) { o.id_ = -1; }
  h5_handle& operator=(h5_handle&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = o.id_;
      o.id_ = -1;
    }
    return *this;
  }
  h5_handle(const h5_handle&) = delete;
  h5_handle& operator=(const h5_handle&) = delete;
  hid_t get() const { return id_; }
  // Gives up the identifier without closing it.
  hid_t release() {
    const hid_t id = id_;
    id_ = -1;
    return id;
  }
  void reset();

 private:
  hid_t id_ = -1;
};

// The HDF5 library for one conversion. A failed close (a full disk) leaves
// HDF5 1.10 holding a freed file under a live identifier, and its own cleanup
// at exit then reads freed memory; so the library is ended here, and only
// when every close succeeded. Create it before any other HDF5 call.
class h5_library {
 public:
  h5_library();
  ~h5_library();
  // Called last on a thread that made HDF5 calls before it ends: what a
  // failed call left in its error stack goes (the stack is the thread's).
  static void thread_done();
  h5_library(const h5_library&) = delete;
  h5_library& operator=(const h5_library&) = delete;
};

struct compression {
  bool deflate = true;
  int level = 4;
};

class h5_file {
 public:
  // Creates (or empties) the file, whose chunks are compressed on `threads`
  // threads (0: on the calling one). In memory only (HDF5's core driver,
  // nothing written anywhere) with `in_memory`. Throws std::runtime_error.
  h5_file(const std::string& path, const compression& c, unsigned threads, bool in_memory = false);
  ~h5_file();
  h5_file(const h5_file&) = delete;
  h5_file& operator=(const h5_file&) = delete;

  hid_t id() const { return file_.get(); }
  const compression& comp() const { return comp_; }
  chunk_compressor& compressor() { return *compressor_; }
  // Writes all pending chunks and closes the file. Throws std::runtime_error.
  void close();

 private:
  compression comp_;
  h5_handle file_;
  std::unique_ptr<chunk_compressor> compressor_;
};

// A group; `ordered` keeps its members in creation order for iteration.
h5_handle create_group(hid_t loc, const std::string& name, bool ordered);

// Attributes. Strings are variable-length, typed UTF-8 when they are valid
// UTF-8 (for a list: all of them), else ASCII, with the bytes as they are.
void write_attr(hid_t obj, const char* name, std::string_view value);
void write_attr(hid_t obj, const char* name, const std::vector<std::string>& values);
void write_attr(hid_t obj, const char* name, int64_t value);
void write_attr_u64(hid_t obj, const char* name, uint64_t value);
void write_attr(hid_t obj, const char* name, const std::vector<int32_t>& values);

// A scalar string dataset (typed as the attributes are), left open.
h5_handle create_string_dataset(hid_t loc, const char* name, std::string_view value);

// A dataset of `rows` rows (each of `row_dims`), chunked along its first
// dimension, which is unlimited, in chunks of `chunk_rows` rows; compressed
// as the file is. With `name` null the dataset is not linked into the file
// (H5Olink links it). An identifier below 0 when it cannot be made.
h5_handle create_row_dataset(h5_file& f, hid_t loc, const char* name, hid_t type,
                             const std::vector<hsize_t>& row_dims, uint64_t rows,
                             uint64_t chunk_rows, const void* fill);

// The first chunks of a dataset, written while the table is still read, in
// order, into a dataset without a name that grows with them. When the
// channel keeps its layout, column_writer takes it over and links it under
// its name; otherwise it is closed unlinked, and HDF5 frees its space for
// the datasets written after it.
struct early_dataset {
  h5_handle dset;  // -1 until the first chunk, and once taken over or dropped
  size_t rank = 1;
  uint64_t chunk_rows = 1;
  uint64_t chunks = 0;  // written
  std::string what;  // the dataset's path, for messages
  // Writes compressed chunk k (the next one). Throws std::runtime_error.
  void write_chunk(uint64_t k, const char* data, size_t size);
};

// A dataset of rows, chunked along its first dimension and written one
// whole chunk at a time through the file's compressor.
class column_writer {
 public:
  // `type` is a native type (or a string type); `row_dims` the dimensions of
  // one row (empty for a scalar per row); `rows` the number of rows it gets;
  // `fill` one element of fill value (or null: zeros).
  // With `early`, the dataset is that one, its chunks already written
  // (their rows are counted with skip_row()).
  column_writer(h5_file& f, hid_t loc, const std::string& name, hid_t type,
                std::vector<hsize_t> row_dims, uint64_t rows, const void* fill,
                early_dataset* early = nullptr);
  column_writer(const column_writer&) = delete;
  column_writer& operator=(const column_writer&) = delete;

  // The next row, to be written in place; filled with the fill value unless
  // the caller writes all of it.
  char* next_row(bool fill = true);
  void append(const void* rows, uint64_t n);
  // Writes the last chunk; all rows must have been given.
  void finish();
  // The first `chunks` chunks come compressed from `source` (chunk index,
  // data); their rows are counted with skip_row() instead of being given.
  void use_compressed_chunks(uint64_t chunks,
                             std::function<void(uint64_t, std::vector<char>&)> source);
  // After the chunks already written (an early dataset): the last chunk
  // too comes compressed from `source`.
  void use_last_compressed_chunk(std::function<void(uint64_t, std::vector<char>&)> source);
  bool row_in_compressed_chunk() const { return done_ / chunk_rows_ < compressed_chunks_; }
  void skip_row();
  uint64_t chunk_rows() const { return chunk_rows_; }
  hid_t id() const { return dset_.get(); }
  size_t row_bytes() const { return row_bytes_; }

 private:
  void write_chunk();
  void flush_full();

  h5_file& file_;
  std::string path_;
  h5_handle dset_;
  size_t element_size_;
  size_t row_bytes_;
  size_t row_dims_rank_;
  uint64_t chunk_rows_;
  uint64_t rows_;
  uint64_t done_ = 0;  // rows given so far
  uint64_t in_chunk_ = 0;  // rows in buf_
  bool pending_full_ = false;  // buf_ is full, written before the next row
  std::vector<char> buf_;
  std::vector<char> fill_row_;
  uint64_t compressed_chunks_ = 0;  // the first ones come compressed, or are written
  uint64_t written_chunks_ = 0;  // the first ones are in the file already
  std::function<void(uint64_t, std::vector<char>&)> source_;
};

}  // namespace h5c

#endif
