// Run files, the statement handlers. Every limit keeps a mistaken or hostile
// file from exhausting memory; nothing in the input can make them loop
// without bound, recurse or overflow.
#include "run_file_statements.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "frame_header_fields.h"
#include "run_file_lexer.h"

namespace standin::run_file {
namespace {

// Turns the tokens of each run-file line into additions to the run model. parser::statement looks
// up the first word in a table, checks that the line is allowed at this point, and passes the
// remaining words to a handler through an args cursor. Handlers append to the model or change its
// newest element: data lines go to the last channel of the last event, and gen-* lines to the last
// generated part. Flags set by event, chan and generate decide what may follow, so line order
// carries meaning. Size limits are checked against running totals kept in the parser, and a bad
// line ends in fail().
constexpr int max_channels_per_line = 100000;  // one "channels" line
constexpr std::size_t max_channel_entries = 1000000;  // channel table
constexpr std::size_t max_channel_data = 100000;  // "chan" lines of the run
constexpr int max_frame_bytes = 64 << 20;  // one frame
constexpr unsigned long long max_pixel_bytes = 512ULL << 20;  // all frames of the run
constexpr std::size_t max_nv_name = 79;  // host stores 80 bytes
constexpr std::size_t max_descriptor_name = 255;  // daq_name is 256 bytes
constexpr int max_gen_count = 100000;  // "count" of one gen-* line
constexpr std::size_t max_gen_channels = 100000;  // channels of one generated part
constexpr unsigned long long max_gen_event_bytes = 512ULL << 20;  // data of one generated event

// Bits of the fields that frame and geometry lines fill by default.
constexpr unsigned hbit_width = header_field_bit("width"), hbit_height = header_field_bit("height"),
                   hbit_bpp = header_field_bit("bpp"), hbit_length = header_field_bit("length");

// One option of a statement: its word, and what it reads into the target.
template <class T>
struct option {
  std::string_view name;
  // Called when the option word is already consumed, so it takes just the option's own values, if
  // it has any.
  void (*read)(args&, T&);
  bool (*applies)(const T&) = nullptr;  // null: to every target
};

// Reads the options up to the line end; a repeated option overrides the
// earlier one.
template <class T, std::size_t N>
void read_options(args& a, T& target, const option<T> (&table)[N]) {
  // Each round consumes at least the option word, so the loop ends with the line. An entry whose
  // applies test refuses the target is passed over, so the word is reported as unknown for that
  // statement.
  while (!a.done()) {
    const std::string& o = a.word("option");
    const option<T>* hit = nullptr;
    for (const option<T>& e : table) {
      if (e.name == o && (!e.applies || e.applies(target))) {
        hit = &e;
        break;
      }
    }
    // unknown_option must not return, since the next line dereferences hit.
    if (!hit) a.unknown_option(o);
    hit->read(a, target);
  }
}

// The options of the statements that take them.
constexpr option<event_data> event_options[] = {
    {"type", [](args& a, event_data& e) { e.type = a.int32("type"); }},
    {"time", [](args& a, event_data& e) { a.time("time", e.tup, e.tlow); }},
    {"status", [](args& a, event_data& e) { e.status = a.int32("status"); }},
    {"gen", [](args& a, event_data& e) { e.generation = a.generation("gen"); }},
    {"length", [](args& a, event_data& e) { e.length = a.u32("length"); }},
    {"blocks", [](args& a, event_data& e) { e.blocks = a.int32("blocks"); }},
    {"info-fails", [](args&, event_data& e) { e.info_fails = true; }},
};

constexpr option<server_block> block_options[] = {
    {"time", [](args& a, server_block& b) { a.time("time", b.tup, b.tlow); }},
    {"status", [](args& a, server_block& b) { b.status = a.int32("status"); }},
    {"pulse", [](args& a, server_block& b) { b.pulse = a.u64("pulse"); }},
    {"length", [](args& a, server_block& b) { b.length = a.int32("length"); }},
    {"mask", [](args& a, server_block& b) { b.mask = a.int32("mask"); }},
    {"items", [](args& a, server_block& b) { b.items = a.int32("items"); }},
    {"fails", [](args&, server_block& b) { b.fails = true; }},
};

// A chan line's options and whether one of them named the channel.
struct chan_words {
  // Refers to the channel that chan() is still building, so options must be read before that
  // object is moved into the model.
  channel_data& c;
  bool named = false;  // a "name" option was given
};
constexpr option<chan_words> chan_options[] = {
    {"pulse", [](args& a, chan_words& l) { l.c.block.pulse = a.u64("pulse"); }},
    {"sb-time", [](args& a, chan_words& l) { a.time("sb-time", l.c.block.tup, l.c.block.tlow); }},
    {"sb-status", [](args& a, chan_words& l) { l.c.block.status = a.int32("sb-status"); }},
    {"length", [](args& a, chan_words& l) { l.c.block.length = a.int32("length"); }},
    {"mask", [](args& a, chan_words& l) { l.c.block.mask = a.int32("mask"); }},
    {"items", [](args& a, chan_words& l) { l.c.block.items = a.int32("items"); }},
    {"sb-fails", [](args&, chan_words& l) { l.c.block.fails = true; }},
    {"status", [](args& a, chan_words& l) { l.c.chan_status = a.int32("status"); }},
    {"info-fails", [](args&, chan_words& l) { l.c.info_fails = true; }},
    {"name",
     [](args& a, chan_words& l) {
       // The flag, not the text, tells chan() that a name was given, so the full name does not
       // replace whatever was written here.
       l.c.chan_name = a.word("name");
       l.named = true;
     }},
    {"data-length", [](args& a, chan_words& l) { l.c.data_length = a.int32("data-length"); }},
    {"imagepar",
     [](args& a, chan_words& l) {
       // Sets the reported parameters without giving the channel a pixel buffer, so pixels and
       // fill still need a frame line. A later frame line replaces all of these values.
       image_par& p = l.c.frame.par;
       p.nframe = a.int32("imagepar nframe");
       p.compr = a.int32("imagepar compr");
       p.bpp = a.int32("imagepar bpp");
       p.length = a.int32("imagepar length");
       p.fails = false;
     }},
    {"imagepar-fails", [](args&, chan_words& l) { l.c.frame.par.fails = true; }},
};

constexpr option<image_par> frame_options[] = {
    {"nframe", [](args& a, image_par& p) { p.nframe = a.int32("nframe"); }},
    {"compr", [](args& a, image_par& p) { p.compr = a.int32("compr"); }},
};

constexpr option<generated_part> generate_options[] = {
    {"seed", [](args& a, generated_part& p) { p.seed = a.u64("seed"); }},
    {"first", [](args& a, generated_part& p) { p.first = a.u64("first"); }},
    {"step", [](args& a, generated_part& p) { p.step = a.u64("step"); }},
    {"time", [](args& a, generated_part& p) { a.time("time", p.tup, p.tlow); }},
    {"period", [](args& a, generated_part& p) { p.period = a.u32("period"); }},
    {"type", [](args& a, generated_part& p) { p.type = a.int32("type"); }},
    {"gen", [](args& a, generated_part& p) { p.generation = a.generation("gen"); }},
};

// A gen-* line's options: the channel, how many and the sub-channel.
struct gen_words {
  gen_channel& g;
  int count = 0;  // 0: one channel named NAME
  int sub = -1;
};
// The applies tests look at the channel's kind, and the limit for bits at its bpp, so gen_line
// must set both before it reads options. With bpp 2, bits may be 1 to 16.
constexpr option<gen_words> gen_options[] = {
    {"count", [](args& a, gen_words& l) { l.count = a.int_in("count", 1, max_gen_count); }},
    {"sub", [](args& a, gen_words& l) { l.sub = a.int32("sub"); }},
    {"range",
     [](args& a, gen_words& l) {
       l.g.lo = a.f32("range low");
       l.g.hi = a.f32("range high");
       // Infinity and NaN parse as floats but cannot bound a range of values, so both ends are
       // tested once they are read.
       if (!std::isfinite(l.g.lo) || !std::isfinite(l.g.hi))
         fail(a.stmt() + ": range: needs two finite floats");
     },
     [](const gen_words& l) {
       return l.g.kind != gen_kind::marker && l.g.kind != gen_kind::image &&
              l.g.kind != gen_kind::eqdata;
     }},
    {"groups", [](args& a, gen_words& l) { l.g.groups = a.int_in("groups", 1, 1 << 20); },
     [](const gen_words& l) { return l.g.kind == gen_kind::spectrum; }},
    {"stat", [](args& a, gen_words& l) { l.g.stat_mask = a.u32("stat"); },
     [](const gen_words& l) { return l.g.kind == gen_kind::spectrum; }},
    {"bits", [](args& a, gen_words& l) { l.g.bits = a.int_in("bits", 1, 8 * l.g.bpp); },
     [](const gen_words& l) { return l.g.kind == gen_kind::image; }},
};

}  // namespace

// Expects one line's tokens, with the statement word first; a blank line has none and changes
// nothing. The place in the table row is checked before the handler runs, so handlers can use ch()
// or the last generated part without testing that it exists.
void parser::statement(const std::vector<std::string>& toks) {
  if (toks.empty()) return;
  struct entry {
    std::string_view name;
    place where;
    void (parser::*run)(args&);
  };
  // A new statement needs a row here as well as its handler. The place must match what the handler
  // touches: one that calls ch() needs place::data, and one that uses model.generated.back() needs
  // place::generated.
  static constexpr entry table[] = {
      {"generation", place::run, &parser::generation},
      {"counts", place::run, &parser::counts},
      {"channel", place::run, &parser::channel},
      {"channel-unnamed", place::run, &parser::channel_unnamed},
      {"channels", place::run, &parser::channels},
      {"channel-count", place::run, &parser::channel_count},
      {"descriptor", place::run, &parser::descriptor},
      {"no-descriptors", place::run, &parser::no_descriptors},
      {"event", place::event, &parser::event},
      {"image-block", place::in_event, &parser::image_block},
      {"fast-block", place::in_event, &parser::fast_block},
      {"chan", place::in_event, &parser::chan},
      {"single", place::data, &parser::single},
      {"nv", place::data, &parser::nv},
      {"nv-noname", place::data, &parser::nv_noname},
      {"nv-count", place::data, &parser::nv_count},
      {"member", place::data, &parser::member},
      {"member-fails", place::data, &parser::member_fails},
      {"values", place::data, &parser::values},
      {"stat", place::data, &parser::stat},
      {"stat-all", place::data, &parser::stat_all},
      {"nmemb", place::data, &parser::nmemb},
      {"roi", place::data, &parser::roi},
      {"roi-fails", place::data, &parser::roi_fails},
      {"frame", place::data, &parser::frame},
      {"geometry", place::data, &parser::geometry},
      {"size-result", place::data, &parser::size_result},
      {"pixels", place::data, &parser::pixels},
      {"fill", place::data, &parser::fill},
      {"header", place::data, &parser::header},
      {"eqdata-fails", place::data, &parser::eqdata_fails},
      {"generate", place::event, &parser::generate},
      {"gen-marker", place::generated, &parser::gen_marker},
      {"gen-single", place::generated, &parser::gen_single},
      {"gen-nv", place::generated, &parser::gen_nv},
      {"gen-spectrum", place::generated, &parser::gen_spectrum},
      {"gen-image", place::generated, &parser::gen_image},
      {"gen-eqdata", place::generated, &parser::gen_eqdata},
      {"gen-faults", place::generated, &parser::gen_faults},
  };
  const std::string& kw = toks[0];
  for (const entry& e : table) {
    if (e.name != kw) continue;
    const std::string q = "'" + kw + "'";
    switch (e.where) {
      case place::run:
        // Once set, in_events_ is not cleared again, so the run's generation is final before the
        // first event or generated part copies it.
        if (in_events_)
          fail(q + " is a run-level statement and must come before the first 'event' line");
        break;
      case place::event: break;
      case place::in_event:
        if (!in_events_) fail(q + " must follow an 'event' line");
        if (in_generated_)
          fail(q + " must follow an 'event' line, not a 'generate' part (start an 'event' first)");
        break;
      case place::data:
        // event and generate both clear have_chan_, so a data line cannot reach back into a
        // channel of an earlier event.
        if (!have_chan_)
          fail(q + " is a channel data line and must follow a 'chan' line of the same event");
        break;
      case place::generated:
        if (!in_generated_) fail(q + " must follow a 'generate' line");
        break;
    }
    // The cursor lives for this one line. Each handler either calls a.end() or reads until the
    // words run out; a new handler should do the same so that surplus words are noticed.
    args a(toks, kw);
    (this->*e.run)(a);
    return;
  }
  fail("unknown statement " + show(kw));
}

void parser::add_entry(channel_entry e) {
  // The limit is on the whole table, so it holds across many lines: ten channels lines of 100000
  // entries fill it, and the next entry fails.
  if (model.channels.size() >= max_channel_entries)
    fail("more than " + std::to_string(max_channel_entries) + " channel entries in the run");
  model.channels.push_back(std::move(e));
}

void parser::generation(args& a) {
  model.generation = a.generation("generation");
  a.end();
}

void parser::counts(args& a) {
  model.events_count = a.int32("events");
  model.empty_events = a.int32("empty");
  a.end();
}

void parser::channel(args& a) {
  channel_entry e;
  e.name = a.word("name");
  if (!a.done()) e.sub = a.int32("sub");
  a.end();
  add_entry(std::move(e));
}

void parser::channel_unnamed(args& a) {
  channel_entry e;
  e.has_name = false;
  if (!a.done()) e.sub = a.int32("sub");
  a.end();
  add_entry(std::move(e));
}

void parser::channels(args& a) {
  const int n = a.int_in("count", 0, max_channels_per_line);
  const std::string prefix = a.word("prefix");
  const int sub = a.done() ? -1 : a.int32("sub");
  a.end();
  // Numbers are appended from 0, so count 3 with prefix CH gives CH0, CH1 and CH2, all with the
  // same sub-channel. A count of 0 adds nothing.
  for (int k = 0; k < n; ++k) add_entry(channel_entry{prefix + std::to_string(k), true, sub});
}

void parser::channel_count(args& a) {
  model.channel_count = a.int32("count");
  a.end();
}

void parser::descriptor(args& a) {
  const std::string& name = a.word("name");
  if (name.size() > max_descriptor_name)
    fail("descriptor: name longer than " + std::to_string(max_descriptor_name) + " bytes");
  a.end();
  // The first descriptor line turns the default list into an explicit one; from then on just the
  // names given are in it.
  if (!model.descriptors) model.descriptors.emplace();
  model.descriptors->push_back(name);
}

void parser::no_descriptors(args& a) {
  a.end();
  // Leaves a list that is present but empty, which differs from no list at all, where the default
  // applies. It also drops descriptors given earlier, while later descriptor lines add to the
  // empty list.
  model.descriptors.emplace();
}

// A raw file holds the events of one generation: the reader's.
void parser::one_generation(const args& a, int generation) const {
  if (generation != model.generation)
    fail(a.stmt() + ": gen: " + std::to_string(generation) + " is not the run's generation " +
         std::to_string(model.generation) + " (a raw file holds events of one generation)");
}

void parser::event(args& a) {
  event_data e;
  // Preset from the run, so an event without a gen option passes the check below; a gen option can
  // just repeat the run's generation.
  e.generation = model.generation;
  e.number = a.u64("number");
  read_options(a, e, event_options);
  one_generation(a, e.generation);
  model.events.push_back(std::move(e));
  in_events_ = true;
  // The new event starts without channels and with an empty set of names, so the same full name
  // may appear once in each event. Clearing in_generated_ closes the preceding generated part to
  // further gen-* lines.
  have_chan_ = false;
  in_generated_ = false;
  event_chans_.clear();
}

void parser::block_line(args& a, std::optional<server_block>& slot) {
  // Starts from a fresh block, so a repeated line replaces the earlier one whole and inherits none
  // of its options. A line without options still fills the slot, which marks the block as present
  // with default values.
  server_block b;
  read_options(a, b, block_options);
  slot = b;
}

// Builds the channel locally and appends it after all checks have passed, so ch() does not see a
// half-read channel. The state reset at the end belongs to the new channel.
void parser::chan(args& a) {
  channel_data c;
  c.full_name = a.word("full name");
  c.type = a.int32("type");
  chan_words l{c};
  read_options(a, l, chan_options);
  if (!l.named) c.chan_name = c.full_name;
  if (event_chans_.count(c.full_name))
    fail("chan: " + show(c.full_name) + " is already given in this event");
  if (chan_lines_ >= max_channel_data)
    fail("more than " + std::to_string(max_channel_data) + " 'chan' lines in the run");
  // The name must be copied into the set before the next line moves the channel, and its strings,
  // away.
  event_chans_.insert(c.full_name);
  model.events.back().channels.push_back(std::move(c));
  ++chan_lines_;
  have_chan_ = true;
  frame_given_ = false;
  // Frame, header and cursor state describe the newest channel alone. Keeping it would let pixels
  // run without a frame, or stop a frame line from filling header defaults because an earlier
  // channel had set them.
  header_set_ = 0;
  pixel_cursor_ = 0;
}

void parser::single(args& a) {
  const float v = a.f32("value");
  a.end();
  ch().values.single = true;
  ch().values.value = v;
}

void parser::nv(args& a) {
  nv_entry e;
  e.name = a.word("name");
  if (e.name.size() > max_nv_name)
    fail("nv: name longer than " + std::to_string(max_nv_name) + " bytes");
  e.value = a.f32("value");
  a.end();
  ch().values.entries.push_back(std::move(e));
}

void parser::nv_noname(args& a) {
  nv_entry e;
  e.has_name = false;
  e.value = a.f32("value");
  a.end();
  ch().values.entries.push_back(std::move(e));
}

void parser::nv_count(args& a) {
  // Stored apart from the entries, so the reported count can differ from the number of nv lines.
  ch().values.count = a.int32("count");
  a.end();
}

// Values on this line are optional, and values lines can append more to the same member. ndata and
// groups are stored as given and are not compared with how many values follow.
void parser::member(args& a) {
  spectrum_member m;
  m.start = a.f32("start");
  m.inc = a.f32("inc");
  m.ndata = a.int32("ndata");
  m.groups = a.int32("groups");
  m.group_inc = a.f32("group_inc");
  m.values.reserve(a.left());
  while (!a.done()) m.values.push_back(a.f32("value"));
  ch().spectrum.members.push_back(std::move(m));
}

void parser::member_fails(args& a) {
  a.end();
  // The failing member still takes its place in the list, so the indexes of the members after it
  // stay as the file lays them out.
  spectrum_member m;
  m.fails = true;
  ch().spectrum.members.push_back(std::move(m));
}

// The reference points into the vector and is good until the next member is appended, so use it
// within the current line and do not store it.
spectrum_member& parser::last_member(const args& a) {
  auto& members = ch().spectrum.members;
  if (members.empty()) fail(a.stmt() + ": needs a 'member' line before it");
  return members.back();
}

void parser::values(args& a) {
  spectrum_member& m = last_member(a);
  if (a.done()) fail("values: needs at least one value");
  while (!a.done()) m.values.push_back(a.f32("value"));
}

// Gives values for the set bits of the mask, lowest bit first. With mask 5 and the values 1.5 and
// 2.5, val[0] becomes 1.5 and val[2] becomes 2.5; a third value finds no set bit and fails. Slots
// without a value stay 0, so fewer values than bits is accepted.
void parser::stat(args& a) {
  spectrum_member& m = last_member(a);
  kvo3_spect_statistics_2010 s{};
  s.mask = a.u32("mask");
  int bit = -1;
  while (!a.done()) {
    // Moves on to the next set bit. The bit < 32 test has to come first, because shifting a 32-bit
    // value by 32 is undefined.
    do {
      ++bit;
    } while (bit < 32 && !(s.mask & (1u << bit)));
    if (bit >= 32)
      fail("stat: more values than set bits in the mask (" + std::to_string(std::popcount(s.mask)) +
           ")");
    s.val[bit] = a.f32("value");
  }
  m.has_stat = true;
  m.stat = s;
}

void parser::stat_all(args& a) {
  spectrum_member& m = last_member(a);
  kvo3_spect_statistics_2010 s{};
  s.mask = a.u32("mask");
  // Unlike stat, values go to slots by position whether or not their mask bit is set. The exact
  // count lets the loop below fill the array without testing for the end of the line.
  if (a.left() != 32)
    fail("stat-all: needs exactly 32 values after the mask, got " + std::to_string(a.left()));
  for (float& v : s.val) v = a.f32("value");
  m.has_stat = true;
  m.stat = s;
}

void parser::nmemb(args& a) {
  ch().spectrum.nmemb = a.int32("count");
  a.end();
}

void parser::roi(args& a) {
  roi_data& r = ch().spectrum.roi;
  // Clears the whole block first, so a second roi line with fewer values leaves no data from the
  // first.
  r.block = kvo3_image_roi1{};
  r.block.roi_param.w = a.int32("w");
  r.block.roi_param.h = a.int32("h");
  kvo3_image_roi_stat& s = r.block.stat;
  s.stat1.mean = a.f32("mean");
  s.stat1.max = a.f32("max");
  s.stat1.cofm = a.f32("cofm");
  s.stat1.sig = a.f32("sig");
  s.start1 = a.f32("start1");
  s.inc1 = a.f32("inc1");
  s.ndata1 = a.int32("ndata1");
  // Checked before the loop, which uses the number of values read as an index into data1. ndata1
  // is stored as given, independent of that number.
  if (a.left() > KVO3_ROI_MAX_DATA)
    fail("roi: more than " + std::to_string(KVO3_ROI_MAX_DATA) + " values");
  for (std::size_t k = 0; !a.done(); ++k) s.data1[k] = a.f32("value");
  r.present = true;
  // Lets a roi line undo an earlier roi-fails; in the other order the data stays stored and the
  // failure flag is set.
  r.fails = false;
}

void parser::roi_fails(args& a) {
  a.end();
  ch().spectrum.roi.present = true;
  ch().spectrum.roi.fails = true;
}

void parser::frame(args& a) {
  image_par p;
  p.fails = false;
  p.bpp = a.int32("bpp");
  // The token is kept so that the message can show the length as it was written.
  const std::string& len_tok = a.word("length");
  p.length = to_int(len_tok, a.where("length"));
  if (p.length > max_frame_bytes)
    fail("frame: length " + show(len_tok) + " is above the limit of " +
         std::to_string(max_frame_bytes) + " bytes");
  read_options(a, p, frame_options);
  frame_data& f = ch().frame;
  // A zero or negative length gets an empty buffer, while par.length keeps the number given.
  const std::size_t size = p.length > 0 ? static_cast<std::size_t>(p.length) : 0;
  // A repeated frame line replaces the channel's buffer, so the old size is taken out before the
  // new one is added: with 100 bytes in the run, replacing a 40-byte frame by a 10-byte one gives
  // 70. The check comes before assign, so a refused frame allocates nothing.
  const unsigned long long total = pixel_total_ - f.pixels.size() + size;
  if (total > max_pixel_bytes)
    fail("frame: the frames of the run exceed " + std::to_string(max_pixel_bytes >> 20) +
         " MiB in total");
  f.pixels.assign(size, 0);
  pixel_total_ = total;
  f.par = p;
  // An explicit header field wins whichever line comes first. After bpp=2 on a header line, a
  // frame line with bpp 4 sets par.bpp to 4 and leaves header.bpp at 2. geometry treats width and
  // height the same way.
  if (!(header_set_ & hbit_bpp)) f.header.bpp = p.bpp;
  if (!(header_set_ & hbit_length)) f.header.length = p.length;
  frame_given_ = true;
  // The new buffer is all zeros, and pixels lines start again at its first byte.
  pixel_cursor_ = 0;
}

void parser::geometry(args& a) {
  frame_data& f = ch().frame;
  f.xstart = a.int32("xstart");
  f.xinc = a.int32("xinc");
  f.nx = a.int32("nx");
  f.ystart = a.int32("ystart");
  f.yinc = a.int32("yinc");
  f.ny = a.int32("ny");
  a.end();
  if (!(header_set_ & hbit_width)) f.header.width = f.nx;
  if (!(header_set_ & hbit_height)) f.header.height = f.ny;
}

void parser::size_result(args& a) {
  ch().frame.size_result = a.int32("result");
  a.end();
}

void parser::need_frame(const args& a) const {
  // Tests the flag and not the buffer, because a frame of length 0 is a given frame with no bytes.
  if (!frame_given_) fail(a.stmt() + ": needs a 'frame' line before it");
}

void parser::pixels(args& a) {
  need_frame(a);
  std::vector<unsigned char>& px = ch().frame.pixels;
  if (a.done()) fail("pixels: needs at least one byte");
  while (!a.done()) {
    const int b = a.int_in("byte", 0, 255);
    // The cursor carries on across pixels lines. With length 4, the lines "pixels 1 2" and "pixels
    // 3" set the first three bytes and leave the fourth as it was.
    if (pixel_cursor_ >= px.size())
      fail("pixels: more bytes than the frame length (" + std::to_string(px.size()) + ")");
    px[pixel_cursor_++] = static_cast<unsigned char>(b);
  }
}

// Writes the whole buffer without moving the pixel cursor. After "fill 255", a first "pixels 1 2"
// changes the first two bytes; a fill after pixels overwrites them.
void parser::fill(args& a) {
  need_frame(a);
  std::vector<unsigned char>& px = ch().frame.pixels;
  const std::string& tok = a.word("pattern");
  if (tok == "ramp") {
    a.end();
    // The ramp repeats every 256 bytes: byte 255 is 255, byte 256 is 0 and byte 300 is 44.
    for (std::size_t k = 0; k < px.size(); ++k) px[k] = static_cast<unsigned char>(k & 255);
    return;
  }
  const int v = to_int(tok, a.where("value"));
  if (v < 0 || v > 255) fail("fill: value " + show(tok) + " is out of range (0 to 255)");
  a.end();
  std::fill(px.begin(), px.end(), static_cast<unsigned char>(v));
}

void parser::header(args& a) {
  kvo3_image_ext_frame_head& h = ch().frame.header;
  if (a.done()) fail("header: needs at least one FIELD=VALUE");
  while (!a.done()) {
    const std::string& tok = a.word("field");
    // Splits at the first '=', so any further one belongs to the value and is left to the number
    // parser.
    const std::size_t eq = tok.find('=');
    if (eq == std::string::npos) fail("header: expected FIELD=VALUE, got " + show(tok));
    const std::string_view name = std::string_view(tok).substr(0, eq);
    const std::string_view value = std::string_view(tok).substr(eq + 1);
    std::size_t k = 0;
    while (k < std::size(header_fields) && header_fields[k].name != name) ++k;
    if (k == std::size(header_fields)) fail("header: unknown field " + show(name));
    const header_field& f = header_fields[k];
    const std::string where = "header: " + std::string(f.name);
    // The field is reached by its byte offset, and memcpy stores the value without treating those
    // bytes as an object of another type. The local variable in each case must therefore have the
    // size of the header member.
    unsigned char* dst = reinterpret_cast<unsigned char*>(&h) + f.offset;
    switch (f.kind) {
      case field_kind::int32: {
        const int v = to_int(value, where);
        std::memcpy(dst, &v, sizeof v);
        break;
      }
      case field_kind::uint32: {
        const uint32_t v = to_u32(value, where);
        std::memcpy(dst, &v, sizeof v);
        break;
      }
      case field_kind::real: {
        const float v = to_float(value, where);
        std::memcpy(dst, &v, sizeof v);
        break;
      }
    }
    // The bit number is the field's index in header_fields; frame and geometry test it against the
    // hbit_ masks, so both must follow the same numbering.
    header_set_ |= 1u << k;
  }
}

void parser::eqdata_fails(args& a) {
  a.end();
  ch().eqdata.fails = true;
}

void parser::generate(args& a) {
  generated_part p;
  // Records how many explicit events precede the part, which keeps its place in file order
  // although parts are stored in a separate list. After two event lines it is 2.
  p.position = model.events.size();
  p.generation = model.generation;
  p.count = static_cast<uint64_t>(a.int_in("count", 0, INT_MAX));
  read_options(a, p, generate_options);
  one_generation(a, p.generation);
  // Dividing keeps the check itself from wrapping, and the two tests before it avoid 0 - 1 and a
  // division by zero. With first 10 below the maximum and step 5, the quotient is 2: count 3 ends
  // exactly at the maximum, and count 4 fails.
  if (p.count > 0 && p.step > 0 && (p.count - 1) > (UINT64_MAX - p.first) / p.step)
    fail("generate: the event numbers would exceed 18446744073709551615");
  model.generated.push_back(std::move(p));
  in_events_ = true;
  have_chan_ = false;
  in_generated_ = true;
  // The byte estimate is for one event of this part, so it starts anew with each generate line.
  gen_bytes_ = 0;
}

// Shared by all gen-* channel statements. The fixed words of the kind come first, then the
// options, and then the size checks, which need option values such as groups. Kinds without a case
// in the switch have no further fixed words and add nothing to the byte estimate.
void parser::gen_line(args& a, gen_kind kind) {
  gen_channel g;
  g.kind = kind;
  const std::string name = a.word("name");
  const std::string& stmt = a.stmt();
  unsigned long long bytes = 0;  // data of one channel in one event (estimate)
  switch (kind) {
    case gen_kind::nv:
      g.entries = a.int_in("entries", 0, 1000000);
      bytes = static_cast<unsigned long long>(g.entries) * 64;
      break;
    case gen_kind::spectrum:
      g.members = a.int_in("members", 0, 1000000);
      g.values = a.int_in("values", 0, 1 << 26);
      break;
    case gen_kind::image:
      g.width = a.int_in("width", 0, 1 << 16);
      g.height = a.int_in("height", 0, 1 << 16);
      g.bpp = a.int_in("bpp", 1, 4);
      // All bits of a pixel are used unless a bits option lowers the number.
      g.bits = 8 * g.bpp;
      break;
    default: break;
  }
  gen_words l{g};
  read_options(a, l, gen_options);
  const int count = l.count;
  const int sub = l.sub;
  if (kind == gen_kind::spectrum) {
    // The factors are at most 2^26 and 2^20, so the product fits in 64 bits but not in an int,
    // hence the casts. Ten members of 1000 values in 2 groups are then estimated at 10 * (2000 * 4
    // + 256) = 82560 bytes.
    const unsigned long long per_member = static_cast<unsigned long long>(g.values) *
                                          static_cast<unsigned long long>(g.groups);
    if (per_member > (1ULL << 26))
      fail(stmt + ": more than " + std::to_string(1 << 26) + " values in a member");
    bytes = static_cast<unsigned long long>(g.members) * (per_member * 4 + 256);
  }
  if (kind == gen_kind::image) {
    // Widened before multiplying, since the largest allowed sides and bpp give 2^34. A 640 by 480
    // image with bpp 2 comes to 614400 bytes.
    const unsigned long long len = static_cast<unsigned long long>(g.width) *
                                   static_cast<unsigned long long>(g.height) *
                                   static_cast<unsigned long long>(g.bpp);
    if (len > static_cast<unsigned long long>(max_frame_bytes))
      fail(stmt + ": a frame of " + std::to_string(len) + " bytes is above the limit of " +
           std::to_string(max_frame_bytes) + " bytes");
    bytes = len;
  }
  generated_part& p = model.generated.back();
  // Without a count option there is one channel with the bare name. "count 1" also makes one
  // channel, but its name gets the number 0.
  const std::size_t n = count == 0 ? 1 : static_cast<std::size_t>(count);
  if (p.channels.size() + n > max_gen_channels)
    fail(stmt + ": more than " + std::to_string(max_gen_channels) + " channels in a generated part");
  gen_bytes_ += bytes * n;
  if (gen_bytes_ > max_gen_event_bytes)
    fail(stmt + ": the data of one generated event would exceed " +
         std::to_string(max_gen_event_bytes >> 20) + " MiB");
  const std::string suffix = sub >= 0 ? ":" + std::to_string(sub) : std::string();
  for (std::size_t k = 0; k < n; ++k) {
    // With name CH, count 2 and sub 3, the full names are CH0:3 and CH1:3. g serves as a template:
    // each copy differs in its full name alone.
    g.full_name = (count == 0 ? name : name + std::to_string(k)) + suffix;
    p.channels.push_back(g);
  }
}

void parser::gen_faults(args& a) {
  // The type is written with its namespace because inside the class the plain name means this
  // method. The reference is to the current part, so a further gen-faults line changes the rates
  // it names and keeps the others.
  standin::gen_faults& f = model.generated.back().faults;
  if (a.done()) fail("gen-faults: needs at least one fault and its rate");
  while (!a.done()) {
    static constexpr struct {
      std::string_view name;
      double standin::gen_faults::*rate;
    } faults[] = {
        {"missing-frame", &standin::gen_faults::missing_frame},
        {"failed-query", &standin::gen_faults::failed_query},
        {"bad-status", &standin::gen_faults::bad_status},
        {"nan", &standin::gen_faults::nan},
    };
    const std::string& o = a.word("fault");
    double* rate = nullptr;
    for (const auto& e : faults)
      if (e.name == o) rate = &(f.*e.rate);
    if (!rate) a.unknown_option(o);
    const std::string& tok = a.word(o);
    const float r = to_float(tok, a.where(o));
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(r >= 0.0f && r <= 1.0f))
      fail("gen-faults: " + o + ": the rate " + show(tok) + " is not between 0 and 1");
    *rate = static_cast<double>(r);
  }
}

}  // namespace standin::run_file
