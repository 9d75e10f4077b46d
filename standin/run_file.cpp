// Run-file parser: the line-oriented text format of docs/run-files.md into a
// run_model. Every error names its line; nothing in the input can make the
// parser loop without bound, recurse or overflow.
#include "run_file.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace standin {
namespace {

// Limits that keep a mistaken or hostile file from exhausting memory.
constexpr std::size_t max_text_bytes = std::size_t{1} << 30;  // whole file
constexpr int max_channels_per_line = 100000;                // one "channels" line
constexpr std::size_t max_channel_entries = 1000000;         // channel table
constexpr std::size_t max_channel_data = 100000;             // "chan" lines of the run
constexpr int max_frame_bytes = 64 << 20;                    // one frame
constexpr unsigned long long max_pixel_bytes = 512ULL << 20;  // all frames of the run
constexpr std::size_t max_nv_name = 79;                      // host stores 80 bytes
constexpr std::size_t max_descriptor_name = 255;             // daq_name is 256 bytes
constexpr int max_gen_count = 100000;                        // "count" of one gen-* line
constexpr std::size_t max_gen_channels = 100000;             // channels of one generated part
constexpr unsigned long long max_gen_event_bytes = 512ULL << 20;  // data of one generated event

struct failure {
  std::string message;
};

[[noreturn]] void fail(std::string message) { throw failure{std::move(message)}; }

// A token as it appears in a message: quoted, control and non-ASCII bytes as
// \xHH, cut after 60 bytes.
std::string show(std::string_view s) {
  std::string out = "'";
  std::size_t n = 0;
  for (char ch : s) {
    if (++n > 60) {
      out += "...";
      break;
    }
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += ch;
    }
  }
  out += "'";
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// ---------------------------------------------------------------- tokens

std::vector<std::string> tokenize(std::string_view ln) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = ln.size();
  while (true) {
    while (i < n && is_blank(ln[i])) ++i;
    if (i >= n || ln[i] == '#') break;
    std::string tok;
    if (ln[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        const char c = ln[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          tok += c;
          continue;
        }
        if (i >= n) fail("unterminated quoted text (lone backslash at the line end)");
        const char e = ln[i++];
        switch (e) {
          case '"': tok += '"'; break;
          case '\\': tok += '\\'; break;
          case 't': tok += '\t'; break;
          case 'n': tok += '\n'; break;
          case 'x': {
            const int hi = i < n ? hex_value(ln[i]) : -1;
            const int lo = i + 1 < n ? hex_value(ln[i + 1]) : -1;
            if (hi < 0 || lo < 0) fail("\\x in quoted text needs two hex digits");
            if (hi == 0 && lo == 0) fail("\\x00 in quoted text: texts cannot hold a NUL byte");
            tok += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
          }
          default:
            fail("unknown escape \\" + std::string(1, e) +
                 " in quoted text (use \\\" \\\\ \\t \\n or \\xHH)");
        }
      }
      if (!closed) fail("unterminated quoted text");
      if (i < n && !is_blank(ln[i]) && ln[i] != '#')
        fail("text right after a closing quote (separate tokens with blanks)");
    } else {
      while (i < n && !is_blank(ln[i]) && ln[i] != '#') {
        if (ln[i] == '"') fail("'\"' inside a token (quote the whole token)");
        tok += ln[i++];
      }
    }
    out.push_back(std::move(tok));
  }
  return out;
}

// ---------------------------------------------------------------- numbers

enum class scan { ok, syntax, range };

struct integer {
  bool neg = false;
  bool hex = false;
  uint64_t mag = 0;
};

