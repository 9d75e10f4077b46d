/*
 * Wraps the HDF5 C library for writing one output file: owned identifiers, errors turned into
 * exceptions, attributes, and datasets written in whole chunks. Rows given to a column_writer
 * gather in its buffer; each finished chunk becomes a job for the file's chunk_compressor, unless
 * an early_dataset has put that chunk into the file already. So finish() on each writer must come
 * before h5_file::close(), which flushes the compressor and then the file. Failing calls end in
 * h5_fail, which reads HDF5's error stack. The failed-close flag and the two file names are plain
 * globals without a lock.
 */
#include "h5_output.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "exit_status.h"
#include "utf8.h"

namespace h5c {

namespace {

// Called for each entry of the error stack. Returning 0 keeps the walk going, and each entry with
// text replaces the one before, so a downward walk leaves the innermost reason in `out`.
herr_t last_message(unsigned, const H5E_error2_t* e, void* out) {
  if (e->desc == nullptr || e->desc[0] == '\0') return 0;
  // One line: the library's text may hold a time with its newline.
  std::string& s = *static_cast<std::string*>(out);
  s.clear();
  for (const char* p = e->desc; *p != '\0'; ++p)
    if (*p != '\n') s += *p;
  return 0;
}

// The errno of a failed system call that the library reports (its file
// drivers put "errno = N" into the message), the innermost one; 0: none.
herr_t system_errno(unsigned, const H5E_error2_t* e, void* out) {
  if (e->desc == nullptr) return 0;
  const char* const at = std::strstr(e->desc, "errno = ");
  // The 8 is the length of "errno = ", and strtol stops at the first character that is no digit:
  // "errno = 28, ..." gives 28. A deeper entry overwrites an outer one.
  if (at != nullptr) *static_cast<int*>(out) = static_cast<int>(std::strtol(at + 8, nullptr, 10));
  return 0;
}

// Variable-length strings, typed UTF-8 when they are; other bytes are typed
// ASCII (HDF5's plain bytes), so that readers get them back unchanged and no
// file claims UTF-8 for text that is not.
hid_t vlen_string_type(bool utf8) {
  const hid_t t = H5Tcopy(H5T_C_S1);
  H5Tset_size(t, H5T_VARIABLE);
  H5Tset_cset(t, utf8 ? H5T_CSET_UTF8 : H5T_CSET_ASCII);
  return t;
}

// `type` serves both as the stored type and as the type of `data` in memory, so it must describe
// the caller's memory exactly. For variable-length strings `data` points to char pointers, not to
// the text.
void write_attr_raw(hid_t obj, const char* name, hid_t type, hid_t space, const void* data) {
  h5_handle a(H5Acreate2(obj, name, type, space, H5P_DEFAULT, H5P_DEFAULT));
  if (a.get() < 0 || H5Awrite(a.get(), type, data) < 0)
    h5_fail(std::string("cannot write the attribute ") + name);
}

// Set when closing an identifier failed: the library's state is then not
// safe to tear down.
bool close_failed = false;

}  // namespace

int h5_checked_close(int status) {
  // Nothing sets the flag back: one failed close keeps ~h5_library from calling H5close for the
  // rest of the process.
  if (status < 0) close_failed = true;
  return status;
}

// H5dont_atexit counts only before the library sets itself up, which the first other HDF5 call
// does.
h5_library::h5_library() { H5dont_atexit(); }

h5_library::~h5_library() {
  if (!close_failed) H5close();
}

void h5_library::thread_done() { H5Eclear2(H5E_DEFAULT); }

void h5_handle::reset() {
  if (id_ < 0) return;
  // The kind is asked of the library, so one handle class fits them all. A handle must not be
  // given a predefined type such as H5T_NATIVE_INT64: H5Tclose refuses those, and the refusal
  // would count as a failed close.
  switch (H5Iget_type(id_)) {
    case H5I_FILE: h5_checked_close(H5Fclose(id_)); break;
    case H5I_GROUP: h5_checked_close(H5Gclose(id_)); break;
    case H5I_DATASET: h5_checked_close(H5Dclose(id_)); break;
    case H5I_DATASPACE: h5_checked_close(H5Sclose(id_)); break;
    case H5I_DATATYPE: h5_checked_close(H5Tclose(id_)); break;
    case H5I_ATTR: h5_checked_close(H5Aclose(id_)); break;
    case H5I_GENPROP_LST: h5_checked_close(H5Pclose(id_)); break;
    default: break;
  }
  id_ = -1;
}

namespace {
// While opened_name is empty, h5_fail leaves the library's text as it is.
std::string opened_name;
std::string shown_name;
}  // namespace

void h5_show_name_as(const std::string& opened, const std::string& shown) {
  opened_name = opened;
  shown_name = shown;
}

// Must run on the thread whose call failed, before other HDF5 calls, since the stack belongs to
// the thread and most calls clear it on entry. Both walks come before H5Eclear2 for the same
// reason.
void h5_fail(const std::string& what) {
  std::string reason;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, last_message, &reason);
  int error_number = 0;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, system_errno, &error_number);
  H5Eclear2(H5E_DEFAULT);
  // An empty name would be found at every position and the loop would not end. The search goes on
  // behind the inserted text, so a shown name that contains the opened one (with "x" shown as
  // "xx") is not replaced again within itself.
  if (!opened_name.empty())
    for (size_t at = reason.find(opened_name); at != std::string::npos;
         at = reason.find(opened_name, at + shown_name.size()))
      reason.replace(at, opened_name.size(), shown_name);
  // Without an errno in the stack error_number is still 0, which write_failure maps to the general
  // failure status.
  throw status_error(write_failure(error_number),
                     reason.empty() ? what : what + " (" + reason + ")");
}

