// Generated events. Each (event, channel) pair has two random streams of its
// own, one for the data and one for the faults, both derived from the part's
// seed: an event can be made alone, in any order, and switching faults on
// does not change the data of the events.
#include "generator.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <vector>

namespace standin {

namespace {

// Makes the events of a run's generated parts on demand and merges them with the explicit ones.
// event_source::next chooses the source, generate_event derives number and time from the event's
// place in its part, and fill_channel draws the data of each channel. Event and channel objects
// are reused, so these functions must reset each field a query may read. The order of draws within
// a stream is part of the result: adding, removing or moving one changes the later values of that
// event and channel.
uint64_t mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// splitmix64.
class random_stream {
 public:
  random_stream(uint64_t seed, uint64_t event, uint64_t channel, uint64_t salt)
      : s_(mix(mix(seed ^ salt) ^ (mix(event) + channel))) {}

  uint64_t next() { return mix(s_ += 0x9E3779B97F4A7C15ull); }

  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
  // A rate of 0 draws nothing, so switching one fault on shifts the later draws of the fault
  // stream, though not those of the data stream.
  bool chance(double p) { return p > 0 && unit() < p; }

 private:
  uint64_t s_;
};

constexpr uint64_t data_salt = 0x64617461ull;  // "data"
constexpr uint64_t fault_salt = 0x6661756Cull;  // "faul"

float value(random_stream& r, random_stream& f, const gen_channel& g, double nan_rate) {
  // Drawn before the fault test, so a NaN uses up the same data draw as the number it replaces.
  // With lo 10, hi 20 and u 0.25 the result is 12.5.
  const double u = r.unit();
  if (f.chance(nan_rate)) return std::numeric_limits<float>::quiet_NaN();
  return static_cast<float>(static_cast<double>(g.lo) +
                            (static_cast<double>(g.hi) - static_cast<double>(g.lo)) * u);
}

// Pixels below 2^bits, stored with the most significant byte first (a
// two-byte pixel is read after the plug-in's byte swap).
void fill_pixels(std::vector<unsigned char>& px, const gen_channel& g, random_stream& r) {
  const std::size_t n = static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.height);
  const int bpp = g.bpp;
  px.resize(n * static_cast<std::size_t>(bpp));
  unsigned char* p = px.data();
  // Shifting a 64-bit value by 64 is undefined, hence the separate case; 12 bits give the mask
  // 0xFFF.
  const uint64_t mask = g.bits >= 64 ? UINT64_MAX : (uint64_t{1} << g.bits) - 1;
  if (bpp == 1) {
    // Copies the mask into all eight bytes, so one draw yields eight pixels: 4 bits give 0x0F in
    // each. The mask must fit in a byte, or the copies would run into each other.
    const uint64_t lanes = mask * 0x0101010101010101ull;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
      const uint64_t w = r.next() & lanes;
      std::memcpy(p + k, &w, 8);
    }
    // One more draw covers the up to seven pixels left over, and it is made even when none are
    // left.
    uint64_t w = r.next() & lanes;
    for (; k < n; ++k, w >>= 8) p[k] = static_cast<unsigned char>(w);
    return;
  }
  if (bpp == 2) {
    const uint64_t lanes = mask * 0x0001000100010001ull;
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
      const uint64_t w = r.next() & lanes;
      for (int j = 0; j < 4; ++j) {
        // v can still carry bits of the higher lanes; the casts to one byte drop them. A pixel
        // 0x0ABC is stored as 0A, BC.
        const auto v = static_cast<unsigned>(w >> (16 * j));
        p[2 * (k + j)] = static_cast<unsigned char>(v >> 8);
        p[2 * (k + j) + 1] = static_cast<unsigned char>(v);
      }
    }
    for (; k < n; ++k) {
      const auto v = static_cast<unsigned>(r.next() & mask);
      p[2 * k] = static_cast<unsigned char>(v >> 8);
      p[2 * k + 1] = static_cast<unsigned char>(v);
    }
    return;
  }
  // Other sizes take one draw per pixel. With 4 bytes the shifts are 24, 16, 8 and 0, so the
  // highest byte comes first.
  for (std::size_t k = 0; k < n; ++k) {
    const uint64_t v = r.next() & mask;
    for (int j = 0; j < bpp; ++j)
      p[k * static_cast<std::size_t>(bpp) + static_cast<std::size_t>(j)] =
          static_cast<unsigned char>(v >> (8 * (bpp - 1 - j)));
  }
}

template <class T>
void release(std::vector<T>& v) {
  // clear() would keep the memory, while swapping with an empty vector frees it. This matters when
  // a reused channel changes its kind.
  if (v.capacity() != 0) std::vector<T>().swap(v);
}

