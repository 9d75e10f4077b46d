// Reads a table in blocks of whole lines and parses the rows of each block
// on worker threads; the blocks come back parsed and in file order.
#ifndef KVO3_H5CONVERT_ROW_PIPELINE_H
#define KVO3_H5CONVERT_ROW_PIPELINE_H

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cell_parser.h"
#include "channel_cells.h"
#include "ordered_pool.h"
#include "table_reader.h"

namespace h5c {

struct parsed_row {
  uint32_t begin = 0;  // the line within the block's text
  uint32_t size = 0;
  row_fields fields;
  uint32_t error_offset = 0;  // where the fault is, within the line
  std::string error;  // empty: the row was read
  bool cut = false;  // the table's last line, without a line end
};

// The rows of one block; row r's cells are cells[r * channels ...] and its
// statuses statuses[2 * (r * channels) ...].
struct row_block {
  uint64_t index = 0;  // of a block of a regular file, which reads its own lines
  std::vector<char> text;  // the lines
  const char* base = nullptr;  // the block's first line
  size_t used = 0;
  std::vector<parsed_row> rows;
  std::vector<cell> cells;
  std::vector<uint32_t> statuses;
  cell_store store;
  // Made by the digest that the pipeline runs after parsing, when set: per
  // channel, what the block's cells make on their own (see block_part).
  bool whole = false;  // every row was read, none cut: `parts` is made
  std::vector<block_part> parts;
  std::vector<std::string_view> lines;

  std::string_view line(const parsed_row& r) const { return {base + r.begin, r.size}; }
  void parse(const table_header& h);
};

// The digest of a parsed block (row_block::whole, parts) for these channels:
// what each channel's cells make on their own. Runs on any thread.
void digest_block(row_block& b, const table_header& h,
                  const std::vector<std::unique_ptr<channel_cells>>& channels);
// Adds every row of a digested block to the channels, in row order, when the
// block's cells all fit the channels' earlier ones (its first row is line
// line0 + 1); false, with nothing changed, when some cell may not: then the
// rows are to be checked one by one.
bool absorb_block(const row_block& b, const std::vector<std::unique_ptr<channel_cells>>& channels,
                  uint64_t line0);

// Reads the header row first, then blocks of rows. A regular file is read
// by the workers themselves, each block from its own place in the file
// (block k holds the lines that start in the k-th stretch of block_bytes
// after the header), so reading is as parallel as parsing; another file is
// read in order on the calling thread. A regular file that changes while it
// is read (cut short, rewritten, grown) is an error.
class row_pipeline {
 public:
  // `name` names the file in messages.
  row_pipeline(int fd, std::string name);
  ~row_pipeline();
  row_pipeline(const row_pipeline&) = delete;
  row_pipeline& operator=(const row_pipeline&) = delete;

  // The first line; false when the file is empty. Throws std::runtime_error.
  bool header_line(std::string& line);
  // Starts parsing the rows after the header with `threads` workers; each
  // block is then given to `digest` on the same worker, when set.
  void start(const table_header& h, unsigned threads,
             std::function<void(row_block&)> digest = nullptr);
  // The next parsed block, or null at the end; the previous block is reused.
  // Throws std::runtime_error when the file cannot be read, and what a
  // worker failed with (std::bad_alloc).
  const row_block* next();
  // Keeps the block that next() returned last from being reused until the
  // holder returned is let go of (on any thread).
  std::shared_ptr<void> keep_current();
  // Waits for the workers' blocks in hand and ends them: before what the
  // header and the digest refer to goes away.
  void stop() { pool_.reset(); }
  uint64_t bytes_read() const { return bytes_; }
  // Throws std::runtime_error when the regular file read has changed since
  // it was opened (or, at its end, when its size was not what was read).
  void check_unchanged() const;

 private:
  bool fill(row_block& b);  // reads the next lines into b; false at the end
  void load(row_block& b) const;  // reads the lines of block b.index of a regular file
  size_t pread_some(char* p, size_t n, uint64_t offset) const;  // short only at the end

  size_t read_some(char* p, size_t n);  // 0 at the end of the file

  int fd_;
  std::string name_;
  bool regular_ = false;
  uint64_t size_ = 0;  // of the regular file when opened
  timespec mtime_{};
  uint64_t read_total_ = 0;
  uint64_t rows_offset_ = 0;  // where the rows after the header start
  uint64_t blocks_ = 0;  // of a regular file
  uint64_t next_block_ = 0;
  std::vector<char> carry_;  // text after the last whole line read
  bool eof_ = false;
  uint64_t bytes_ = 0;
  const table_header* header_ = nullptr;
  std::function<void(row_block&)> digest_;
  size_t block_bytes_;

  std::vector<std::unique_ptr<row_block>> spare_;
  std::mutex returned_m_;
  std::vector<std::unique_ptr<row_block>> returned_;  // kept blocks let go of
  std::unique_ptr<row_block> current_;
  size_t limit_ = 1;
  std::unique_ptr<ordered_pool<row_block>> pool_;
};

}  // namespace h5c

#endif