h5_file::h5_file(const std::string& path, const compression& c, unsigned threads, bool in_memory)
    : comp_(c) {
  // Turns off HDF5's own printing of errors; their text reaches the user through h5_fail.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  // Readable by every HDF5 library from 1.8 on.
  h5_handle fapl(H5Pcreate(H5P_FILE_ACCESS));
  H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_V18, H5F_LIBVER_V18);
  // The memory image grows in steps of 1 MiB; the final 0 turns off the backing store, so closing
  // writes no file.
  if (in_memory) H5Pset_fapl_core(fapl.get(), size_t{1} << 20, 0);
  h5_handle fcpl(H5Pcreate(H5P_FILE_CREATE));
  H5Pset_obj_track_times(fcpl.get(), false);  // no times: the same table gives the same file
  file_ = h5_handle(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl.get(), fapl.get()));
  // A create that fails part-way (a full disk) leaves the library holding
  // what it opened, as a failed close does: it is not ended then either.
  if (file_.get() < 0) {
    h5_checked_close(-1);
    h5_fail("cannot create the output file");
  }
  compressor_ = std::make_unique<chunk_compressor>(c.deflate ? c.level : -1, threads);
}

// Members go in reverse order, the compressor before the file's identifier. Without close() a
// failure to close the file is only recorded, not thrown.
h5_file::~h5_file() = default;

// The order matters: the compressor's chunks must reach HDF5 before HDF5 flushes its own buffers.
void h5_file::close() {
  compressor_->flush();
  if (H5Fflush(file_.get(), H5F_SCOPE_GLOBAL) < 0) h5_fail("cannot write the output file");
  // release() comes first, so that the destructor does not close the same identifier again after a
  // failure.
  if (h5_checked_close(H5Fclose(file_.release())) < 0) h5_fail("cannot close the output file");
}

h5_handle create_group(hid_t loc, const std::string& name, bool ordered) {
  h5_handle gcpl(H5Pcreate(H5P_GROUP_CREATE));
  H5Pset_obj_track_times(gcpl.get(), false);
  if (ordered)
    H5Pset_link_creation_order(gcpl.get(), H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED);
  h5_handle g(H5Gcreate2(loc, name.c_str(), H5P_DEFAULT, gcpl.get(), H5P_DEFAULT));
  if (g.get() < 0) h5_fail("cannot create the group " + name);
  return g;
}

void write_attr(hid_t obj, const char* name, std::string_view value) {
  h5_handle type(vlen_string_type(kvo3utf8::valid(value)));
  h5_handle space(H5Screate(H5S_SCALAR));
  // A string_view need not end in a NUL, but HDF5 reads a variable-length string up to one; hence
  // the copy. A NUL inside the value ends the stored text there.
  const std::string text(value);
  const char* p = text.c_str();
  write_attr_raw(obj, name, type.get(), space.get(), &p);
}

h5_handle create_string_dataset(hid_t loc, const char* name, std::string_view value) {
  h5_handle type(vlen_string_type(kvo3utf8::valid(value)));
  h5_handle space(H5Screate(H5S_SCALAR));
  const std::string text(value);
  const char* p = text.c_str();
  h5_handle dcpl(H5Pcreate(H5P_DATASET_CREATE));
  H5Pset_obj_track_times(dcpl.get(), false);  // the same table gives the same file
  h5_handle d(H5Dcreate2(loc, name, type.get(), space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT));
  // HDF5 expects the address of the char pointer here, as one element of the variable-length type.
  if (d.get() < 0 || H5Dwrite(d.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, &p) < 0)
    h5_fail(std::string("cannot write the dataset ") + name);
  return d;
}