// [-] then decimal digits or 0x/0X and hex digits; magnitude up to 2^64-1.
scan scan_integer(std::string_view s, integer& v) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    v.neg = true;
    ++i;
  }
  if (s.size() - i >= 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    v.hex = true;
    i += 2;
  }
  if (i >= s.size()) return scan::syntax;
  const uint64_t base = v.hex ? 16 : 10;
  bool over = false;
  for (; i < s.size(); ++i) {
    const int d = hex_value(s[i]);
    if (d < 0 || static_cast<uint64_t>(d) >= base) return scan::syntax;
    const auto du = static_cast<uint64_t>(d);
    if (v.mag > (UINT64_MAX - du) / base)
      over = true;
    else
      v.mag = v.mag * base + du;
  }
  return over ? scan::range : scan::ok;
}

[[noreturn]] void bad_integer(std::string_view tok, const std::string& where) {
  fail(where + ": expected an integer, got " + show(tok));
}

// int fields: decimal in int range, or an unsigned hex pattern up to
// 0xFFFFFFFF taken as the 32-bit two's-complement word.
int to_int(std::string_view tok, const std::string& where) {
  integer v;
  const scan r = scan_integer(tok, v);
  if (r == scan::syntax) bad_integer(tok, where);
  if (r == scan::ok) {
    if (!v.neg && v.mag <= static_cast<uint64_t>(INT_MAX)) return static_cast<int>(v.mag);
    if (v.neg && v.mag <= 2147483648ULL) return static_cast<int>(-static_cast<int64_t>(v.mag));
    if (!v.neg && v.hex && v.mag <= 0xFFFFFFFFULL)
      return static_cast<int>(static_cast<uint32_t>(v.mag));
  }
  fail(where + ": " + show(tok) + " is out of range for a 32-bit signed integer");
}

uint32_t to_u32(std::string_view tok, const std::string& where) {
  integer v;
  const scan r = scan_integer(tok, v);
  if (r == scan::syntax) bad_integer(tok, where);
  if (r == scan::ok && (!v.neg || v.mag == 0) && v.mag <= 0xFFFFFFFFULL)
    return static_cast<uint32_t>(v.mag);
  fail(where + ": " + show(tok) + " is out of range for an unsigned 32-bit integer");
}

uint64_t to_u64(std::string_view tok, const std::string& where) {
  integer v;
  const scan r = scan_integer(tok, v);
  if (r == scan::syntax) bad_integer(tok, where);
  if (r == scan::ok && (!v.neg || v.mag == 0)) return v.mag;
  fail(where + ": " + show(tok) + " is out of range for an unsigned 64-bit integer");
}

locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t{});
  return loc;
}

