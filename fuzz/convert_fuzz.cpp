// Fuzz target: the converter's reading of a table. The input is a table: the
// header row, then rows, parsed as the converter parses a block of them;
// each row's cells are checked against their channel's earlier cells and
// kept as records, as the converter does, and then written as the
// converter writes its file, into an HDF5 file in memory (HDF5's core
// driver, nothing on disk; compressed on this thread, so the run is the same
// every time). Checks: a fault points into its line; every kept cell reads
// back from its record as it was parsed; the writing neither crashes nor
// finds a fault of the program's own (std::logic_error).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "channel_cells.h"
#include "converter.h"
#include "h5_output.h"
#include "record_codec.h"
#include "row_pipeline.h"
#include "scratch_store.h"
#include "table_reader.h"

namespace {

[[noreturn]] void broken(const char* what, uint64_t line) {
  std::fprintf(stderr, "kvo3 fuzz convert: %s (row %llu)\n", what,
               static_cast<unsigned long long>(line));
  std::abort();
}

// What a kept cell must read back as.
struct kept_cell {
  h5c::cell_tag tag;
  uint32_t block_status;
  uint32_t chan_status;
  std::vector<uint32_t> group_values;  // per group: value count
  std::vector<uint32_t> values;  // all values, widened ("Invalid": the fill pattern)
  std::vector<uint32_t> stat_masks;
};

constexpr uint32_t invalid_pattern = 0x7fc00001;

kept_cell keep(const h5c::cell& c, const h5c::cell_store& store, uint32_t bs, uint32_t cs) {
  kept_cell k{c.tag, bs, cs, {}, {}, {}};
  if (c.tag != h5c::cell_tag::bracketed) return k;
  for (uint32_t g = 0; g < c.groups; ++g) {
    const h5c::value_group& vg = store.groups[c.first_group + g];
    k.group_values.push_back(vg.values);
    k.stat_masks.push_back(vg.stat_mask);
    const size_t at = k.values.size();
    const auto* p = reinterpret_cast<const unsigned char*>(store.values.data() + vg.first_value);
    for (uint32_t v = 0; v < vg.values; ++v) {
      uint32_t x = 0;
      if (vg.width == 1)
        x = p[v];
      else if (vg.width == 2) {
        uint16_t w;
        std::memcpy(&w, p + 2 * size_t{v}, 2);
        x = w;
      } else
        std::memcpy(&x, p + 4 * size_t{v}, 4);
      k.values.push_back(x);
    }
    for (uint32_t i = 0; i < vg.invalids; ++i)
      k.values[at + store.invalid_at[vg.first_invalid + i]] = invalid_pattern;
  }
  return k;
}

// Channel options picked by the input's length, so that --kind and --shape
// narrow the first channel in some inputs.
h5c::channel_options options_for(size_t size) {
  h5c::channel_options o;
  switch (size % 5) {
    case 1: o.kinds = h5c::kind_value; break;
    case 2: o.kinds = h5c::kind_spectrum; break;
    case 3: o.kinds = h5c::kind_image; break;
    case 4:
      o.kinds = h5c::kind_image;
      o.height = 2;
      o.width = 3;
      break;
    default: break;
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const std::string header_text(text.substr(0, nl));
  h5c::table_header header;
  try {
    header = h5c::parse_header(header_text);
  } catch (const h5c::table_error& e) {
    if (e.where < header_text.data() || e.where > header_text.data() + header_text.size())
      broken("header fault outside the header row", 1);
    return 0;
  }
  if (nl == std::string_view::npos) return 0;
  const size_t n = header.channels.size();
  if (n > 4096) return 0;  // the header alone; rows of so many cells take long to no gain

  const char* tmp = std::getenv("TMPDIR");
  h5c::scratch_file scratch(std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/t.h5");
  // Frames go into early chunks (compressed here, no threads) and, as the
  // chunks of so short a table cannot be used, back to the side streams.
  h5c::early_compression early(1, 0, scratch);
  std::vector<std::unique_ptr<h5c::channel_cells>> channels;
  for (size_t i = 0; i < n; ++i)
    channels.push_back(std::make_unique<h5c::channel_cells>(
        header.channels[i], i == 0 ? options_for(size) : h5c::channel_options{}, scratch,
        size_t{16} << 10, header.status_columns, &early));
  std::vector<std::vector<kept_cell>> kept(n);
  h5c::scratch_stream events(scratch, size_t{64} << 10);
  std::vector<char> ev;
  size_t date_size = 0;

  std::vector<char> body(text.begin() + static_cast<std::ptrdiff_t>(nl) + 1, text.end());
  h5c::row_block b;
  b.base = body.data();
  b.used = body.size();
  b.parse(header);
  uint64_t rows = 0;
  std::string why;
  for (size_t r = 0; r < b.rows.size(); ++r) {
    const h5c::parsed_row& row = b.rows[r];
    const std::string_view line = b.line(row);
    if (line.data() < body.data() || line.data() + line.size() > body.data() + body.size())
      broken("row outside the text", r);
    if (!row.error.empty()) {
      if (row.error_offset > line.size()) broken("fault outside its line", r);
      continue;
    }
    if (row.cut) continue;  // the converter leaves a cut last row out
    const h5c::cell* cells = b.cells.data() + r * n;
    bool bad = false;
    for (size_t i = 0; !bad && i < n; ++i) {
      if (cells[i].offset > line.size()) broken("cell outside its line", r);
      if (!channels[i]->check(cells[i], b.store, why)) {
        if (why.empty()) broken("a refused cell without a reason", r);
        bad = true;
      }
    }
    if (bad) continue;
    const uint32_t* st = header.status_columns ? b.statuses.data() + 2 * r * n : nullptr;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t bs = st != nullptr ? st[2 * i] : 0;
      const uint32_t cs = st != nullptr ? st[2 * i + 1] : 0;
      channels[i]->commit(cells[i], b.store, line, r + 2, bs, cs);
      kept[i].push_back(keep(cells[i], b.store, bs, cs));
    }
    h5c::write_event_record(events, ev, row.fields, line, header.status_columns);
    date_size = std::max<size_t>(date_size, row.fields.date_size);
    ++rows;
  }

  // The parsing workers' path: the block digested on its own and merged is
  // taken exactly when no row is bad or cut, and then gives the same
  // records and summaries as the rows one by one.
  {
    h5c::early_compression early2(1, 0, scratch);
    std::vector<std::unique_ptr<h5c::channel_cells>> merged;
    for (size_t i = 0; i < n; ++i)
      merged.push_back(std::make_unique<h5c::channel_cells>(
          header.channels[i], i == 0 ? options_for(size) : h5c::channel_options{}, scratch,
          size_t{16} << 10, header.status_columns, &early2));
    h5c::digest_block(b, header, merged);
    const bool taken = h5c::absorb_block(b, merged, 1);
    if (taken != (rows == b.rows.size()))
      broken("block merge taken with a bad row, or refused", rows);
    for (size_t i = 0; taken && i < n; ++i) {
      const h5c::channel_summary& x = channels[i]->summary();
      const h5c::channel_summary& y = merged[i]->summary();
      const bool same = x.kinds == y.kinds && x.form == y.form && x.names == y.names &&
                        x.kinds_line == y.kinds_line && x.form_line == y.form_line &&
                        x.names_line == y.names_line && x.any_data == y.any_data &&
                        x.single_evidence == y.single_evidence &&
                        std::equal(x.one_counts, x.one_counts + 4, y.one_counts) &&
                        x.unnamed_list_evidence == y.unnamed_list_evidence &&
                        x.max_groups == y.max_groups && x.first_groups == y.first_groups &&
                        x.groups_vary == y.groups_vary && x.first_values == y.first_values &&
                        x.values_vary == y.values_vary && x.groups_total == y.groups_total &&
                        x.values_total == y.values_total && x.max_values == y.max_values &&
                        x.stat_bits == y.stat_bits && x.any_invalid == y.any_invalid &&
                        x.min_int == y.min_int && x.max_int == y.max_int &&
                        channels[i]->column_names() == merged[i]->column_names();
      if (!same) broken("merged block of another summary", rows);
      const uint64_t bytes = channels[i]->stream().size();
      if (merged[i]->stream().size() != bytes) broken("merged block of other records", rows);
      if (bytes == 0) continue;
      h5c::scratch_stream::reader rx(channels[i]->stream());
      h5c::scratch_stream::reader ry(merged[i]->stream());
      const char* px = rx.take(bytes);  // each valid until its reader's next call
      const char* py = ry.take(bytes);
      if (std::memcmp(px, py, bytes) != 0) broken("merged block of other records", rows);
    }
    early2.finish();
  }

  h5c::settle_channels(&early, channels, rows);
  h5c::cell_view c;
  for (size_t i = 0; i < n; ++i) {
    if (channels[i]->early_used() != nullptr)
      continue;  // frames in full chunks: not read back here
    (void)channels[i]->resolve();
    (void)channels[i]->one_value_is_list(h5c::one_value::ambiguous);
    h5c::cell_reader rd(channels[i]->stream(), channels[i]->side());
    for (const kept_cell& k : kept[i]) {
      h5c::read_cell_record(rd, header.status_columns, c, h5c::widen | h5c::invalid_flags,
                            invalid_pattern);
      if (c.tag != k.tag || c.block_status != k.block_status || c.chan_status != k.chan_status)
        broken("record of another tag or status", rows);
      if (c.groups.size() != k.group_values.size()) broken("record of another group count", rows);
      for (size_t g = 0; g < c.groups.size(); ++g)
        if (c.groups[g].values != k.group_values[g] || c.groups[g].stat_mask != k.stat_masks[g])
          broken("record group of other values or statistics", rows);
      if (c.values.size() != k.values.size() ||
          (c.values.size() != 0 &&
           std::memcmp(c.values.data(), k.values.data(), 4 * k.values.size()) != 0))
        broken("record of other values", rows);
    }
  }

  // The writing side: every dataset and attribute of what was kept.
  h5c::compression comp;
  comp.deflate = size / 5 % 2 == 0;
  comp.level = 1;
  h5c::table_contents contents;
  contents.header = &header;
  contents.events = &events;
  contents.channels = &channels;
  contents.rows = rows;
  contents.date_size = date_size;
  contents.source = "fuzz.txt";
  try {
    h5c::h5_file f("fuzz.h5", comp, 0, true);
    h5c::write_table_file(f, contents, nullptr);
  } catch (const std::logic_error&) {
    throw;
  } catch (const std::runtime_error& e) {
    broken(e.what(), rows);  // in memory nothing may fail
  }
  return 0;
}