// An attribute has a single type for its elements, so one string that is not UTF-8 makes the whole
// list ASCII.
void write_attr(hid_t obj, const char* name, const std::vector<std::string>& values) {
  bool utf8 = true;
  for (const std::string& v : values) utf8 = utf8 && kvo3utf8::valid(v);
  h5_handle type(vlen_string_type(utf8));
  const hsize_t n = values.size();
  h5_handle space(H5Screate_simple(1, &n, nullptr));
  std::vector<const char*> p;
  p.reserve(values.size());
  for (const std::string& s : values) p.push_back(s.c_str());
  write_attr_raw(obj, name, type.get(), space.get(), p.data());
}

void write_attr(hid_t obj, const char* name, int64_t value) {
  h5_handle space(H5Screate(H5S_SCALAR));
  write_attr_raw(obj, name, H5T_NATIVE_INT64, space.get(), &value);
}

// Has a name of its own because, as an overload beside the int64_t one, it would make a call with
// a plain int ambiguous.
void write_attr_u64(hid_t obj, const char* name, uint64_t value) {
  h5_handle space(H5Screate(H5S_SCALAR));
  write_attr_raw(obj, name, H5T_NATIVE_UINT64, space.get(), &value);
}

void write_attr(hid_t obj, const char* name, const std::vector<int32_t>& values) {
  const hsize_t n = values.size();
  h5_handle space(H5Screate_simple(1, &n, nullptr));
  write_attr_raw(obj, name, H5T_NATIVE_INT32, space.get(), values.data());
}

namespace {

std::string path_in(hid_t loc, const std::string& name) {
  char path[512];
  const ssize_t len = H5Iget_name(loc, path, sizeof path);
  // H5Iget_name returns the full length even when the buffer was too short: a name of 600 bytes is
  // cut to the 511 that fit. An object without a name gives just "/" and `name`.
  return (len > 0 ? std::string(path, static_cast<size_t>(std::min<ssize_t>(len, sizeof path - 1)))
                  : std::string()) +
         "/" + name;
}

// No dimensions give 1, a scalar per row; a dimension of 0 gives 0, which column_writer refuses.
size_t elements_per_row(const std::vector<hsize_t>& row_dims) {
  size_t per_row = 1;
  for (hsize_t d : row_dims) per_row *= static_cast<size_t>(d);
  return per_row;
}

}  // namespace

h5_handle create_row_dataset(h5_file& f, hid_t loc, const char* name, hid_t type,
                             const std::vector<hsize_t>& row_dims, uint64_t rows,
                             uint64_t chunk_rows, const void* fill) {
  // With 1000 rows of {4, 8} and chunks of 100 rows: dims {1000, 4, 8}, maxdims {unlimited, 4, 8},
  // chunk {100, 4, 8}. A chunk thus holds whole rows, and only the number of rows can change
  // later.
  std::vector<hsize_t> dims{rows};
  dims.insert(dims.end(), row_dims.begin(), row_dims.end());
  std::vector<hsize_t> maxdims = dims;
  maxdims[0] = H5S_UNLIMITED;
  std::vector<hsize_t> chunk = dims;
  chunk[0] = chunk_rows;
  h5_handle space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), maxdims.data()));
  h5_handle dcpl(H5Pcreate(H5P_DATASET_CREATE));
  H5Pset_obj_track_times(dcpl.get(), false);
  H5Pset_chunk(dcpl.get(), static_cast<int>(chunk.size()), chunk.data());
  // Filters run in the order they are set, shuffle and then deflate. Chunks that arrive compressed
  // must have been made with the same steps in that order, or readers cannot decode them.
  if (f.comp().deflate) {
    H5Pset_shuffle(dcpl.get());
    H5Pset_deflate(dcpl.get(), static_cast<unsigned>(f.comp().level));
  }
  if (fill != nullptr) H5Pset_fill_value(dcpl.get(), type, fill);
  // Without a name: an object of the file that no group links to yet.
  return h5_handle(
      name != nullptr
          ? H5Dcreate2(loc, name, type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT)
          : H5Dcreate_anon(loc, type, space.get(), dcpl.get(), H5P_DEFAULT));
}