// What strtof accepts (in the C locale, whole token), or bits:HHHHHHHH.
float to_float(std::string_view tok, const std::string& where) {
  constexpr std::string_view prefix = "bits:";
  if (tok.substr(0, prefix.size()) == prefix) {
    const std::string_view h = tok.substr(prefix.size());
    if (h.size() != 8) fail(where + ": bits: needs exactly 8 hex digits, got " + show(tok));
    uint32_t u = 0;
    for (char c : h) {
      const int d = hex_value(c);
      if (d < 0) fail(where + ": bits: needs exactly 8 hex digits, got " + show(tok));
      u = (u << 4) | static_cast<uint32_t>(d);
    }
    return std::bit_cast<float>(u);
  }
  const std::string s(tok);
  // strtof would skip leading white space (possible in quoted text).
  if (s.empty() || s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r'))
    fail(where + ": expected a float, got " + show(tok));
  char* end = nullptr;
  const locale_t loc = c_locale();
  const float f = loc ? strtof_l(s.c_str(), &end, loc) : std::strtof(s.c_str(), &end);
  if (end != s.c_str() + s.size()) fail(where + ": expected a float, got " + show(tok));
  return f;
}

// ---------------------------------------------------------------- arguments

// The tokens of one statement after its keyword.
class args {
 public:
  args(const std::vector<std::string>& toks, std::string_view stmt)
      : toks_(toks), stmt_(stmt) {}

  const std::string& stmt() const { return stmt_; }
  bool done() const { return next_ >= toks_.size(); }
  std::size_t left() const { return toks_.size() - next_; }
  std::string where(std::string_view what) const {
    return stmt_ + ": " + std::string(what);
  }

  const std::string& word(std::string_view what) {
    if (done()) fail(where(what) + ": missing value");
    return toks_[next_++];
  }
  int int32(std::string_view what) { return to_int(word(what), where(what)); }
  uint32_t u32(std::string_view what) { return to_u32(word(what), where(what)); }
  uint64_t u64(std::string_view what) { return to_u64(word(what), where(what)); }
  float f32(std::string_view what) { return to_float(word(what), where(what)); }

  int int_in(std::string_view what, int lo, int hi) {
    const std::string& tok = word(what);
    const int v = to_int(tok, where(what));
    if (v < lo || v > hi)
      fail(where(what) + ": " + show(tok) + " is out of range (" + std::to_string(lo) +
           " to " + std::to_string(hi) + ")");
    return v;
  }

  int generation(std::string_view what) {
    const std::string& tok = word(what);
    const int g = to_int(tok, where(what));
    if (g != 2010 && g != 2024) fail(where(what) + ": must be 2010 or 2024, got " + show(tok));
    return g;
  }

  void time(std::string_view what, uint32_t& up, uint32_t& low) {
    const std::string& tok = word(what);
    const std::size_t colon = tok.find(':');
    if (colon == std::string::npos)
      fail(where(what) + ": expected SEC:USEC, got " + show(tok));
    const std::string_view t(tok);
    up = to_u32(t.substr(0, colon), where(what) + " seconds");
    low = to_u32(t.substr(colon + 1), where(what) + " microseconds");
  }

  [[noreturn]] void unknown_option(const std::string& tok) const {
    fail(stmt_ + ": unknown option " + show(tok));
  }

  void end() const {
    if (!done()) fail(stmt_ + ": unexpected " + show(toks_[next_]) + " at the end of the line");
  }

 private:
  const std::vector<std::string>& toks_;
  std::string stmt_;
  std::size_t next_ = 1;
};

// ---------------------------------------------------------------- frame header

enum class field_kind { int32, uint32, real };

struct header_field {
  std::string_view name;
  field_kind kind;
  std::size_t offset;
};

#define KVO3_HF(f, k) header_field{#f, field_kind::k, offsetof(kvo3_image_ext_frame_head, f)}
constexpr header_field header_fields[] = {
    KVO3_HF(width, int32),         KVO3_HF(height, int32),        KVO3_HF(aoi_width, int32),
    KVO3_HF(aoi_height, int32),    KVO3_HF(x_start, int32),       KVO3_HF(y_start, int32),
    KVO3_HF(bpp, int32),           KVO3_HF(ebitpp, int32),        KVO3_HF(hbin, int32),
    KVO3_HF(vbin, int32),          KVO3_HF(source_format, int32), KVO3_HF(image_format, int32),
    KVO3_HF(frame, uint32),        KVO3_HF(event, uint32),        KVO3_HF(scale_x, real),
    KVO3_HF(scale_y, real),        KVO3_HF(image_rotation, real), KVO3_HF(fspare2, real),
    KVO3_HF(fspare3, real),        KVO3_HF(fspare4, real),        KVO3_HF(image_flags, int32),
    KVO3_HF(ispare2, int32),       KVO3_HF(ispare3, int32),       KVO3_HF(ispare4, int32),
    KVO3_HF(length, int32),
};
#undef KVO3_HF
static_assert(std::size(header_fields) == 25);

// Bits of the fields that frame and geometry lines fill by default.
constexpr unsigned hbit_width = 1u << 0, hbit_height = 1u << 1, hbit_bpp = 1u << 6,
                   hbit_length = 1u << 24;

// ---------------------------------------------------------------- parser

class parser {
 public:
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
  bool in_generated_ = false;       // after a "generate" line, until the next "event"
  unsigned long long gen_bytes_ = 0;  // data of one event of the current part
  std::unordered_set<std::string> event_chans_;  // full names of the current event
  std::size_t chan_lines_ = 0;
  unsigned long long pixel_total_ = 0;
  // State of the current channel.
  bool frame_given_ = false;
  unsigned header_set_ = 0;  // header fields given by a header line
  std::size_t pixel_cursor_ = 0;
};

void parser::statement(const std::vector<std::string>& toks) {
  if (toks.empty()) return;
  struct entry {
    std::string_view name;
    place where;
    void (parser::*run)(args&);
  };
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
        if (in_events_)
          fail(q + " is a run-level statement and must come before the first 'event' line");
        break;
      case place::event:
        break;
      case place::in_event:
        if (!in_events_) fail(q + " must follow an 'event' line");
        if (in_generated_)
          fail(q + " must follow an 'event' line, not a 'generate' part (start an 'event' first)");
        break;
      case place::data:
        if (!have_chan_)
          fail(q + " is a channel data line and must follow a 'chan' line of the same event");
        break;
      case place::generated:
        if (!in_generated_) fail(q + " must follow a 'generate' line");
        break;
    }
    args a(toks, kw);
    (this->*e.run)(a);
    return;
  }
  fail("unknown statement " + show(kw));
}

