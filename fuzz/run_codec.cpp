/*
 * Turns fuzz bytes into a whole-run case and back. One set of codec templates describes the byte
 * layout for both directions: case_codec calls the event, channel and section codecs below it,
 * with a byte_reader in decode and a byte_writer in encode, so the order of the io calls is the
 * format. Values that only an existing case can supply, such as list lengths and section bits, are
 * worked out under !IO::decoding and then passed through io like other fields. bound_for_speed is
 * a separate step on a decoded case, and the word functions convert between option words and
 * codes.
 */
#include "run_codec.h"

#include <bit>
#include <cstdlib>
#include <string_view>

#include "fuzz_io.h"

namespace fuzzrun {

// An index here is the code byte of a stored input, so reordering changes what kept inputs mean.
// Appending does too: with 20 entries, code 20 is the first that stands for "-fti" with a list.
const char* const vocabulary[] = {
    "-out",    "t.txt",     "-zerocheck", "-imbin", "-evstat", "-nodump", "-dumpall",
    "-nostat", "-nonvn",    "-hdf5",      "-xdump", "d.xml",   "-imdump", "img",
    "nodir/x", "/dev/full", "-fti",       "-",      "x-y",     "-OUT",
};
// Has to be computed beside the definition, as the header declares the array without a bound.
const std::size_t vocabulary_size = sizeof vocabulary / sizeof vocabulary[0];

namespace {

// Limits of the codec: they keep one fuzz case small and fast.
constexpr std::size_t max_words = 16;
constexpr std::size_t max_list = 64;
constexpr std::size_t max_channels = 12;
constexpr std::size_t max_name = 300;  // beyond the plug-in's 255-character buffers
constexpr std::size_t max_descriptors = 8;
constexpr std::size_t max_event_channels = 12;
constexpr std::size_t max_nv_entries = 8;
constexpr std::size_t max_nv_name = 79;  // the host's entries hold 80 bytes
constexpr std::size_t max_members = 4;
constexpr std::size_t max_values = 64;
constexpr std::size_t max_roi_values = 16;
constexpr std::size_t max_pixels = 4096;

// Sections of a channel's data, one bit each.
enum : uint8_t {
  // These bits are stored in the input, so their values are part of the format. Bits 64 and 128
  // select nothing when decoded.
  sec_values = 1,
  sec_spectrum = 2,
  sec_roi = 4,
  sec_frame = 8,
  sec_header = 16,
  sec_eqdata = 32,
};

// A negative sub means no suffix: "T" with -1 stays "T", with 0 it becomes "T:0".
std::string full_name(const standin::channel_entry& e) {
  return e.sub < 0 ? e.name : e.name + ":" + std::to_string(e.sub);
}

// No field is limited here, so lengths and counts may be negative or huge.
template <class IO>
void block_codec(IO& io, standin::server_block& b) {
  io.flag(b.fails);
  io.u32(b.tup);
  io.u32(b.tlow);
  io.i32(b.length);
  io.u64(b.pulse);
  io.i32(b.mask);
  io.i32(b.status);
  io.i32(b.items);
}

// Data types -1 to 6 take one byte; any other value follows in four.
template <class IO>
void type_codec(IO& io, int& type) {
  // Type -1 is stored as 0 and 6 as 7. Encoding writes 255 for other types, while decoding takes
  // any byte from 8 up as the sign that four more follow.
  uint8_t t = (type >= -1 && type <= 6) ? static_cast<uint8_t>(type + 1) : 255;
  io.u8(t);
  if (t < 8)
    type = t - 1;
  else
    io.i32(type);
}

// ndata and groups are coded apart from the values, so a member may announce more or fewer values
// than it holds.
template <class IO>
void member_codec(IO& io, standin::spectrum_member& m) {
  io.flag(m.fails);
  io.f32(m.start);
  io.f32(m.inc);
  io.i32(m.ndata);
  io.i32(m.groups);
  io.f32(m.group_inc);
  io.flag(m.has_stat);
  if (m.has_stat) {
    io.u32(m.stat.mask);
    // Only statistics whose mask bit is set are stored: mask 5 is followed by val[0] and val[2].
    // The mask must therefore come first.
    for (int j = 0; j < 32; ++j)
      if ((m.stat.mask >> j & 1u) != 0) io.f32(m.stat.val[j]);
  }
  fuzzio::list(io, m.values, max_values, [&](float& v) { io.f32(v); });
}

template <class IO>
void roi_codec(IO& io, standin::roi_data& r) {
  // The section bit already says that the region exists, so no flag is stored for it; decoding
  // sets it here.
  r.present = true;
  kvo3_image_roi1& b = r.block;
  io.flag(r.fails);
  io.i32(b.roi_param.w);
  io.i32(b.roi_param.h);
  io.f32(b.stat.stat1.mean);
  io.f32(b.stat.stat1.max);
  io.f32(b.stat.stat1.cofm);
  io.f32(b.stat.stat1.sig);
  io.f32(b.stat.start1);
  io.f32(b.stat.inc1);
  io.i32(b.stat.ndata1);
  std::size_t n = 0;
  // Drops trailing zeros: 0, 1.5, 0, 0 gives n = 2. Comparing bit patterns keeps a trailing -0.0,
  // which a float comparison would lose.
  if constexpr (!IO::decoding) {
    for (std::size_t k = 0; k < KVO3_ROI_MAX_DATA; ++k)
      if (std::bit_cast<uint32_t>(b.stat.data1[k]) != 0) n = k + 1;
  }
  io.count(n, max_roi_values);
  for (std::size_t k = 0; k < n; ++k) io.f32(b.stat.data1[k]);
}

template <class IO>
void frame_codec(IO& io, standin::frame_data& f) {
  io.flag(f.par.fails);
  io.i32(f.par.nframe);
  io.i32(f.par.compr);
  io.i32(f.par.bpp);
  io.i32(f.par.length);
  io.i32(f.xstart);
  io.i32(f.xinc);
  io.i32(f.nx);
  io.i32(f.ystart);
  io.i32(f.yinc);
  io.i32(f.ny);
  fuzzio::maybe(io, f.size_result, [&](int& v) { io.i32(v); });
  // The text codec works on a string, so the pixels pass through one and are copied back, which
  // matters when decoding.
  std::string px(f.pixels.begin(), f.pixels.end());
  io.text(px, max_pixels);
  f.pixels.assign(px.begin(), px.end());
}

template <class IO>
void channel_codec(IO& io, const standin::run_model& m, standin::channel_data& c) {
  // A channel that matches an entry of the run's list is stored as its index, which lets short
  // inputs hit real channels. 255 says that no entry matched, so the search stops before that
  // index. In decoding, any index past the list means that a free name follows.
  uint8_t ref = 255;
  if constexpr (!IO::decoding) {
    for (std::size_t k = 0; k < m.channels.size() && k < 255; ++k)
      if (m.channels[k].has_name && full_name(m.channels[k]) == c.full_name) {
        ref = static_cast<uint8_t>(k);
        break;
      }
  }
  io.u8(ref);
  if (ref < m.channels.size())
    c.full_name = full_name(m.channels[ref]);
  else
    io.text(c.full_name, max_name);
  type_codec(io, c.type);
  block_codec(io, c.block);
  io.flag(c.info_fails);
  io.i32(c.chan_status);
  io.i32(c.data_length);
  bool own_name = !c.chan_name.empty();
  io.flag(own_name);
  if (own_name) io.text(c.chan_name, max_name);

  // Encoding derives the bits from what the channel holds; decoding reads them. A section left out
  // costs no bytes and keeps its default values.
  uint8_t sections = 0;
  if constexpr (!IO::decoding) {
    const standin::value_data& v = c.values;
    if (v.single || v.value != 0.0f || !v.entries.empty() || v.count) sections |= sec_values;
    if (c.spectrum.nmemb || !c.spectrum.members.empty()) sections |= sec_spectrum;
    if (c.spectrum.roi.present) sections |= sec_roi;
    // A frame with readable parameters is kept even if it has no pixels, and a size result alone
    // is enough too.
    if (!c.frame.par.fails || !c.frame.pixels.empty() || c.frame.nx != 0 || c.frame.ny != 0 ||
        c.frame.size_result)
      sections |= sec_frame;
    // A bytewise comparison works because the header holds only four-byte fields, with no padding
    // between them.
    const kvo3_image_ext_frame_head zero{};
    if (std::memcmp(&c.frame.header, &zero, sizeof zero) != 0) sections |= sec_header;
    if (c.eqdata.fails) sections |= sec_eqdata;
  }
  io.u8(sections);
  if (sections & sec_values) {
    standin::value_data& v = c.values;
    io.flag(v.single);
    io.f32(v.value);
    fuzzio::list(io, v.entries, max_nv_entries, [&](standin::nv_entry& e) {
      io.flag(e.has_name);
      io.text(e.name, max_nv_name);
      io.f32(e.value);
    });
    fuzzio::maybe(io, v.count, [&](int& n) { io.i32(n); });
  }
  if (sections & sec_spectrum) {
    fuzzio::maybe(io, c.spectrum.nmemb, [&](int& n) { io.i32(n); });
    fuzzio::list(io, c.spectrum.members, max_members,
                 [&](standin::spectrum_member& mem) { member_codec(io, mem); });
  }
  if (sections & sec_roi) roi_codec(io, c.spectrum.roi);
  if (sections & sec_frame) frame_codec(io, c.frame);
  if (sections & sec_header) io.raw(&c.frame.header, sizeof c.frame.header);
  // This section has no bytes of its own: its bit is the whole information.
  if (sections & sec_eqdata) c.eqdata.fails = true;
}

// Needs the run's generation and channel list to be complete in m.
template <class IO>
void event_codec(IO& io, const standin::run_model& m, standin::event_data& e) {
  // 0: the run's generation, 1: 2010, 2: 2024.
  uint8_t gen = e.generation == m.generation ? 0 : (e.generation == 2024 ? 2 : 1);
  io.u8(gen);
  // Makes every byte valid, for example 5 counts as 2. An event may thus differ in generation from
  // its run.
  gen %= 3;
  e.generation = gen == 0 ? m.generation : (gen == 2 ? 2024 : 2010);
  io.flag(e.info_fails);
  io.u64(e.number);
  io.i32(e.type);
  io.u32(e.length);
  io.u32(e.tup);
  io.u32(e.tlow);
  io.i32(e.status);
  io.i32(e.blocks);
  fuzzio::maybe(io, e.image_block, [&](standin::server_block& b) { block_codec(io, b); });
  fuzzio::maybe(io, e.fast_block, [&](standin::server_block& b) { block_codec(io, b); });
  fuzzio::list(io, e.channels, max_event_channels,
               [&](standin::channel_data& c) { channel_codec(io, m, c); });
}

// The generation and channels must precede the events, whose codecs look them up in the model.
template <class IO>
void case_codec(IO& io, fuzz_case& c) {
  fuzzio::list(io, c.words, max_words, [&](word_item& w) {
    io.u8(w.code);
    if (w.code >= vocabulary_size) io.text(w.list, max_list);
  });
  io.i32(c.nbunch);
  io.i32(c.outmode);

  standin::run_model& m = c.model;
  bool g2024 = m.generation == 2024;
  io.flag(g2024);
  m.generation = g2024 ? 2024 : 2010;
  fuzzio::list(io, m.channels, max_channels, [&](standin::channel_entry& e) {
    io.flag(e.has_name);
    io.text(e.name, max_name);
    io.i32(e.sub);
  });
  // These optional counts are coded apart from the lists, so they can contradict them.
  fuzzio::maybe(io, m.channel_count, [&](int& n) { io.i32(n); });
  fuzzio::maybe(io, m.events_count, [&](int& n) { io.i32(n); });
  io.i32(m.empty_events);
  // An absent descriptor list and an empty one are different cases. 255 bytes plus the terminator
  // fill the host's daq_name.
  fuzzio::maybe(io, m.descriptors, [&](std::vector<std::string>& d) {
    fuzzio::list(io, d, max_descriptors, [&](std::string& s) { io.text(s, 255); });
  });
  fuzzio::list(io, m.events, max_events, [&](standin::event_data& e) { event_codec(io, m, e); });
}

bool has_dash(std::string_view w) { return w.find('-') != std::string_view::npos; }

// Brings a count above `max` back into 0..max, keeping variety.
template <class T>
void wrap_above(T& v, T max) {
  // With max 1024, 1500 becomes 1500 % 1025 = 475. Negative values pass unchanged.
  if (v > max) v = v % (max + 1);
}

// The same for a magnitude, keeping the sign.
void wrap_magnitude(int& v, int max) {
  // The remainder takes the sign of v: with max 1024, -1500 becomes -475.
  if (v > max || v < -max) v = v % (max + 1);
}

}  // namespace

fuzz_case decode(const uint8_t* data, std::size_t size) {
  fuzzio::byte_reader in(data, size);
  fuzz_case c;
  case_codec(in, c);
  return c;
}

// Takes a copy because the codecs also assign to the fields they write.
std::vector<uint8_t> encode(fuzz_case c) {
  fuzzio::byte_writer out;
  case_codec(out, c);
  return out.out;
}

// On false, items keeps the words converted before the unknown one.
bool items_from_words(const std::vector<std::string>& words, std::vector<word_item>& items) {
  items.clear();
  for (std::size_t k = 0; k < words.size(); ++k) {
    // An "-fti" that is last, or is followed by a word with a dash, goes through the vocabulary
    // lookup instead.
    if (words[k] == "-fti" && k + 1 < words.size() && !has_dash(words[k + 1])) {
      items.push_back({static_cast<uint8_t>(vocabulary_size), words[k + 1]});
      ++k;
      continue;
    }
    std::size_t code = 0;
    while (code < vocabulary_size && words[k] != vocabulary[code]) ++code;
    if (code == vocabulary_size) return false;
    items.push_back({static_cast<uint8_t>(code), {}});
  }
  return true;
}

std::vector<std::string> words_of(const std::vector<word_item>& items) {
  std::vector<std::string> words;
  for (const word_item& w : items) {
    if (w.code < vocabulary_size) {
      words.emplace_back(vocabulary[w.code]);
    } else {
      words.emplace_back("-fti");
      words.push_back(w.list);
    }
  }
  // Runs over the finished words because "-fti" can also come from the vocabulary, with any item
  // after it: codes 16 and 5 give "-fti", "_nodump". Of two "-fti" in a row the second becomes
  // "_fti", so the word after it stays as it is.
  for (std::size_t k = 0; k + 1 < words.size(); ++k) {
    if (words[k] != "-fti") continue;
    for (char& ch : words[k + 1])
      if (ch == '-') ch = '_';
  }
  return words;
}

void bound_for_speed(fuzz_case& c) {
  // With these flags every value of a member is fetched, so the member
  // sizes are held too.
  bool every_value = false;
  bool xml = false;
  // Looks at the final words, not the codes: a "-dumpall" after "-fti" has become "_dumpall" and
  // does not count.
  for (const std::string& w : words_of(c.words)) {
    if (w == "-dumpall" || w == "-zerocheck") every_value = true;
    if (w == "-xdump") xml = true;
  }
  wrap_above(c.nbunch, 1024);
  // A sub-channel number is the first size of the entry's captured header
  // array, and the host's XML writer writes every record of it.
  if (xml)
    for (standin::channel_entry& e : c.model.channels) wrap_above(e.sub, 4096);
  for (standin::event_data& e : c.model.events) {
    for (standin::channel_data& ch : e.channels) {
      if (ch.values.count) wrap_above(*ch.values.count, 512);
      if (ch.spectrum.nmemb) wrap_above(*ch.spectrum.nmemb, 512);
      if (every_value) {
        for (standin::spectrum_member& m : ch.spectrum.members) {
          // Negative sizes keep their sign, so they still reach the plug-in.
          wrap_magnitude(m.ndata, 1024);
          wrap_magnitude(m.groups, 8);
        }
      }
      wrap_above(ch.frame.par.length, 65536);
    }
  }
}

}  // namespace fuzzrun
