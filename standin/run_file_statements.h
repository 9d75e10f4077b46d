// Run files, the statement handlers: each statement's place in the file and
// what it adds to the run model.
#ifndef STANDIN_RUN_FILE_STATEMENTS_H
#define STANDIN_RUN_FILE_STATEMENTS_H

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "run_file_args.h"
#include "run_model.h"

namespace standin::run_file {

// Takes the statements of a run file one line at a time; a bad one raises
// failure. `model` holds the run once every line is taken.
class parser {
 public:
  // One line's tokens (none for a blank line).
  void statement(const std::vector<std::string>& toks);
  run_model model;

 private:
  enum class place { run, event, in_event, data, generated };

  // Run level.
  void generation(args& a);
  void counts(args& a);
  void channel(args& a);
  void channel_unnamed(args& a);
  void channels(args& a);
  void channel_count(args& a);
  void descriptor(args& a);
  void no_descriptors(args& a);
  // Event level.
  void event(args& a);
  void image_block(args& a) { block_line(a, model.events.back().image_block); }
  void fast_block(args& a) { block_line(a, model.events.back().fast_block); }
  void block_line(args& a, std::optional<server_block>& slot);
  void chan(args& a);
  // Channel data.
  void single(args& a);
  void nv(args& a);
  void nv_noname(args& a);
  void nv_count(args& a);
  void member(args& a);
  void member_fails(args& a);
  void values(args& a);
  void stat(args& a);
  void stat_all(args& a);
  void nmemb(args& a);
  void roi(args& a);
  void roi_fails(args& a);
  void frame(args& a);
  void geometry(args& a);
  void size_result(args& a);
  void pixels(args& a);
  void fill(args& a);
  void header(args& a);
  void eqdata_fails(args& a);
  // Generated parts.
  void generate(args& a);
  void gen_marker(args& a) { gen_line(a, gen_kind::marker); }
  void gen_single(args& a) { gen_line(a, gen_kind::single); }
  void gen_nv(args& a) { gen_line(a, gen_kind::nv); }
  void gen_spectrum(args& a) { gen_line(a, gen_kind::spectrum); }
  void gen_image(args& a) { gen_line(a, gen_kind::image); }
  void gen_eqdata(args& a) { gen_line(a, gen_kind::eqdata); }
  void gen_line(args& a, gen_kind kind);
  void gen_faults(args& a);

  channel_data& ch() { return model.events.back().channels.back(); }
  spectrum_member& last_member(const args& a);
  void need_frame(const args& a) const;
  void one_generation(const args& a, int generation) const;
  void add_entry(channel_entry e);

  bool in_events_ = false;
  bool have_chan_ = false;
  bool in_generated_ = false;  // after a "generate" line, until the next "event"
  unsigned long long gen_bytes_ = 0;  // data of one event of the current part
  std::unordered_set<std::string> event_chans_;  // full names of the current event
  std::size_t chan_lines_ = 0;
  unsigned long long pixel_total_ = 0;
  // State of the current channel.
  bool frame_given_ = false;
  unsigned header_set_ = 0;  // header fields given by a header line
  std::size_t pixel_cursor_ = 0;
};

}  // namespace standin::run_file

#endif