void parser::add_entry(channel_entry e) {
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
  if (!model.descriptors) model.descriptors.emplace();
  model.descriptors->push_back(name);
}

void parser::no_descriptors(args& a) {
  a.end();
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
  e.generation = model.generation;
  e.number = a.u64("number");
  while (!a.done()) {
    const std::string& o = a.word("option");
    if (o == "type")
      e.type = a.int32("type");
    else if (o == "time")
      a.time("time", e.tup, e.tlow);
    else if (o == "status")
      e.status = a.int32("status");
    else if (o == "gen")
      e.generation = a.generation("gen");
    else if (o == "length")
      e.length = a.u32("length");
    else if (o == "blocks")
      e.blocks = a.int32("blocks");
    else if (o == "info-fails")
      e.info_fails = true;
    else
      a.unknown_option(o);
  }
  one_generation(a, e.generation);
  model.events.push_back(std::move(e));
  in_events_ = true;
  have_chan_ = false;
  in_generated_ = false;
  event_chans_.clear();
}

void parser::block_line(args& a, std::optional<server_block>& slot) {
  server_block b;
  while (!a.done()) {
    const std::string& o = a.word("option");
    if (o == "time")
      a.time("time", b.tup, b.tlow);
    else if (o == "status")
      b.status = a.int32("status");
    else if (o == "pulse")
      b.pulse = a.u64("pulse");
    else if (o == "length")
      b.length = a.int32("length");
    else if (o == "mask")
      b.mask = a.int32("mask");
    else if (o == "items")
      b.items = a.int32("items");
    else if (o == "fails")
      b.fails = true;
    else
      a.unknown_option(o);
  }
  slot = b;
}