void fill_channel(const generated_part& part, const gen_channel& g, uint64_t k, uint64_t c,
                  uint64_t number, uint32_t tup, uint32_t tlow, channel_data& ch) {
  random_stream r(part.seed, k, c, data_salt);
  random_stream f(part.seed, k, c, fault_salt);
  const gen_faults& faults = part.faults;

  ch.full_name.assign(g.full_name);
  ch.chan_name.assign(g.full_name);
  // Indexed by the value of gen_kind, so the entries must follow the order of that enum.
  static constexpr int types[] = {1, 2, 2, 3, 4, 5};
  ch.type = types[static_cast<int>(g.kind)];
  ch.block = server_block{};
  ch.block.tup = tup;
  ch.block.tlow = tlow;
  ch.block.pulse = number;
  ch.info_fails = false;
  ch.chan_status = f.chance(faults.bad_status) ? 1 : 0;
  ch.data_length = 0;

  value_data& v = ch.values;
  v.single = g.kind == gen_kind::single;
  v.value = v.single ? value(r, f, g, faults.nan) : 0.0f;
  v.count.reset();
  if (g.kind == gen_kind::nv) {
    v.entries.resize(static_cast<std::size_t>(g.entries));
    // Entry 12 is named "E12". The 24 bytes hold the letter and the up to 20 digits of a 64-bit
    // number; to_chars writes no terminator, so the end pointer bounds the copy.
    char name[24] = {'E'};
    for (std::size_t e = 0; e < v.entries.size(); ++e) {
      nv_entry& n = v.entries[e];
      n.name.assign(name, std::to_chars(name + 1, name + sizeof name, e).ptr);
      n.has_name = true;
      n.value = value(r, f, g, faults.nan);
    }
  } else {
    release(v.entries);
  }

  spectrum_data& s = ch.spectrum;
  s.nmemb.reset();
  s.roi.present = false;  // the block itself is never read then
  s.roi.fails = false;
  if (g.kind == gen_kind::spectrum) {
    s.members.resize(static_cast<std::size_t>(g.members));
    const std::size_t n = static_cast<std::size_t>(g.values) * static_cast<std::size_t>(g.groups);
    for (spectrum_member& m : s.members) {
      // A failing member is still filled below, so the data stream stays in step for the members
      // after it.
      m.fails = f.chance(faults.failed_query);
      m.start = 0.0f;
      m.inc = 1.0f;
      m.ndata = g.values;
      m.groups = g.groups;
      m.group_inc = 0.0f;
      m.has_stat = g.stat_mask != 0;
      m.stat = kvo3_spect_statistics_2010{};
      m.stat.mask = g.stat_mask;
      // Only statistics whose bit is set take a draw: mask 5 fills val[0] and val[2].
      for (int j = 0; j < 32; ++j)
        if (g.stat_mask & (1u << j)) m.stat.val[j] = value(r, f, g, faults.nan);
      m.values.resize(n);
      for (float& x : m.values) x = value(r, f, g, faults.nan);
    }
  } else {
    release(s.members);
  }

  frame_data& fr = ch.frame;
  fr.par = image_par{};
  fr.xstart = fr.ystart = 0;
  fr.xinc = fr.yinc = 1;
  fr.nx = fr.ny = 0;
  fr.size_result.reset();
  fr.header = kvo3_image_ext_frame_head{};
  if (g.kind == gen_kind::image) {
    const int length = g.width * g.height * g.bpp;  // checked by the parser
    fr.par.fails = f.chance(faults.missing_frame);
    // Masking keeps the frame number from turning negative when k exceeds the int range.
    fr.par.nframe = static_cast<int>(k & INT_MAX);
    fr.par.bpp = g.bpp;
    fr.par.length = length;
    fr.nx = g.width;
    fr.ny = g.height;
    // The simulated failure is a size result one byte off the frame's length.
    if (f.chance(faults.failed_query)) fr.size_result = length + 1;
    fr.header.width = g.width;
    fr.header.height = g.height;
    fr.header.bpp = g.bpp;
    fr.header.length = length;
    fr.header.frame = static_cast<unsigned>(k);
    fr.header.event = static_cast<unsigned>(number);
    fill_pixels(fr.pixels, g, r);
  } else {
    release(fr.pixels);
  }

  ch.eqdata.fails = g.kind == gen_kind::eqdata && f.chance(faults.failed_query);
}

}  // namespace

void generate_event(const generated_part& part, uint64_t k, event_data& ev) {
  const uint64_t number = part.first + k * part.step;
  // Widened to 64 bits before multiplying. A start of 5 s and 900000 us with a period of 200000
  // gives 6100000 at k = 1, split below into 6 and 100000.
  const uint64_t usec = uint64_t{part.tup} * 1000000u + part.tlow + k * part.period;
  ev.generation = part.generation;
  ev.info_fails = false;
  ev.number = number;
  ev.type = part.type;
  ev.length = 0;
  ev.tup = static_cast<uint32_t>(usec / 1000000u);
  ev.tlow = static_cast<uint32_t>(usec % 1000000u);
  ev.status = 0;
  ev.blocks = 0;
  ev.image_block.reset();
  ev.fast_block.reset();
  // Channels that survive the resize keep their buffers, which saves allocations from event to
  // event.
  ev.channels.resize(part.channels.size());
  for (std::size_t c = 0; c < part.channels.size(); ++c)
    fill_channel(part, part.channels[c], k, c, number, ev.tup, ev.tlow, ev.channels[c]);
}

uint64_t event_total(const run_model& m) {
  uint64_t n = m.events.size();
  for (const generated_part& p : m.generated) n += p.count;
  return n;
}

// A part is due once as many explicit events have gone out as its position says. With three
// explicit events and a part of two at position 1, the order is explicit, two generated, then two
// explicit. Only the current part is examined, so parts must be sorted by position. Null marks the
// end.
event_data* event_source::next() {
  while (part_ < m_.generated.size() && m_.generated[part_].position <= explicit_) {
    const generated_part& p = m_.generated[part_];
    if (k_ < p.count) {
      generate_event(p, k_++, scratch_);
      // The same buffer is returned for each generated event, so the pointer is good only until
      // the next call.
      return &scratch_;
    }
    // Reached at once for a part with count 0; the loop then tries the next part from its first
    // event.
    ++part_;
    k_ = 0;
  }
  if (explicit_ < m_.events.size()) return &m_.events[explicit_++];
  return nullptr;
}

}  // namespace standin