void early_dataset::write_chunk(uint64_t k, const char* data, size_t size) {
  // Reads the present extent to keep the dimensions of a row; only the first one is replaced
  // below.
  std::vector<hsize_t> dims(rank, 0);
  if (H5Sget_simple_extent_dims(h5_handle(H5Dget_space(dset.get())).get(), dims.data(), nullptr) < 0)
    h5_fail("cannot write a chunk of " + what);
  // Chunks must come in order: the extent is set to end with chunk k, so an earlier k would cut
  // off chunks already written.
  if (k != chunks) throw std::logic_error("early chunk out of order for " + what);
  // The extent grows first, because a chunk must lie inside it. With chunks of 100 rows, k = 2
  // sets 300 rows and writes at row 200.
  dims[0] = (k + 1) * chunk_rows;
  if (H5Dset_extent(dset.get(), dims.data()) < 0) h5_fail("cannot write a chunk of " + what);
  std::vector<hsize_t> offset(rank, 0);
  offset[0] = k * chunk_rows;
  // The filter mask 0 says that no filter was skipped: HDF5 stores the bytes as given and applies
  // none itself.
  if (H5Dwrite_chunk(dset.get(), H5P_DEFAULT, 0, offset.data(), size, data) < 0)
    h5_fail("cannot write a chunk of " + what);
  ++chunks;
}

column_writer::column_writer(h5_file& f, hid_t loc, const std::string& name, hid_t type,
                             std::vector<hsize_t> row_dims, uint64_t rows, const void* fill,
                             early_dataset* early)
    : file_(f), element_size_(H5Tget_size(type)), row_dims_rank_(row_dims.size()), rows_(rows) {
  path_ = path_in(loc, name);
  const size_t per_row = elements_per_row(row_dims);
  row_bytes_ = per_row * element_size_;
  if (row_bytes_ == 0) throw std::logic_error("dataset " + path_ + " with empty rows");
  // An early dataset must have been made with this same chunk size, which is checked below.
  chunk_rows_ = chunk_rows_for(row_bytes_, rows);
  fill_row_.assign(row_bytes_, 0);
  if (fill != nullptr)
    for (size_t k = 0; k < per_row; ++k)
      std::memcpy(fill_row_.data() + k * element_size_, fill, element_size_);
  if (early != nullptr) {
    // The chunks written while the table was read: the dataset gets its
    // rows and its name (here, so that the group's order is the same).
    if (early->chunk_rows != chunk_rows_ || early->rank != row_dims.size() + 1 ||
        early->chunks > rows / chunk_rows_)
      throw std::logic_error("early chunks that do not fit " + path_);
    // Only whole chunks can be early: 250 rows in chunks of 100 allow two, and the extent then
    // goes from 200 to 250.
    std::vector<hsize_t> dims{rows};
    dims.insert(dims.end(), row_dims.begin(), row_dims.end());
    if (H5Dset_extent(early->dset.get(), dims.data()) < 0)
      h5_fail("cannot create the dataset " + path_);
    h5_handle lcpl(H5Pcreate(H5P_LINK_CREATE));
    if (H5Olink(early->dset.get(), loc, name.c_str(), lcpl.get(), H5P_DEFAULT) < 0)
      h5_fail("cannot create the dataset " + path_);
    dset_ = std::move(early->dset);
    // Both counts are set: the second makes row_in_compressed_chunk() true for these rows, the
    // first makes write_chunk() pass over them.
    written_chunks_ = early->chunks;
    compressed_chunks_ = early->chunks;
  } else {
    dset_ = create_row_dataset(f, loc, name.c_str(), type, row_dims, rows, chunk_rows_, fill);
    if (dset_.get() < 0) h5_fail("cannot create the dataset " + path_);
  }
  buf_.resize(static_cast<size_t>(chunk_rows_) * row_bytes_);
}

// The returned pointer holds only until the next call that takes rows or finishes, since that may
// hand the buffer on. With `fill` false the row may still hold bytes of earlier data.
char* column_writer::next_row(bool fill) {
  flush_full();
  if (done_ >= rows_) throw std::logic_error("too many rows for " + path_);
  char* p = buf_.data() + in_chunk_ * row_bytes_;
  if (fill) std::memcpy(p, fill_row_.data(), row_bytes_);
  ++done_;
  // A full chunk is written when the next row is asked for: the caller
  // fills this row first.
  if (++in_chunk_ == chunk_rows_) pending_full_ = true;
  return p;
}