void parser::chan(args& a) {
  channel_data c;
  c.full_name = a.word("full name");
  c.type = a.int32("type");
  bool named = false;
  while (!a.done()) {
    const std::string& o = a.word("option");
    if (o == "pulse") {
      c.block.pulse = a.u64("pulse");
    } else if (o == "sb-time") {
      a.time("sb-time", c.block.tup, c.block.tlow);
    } else if (o == "sb-status") {
      c.block.status = a.int32("sb-status");
    } else if (o == "length") {
      c.block.length = a.int32("length");
    } else if (o == "mask") {
      c.block.mask = a.int32("mask");
    } else if (o == "items") {
      c.block.items = a.int32("items");
    } else if (o == "sb-fails") {
      c.block.fails = true;
    } else if (o == "status") {
      c.chan_status = a.int32("status");
    } else if (o == "info-fails") {
      c.info_fails = true;
    } else if (o == "name") {
      c.chan_name = a.word("name");
      named = true;
    } else if (o == "data-length") {
      c.data_length = a.int32("data-length");
    } else if (o == "imagepar") {
      image_par& p = c.frame.par;
      p.nframe = a.int32("imagepar nframe");
      p.compr = a.int32("imagepar compr");
      p.bpp = a.int32("imagepar bpp");
      p.length = a.int32("imagepar length");
      p.fails = false;
    } else if (o == "imagepar-fails") {
      c.frame.par.fails = true;
    } else {
      a.unknown_option(o);
    }
  }
  if (!named) c.chan_name = c.full_name;
  if (event_chans_.count(c.full_name))
    fail("chan: " + show(c.full_name) + " is already given in this event");
  if (chan_lines_ >= max_channel_data)
    fail("more than " + std::to_string(max_channel_data) + " 'chan' lines in the run");
  event_chans_.insert(c.full_name);
  model.events.back().channels.push_back(std::move(c));
  ++chan_lines_;
  have_chan_ = true;
  frame_given_ = false;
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
  ch().values.count = a.int32("count");
  a.end();
}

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
  spectrum_member m;
  m.fails = true;
  ch().spectrum.members.push_back(std::move(m));
}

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

void parser::stat(args& a) {
  spectrum_member& m = last_member(a);
  kvo3_spect_statistics_2010 s{};
  s.mask = a.u32("mask");
  int bit = -1;
  while (!a.done()) {
    do {
      ++bit;
    } while (bit < 32 && !(s.mask & (1u << bit)));
    if (bit >= 32)
      fail("stat: more values than set bits in the mask (" +
           std::to_string(std::popcount(s.mask)) + ")");
    s.val[bit] = a.f32("value");
  }
  m.has_stat = true;
  m.stat = s;
}

void parser::stat_all(args& a) {
  spectrum_member& m = last_member(a);
  kvo3_spect_statistics_2010 s{};
  s.mask = a.u32("mask");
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
  if (a.left() > KVO3_ROI_MAX_DATA)
    fail("roi: more than " + std::to_string(KVO3_ROI_MAX_DATA) + " values");
  for (std::size_t k = 0; !a.done(); ++k) s.data1[k] = a.f32("value");
  r.present = true;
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
  const std::string& len_tok = a.word("length");
  p.length = to_int(len_tok, a.where("length"));
  if (p.length > max_frame_bytes)
    fail("frame: length " + show(len_tok) + " is above the limit of " +
         std::to_string(max_frame_bytes) + " bytes");
  while (!a.done()) {
    const std::string& o = a.word("option");
    if (o == "nframe")
      p.nframe = a.int32("nframe");
    else if (o == "compr")
      p.compr = a.int32("compr");
    else
      a.unknown_option(o);
  }
  frame_data& f = ch().frame;
  const std::size_t size = p.length > 0 ? static_cast<std::size_t>(p.length) : 0;
  const unsigned long long total = pixel_total_ - f.pixels.size() + size;
  if (total > max_pixel_bytes)
    fail("frame: the frames of the run exceed " + std::to_string(max_pixel_bytes >> 20) +
         " MiB in total");
  f.pixels.assign(size, 0);
  pixel_total_ = total;
  f.par = p;
  if (!(header_set_ & hbit_bpp)) f.header.bpp = p.bpp;
  if (!(header_set_ & hbit_length)) f.header.length = p.length;
  frame_given_ = true;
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
  if (!frame_given_) fail(a.stmt() + ": needs a 'frame' line before it");
}

void parser::pixels(args& a) {
  need_frame(a);
  std::vector<unsigned char>& px = ch().frame.pixels;
  if (a.done()) fail("pixels: needs at least one byte");
  while (!a.done()) {
    const int b = a.int_in("byte", 0, 255);
    if (pixel_cursor_ >= px.size())
      fail("pixels: more bytes than the frame length (" + std::to_string(px.size()) + ")");
    px[pixel_cursor_++] = static_cast<unsigned char>(b);
  }
}

