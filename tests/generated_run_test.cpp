// Generated runs: the statements into the model, the generator's
// determinism, sizes and fault rates, the order of explicit and generated
// events, and the plug-in's output over a generated run against the same
// run written out explicitly.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "generator.h"
#include "plugin_harness.h"
#include "run_file.h"
#include "standin_host.h"
#include "test_support.h"

namespace {

using standin::event_data;
using standin::gen_kind;
using standin::generate_event;
using standin::run_model;

// Returns a value, so a parse failure is recorded with EXPECT and not ASSERT, which works only in
// functions returning void. The test then carries on with whatever the parser left in the model,
// so callers that index into it check the sizes first or use at() where that matters.
run_model parse_ok(const std::string& text) {
  run_model m;
  standin::parse_error e;
  EXPECT_TRUE(standin::parse_run_text(text, "t.run", m, e)) << standin::format_error(e);
  return m;
}

// An accepted text comes back as "(parsed)", so a missing error shows up as an ordinary string
// mismatch against the expected message.
std::string parse_error_text(const std::string& text) {
  run_model m;
  standin::parse_error e;
  if (standin::parse_run_text(text, "t.run", m, e)) return "(parsed)";
  return standin::format_error(e);
}

// Comparing patterns makes a NaN equal to itself and keeps -0 apart from +0, which == on floats
// would not do.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Every channel type at small sizes.
const char* const all_types =
    "generate 40 seed 11 first 500 step 3 time 1268654400:900000 period 250000 type 2\n"
    "gen-marker T\n"
    "gen-single V sub 2 range -5 5\n"
    "gen-nv N 3 count 2\n"
    "gen-spectrum S 2 4 groups 2 stat 0x80000005\n"
    "gen-image C 5 3 1 bits 4\n"
    "gen-image W 4 2 2 bits 12\n"
    "gen-image P 2 2 3\n"
    "gen-eqdata E\n";

// ---------------------------------------------------------------- statements

TEST(GeneratedPart, StatementsFillThePart) {
  // The faults line is appended after all_types and therefore belongs to the same generated part.
  // The explicit event in front gives the part a position other than 0.
  const run_model m = parse_ok(std::string("generation 2024\nevent 1\n") + all_types +
                               "gen-faults nan 0.25 missing-frame 1\n");
  ASSERT_EQ(m.events.size(), 1u);
  ASSERT_EQ(m.generated.size(), 1u);
  const standin::generated_part& p = m.generated[0];
  // One explicit event stands ahead of the part, hence position 1.
  EXPECT_EQ(p.position, 1u);
  EXPECT_EQ(p.count, 40u);
  EXPECT_EQ(p.seed, 11u);
  EXPECT_EQ(p.first, 500u);
  EXPECT_EQ(p.step, 3u);
  EXPECT_EQ(p.tup, 1268654400u);
  EXPECT_EQ(p.tlow, 900000u);
  EXPECT_EQ(p.period, 250000u);
  EXPECT_EQ(p.type, 2);
  EXPECT_EQ(p.generation, 2024);
  // Both 0.25 and 1 are exact in binary, so the rates can be compared with ==. A fault that the
  // statement does not name keeps the rate 0.
  EXPECT_EQ(p.faults.nan, 0.25);
  EXPECT_EQ(p.faults.missing_frame, 1.0);
  EXPECT_EQ(p.faults.failed_query, 0.0);
  std::vector<std::string> names;
  for (const auto& g : p.channels) names.push_back(g.full_name);
  // Eight statements give nine channels: "count 2" turns N into N0 and N1, and "sub 2" adds ":2"
  // to V. The indices below count these expanded channels, so S is 4, C is 5 and P is 7.
  EXPECT_EQ(names, (std::vector<std::string>{"T", "V:2", "N0", "N1", "S", "C", "W", "P", "E"}));
  EXPECT_EQ(p.channels[1].lo, -5.0f);
  EXPECT_EQ(p.channels[1].hi, 5.0f);
  EXPECT_EQ(p.channels[2].entries, 3);
  EXPECT_EQ(p.channels[4].members, 2);
  EXPECT_EQ(p.channels[4].values, 4);
  EXPECT_EQ(p.channels[4].groups, 2);
  EXPECT_EQ(p.channels[4].stat_mask, 0x80000005u);
  EXPECT_EQ(p.channels[5].bits, 4);
  EXPECT_EQ(p.channels[7].bits, 24);  // default: all bits of the pixel
}

// A part that names nothing but its count: events 1, 2, 3 of type 1,
// 0.1 s apart from time 0, of the run's generation, with no channels.
TEST(GeneratedPart, BareCountGivesNumberedEventsOfTheRun) {
  const run_model m = parse_ok("generation 2024\ngenerate 3\n");
  ASSERT_EQ(m.generated.size(), 1u);
  struct want {
    uint64_t number;
    uint32_t tup, tlow;
  };
  const want events[] = {{1, 0, 0}, {2, 0, 100000}, {3, 0, 200000}};
  for (uint64_t k = 0; k < 3; ++k) {
    event_data ev;
    generate_event(m.generated[0], k, ev);
    EXPECT_EQ(ev.generation, 2024) << k;
    EXPECT_EQ(ev.number, events[k].number) << k;
    EXPECT_EQ(ev.type, 1) << k;
    EXPECT_EQ(ev.tup, events[k].tup) << k;
    EXPECT_EQ(ev.tlow, events[k].tlow) << k;
    EXPECT_TRUE(ev.channels.empty()) << k;
  }
}

// One rejected run text with the full message it must produce, including file name and line.
struct error_case {
  const char* title;
  std::string text;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// error_case. Without it a failing case would be printed as raw bytes.
void PrintTo(const error_case& c, std::ostream* os) { *os << c.title; }

// The size cases sit just past their limits. 8192 x 8193 x 1 is 67117056 bytes, one row more than
// the 67108864 allowed. 4096 x 4096 x 4 is exactly 67108864, so a single frame passes, but nine of
// them make 576 MiB, above the 512 MiB for an event. Three numbers from 18446744073709551614 would
// end one past the largest 64-bit value. The rate "nan" needs its own case because it compares
// false with both bounds.
const error_case error_cases[] = {
    {"GenLineWithoutGenerate", "event 1\ngen-marker T\n", "t.run:2: 'gen-marker' must follow a 'generate' line"},
    {"ChanAfterGenerate", "event 1\ngenerate 2\nchan A 1\n",
     "t.run:3: 'chan' must follow an 'event' line, not a 'generate' part (start an 'event' first)"},
    {"DataLineAfterGenerate", "event 1\nchan A 2\ngenerate 2\nsingle 1\n",
     "t.run:4: 'single' is a channel data line and must follow a 'chan' line of the same event"},
    {"RunLevelAfterGenerate", "generate 2\nchannel A\n",
     "t.run:2: 'channel' is a run-level statement and must come before the first 'event' line"},
    {"NegativeCount", "generate -1\n", "t.run:1: generate: count: '-1' is out of range (0 to 2147483647)"},
    {"NumbersOverflow", "generate 3 first 18446744073709551614\n",
     "t.run:1: generate: the event numbers would exceed 18446744073709551615"},
    {"FrameTooLarge", "generate 1\ngen-image C 8192 8193 1\n",
     "t.run:2: gen-image: a frame of 67117056 bytes is above the limit of 67108864 bytes"},
    {"EventTooLarge", "generate 1\ngen-image C 4096 4096 4 count 9\n",
     "t.run:2: gen-image: the data of one generated event would exceed 512 MiB"},
    {"BitsAbovePixel", "generate 1\ngen-image C 2 2 1 bits 9\n",
     "t.run:2: gen-image: bits: '9' is out of range (1 to 8)"},
    {"BadBpp", "generate 1\ngen-image C 2 2 5\n", "t.run:2: gen-image: bpp: '5' is out of range (1 to 4)"},
    {"OptionOfAnotherType", "generate 1\ngen-marker T range 0 1\n", "t.run:2: gen-marker: unknown option 'range'"},
    {"RangeNotFinite", "generate 1\ngen-single V range 0 inf\n", "t.run:2: gen-single: range: needs two finite floats"},
    {"RateAboveOne", "generate 1\ngen-faults nan 1.5\n",
     "t.run:2: gen-faults: nan: the rate '1.5' is not between 0 and 1"},
    {"RateNotANumber", "generate 1\ngen-faults bad-status nan\n",
     "t.run:2: gen-faults: bad-status: the rate 'nan' is not between 0 and 1"},
    {"UnknownFault", "generate 1\ngen-faults fire 0.1\n", "t.run:2: gen-faults: unknown option 'fire'"},
    {"FaultsWithoutRate", "generate 1\ngen-faults\n", "t.run:2: gen-faults: needs at least one fault and its rate"},
};

class GeneratedPartError : public testing::TestWithParam<error_case> {};

TEST_P(GeneratedPartError, NamesTheLine) { EXPECT_EQ(parse_error_text(GetParam().text), GetParam().message); }

INSTANTIATE_TEST_SUITE_P(Table, GeneratedPartError, testing::ValuesIn(error_cases), harness::by_title());

// ---------------------------------------------------------------- generator

// The fields of an event that the plug-in can see, as text (floats by bits).
std::string dump(const event_data& ev) {
  // One line for the event, then one for each channel. Values, spectrum and frame are written
  // whatever the channel's type, so data left over in reused storage shows up as a difference.
  std::string s = harness::printf_text("%d %d %" PRIu64 " %d %u:%u %d\n", ev.generation, ev.info_fails, ev.number,
                                       ev.type, ev.tup, ev.tlow, ev.status);
  for (const auto& c : ev.channels) {
    s += harness::printf_text("%s %d %" PRIu64 " %u:%u %d %d|", c.full_name.c_str(), c.type, c.block.pulse, c.block.tup,
                              c.block.tlow, c.chan_status, c.block.fails);
    s += harness::printf_text("v%d %08X", c.values.single, bits(c.values.value));
    for (const auto& e : c.values.entries) s += " " + e.name + "=" + harness::printf_text("%08X", bits(e.value));
    for (const auto& m : c.spectrum.members) {
      s += harness::printf_text("|m%d %d %d %08X %08X %d", m.fails, m.ndata, m.groups, bits(m.start), bits(m.inc),
                                m.has_stat);
      // The statistics take part in the comparison only when the member claims to have them;
      // has_stat itself is written above in either case.
      if (m.has_stat) {
        s += harness::printf_text(" %X:", m.stat.mask);
        for (float v : m.stat.val) s += harness::printf_text("%08X", bits(v));
      }
      for (float v : m.values) s += harness::printf_text(" %08X", bits(v));
    }
    // A size result that is not set is written as -1.
    const auto& f = c.frame;
    s += harness::printf_text("|f%d %d %d %d %d %dx%d %d|", f.par.fails, f.par.nframe, f.par.bpp, f.par.length,
                              f.size_result.value_or(-1), f.nx, f.ny, c.eqdata.fails);
    for (unsigned char b : f.pixels) s += harness::printf_text("%02X", b);
    s += harness::printf_text("|h%d %d %d %d %u %u\n", f.header.width, f.header.height, f.header.bpp, f.header.length,
                              f.header.frame, f.header.event);
  }
  return s;
}

TEST(Generator, SameSeedSameEventsInAnyOrderAndStorage) {
  // The faults matter here: a failure flag or status set for one event has to be reset when the
  // next event goes into the same storage.
  const run_model m = parse_ok(std::string(all_types) + "gen-faults nan 0.1 bad-status 0.1 missing-frame 0.1\n");
  const auto& part = m.generated.at(0);
  // One after another into reused storage, against each event made alone.
  event_data reused;
  std::vector<std::string> in_order;
  for (uint64_t k = 0; k < part.count; ++k) {
    generate_event(part, k, reused);
    in_order.push_back(dump(reused));
  }
  // The test runs before the decrement, so 40 events are visited as 39 down to 0 without the
  // unsigned counter wrapping. Going backwards shows that an event depends on the part and its
  // index, not on the events made before it.
  for (uint64_t k = part.count; k-- > 0;) {
    event_data fresh;
    generate_event(part, k, fresh);
    // ASSERT stops at the first differing event, which keeps a failure from printing dozens of
    // long dumps.
    ASSERT_EQ(dump(fresh), in_order[k]) << "event " << k;
  }
  // Storage that held another part's (larger) event first.
  const run_model other = parse_ok("generate 1\ngen-image T 64 64 4\ngen-spectrum V 9 9\ngen-nv N 50\n");
  // The other part has an image, a spectrum and an nv channel where this one has a marker, a
  // single value and an nv channel. The data of the former types must be gone, and the list must
  // grow from three channels to nine.
  event_data dirty;
  generate_event(other.generated.at(0), 0, dirty);
  generate_event(part, 7, dirty);
  EXPECT_EQ(dump(dirty), in_order[7]);
}

// The two models differ in nothing but the seed. Comparing a0 with b0 tests the seed, comparing a0
// with a1 tests the event index, both for pixel bytes and for spectrum floats.
TEST(Generator, SeedsAndEventsDiffer) {
  const run_model a = parse_ok("generate 2 seed 1\ngen-image C 16 16 1\ngen-spectrum S 1 16\n");
  const run_model b = parse_ok("generate 2 seed 2\ngen-image C 16 16 1\ngen-spectrum S 1 16\n");
  event_data a0, a1, b0;
  generate_event(a.generated[0], 0, a0);
  generate_event(a.generated[0], 1, a1);
  generate_event(b.generated[0], 0, b0);
  EXPECT_NE(a0.channels[0].frame.pixels, b0.channels[0].frame.pixels);
  EXPECT_NE(a0.channels[0].frame.pixels, a1.channels[0].frame.pixels);
  EXPECT_NE(a0.channels[1].spectrum.members[0].values, b0.channels[1].spectrum.members[0].values);
  EXPECT_NE(a0.channels[1].spectrum.members[0].values, a1.channels[1].spectrum.members[0].values);
}

// Turning a fault on must not shift the random values behind the data: with the same seed, a float
// that is not made NaN has to keep its exact bits.
TEST(Generator, FaultsLeaveTheOtherDataAlone) {
  const run_model clean = parse_ok("generate 1 seed 4\ngen-spectrum S 1 2000\n");
  const run_model faulty = parse_ok("generate 1 seed 4\ngen-spectrum S 1 2000\ngen-faults nan 0.5\n");
  event_data c, f;
  generate_event(clean.generated[0], 0, c);
  generate_event(faulty.generated[0], 0, f);
  const auto& cv = c.channels[0].spectrum.members[0].values;
  const auto& fv = f.channels[0].spectrum.members[0].values;
  ASSERT_EQ(cv.size(), fv.size());
  int nans = 0;
  for (std::size_t k = 0; k < cv.size(); ++k) {
    if (std::isnan(fv[k]))
      ++nans;
    else
      EXPECT_EQ(bits(fv[k]), bits(cv[k])) << k;
  }
  // Of 2000 values at rate 0.5 about 1000 are expected, with a standard deviation near 22, so the
  // bounds lie about nine deviations away.
  EXPECT_GT(nans, 800);
  EXPECT_LT(nans, 1200);
}

TEST(Generator, EventFieldsFollowThePart) {
  const run_model m = parse_ok(std::string("generation 2024\n") + all_types);
  const auto& part = m.generated[0];
  event_data ev;
  generate_event(part, 9, ev);
  EXPECT_EQ(ev.generation, 2024);
  // Index 9 gives 500 + 27 = 527; the index counts from 0.
  EXPECT_EQ(ev.number, 500u + 9 * 3);
  EXPECT_EQ(ev.type, 2);
  // 1268654400.9 s + 9 x 0.25 s
  EXPECT_EQ(ev.tup, 1268654403u);
  // 900000 + 9 x 250000 is 3150000 microseconds: three whole seconds carry into tup and 150000
  // stay here.
  EXPECT_EQ(ev.tlow, 150000u);
  EXPECT_FALSE(ev.image_block);
  EXPECT_FALSE(ev.fast_block);
  ASSERT_EQ(ev.channels.size(), 9u);
  // Single values and nv lists share type 2, so V:2, N0 and N1 look alike here; values.single
  // tells them apart.
  const int types[] = {1, 2, 2, 2, 3, 4, 4, 4, 5};
  for (std::size_t c = 0; c < 9; ++c) {
    EXPECT_EQ(ev.channels[c].type, types[c]) << c;
    // Pulse number and time of a channel block repeat those of the event. The status is 0 because
    // this part asks for no faults.
    EXPECT_EQ(ev.channels[c].block.pulse, ev.number);
    EXPECT_EQ(ev.channels[c].block.tup, ev.tup);
    EXPECT_EQ(ev.channels[c].chan_status, 0);
  }
}

TEST(Generator, SizesAndValueRanges) {
  const run_model m = parse_ok(all_types);
  event_data ev;
  for (uint64_t k = 0; k < 40; ++k) {
    generate_event(m.generated[0], k, ev);
    const auto& v = ev.channels[1].values;
    EXPECT_TRUE(v.single);
    EXPECT_GE(v.value, -5.0f);
    EXPECT_LE(v.value, 5.0f);
    const auto& nv = ev.channels[2].values;
    EXPECT_FALSE(nv.single);
    ASSERT_EQ(nv.entries.size(), 3u);
    EXPECT_EQ(nv.entries[2].name, "E2");
    for (const auto& e : nv.entries) {
      // N has no range option, so its entries fall in the default range of -1000 to 1000.
      EXPECT_GE(e.value, -1000.0f);
      EXPECT_LE(e.value, 1000.0f);
    }
    const auto& s = ev.channels[4].spectrum;
    ASSERT_EQ(s.members.size(), 2u);
    for (const auto& mem : s.members) {
      EXPECT_FALSE(mem.fails);
      EXPECT_EQ(mem.ndata, 4);
      EXPECT_EQ(mem.groups, 2);
      // Values are stored for all groups together: 4 values x 2 groups = 8.
      EXPECT_EQ(mem.values.size(), 8u);
      ASSERT_TRUE(mem.has_stat);
      EXPECT_EQ(mem.stat.mask, 0x80000005u);
      // The mask 0x80000005 has bits 0, 2 and 31 set, so the last slot must be filled while slot 1
      // stays 0.
      EXPECT_NE(mem.stat.val[31], 0.0f);
      EXPECT_EQ(mem.stat.val[1], 0.0f);  // bit not set
    }
    // Expected shape of one image channel. The limit is exclusive, 2 to the power of the bits
    // asked for: 16 for 4 bits, 4096 for 12, and 1 << 24 for the three-byte pixel with its default
    // depth.
    struct frame_want {
      std::size_t chan;
      int w, h, bpp;
      unsigned limit;
    };
    for (const frame_want& f :
         {frame_want{5, 5, 3, 1, 16}, frame_want{6, 4, 2, 2, 4096}, frame_want{7, 2, 2, 3, 1u << 24}}) {
      const auto& fr = ev.channels[f.chan].frame;
      EXPECT_FALSE(fr.par.fails);
      EXPECT_EQ(fr.par.bpp, f.bpp);
      EXPECT_EQ(fr.par.length, f.w * f.h * f.bpp);
      ASSERT_EQ(fr.pixels.size(), static_cast<std::size_t>(f.w * f.h * f.bpp));
      EXPECT_EQ(fr.nx, f.w);
      EXPECT_EQ(fr.ny, f.h);
      // Tests that no size result is set at all, not that its value is 0.
      EXPECT_FALSE(fr.size_result);
      EXPECT_EQ(fr.header.width, f.w);
      EXPECT_EQ(fr.header.length, f.w * f.h * f.bpp);
      // The header carries the index within the part, not the event number, which starts at 500
      // here.
      EXPECT_EQ(fr.header.frame, k);
      for (std::size_t p = 0; p < fr.pixels.size(); p += static_cast<std::size_t>(f.bpp)) {
        unsigned px = 0;  // most significant byte first
        // Builds the pixel from its bytes: 0x0A then 0xBC gives 0xABC, or 2748, below the 4096 of
        // a 12-bit image. With the bytes the other way round it would be 0xBC0A and fail.
        for (int j = 0; j < f.bpp; ++j) px = px << 8 | fr.pixels[p + static_cast<std::size_t>(j)];
        EXPECT_LT(px, f.limit);
      }
    }
  }
}

TEST(Generator, PixelsUseTheirWholeRange) {
  const run_model m = parse_ok("generate 1\ngen-image C 256 256 1\ngen-image W 256 256 2 bits 12\n");
  event_data ev;
  generate_event(m.generated[0], 0, ev);
  // 65536 pixels over 256 values average 256 hits with a standard deviation of about 16, so the
  // floor of 150 leaves more than six deviations of room.
  std::vector<int> seen(256);
  for (unsigned char b : ev.channels[0].frame.pixels) seen[b]++;
  for (int v = 0; v < 256; ++v) EXPECT_GT(seen[static_cast<std::size_t>(v)], 150) << v;
  unsigned high = 0;
  const auto& w = ev.channels[1].frame.pixels;
  // The braces make the first byte unsigned before the shift. Otherwise the expression would be an
  // int and std::max could not deduce one type for both arguments.
  for (std::size_t p = 0; p < w.size(); p += 2) high = std::max(high, unsigned{w[p]} << 8 | w[p + 1]);
  // Each of the 4096 values is expected about 16 times, so the top one should turn up. Equality
  // also catches a pixel that uses more than 12 bits.
  EXPECT_EQ(high, 4095u);
}

TEST(Generator, FaultRatesAsAsked) {
  const run_model m = parse_ok(
      "generate 2000 seed 3\ngen-image C 2 2 1 count 2\ngen-spectrum S 2 8\ngen-eqdata E\n"
      "gen-nv N 4\ngen-faults missing-frame 0.1 failed-query 0.05 bad-status 0.2 nan 0.01\n");
  event_data ev;
  // The totals used below follow from 2000 events with two images, one spectrum of two members,
  // one eqdata and one nv channel: 4000 frames, 4000 members, 2000 eqdata blocks and 10000 channel
  // statuses.
  int missing = 0, bad_size = 0, member_fails = 0, eq_fails = 0, bad = 0, nans = 0, floats = 0;
  for (uint64_t k = 0; k < 2000; ++k) {
    generate_event(m.generated[0], k, ev);
    for (const auto& c : ev.channels) {
      bad += c.chan_status != 0;
      if (c.type == 4) {
        missing += c.frame.par.fails;
        // The one failed-query rate shows in three places, each counted on its own: the size
        // result of a frame, a spectrum member and the eqdata block.
        bad_size += c.frame.size_result.has_value();
      }
      for (const auto& mem : c.spectrum.members) {
        member_fails += mem.fails;
        // The comma makes both updates one loop body. Floats are counted as they are met, so the
        // NaN rate is measured against the values actually present.
        for (float v : mem.values) nans += std::isnan(v), ++floats;
      }
      for (const auto& e : c.values.entries) nans += std::isnan(e.value), ++floats;
      eq_fails += c.eqdata.fails;
    }
  }
  // Expected counts, each with about four standard deviations of room.
  auto near = [](int got, double n, double p) {
    // For the missing frames the mean is 4000 x 0.1 = 400 and the deviation about 19, so counts
    // from 324 to 476 pass. The extra 1 leaves room for rounding when the deviation is small.
    const double mean = n * p, sd = std::sqrt(n * p * (1 - p));
    return std::fabs(got - mean) <= 4 * sd + 1;
  };
  EXPECT_TRUE(near(missing, 4000, 0.1)) << missing;
  EXPECT_TRUE(near(bad_size, 4000, 0.05)) << bad_size;
  EXPECT_TRUE(near(member_fails, 4000, 0.05)) << member_fails;
  EXPECT_TRUE(near(eq_fails, 2000, 0.05)) << eq_fails;
  EXPECT_TRUE(near(bad, 10000, 0.2)) << bad;
  EXPECT_TRUE(near(nans, floats, 0.01)) << nans << " of " << floats;
}

TEST(Generator, SteadyStateReusesTheStorage) {
  const run_model m = parse_ok("generate 5\ngen-image C 512 512 2\ngen-spectrum S 2 1024\ngen-nv N 16\n");
  event_data ev;
  // The first event may allocate, so the addresses are taken after it. From then on, events of the
  // same part must fit into the existing buffers, and an unchanged data pointer shows that.
  generate_event(m.generated[0], 0, ev);
  const unsigned char* frame = ev.channels[0].frame.pixels.data();
  // Taking the last member here, and the last entry below, covers the inner buffers too, not just
  // those of the first elements.
  const float* values = ev.channels[1].spectrum.members[1].values.data();
  const char* name = ev.channels[2].values.entries[15].name.data();
  for (uint64_t k = 1; k < 5; ++k) {
    generate_event(m.generated[0], k, ev);
    EXPECT_EQ(ev.channels[0].frame.pixels.data(), frame);
    EXPECT_EQ(ev.channels[1].spectrum.members[1].values.data(), values);
    EXPECT_EQ(ev.channels[2].values.entries[15].name.data(), name);
  }
}

// ---------------------------------------------------------------- event order

TEST(EventSource, ExplicitAndGeneratedEventsInFileOrder) {
  // Two parts follow event 2 directly and must keep their order in the file, so 20 to 22 come
  // before 30. "generate 0" adds no event and must not end the sequence early. The run also begins
  // and ends with a generated part.
  run_model m = parse_ok(
      "channel A\ngenerate 2 first 10\nevent 1\nevent 2\ngenerate 3 first 20\ngenerate 1 first 30\n"
      "event 3\ngenerate 0\ngenerate 2 first 40\n");
  std::vector<uint64_t> numbers;
  standin::event_source src(m);
  while (event_data* ev = src.next()) numbers.push_back(ev->number);
  EXPECT_EQ(numbers, (std::vector<uint64_t>{10, 11, 1, 2, 20, 21, 22, 30, 3, 40, 41}));
  // Three explicit events plus 2 + 3 + 1 + 0 + 2 generated ones.
  EXPECT_EQ(standin::event_total(m), 11u);
  standin::reader_2010 reader(m);
  EXPECT_EQ(reader.get_number_of_events(), 11);
}

TEST(EventSource, CountsLineStillOverrides) {
  // The counts line asks for 3 while the part holds 100 events, so the result tells which of the
  // two wins.
  run_model m = parse_ok("counts 3 1\ngenerate 100\n");
  standin::reader_2024 reader(m);
  EXPECT_EQ(reader.get_number_of_events(), 3);
}

// ---------------------------------------------------------------- plug-in output

// A generated event written out as explicit run-file lines.
std::string explicit_text(const event_data& ev) {
  using harness::printf_text;
  // Floats are written as bit patterns throughout, so parsing the text gives back the same values,
  // NaNs included, with no rounding from decimal digits.
  std::string s = printf_text("event %" PRIu64 " type %d time %u:%u gen %d\n", ev.number, ev.type, ev.tup, ev.tlow,
                              ev.generation);
  for (const auto& c : ev.channels) {
    s += printf_text("chan \"%s\" %d pulse %" PRIu64 " sb-time %u:%u status %d\n", c.full_name.c_str(), c.type,
                     c.block.pulse, c.block.tup, c.block.tlow, c.chan_status);
    if (c.values.single) s += printf_text("single bits:%08X\n", bits(c.values.value));
    for (const auto& e : c.values.entries) s += printf_text("nv %s bits:%08X\n", e.name.c_str(), bits(e.value));
    for (const auto& m : c.spectrum.members) {
      // A failed member is replaced by one line that keeps its place among the members; none of
      // its other fields are written.
      if (m.fails) {
        s += "member-fails\n";
        continue;
      }
      s += printf_text("member bits:%08X bits:%08X %d %d bits:%08X\n", bits(m.start), bits(m.inc), m.ndata, m.groups,
                       bits(m.group_inc));
      // Long data is split into lines of 16 values, with a shorter last line if needed; successive
      // lines continue the same member.
      for (std::size_t k = 0; k < m.values.size(); k += 16) {
        s += "values";
        for (std::size_t j = k; j < m.values.size() && j < k + 16; ++j)
          s += printf_text(" bits:%08X", bits(m.values[j]));
        s += "\n";
      }
      if (m.has_stat) {
        // The whole value array is written, including slots whose mask bit is not set, so the
        // explicit run holds the same numbers there too.
        s += printf_text("stat-all 0x%X", m.stat.mask);
        for (float v : m.stat.val) s += printf_text(" bits:%08X", bits(v));
        s += "\n";
      }
    }
    const auto& f = c.frame;
    // A missing frame is expressed by leaving out all the frame lines, which the reader of the
    // text has to take as a failed frame query.
    if (!f.par.fails) {
      s += printf_text("frame %d %d nframe %d compr %d\n", f.par.bpp, f.par.length, f.par.nframe, f.par.compr);
      s += printf_text("geometry %d %d %d %d %d %d\n", f.xstart, f.xinc, f.nx, f.ystart, f.yinc, f.ny);
      // Written only when a result is set, because a line with some default number would itself be
      // a result.
      if (f.size_result) s += printf_text("size-result %d\n", *f.size_result);
      for (std::size_t k = 0; k < f.pixels.size(); k += 32) {
        s += "pixels";
        for (std::size_t j = k; j < f.pixels.size() && j < k + 32; ++j) s += printf_text(" %d", f.pixels[j]);
        s += "\n";
      }
      s += printf_text("header width=%d height=%d bpp=%d length=%d frame=%u event=%u\n", f.header.width,
                       f.header.height, f.header.bpp, f.header.length, f.header.frame, f.header.event);
    }
    if (c.eqdata.fails) s += "eqdata-fails\n";
  }
  return s;
}

// Run level, then the generated part: small sizes, every fault.
const char* const compared_run =
    "channel T\nchannel V 2\nchannel N0\nchannel N1\nchannel S\nchannel C\nchannel W\nchannel P\n"
    "channel E\nchannel MISSING\n";
// Has to come right after all_types in the text, so that the rates apply to that generated part.
const char* const compared_part = "gen-faults nan 0.05 missing-frame 0.1 failed-query 0.1 bad-status 0.05\n";

// What one driver run produced, held in memory so that two runs can be compared after their
// directories are out of use. The file names are relative to the run's directory, as full paths
// would differ between runs.
struct output {
  int exit_code = -1;
  std::string out, err;
  std::map<std::string, std::string> files;  // every file the run left
};

// The driver over `text` in a fresh directory: each run in its own process,
// as the plug-in's run counters live as long as the process.
output run_driver(const std::string& text, const std::vector<std::string>& words) {
  test_support::temp_dir dir;
  test_support::write_file(dir.file("run.txt"), text);
  // Some modes name img as the target of their image files, so it is made for all of them before
  // the driver starts.
  std::filesystem::create_directory(dir.file("img"));
  // Changing into the directory first makes relative names such as img and d.xml land there. The
  // single quotes are needed for words like V;S;N1, where the shell would otherwise end the
  // command at the semicolon. A word must therefore not contain a single quote itself.
  std::string cmd = "cd '" + dir.path() + "' && '" KVO3_DRIVER_PATH "' run.txt --";
  for (const std::string& w : words) cmd += " '" + w + "'";
  const auto r = test_support::run_process({"/bin/sh", "-c", cmd});
  // The input file is left out of the collected files below, since it differs between the two runs
  // by design.
  output o{r.exit_code, r.out, r.err, {}};
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file() && e.path().filename() != "run.txt")
      o.files[std::filesystem::relative(e.path(), dir.path()).string()] = test_support::read_file(e.path().string());
  return o;
}

// One set of plug-in options; the words go to the driver after the "--".
struct mode_case {
  const char* title;
  std::vector<std::string> words;
};

void PrintTo(const mode_case& c, std::ostream* os) { *os << c.title; }

const mode_case mode_cases[] = {
    {"Tab", {}},
    {"Hdf5", {"-hdf5"}},
    {"AllValuesNoNames", {"-dumpall", "-nonvn", "-zerocheck"}},
    {"FilesAndDescription", {"-imdump", "img", "-xdump", "d.xml", "-evstat"}},
    {"BinaryFilesAndConversion", {"-imbin", "-imdump", "img", "-fti", "V;S;N1"}},
};

class GeneratedAgainstExplicit : public testing::TestWithParam<mode_case> {};

TEST_P(GeneratedAgainstExplicit, PluginOutputIsIdentical) {
  // The generated part stands between two explicit events, so the change from one kind to the
  // other is covered in both directions. The channel list also names MISSING, which no event
  // carries.
  const std::string gen_text = std::string(compared_run) + "event 1 time 1268654400:0\n" + all_types + compared_part +
                               "event 2 time 1268654500:0\n";
  const run_model generated = parse_ok(gen_text);
  // The same events, every one written out.
  std::string text = std::string(compared_run) + "event 1 time 1268654400:0\n";
  event_data ev;
  // Reuses one event's storage; explicit_text turns it into text before the next call overwrites
  // it.
  for (uint64_t k = 0; k < generated.generated[0].count; ++k) {
    generate_event(generated.generated[0], k, ev);
    text += explicit_text(ev);
  }
  text += "event 2 time 1268654500:0\n";
  // 40 generated events plus the two explicit ones. Stopping here avoids comparing driver runs
  // over a text that was not understood in full.
  ASSERT_EQ(parse_ok(text).events.size(), 42u);

  const output a = run_driver(gen_text, GetParam().words);
  const output b = run_driver(text, GetParam().words);
  EXPECT_EQ(a.exit_code, 0);
  EXPECT_EQ(b.exit_code, 0);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.err, b.err);
  // Equal sizes, together with finding each name of b in a, mean that both runs left the same set
  // of files.
  ASSERT_EQ(a.files.size(), b.files.size());
  for (const auto& [name, content] : b.files) {
    ASSERT_TRUE(a.files.count(name)) << name;
    // A plain == inside EXPECT_TRUE reports just the file name on a mismatch, instead of printing
    // large or binary contents.
    EXPECT_TRUE(a.files.at(name) == content) << name;
  }
  // Header row and one row per event.
  const std::string& table = b.files.at("user_out.txt");
  // 1 header row + 42 events = 43 line ends. This also guards against two runs that agree merely
  // because both wrote nothing.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 43);
}

INSTANTIATE_TEST_SUITE_P(Modes, GeneratedAgainstExplicit, testing::ValuesIn(mode_cases), harness::by_title());

}  // namespace