void column_writer::append(const void* rows, uint64_t n) {
  const char* src = static_cast<const char*>(rows);
  while (n > 0) {
    // Emptying a full buffer first leaves room for at least one row, so each turn makes progress.
    // With chunks of 100 rows and 80 in the buffer, 150 rows go in as 20, 100 and 30.
    flush_full();
    const uint64_t take = std::min(n, chunk_rows_ - in_chunk_);
    if (done_ + take > rows_) throw std::logic_error("too many rows for " + path_);
    std::memcpy(buf_.data() + in_chunk_ * row_bytes_, src, take * row_bytes_);
    src += take * row_bytes_;
    in_chunk_ += take;
    done_ += take;
    n -= take;
    if (in_chunk_ == chunk_rows_) pending_full_ = true;
  }
}

void column_writer::flush_full() {
  if (!pending_full_) return;
  pending_full_ = false;
  write_chunk();
}

void column_writer::write_chunk() {
  chunk_job job;
  job.dataset = dset_.get();
  job.offset.assign(row_dims_rank_ + 1, 0);
  // The chunk's first row: 250 rows done with 50 of them in this chunk give offset 200, chunk 2
  // when chunks have 100 rows. It holds because flush_full() runs before further rows are counted.
  job.offset[0] = (done_ - in_chunk_);
  job.element_size = element_size_;
  job.what = path_;
  const uint64_t index = job.offset[0] / chunk_rows_;
  if (index < written_chunks_) {  // in the file already
    in_chunk_ = 0;
    return;
  }
  // The order of the two tests matters, as written chunks also count as compressed ones. Here the
  // buffer is not used; rows given instead of skipped would be lost.
  if (index < compressed_chunks_) {
    source_(index, job.data);
    job.compressed = true;
  } else {
    // Rows after the last one keep the fill value.
    for (uint64_t r = in_chunk_; r < chunk_rows_; ++r)
      std::memcpy(buf_.data() + r * row_bytes_, fill_row_.data(), row_bytes_);
    // The buffer goes with the job, uncopied, and the compressor supplies another of the full
    // chunk size for the rows that follow.
    job.data = std::move(buf_);
    buf_ = file_.compressor().buffer(static_cast<size_t>(chunk_rows_) * row_bytes_);
  }
  in_chunk_ = 0;
  file_.compressor().submit(std::move(job));
}

void column_writer::use_compressed_chunks(uint64_t chunks,
                                          std::function<void(uint64_t, std::vector<char>&)> source) {
  // Must be called before the first row and not with early chunks. Only whole chunks qualify: 250
  // rows in chunks of 100 allow two.
  if (done_ != 0 || written_chunks_ != 0 || chunks > rows_ / chunk_rows_)
    throw std::logic_error("compressed chunks that do not fit " + path_);
  compressed_chunks_ = chunks;
  source_ = std::move(source);
}

void column_writer::use_last_compressed_chunk(
    std::function<void(uint64_t, std::vector<char>&)> source) {
  const uint64_t after = compressed_chunks_ * chunk_rows_;
  // What remains must be one chunk, whole or partial. With two chunks of 100 rows before it, 250
  // rows pass; 200 leave nothing and 350 leave too much, and both throw.
  if (done_ != 0 || rows_ <= after || rows_ - after > chunk_rows_)
    throw std::logic_error("a last compressed chunk that does not fit " + path_);
  const uint64_t last = compressed_chunks_++;
  // An earlier source keeps serving its own chunks and the new one serves only `last`. With an
  // early dataset there is none, and the new source is asked just for `last`, as write_chunk()
  // returns before that for written chunks.
  if (source_) {
    source_ = [before = std::move(source_), last, source = std::move(source)](
                  uint64_t k, std::vector<char>& out) { (k == last ? source : before)(k, out); };
  } else {
    source_ = std::move(source);
  }
}

void column_writer::skip_row() {
  // Hands on a full chunk before the count moves, as next_row() does; the buffer itself is not
  // touched.
  flush_full();
  if (!row_in_compressed_chunk()) throw std::logic_error("row skipped outside a given chunk");
  ++done_;
  if (++in_chunk_ == chunk_rows_) pending_full_ = true;
}

// A full last chunk is still pending here, as no further row asked for it; a partial one goes out
// directly. With no rows nothing is written, and a second call does nothing.
void column_writer::finish() {
  if (done_ != rows_) throw std::logic_error("missing rows for " + path_);
  if (pending_full_)
    flush_full();
  else if (in_chunk_ > 0)
    write_chunk();
}

}  // namespace h5c