void parser::fill(args& a) {
  need_frame(a);
  std::vector<unsigned char>& px = ch().frame.pixels;
  const std::string& tok = a.word("pattern");
  if (tok == "ramp") {
    a.end();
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
    const std::size_t eq = tok.find('=');
    if (eq == std::string::npos) fail("header: expected FIELD=VALUE, got " + show(tok));
    const std::string_view name = std::string_view(tok).substr(0, eq);
    const std::string_view value = std::string_view(tok).substr(eq + 1);
    std::size_t k = 0;
    while (k < std::size(header_fields) && header_fields[k].name != name) ++k;
    if (k == std::size(header_fields)) fail("header: unknown field " + show(name));
    const header_field& f = header_fields[k];
    const std::string where = "header: " + std::string(f.name);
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
    header_set_ |= 1u << k;
  }
}

void parser::eqdata_fails(args& a) {
  a.end();
  ch().eqdata.fails = true;
}

void parser::generate(args& a) {
  generated_part p;
  p.position = model.events.size();
  p.generation = model.generation;
  p.count = static_cast<uint64_t>(a.int_in("count", 0, INT_MAX));
  while (!a.done()) {
    const std::string& o = a.word("option");
    if (o == "seed")
      p.seed = a.u64("seed");
    else if (o == "first")
      p.first = a.u64("first");
    else if (o == "step")
      p.step = a.u64("step");
    else if (o == "time")
      a.time("time", p.tup, p.tlow);
    else if (o == "period")
      p.period = a.u32("period");
    else if (o == "type")
      p.type = a.int32("type");
    else if (o == "gen")
      p.generation = a.generation("gen");
    else
      a.unknown_option(o);
  }
  one_generation(a, p.generation);
  if (p.count > 0 && p.step > 0 && (p.count - 1) > (UINT64_MAX - p.first) / p.step)
    fail("generate: the event numbers would exceed 18446744073709551615");
  model.generated.push_back(std::move(p));
  in_events_ = true;
  have_chan_ = false;
  in_generated_ = true;
  gen_bytes_ = 0;
}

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
      g.bits = 8 * g.bpp;
      break;
    default:
      break;
  }
  int count = 0;  // 0: one channel named NAME
  int sub = -1;
  while (!a.done()) {
    const std::string& o = a.word("option");
    if (o == "count") {
      count = a.int_in("count", 1, max_gen_count);
    } else if (o == "sub") {
      sub = a.int32("sub");
    } else if (o == "range" && kind != gen_kind::marker && kind != gen_kind::image &&
               kind != gen_kind::eqdata) {
      g.lo = a.f32("range low");
      g.hi = a.f32("range high");
      if (!std::isfinite(g.lo) || !std::isfinite(g.hi))
        fail(stmt + ": range: needs two finite floats");
    } else if (o == "groups" && kind == gen_kind::spectrum) {
      g.groups = a.int_in("groups", 1, 1 << 20);
    } else if (o == "stat" && kind == gen_kind::spectrum) {
      g.stat_mask = a.u32("stat");
    } else if (o == "bits" && kind == gen_kind::image) {
      g.bits = a.int_in("bits", 1, 8 * g.bpp);
    } else {
      a.unknown_option(o);
    }
  }
  if (kind == gen_kind::spectrum) {
    const unsigned long long per_member =
        static_cast<unsigned long long>(g.values) * static_cast<unsigned long long>(g.groups);
    if (per_member > (1ULL << 26))
      fail(stmt + ": more than " + std::to_string(1 << 26) + " values in a member");
    bytes = static_cast<unsigned long long>(g.members) * (per_member * 4 + 256);
  }
  if (kind == gen_kind::image) {
    const unsigned long long len = static_cast<unsigned long long>(g.width) *
                                   static_cast<unsigned long long>(g.height) *
                                   static_cast<unsigned long long>(g.bpp);
    if (len > static_cast<unsigned long long>(max_frame_bytes))
      fail(stmt + ": a frame of " + std::to_string(len) + " bytes is above the limit of " +
           std::to_string(max_frame_bytes) + " bytes");
    bytes = len;
  }
  generated_part& p = model.generated.back();
  const std::size_t n = count == 0 ? 1 : static_cast<std::size_t>(count);
  if (p.channels.size() + n > max_gen_channels)
    fail(stmt + ": more than " + std::to_string(max_gen_channels) +
         " channels in a generated part");
  gen_bytes_ += bytes * n;
  if (gen_bytes_ > max_gen_event_bytes)
    fail(stmt + ": the data of one generated event would exceed " +
         std::to_string(max_gen_event_bytes >> 20) + " MiB");
  const std::string suffix = sub >= 0 ? ":" + std::to_string(sub) : std::string();
  for (std::size_t k = 0; k < n; ++k) {
    g.full_name = (count == 0 ? name : name + std::to_string(k)) + suffix;
    p.channels.push_back(g);
  }
}

