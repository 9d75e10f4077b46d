// Parsing of one cell of an HDF5-layout table into groups of values.
//
// Every bracketed cell form the plug-in writes is read into one structure:
// the cell holds groups ("[...]" at depth 2: list entries, spectrum members,
// the one group of a single value or of a pixel list), each group holds
// values and optionally statistics or an entry name. Which kinds of channel
// a cell can belong to is worked out from what it holds.
#ifndef KVO3_H5CONVERT_CELL_PARSER_H
#define KVO3_H5CONVERT_CELL_PARSER_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace h5c {

// Kinds of channel, as bits: a cell is compatible with a set of them.
enum kind_bits : uint8_t {
  kind_marker = 1,  // "1\t"
  kind_value = 2,  // single value or name-value list
  kind_spectrum = 4,  // spectrum members
  kind_image = 8,  // pixel list
  kind_any = 15,
};

enum class number_form : uint8_t { none, integer, real };

// How a cell of one group with one unnamed value reads.
enum class one_value : uint8_t {
  no,  // not such a cell
  ambiguous,  // "%d" or a non-finite value: a single value or a list of one
  single,  // "%f": a single value
  list,  // "%.2e": a list of one unnamed entry
};

enum class cell_tag : uint8_t {
  empty,  // "": control-system data, or nothing written
  no_data,  // "[]": the default cell, or a list/spectrum/frame without data
  marker,  // "1\t"
  bracketed,  // "[" groups "]" with at least one group
};

// A growable array of plain values whose new elements are not initialised.
template <class T>
class pod_array {
 public:
  size_t size() const { return size_; }
  T* data() { return buf_.get(); }
  const T* data() const { return buf_.get(); }
  T& operator[](size_t i) { return buf_[i]; }
  const T& operator[](size_t i) const { return buf_[i]; }
  void clear() { size_ = 0; }
  void resize_down(size_t n) { size_ = n; }
  // Room for n more elements at the end; they count as elements.
  T* grow(size_t n) {
    if (size_ + n > cap_) {
      size_t cap = cap_ < 64 ? 64 : cap_;
      while (cap < size_ + n) cap *= 2;
      std::unique_ptr<T[]> b(new T[cap]);
      if (size_ != 0) std::memcpy(b.get(), buf_.get(), size_ * sizeof(T));
      buf_ = std::move(b);
      cap_ = cap;
    }
    T* p = buf_.get() + size_;
    size_ += n;
    return p;
  }
  void push_back(T v) { *grow(1) = v; }

 private:
  std::unique_ptr<T[]> buf_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

struct value_group {
  uint32_t first_value = 0;  // index into cell_store::values
  uint32_t values = 0;
  uint32_t first_invalid = 0;  // index into cell_store::invalid_at
  uint32_t invalids = 0;  // number of "Invalid" values
  uint8_t width = 4;  // 1 or 2: small non-negative integers, packed as bytes or words
  uint32_t stat_mask = 0;  // bits of the statistics entries; 0: none
  uint32_t first_stat = 0;  // index into cell_store::stats
  uint32_t name_offset = 0;  // named entry: the name's offset within the line
  uint32_t name_size = 0;
  bool named = false;
  bool failed = false;  // "[]," : a member whose query failed
  bool outside_stats = false;  // statistics written before an empty member
};

struct cell {
  cell_tag tag = cell_tag::empty;
  uint8_t kinds = kind_any;  // kinds of channel this cell fits
  number_form form = number_form::none;
  one_value one = one_value::no;
  bool unnamed_list = false;  // shows an unnamed name-value list
  uint32_t first_group = 0;  // index into cell_store::groups
  uint32_t groups = 0;
  int64_t min_int = 0;  // over the integer values (when form is integer)
  int64_t max_int = 0;
  uint32_t offset = 0;  // offset of the cell within the line
};

// The parsed cells of one row share these arrays.
struct cell_store {
  std::vector<value_group> groups;
  pod_array<uint32_t> values;  // 32-bit patterns: int32 or float32 ("Invalid": 0);
      // a group of width 1 or 2 holds them packed
  std::vector<uint32_t> invalid_at;  // positions in its group of the "Invalid" values
  std::vector<float> stats;  // statistics values, by group, lowest bit first
  void clear() {
    groups.clear();
    values.clear();
    invalid_at.clear();
    stats.clear();
  }
};

// A fault in the table at a position of the line.
struct table_error {
  const char* where;
  std::string message;
};

// Parses the cell that starts at p in the line [line, end). Returns the
// position of the cell's terminator (a ',' or end). Throws table_error.
const char* parse_cell(const char* line, const char* p, const char* end, cell_store& store,
                       cell& out);

}  // namespace h5c

#endif