void parser::gen_faults(args& a) {
  standin::gen_faults& f = model.generated.back().faults;
  if (a.done()) fail("gen-faults: needs at least one fault and its rate");
  while (!a.done()) {
    const std::string& o = a.word("fault");
    double* rate = o == "missing-frame" ? &f.missing_frame
                   : o == "failed-query" ? &f.failed_query
                   : o == "bad-status"   ? &f.bad_status
                   : o == "nan"          ? &f.nan
                                         : nullptr;
    if (!rate) a.unknown_option(o);
    const std::string& tok = a.word(o);
    const float r = to_float(tok, a.where(o));
    if (!(r >= 0.0f && r <= 1.0f))
      fail("gen-faults: " + o + ": the rate " + show(tok) + " is not between 0 and 1");
    *rate = static_cast<double>(r);
  }
}

}  // namespace

bool parse_run_text(std::string_view text, const std::string& file_name, run_model& model,
                    parse_error& err) {
  err = parse_error{};
  err.file = file_name;
  if (text.size() > max_text_bytes) {
    err.message = "file too large (over 1 GiB)";
    return false;
  }
  int line_no = 0;
  try {
    parser p;
    std::size_t pos = 0;
    while (true) {
      const std::size_t nl = text.find('\n', pos);
      const std::string_view ln =
          text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      ++line_no;
      if (ln.find('\0') != std::string_view::npos) fail("NUL byte in the line");
      p.statement(tokenize(ln));
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    model = std::move(p.model);
    return true;
  } catch (const failure& f) {
    err.line = line_no;
    err.message = f.message;
  } catch (const std::bad_alloc&) {
    err.line = line_no;
    err.message = "out of memory";
  } catch (const std::exception& e) {
    err.line = line_no;
    err.message = e.what();
  }
  return false;
}

bool load_run_file(const std::string& path, run_model& model, parse_error& err) {
  err = parse_error{};
  err.file = path;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    err.message = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  std::string text;
  bool too_large = false;
  try {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
      if (text.size() + n > max_text_bytes) {
        too_large = true;
        break;
      }
      text.append(buf, n);
    }
  } catch (const std::exception&) {
    std::fclose(f);
    err.message = "out of memory while reading the file";
    return false;
  }
  const int read_errno = errno;
  const bool read_failed = std::ferror(f) != 0;
  std::fclose(f);
  if (too_large) {
    err.message = "file too large (over 1 GiB)";
    return false;
  }
  if (read_failed) {
    err.message = std::string("cannot read: ") + std::strerror(read_errno);
    return false;
  }
  return parse_run_text(text, path, model, err);
}

std::string format_error(const parse_error& err) {
  if (err.line > 0) return err.file + ":" + std::to_string(err.line) + ": " + err.message;
  return err.file + ": " + err.message;
}

}  // namespace standin
