// Run-file parser: valid snippets against the model, malformed input against
// the error line and message, quoting, number ranges and exact float bits.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "run_file.h"

namespace standin {
namespace {

// Parses a snippet that must be valid and returns its model. A function with a result cannot use
// the ASSERT macros, so a failure is only recorded and an empty model comes back. Callers
// therefore test HasFailure before they reach into events or channels.
run_model parse_ok(std::string_view text) {
  run_model m;
  parse_error e;
  EXPECT_TRUE(parse_run_text(text, "t.run", m, e)) << format_error(e);
  return m;
}

// Comparing bit patterns tells -0 from 0 and one NaN from another. A float comparison calls the
// first pair equal and holds no NaN equal to anything, itself included.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Text of the first chan line of the first event, for snippets that only
// need a channel.
const char* const chan_prefix = "event 1\nchan A 1\n";

// ---------------------------------------------------------------- valid snippets

struct valid_case {
  const char* name;
  std::string text;
  // Receives the model only after a successful parse. Its own ASSERTs leave just this function, so
  // the table continues with the next case.
  std::function<void(const run_model&)> check;
};

// The table is built on the first call and then kept, so it does not depend on the order in which
// globals are set up.
const std::vector<valid_case>& valid_cases() {
  static const std::vector<valid_case> cases = {
      {"empty file", "",
       [](const run_model& m) {
         EXPECT_EQ(m.generation, 2010);
         EXPECT_TRUE(m.channels.empty());
         // Values a file may leave out are optional, so that "not given" stays different from a
         // given 0. A later case sets channel-count 0 and gets a value, here there is none.
         EXPECT_FALSE(m.channel_count);
         EXPECT_FALSE(m.events_count);
         EXPECT_EQ(m.empty_events, 0);
         EXPECT_FALSE(m.descriptors);
         EXPECT_TRUE(m.events.empty());
       }},
      {"run level statements",
       "generation 2024\ncounts 10 2\nchannel A\nchannel B 3\nchannel-unnamed\n"
       "channel-unnamed 7\nchannel-count -4\n",
       [](const run_model& m) {
         EXPECT_EQ(m.generation, 2024);
         EXPECT_EQ(m.events_count, 10);
         EXPECT_EQ(m.empty_events, 2);
         // The announced count is stored as written and is not checked against the list: -4 stands
         // beside four real entries. That lets a run file describe a host that reports a wrong
         // count.
         EXPECT_EQ(m.channel_count, -4);
         ASSERT_EQ(m.channels.size(), 4u);
         EXPECT_EQ(m.channels[0].name, "A");
         EXPECT_TRUE(m.channels[0].has_name);
         // A channel without a sub-channel number gets -1, and so does an unnamed one. has_name,
         // not an empty name, marks the entry as unnamed.
         EXPECT_EQ(m.channels[0].sub, -1);
         EXPECT_EQ(m.channels[1].name, "B");
         EXPECT_EQ(m.channels[1].sub, 3);
         EXPECT_FALSE(m.channels[2].has_name);
         EXPECT_EQ(m.channels[2].sub, -1);
         EXPECT_FALSE(m.channels[3].has_name);
         EXPECT_EQ(m.channels[3].sub, 7);
       }},
      {"later run-level lines override earlier ones",
       "generation 2024\ngeneration 2010\ncounts 1 1\ncounts 5 0\nchannel-count 3\nchannel-count 0\n",
       [](const run_model& m) {
         EXPECT_EQ(m.generation, 2010);
         EXPECT_EQ(m.events_count, 5);
         EXPECT_EQ(m.empty_events, 0);
         EXPECT_EQ(m.channel_count, 0);
       }},
      {"channels N PREFIX SUB after a single channel", "channel X\nchannels 3 CH 5\nchannels 0 NONE\n",
       [](const run_model& m) {
         // One channel from the first line, three from "channels 3 CH 5" and none from the count
         // of 0 make four. The numbered names start at CH0 behind the existing entry, hence the k
         // + 1 below.
         ASSERT_EQ(m.channels.size(), 4u);
         EXPECT_EQ(m.channels[0].name, "X");
         for (int k = 0; k < 3; ++k) {
           EXPECT_EQ(m.channels[k + 1].name, "CH" + std::to_string(k));
           EXPECT_EQ(m.channels[k + 1].sub, 5);
           EXPECT_TRUE(m.channels[k + 1].has_name);
         }
       }},
      {"descriptors", "descriptor A\ndescriptor \"B C\"\n",
       [](const run_model& m) {
         ASSERT_TRUE(m.descriptors);
         EXPECT_EQ(*m.descriptors, (std::vector<std::string>{"A", "B C"}));
       }},
      {"no-descriptors gives an empty list", "no-descriptors\n",
       [](const run_model& m) {
         // An empty list that is present differs from no list at all: the empty-file case above
         // leaves descriptors unset.
         ASSERT_TRUE(m.descriptors);
         EXPECT_TRUE(m.descriptors->empty());
       }},
      {"event defaults follow the run generation", "generation 2024\nevent 3\nevent 4 gen 2024\n",
       [](const run_model& m) {
         ASSERT_EQ(m.events.size(), 2u);
         const event_data& e = m.events[0];
         // The event takes its generation from the run, not the fixed default of 2010. Stating the
         // same generation again, as the second event does, is allowed.
         EXPECT_EQ(e.generation, 2024);
         EXPECT_EQ(e.number, 3u);
         EXPECT_EQ(e.type, 0);
         EXPECT_EQ(e.tup, 0u);
         EXPECT_EQ(e.tlow, 0u);
         EXPECT_EQ(e.status, 0);
         EXPECT_EQ(e.length, 0u);
         EXPECT_EQ(e.blocks, 0);
         EXPECT_FALSE(e.info_fails);
         EXPECT_FALSE(e.image_block);
         EXPECT_FALSE(e.fast_block);
         EXPECT_TRUE(e.channels.empty());
         EXPECT_EQ(m.events[1].generation, 2024);
       }},
      {"event with every option",
       "generation 2024\n"
       "event 0xFFFFFFFFFFFFFFFF type -3 time 4294967295:12 status 0x80000000 length 4294967295 "
       "blocks 7 gen 2024 info-fails\n",
       [](const run_model& m) {
         ASSERT_EQ(m.events.size(), 1u);
         const event_data& e = m.events[0];
         EXPECT_EQ(e.number, UINT64_MAX);
         EXPECT_EQ(e.type, -3);
         EXPECT_EQ(e.tup, 4294967295u);
         EXPECT_EQ(e.tlow, 12u);
         // A hex value is taken as the 32 bits of the field, so 0x80000000 becomes the smallest
         // signed number. Status words can thus be written as bit masks with the top bit set.
         EXPECT_EQ(e.status, INT32_MIN);
         EXPECT_EQ(e.length, 4294967295u);
         EXPECT_EQ(e.blocks, 7);
         EXPECT_EQ(e.generation, 2024);
         EXPECT_TRUE(e.info_fails);
       }},
      {"repeated option: the later one wins", "event 1 type 3 type 4 time 1:1 time 2:2\n",
       [](const run_model& m) {
         // Options are applied from left to right and a repeat is no error. For time both halves
         // are replaced together.
         EXPECT_EQ(m.events.at(0).type, 4);
         EXPECT_EQ(m.events.at(0).tup, 2u);
       }},
      {"image and fast blocks",
       "event 1\nimage-block time 200:2 status 2 pulse 0x100000001 length 9 mask -1 items 4\n"
       "fast-block fails\nevent 2\nfast-block status 5\nfast-block time 7:8\n",
       [](const run_model& m) {
         ASSERT_EQ(m.events.size(), 2u);
         ASSERT_TRUE(m.events[0].image_block);
         const server_block& b = *m.events[0].image_block;
         EXPECT_FALSE(b.fails);
         EXPECT_EQ(b.tup, 200u);
         EXPECT_EQ(b.tlow, 2u);
         EXPECT_EQ(b.status, 2);
         // This is 4294967297, one more than fits into 33 bits' lowest half plus zero: a pulse cut
         // to 32 bits would read back as 1.
         EXPECT_EQ(b.pulse, 0x100000001u);
         EXPECT_EQ(b.length, 9);
         EXPECT_EQ(b.mask, -1);
         EXPECT_EQ(b.items, 4);
         ASSERT_TRUE(m.events[0].fast_block);
         EXPECT_TRUE(m.events[0].fast_block->fails);
         EXPECT_FALSE(m.events[1].image_block);
         ASSERT_TRUE(m.events[1].fast_block);
         // The second fast-block line replaces the first one whole.
         EXPECT_EQ(m.events[1].fast_block->status, 0);
         EXPECT_EQ(m.events[1].fast_block->tup, 7u);
       }},
      {"chan defaults", "event 1\nchan \"B:3\" 4\n",
       [](const run_model& m) {
         const channel_data& c = m.events.at(0).channels.at(0);
         // The colon in the name is kept as part of the text and no sub-channel is split off. The
         // stored name starts as a copy of the full name, and only a "name" option makes the two
         // differ.
         EXPECT_EQ(c.full_name, "B:3");
         EXPECT_EQ(c.type, 4);
         EXPECT_EQ(c.chan_name, "B:3");
         EXPECT_EQ(c.chan_status, 0);
         EXPECT_FALSE(c.info_fails);
         EXPECT_FALSE(c.block.fails);
         EXPECT_EQ(c.block.pulse, 0u);
         EXPECT_EQ(c.data_length, 0);
         // Image parameters count as failing until a frame or imagepar supplies them, whereas the
         // server block and the equation data succeed by default.
         EXPECT_TRUE(c.frame.par.fails);
         EXPECT_TRUE(c.frame.pixels.empty());
         EXPECT_FALSE(c.values.single);
         EXPECT_TRUE(c.spectrum.members.empty());
         EXPECT_FALSE(c.spectrum.roi.present);
         EXPECT_FALSE(c.eqdata.fails);
       }},
      {"chan with every option",
       "event 1\nchan A -7 pulse 18446744073709551615 sb-time 5:6 sb-status 0xFF length 12 mask 3 "
       "items 2 sb-fails status 0x20 info-fails name \"A (stored)\" data-length 44 "
       "imagepar 1 2 3 4\n",
       [](const run_model& m) {
         const channel_data& c = m.events.at(0).channels.at(0);
         EXPECT_EQ(c.type, -7);
         EXPECT_EQ(c.block.pulse, UINT64_MAX);
         EXPECT_EQ(c.block.tup, 5u);
         EXPECT_EQ(c.block.tlow, 6u);
         EXPECT_EQ(c.block.status, 0xFF);
         EXPECT_EQ(c.block.length, 12);
         EXPECT_EQ(c.block.mask, 3);
         EXPECT_EQ(c.block.items, 2);
         EXPECT_TRUE(c.block.fails);
         EXPECT_EQ(c.chan_status, 0x20);
         EXPECT_TRUE(c.info_fails);
         EXPECT_EQ(c.chan_name, "A (stored)");
         EXPECT_EQ(c.data_length, 44);
         EXPECT_FALSE(c.frame.par.fails);
         // The four values after imagepar are read in the order nframe, compr, bpp, length. A
         // frame line differs: it starts with bpp and length and takes the other two as options.
         EXPECT_EQ(c.frame.par.nframe, 1);
         EXPECT_EQ(c.frame.par.compr, 2);
         EXPECT_EQ(c.frame.par.bpp, 3);
         EXPECT_EQ(c.frame.par.length, 4);
         EXPECT_TRUE(c.frame.pixels.empty());  // imagepar makes no buffer
       }},
      {"imagepar-fails after imagepar", "event 1\nchan A 2 imagepar 1 2 3 4 imagepar-fails\n",
       [](const run_model& m) { EXPECT_TRUE(m.events.at(0).channels.at(0).frame.par.fails); }},
      {"empty channel name is not the default", "event 1\nchan A 2 name \"\"\n",
       [](const run_model& m) { EXPECT_EQ(m.events.at(0).channels.at(0).chan_name, ""); }},
      {"value data", std::string(chan_prefix) + "single 1.5\nnv X 2\nnv \"\" -1\nnv-noname 3\nnv-count -2\n",
       [](const run_model& m) {
         const value_data& v = m.events.at(0).channels.at(0).values;
         EXPECT_TRUE(v.single);
         EXPECT_EQ(v.value, 1.5f);
         ASSERT_EQ(v.entries.size(), 3u);
         EXPECT_EQ(v.entries[0].name, "X");
         EXPECT_TRUE(v.entries[0].has_name);
         EXPECT_EQ(v.entries[0].value, 2.0f);
         EXPECT_EQ(v.entries[1].name, "");
         // A quoted empty text is still a name. Only nv-noname makes an entry without one, so
         // has_name has to be tested instead of the length of the name.
         EXPECT_TRUE(v.entries[1].has_name);
         EXPECT_FALSE(v.entries[2].has_name);
         EXPECT_EQ(v.entries[2].value, 3.0f);
         // As with the channel table, the announced count is independent of the three entries
         // actually given and may be negative.
         EXPECT_EQ(v.count, -2);
       }},
      {"a list without nv-count leaves the count to the host", std::string(chan_prefix) + "nv X 2\n",
       [](const run_model& m) {
         const value_data& v = m.events.at(0).channels.at(0).values;
         EXPECT_FALSE(v.single);
         EXPECT_FALSE(v.count);
       }},
      {"spectrum members and values",
       std::string(chan_prefix) + "member 1.5 0.5 4 3 2.5 1 2\nvalues 3\nvalues 4 5\nmember-fails\nvalues 9\nnmemb 0\n"
                                  "member 0 1 -1 0 0\n",
       [](const run_model& m) {
         const spectrum_data& s = m.events.at(0).channels.at(0).spectrum;
         ASSERT_EQ(s.members.size(), 3u);
         const spectrum_member& a = s.members[0];
         EXPECT_FALSE(a.fails);
         EXPECT_EQ(a.start, 1.5f);
         EXPECT_EQ(a.inc, 0.5f);
         EXPECT_EQ(a.ndata, 4);
         EXPECT_EQ(a.groups, 3);
         EXPECT_EQ(a.group_inc, 2.5f);
         // values lines append to the latest member, so 1 and 2 from the member line are followed
         // by 3 and then by 4 and 5. The announced ndata of 4 neither limits nor pads the list.
         EXPECT_EQ(a.values, (std::vector<float>{1, 2, 3, 4, 5}));
         EXPECT_FALSE(a.has_stat);
         EXPECT_TRUE(s.members[1].fails);
         // A failing member is still a member: it takes the next place in the list, and the values
         // line after it goes to it and not to the one before.
         EXPECT_EQ(s.members[1].values, (std::vector<float>{9}));
         EXPECT_EQ(s.members[2].ndata, -1);
         EXPECT_TRUE(s.members[2].values.empty());
         EXPECT_EQ(s.nmemb, 0);
       }},
      {"stat: values go to the set bits in ascending order",
       std::string(chan_prefix) + "member 0 1 1 1 0\nstat 0x80000005 1 0.5 7\n",
       [](const run_model& m) {
         const spectrum_member& s = m.events.at(0).channels.at(0).spectrum.members.at(0);
         EXPECT_TRUE(s.has_stat);
         EXPECT_EQ(s.stat.mask, 0x80000005u);
         for (int j = 0; j < 32; ++j) {
           // The mask 0x80000005 has bits 0, 2 and 31 set, so the three values go to those slots
           // in that order. Using the top bit also checks that the mask is handled as unsigned.
           const float want = j == 0 ? 1.0f : j == 2 ? 0.5f : j == 31 ? 7.0f : 0.0f;
           EXPECT_EQ(s.stat.val[j], want) << "bit " << j;
         }
       }},
      {"stat with fewer values than set bits leaves the rest 0; a later stat replaces",
       std::string(chan_prefix) + "member 0 1 1 1 0\nstat 0xFF 1 2 3 4 5 6 7 8\nstat 0x6 4\n",
       [](const run_model& m) {
         const spectrum_member& s = m.events.at(0).channels.at(0).spectrum.members.at(0);
         EXPECT_EQ(s.stat.mask, 6u);
         EXPECT_EQ(s.stat.val[0], 0.0f);
         // The mask 0x6 has bits 1 and 2, so the single value 4 goes to slot 1 and slot 2 stays 0.
         // Slot 0 held 1 from the first stat line and is 0 again, which shows that the second line
         // starts from an empty block.
         EXPECT_EQ(s.stat.val[1], 4.0f);
         EXPECT_EQ(s.stat.val[2], 0.0f);
       }},
      {"stat 0 gives a block with an empty mask", std::string(chan_prefix) + "member-fails\nstat 0\n",
       [](const run_model& m) {
         const spectrum_member& s = m.events.at(0).channels.at(0).spectrum.members.at(0);
         // has_stat records that a stat line was given, whatever its mask. A failing member
         // accepts one as well.
         EXPECT_TRUE(s.has_stat);
         EXPECT_EQ(s.stat.mask, 0u);
       }},
      {"stat-all sets every slot",
       std::string(chan_prefix) + "member 0 1 1 1 0\nstat-all 0x1 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 "
                                  "21 22 23 24 25 26 27 28 29 30 31\n",
       [](const run_model& m) {
         const spectrum_member& s = m.events.at(0).channels.at(0).spectrum.members.at(0);
         EXPECT_TRUE(s.has_stat);
         EXPECT_EQ(s.stat.mask, 1u);
         // Here the mask does not steer the values: only bit 0 is set, yet slot j holds value j
         // throughout. This allows data in slots that the mask declares unused.
         for (int j = 0; j < 32; ++j) EXPECT_EQ(s.stat.val[j], static_cast<float>(j));
       }},
      {"roi", std::string(chan_prefix) + "roi 640 480 1.5 9 320 2 0.25 0.5 3 7 8 9\n",
       [](const run_model& m) {
         const roi_data& r = m.events.at(0).channels.at(0).spectrum.roi;
         EXPECT_TRUE(r.present);
         EXPECT_FALSE(r.fails);
         EXPECT_EQ(r.block.roi_param.w, 640);
         EXPECT_EQ(r.block.roi_param.h, 480);
         // The line has nine fixed values: w, h, the four statistics, start, inc and ndata. Pixel
         // size is not among them and stays 0. What follows the ninth value goes to data1, and
         // slots beyond the given ones are 0.
         EXPECT_EQ(r.block.roi_param.bpp, 0);
         EXPECT_EQ(r.block.stat.stat1.mean, 1.5f);
         EXPECT_EQ(r.block.stat.stat1.max, 9.0f);
         EXPECT_EQ(r.block.stat.stat1.cofm, 320.0f);
         EXPECT_EQ(r.block.stat.stat1.sig, 2.0f);
         EXPECT_EQ(r.block.stat.start1, 0.25f);
         EXPECT_EQ(r.block.stat.inc1, 0.5f);
         EXPECT_EQ(r.block.stat.ndata1, 3);
         EXPECT_EQ(r.block.stat.data1[0], 7.0f);
         EXPECT_EQ(r.block.stat.data1[2], 9.0f);
         EXPECT_EQ(r.block.stat.data1[3], 0.0f);
       }},
      {"roi-fails after roi", std::string(chan_prefix) + "roi 1 1 0 0 0 0 0 0 0\nroi-fails\n",
       [](const run_model& m) {
         const roi_data& r = m.events.at(0).channels.at(0).spectrum.roi;
         // roi-fails only adds the failure mark and keeps the block, so a host can report that a
         // region exists and still fail to deliver it.
         EXPECT_TRUE(r.present);
         EXPECT_TRUE(r.fails);
       }},
      {"frame, geometry, pixels row by row, header defaults",
       std::string(chan_prefix) + "frame 1 6 nframe 2 compr 5\ngeometry 1 2 3 4 5 2\npixels 1 2 3\npixels 0xFF 0 7\n"
                                  "size-result 99\nheader frame=12 scale_x=0.5 ispare4=-1\n",
       [](const run_model& m) {
         const frame_data& f = m.events.at(0).channels.at(0).frame;
         EXPECT_FALSE(f.par.fails);
         EXPECT_EQ(f.par.bpp, 1);
         EXPECT_EQ(f.par.length, 6);
         EXPECT_EQ(f.par.nframe, 2);
         EXPECT_EQ(f.par.compr, 5);
         EXPECT_EQ(f.xstart, 1);
         EXPECT_EQ(f.xinc, 2);
         EXPECT_EQ(f.nx, 3);
         EXPECT_EQ(f.ystart, 4);
         EXPECT_EQ(f.yinc, 5);
         EXPECT_EQ(f.ny, 2);
         EXPECT_EQ(f.size_result, 99);
         // The second pixels line continues where the first one stopped. Rows in the file are only
         // a matter of layout: the six bytes fill the frame length one after the other.
         EXPECT_EQ(f.pixels, (std::vector<unsigned char>{1, 2, 3, 255, 0, 7}));
         // The header starts out from the other lines: width 3 and height 2 come from nx and ny of
         // the geometry, bpp 1 and length 6 from the frame.
         EXPECT_EQ(f.header.width, 3);
         EXPECT_EQ(f.header.height, 2);
         EXPECT_EQ(f.header.bpp, 1);
         EXPECT_EQ(f.header.length, 6);
         EXPECT_EQ(f.header.frame, 12u);
         EXPECT_EQ(f.header.scale_x, 0.5f);
         EXPECT_EQ(f.header.ispare4, -1);
         EXPECT_EQ(f.header.x_start, 0);  // geometry fills only width and height
       }},
      {"header lines win over frame and geometry in either order",
       std::string(chan_prefix) + "header bpp=9 width=-1\nframe 2 4\ngeometry 0 1 2 0 1 1\nheader length=0 height=7\n"
                                  "frame 1 2\ngeometry 0 1 5 0 1 6\n",
       [](const run_model& m) {
         const frame_data& f = m.events.at(0).channels.at(0).frame;
         // A header field that was set by name is no longer filled from frame or geometry, whether
         // those lines come before or after it. The frame's own bpp still changes to 1, so header
         // and parameters can be made to disagree on purpose.
         EXPECT_EQ(f.header.bpp, 9);
         EXPECT_EQ(f.header.width, -1);
         EXPECT_EQ(f.header.length, 0);
         EXPECT_EQ(f.header.height, 7);
         EXPECT_EQ(f.par.bpp, 1);
         EXPECT_EQ(f.nx, 5);
       }},
      {"header defaults do not leak into the next channel", "event 1\nchan A 4\nheader bpp=9\nchan B 4\nframe 2 4\n",
       [](const run_model& m) { EXPECT_EQ(m.events.at(0).channels.at(1).frame.header.bpp, 2); }},
      {"every header field by name",
       std::string(chan_prefix) + "header width=1 height=2 aoi_width=3 aoi_height=4 x_start=5 y_start=6 bpp=7 ebitpp=8 "
                                  "hbin=9 vbin=10 source_format=11 image_format=12 frame=13 event=14 scale_x=15 "
                                  "scale_y=16 image_rotation=17 fspare2=18 fspare3=19 fspare4=20 image_flags=21 "
                                  "ispare2=22 ispare3=23 ispare4=24 length=25\n",
       [](const run_model& m) {
         const kvo3_image_ext_frame_head& h = m.events.at(0).channels.at(0).frame.header;
         // Field number n was given the value n, so a name tied to the wrong field shows as a
         // number out of sequence. The order here is that of the header line above, and the loops
         // below compare by position.
         const int ints[] = {h.width, h.height, h.aoi_width, h.aoi_height, h.x_start,       h.y_start,
                             h.bpp,   h.ebitpp, h.hbin,      h.vbin,       h.source_format, h.image_format};
         for (int k = 0; k < 12; ++k) EXPECT_EQ(ints[k], k + 1);
         EXPECT_EQ(h.frame, 13u);
         EXPECT_EQ(h.event, 14u);
         const float floats[] = {h.scale_x, h.scale_y, h.image_rotation, h.fspare2, h.fspare3, h.fspare4};
         for (int k = 0; k < 6; ++k) EXPECT_EQ(floats[k], static_cast<float>(k + 15));
         EXPECT_EQ(h.image_flags, 21);
         EXPECT_EQ(h.ispare2, 22);
         EXPECT_EQ(h.ispare3, 23);
         EXPECT_EQ(h.ispare4, 24);
         EXPECT_EQ(h.length, 25);
       }},
      {"fill ramp wraps at 256, fill VALUE, fill keeps the pixels position",
       "event 1\nchan A 4\nframe 1 300\nfill ramp\nchan B 4\nframe 1 3\npixels 1\nfill 9\npixels 2\n",
       [](const run_model& m) {
         const std::vector<unsigned char>& a = m.events.at(0).channels.at(0).frame.pixels;
         ASSERT_EQ(a.size(), 300u);
         EXPECT_EQ(a[0], 0);
         EXPECT_EQ(a[255], 255);
         EXPECT_EQ(a[256], 0);
         // The ramp is the byte's index modulo 256, so index 299 holds 299 - 256 = 43.
         EXPECT_EQ(a[299], 43);
         // pixels 1 writes byte 0 and moves the position to 1. fill 9 then overwrites the whole
         // buffer without moving it, so pixels 2 goes to byte 1 and the result is 9, 2, 9.
         EXPECT_EQ(m.events.at(0).channels.at(1).frame.pixels, (std::vector<unsigned char>{9, 2, 9}));
       }},
      {"a second frame makes a new zero buffer and restarts pixels",
       std::string(chan_prefix) + "frame 1 2\npixels 5 6\nframe 1 3\npixels 7\n",
       [](const run_model& m) {
         EXPECT_EQ(m.events.at(0).channels.at(0).frame.pixels, (std::vector<unsigned char>{7, 0, 0}));
       }},
      {"frame length 0 or negative: no buffer", "event 1\nchan A 4\nframe 2 -5\nchan B 4\nframe 1 0\n",
       [](const run_model& m) {
         const frame_data& a = m.events.at(0).channels.at(0).frame;
         EXPECT_FALSE(a.par.fails);
         // The length is kept as given, in the parameters and in the header, but no buffer is made
         // for it. A negative length therefore reaches the reader of the frame instead of being
         // refused.
         EXPECT_EQ(a.par.length, -5);
         EXPECT_TRUE(a.pixels.empty());
         EXPECT_EQ(a.header.length, -5);
         EXPECT_TRUE(m.events.at(0).channels.at(1).frame.pixels.empty());
       }},
      {"frame of the largest length", std::string(chan_prefix) + "frame 1 67108864\n",
       [](const run_model& m) { EXPECT_EQ(m.events.at(0).channels.at(0).frame.pixels.size(), 67108864u); }},
      {"eqdata-fails", std::string(chan_prefix) + "eqdata-fails\n",
       [](const run_model& m) { EXPECT_TRUE(m.events.at(0).channels.at(0).eqdata.fails); }},
      {"data lines belong to the latest chan of the event; blocks keep that channel",
       "event 1\nchan A 2\nsingle 1\nchan B 2\nimage-block\nsingle 2\nevent 2\nchan A 2\nsingle 3\n",
       [](const run_model& m) {
         ASSERT_EQ(m.events.size(), 2u);
         EXPECT_EQ(m.events[0].channels.at(0).values.value, 1.0f);
         // The image-block line stands between chan B and this value and belongs to the event, so
         // B remains the current channel. A new event line does end it, as the error table below
         // shows for nv.
         EXPECT_EQ(m.events[0].channels.at(1).values.value, 2.0f);
         EXPECT_TRUE(m.events[0].image_block);
         EXPECT_EQ(m.events[1].channels.at(0).values.value, 3.0f);
       }},
      {"the same full name in two events", "event 1\nchan A 2\nevent 2\nchan A 3\n",
       [](const run_model& m) {
         EXPECT_EQ(m.events.at(0).channels.at(0).type, 2);
         EXPECT_EQ(m.events.at(1).channels.at(0).type, 3);
       }},
      {"comments, blank lines, tabs and CR LF",
       "# heading\n\n\t \n  channel\tA # trailing\r\nchannel B#no blank needed\r\n\"channel\" \"C\"\n",
       [](const run_model& m) {
         ASSERT_EQ(m.channels.size(), 3u);
         // A # ends an unquoted token even without a blank before it. The last line shows that a
         // quoted keyword is accepted like a plain one, and the CR before a line end is not part
         // of the name.
         EXPECT_EQ(m.channels[0].name, "A");
         EXPECT_EQ(m.channels[1].name, "B");
         EXPECT_EQ(m.channels[2].name, "C");
       }},
  };
  return cases;
}

// Each snippet gets a model of its own, so nothing carries over between cases. The trace adds the
// snippet's name to any failure raised inside its check.
TEST(RunFileValid, SnippetsGiveTheModelFields) {
  for (const valid_case& c : valid_cases()) {
    SCOPED_TRACE(c.name);
    run_model m;
    parse_error e;
    ASSERT_TRUE(parse_run_text(c.text, "t.run", m, e)) << format_error(e);
    c.check(m);
  }
}

// Each parse starts from a fresh model; a failed parse leaves the model alone.
TEST(RunFileValid, ParseReplacesTheModelOnlyOnSuccess) {
  run_model m;
  parse_error e;
  ASSERT_TRUE(parse_run_text("channel OLD\nevent 1\n", "t.run", m, e));
  // The channel line of this text is valid and is read before the bad one, so the old model
  // survives only because the parser does not write into the caller's model until it has
  // succeeded.
  ASSERT_FALSE(parse_run_text("channel NEW\nbogus\n", "t.run", m, e));
  ASSERT_EQ(m.channels.size(), 1u);
  EXPECT_EQ(m.channels[0].name, "OLD");
  ASSERT_TRUE(parse_run_text("channel NEW\n", "t.run", m, e));
  ASSERT_EQ(m.channels.size(), 1u);
  EXPECT_EQ(m.channels[0].name, "NEW");
  // Success replaces the model as a whole: the event of the first text is gone, not merged with
  // the new channel.
  EXPECT_TRUE(m.events.empty());
}

// ---------------------------------------------------------------- numbers

struct int_case {
  std::string text;
  // The getters return one common type so that signed and unsigned fields of different widths fit
  // into one table.
  std::function<unsigned long long(const run_model&)> get;
  unsigned long long want;
};

TEST(RunFileNumbers, IntegersAtTheEdgesOfTheirFields) {
  const auto type = [](const run_model& m) { return static_cast<unsigned long long>(m.events.at(0).type); };
  const auto number = [](const run_model& m) { return m.events.at(0).number; };
  const auto length = [](const run_model& m) { return static_cast<unsigned long long>(m.events.at(0).length); };
  const auto tlow = [](const run_model& m) { return static_cast<unsigned long long>(m.events.at(0).tlow); };
  const auto sub = [](const run_model& m) { return static_cast<unsigned long long>(m.channels.at(0).sub); };
  // A negative expectation is widened in the same way as the field: -1 becomes the largest 64-bit
  // value on both sides, so the comparison holds exactly when the signed numbers agree.
  const auto sint = [](long long v) { return static_cast<unsigned long long>(v); };
  // For a signed field, hex and decimal have different limits. 0x80000000 and 0xffffffff are read
  // as 32-bit patterns and give -2147483648 and -1, while decimal 2147483648 is refused in the
  // error table below. With a minus sign, hex goes down to -0x80000000. A leading zero does not
  // mean octal: 007 is 7.
  const std::vector<int_case> cases = {
      {"event 1 type 2147483647", type, sint(2147483647)},
      {"event 1 type -2147483648", type, sint(-2147483648LL)},
      {"event 1 type 0x7FFFFFFF", type, sint(2147483647)},
      {"event 1 type 0x80000000", type, sint(-2147483648LL)},
      {"event 1 type 0xffffffff", type, sint(-1)},
      {"event 1 type -0x80000000", type, sint(-2147483648LL)},
      {"event 1 type -0", type, 0},
      {"event 1 type 0X1f", type, 31},
      {"event 1 type 007", type, 7},
      {"event 18446744073709551615", number, UINT64_MAX},
      {"event 0xFFFFFFFFFFFFFFFF", number, UINT64_MAX},
      {"event 4294967296", number, 4294967296ULL},
      {"event -0", number, 0},
      {"event 1 length 4294967295", length, 4294967295ULL},
      {"event 1 length 0xFFFFFFFF", length, 4294967295ULL},
      {"event 1 time 0:4294967295", tlow, 4294967295ULL},
      {"event 1 time 0:0x10", tlow, 16},
      {"channel A -0x1", sub, sint(-1)},
  };
  for (const int_case& c : cases) {
    SCOPED_TRACE(c.text);
    const run_model m = parse_ok(c.text);
    // parse_ok has only recorded a failure, and the getters would throw on the empty model it
    // returns.
    if (::testing::Test::HasFailure()) return;
    EXPECT_EQ(c.get(m), c.want);
  }
}

// Float tokens become exactly these bit patterns; bits: keeps NaN payloads and
// signalling NaNs, strtof syntax follows the C library.
TEST(RunFileNumbers, FloatTokensGiveExactBits) {
  struct fcase {
    const char* token;
    uint32_t want;
  };
  // Values out of range are accepted as the C library rounds them: 1e39 becomes infinity and 1e-50
  // becomes zero. 0x1p-149 is the smallest float above zero and 3.4028235e38 the largest finite
  // one, so neither may slip to its neighbour. The bits: forms take either letter case.
  const fcase cases[] = {
      {"1.5", 0x3FC00000u},
      {"-2", 0xC0000000u},
      {"0", 0x00000000u},
      {"-0", 0x80000000u},
      {"0x1p-149", 0x00000001u},
      {"0x1.8p1", 0x40400000u},
      {"1e-50", 0x00000000u},
      {"1e39", 0x7F800000u},
      {"-1e39", 0xFF800000u},
      {"inf", 0x7F800000u},
      {"-INF", 0xFF800000u},
      {"infinity", 0x7F800000u},
      {"3.4028235e38", 0x7F7FFFFFu},
      {"bits:3F800000", 0x3F800000u},
      {"bits:80000000", 0x80000000u},
      {"bits:7FA00001", 0x7FA00001u},
      {"bits:7f800001", 0x7F800001u},
      {"bits:ffc00123", 0xFFC00123u},
      {"bits:FFFFFFFF", 0xFFFFFFFFu},
      {"bits:00000001", 0x00000001u},
  };
  for (const fcase& c : cases) {
    SCOPED_TRACE(c.token);
    const run_model m = parse_ok(std::string(chan_prefix) + "single " + c.token + "\n");
    if (::testing::Test::HasFailure()) return;
    EXPECT_EQ(bits(m.events.at(0).channels.at(0).values.value), c.want);
  }
}

TEST(RunFileNumbers, NanSyntaxMatchesStrtof) {
  for (const char* token : {"nan", "-nan", "NAN", "nan(0x123)", "nan(77)", "nan(abc)"}) {
    SCOPED_TRACE(token);
    const run_model m = parse_ok(std::string(chan_prefix) + "single " + token + "\n");
    if (::testing::Test::HasFailure()) return;
    // The expected bits are computed by strtof and not written down, because the meaning of the
    // text in parentheses is left to each C library.
    EXPECT_EQ(bits(m.events.at(0).channels.at(0).values.value), bits(std::strtof(token, nullptr)));
  }
}

// A signalling NaN given with bits: reaches every float field unchanged.
TEST(RunFileNumbers, EveryFloatFieldKeepsTheBitPattern) {
  struct slot {
    const char* text;  // X stands for the float token
    // Reads back the one field that the token was written to. The other numbers on the line are
    // mostly 0, so a token stored in the wrong place is noticed.
    std::function<float(const channel_data&)> get;
  };
  const slot slots[] = {
      {"single X", [](const channel_data& c) { return c.values.value; }},
      {"nv N X", [](const channel_data& c) { return c.values.entries.at(0).value; }},
      {"nv-noname X", [](const channel_data& c) { return c.values.entries.at(0).value; }},
      {"member X 0 0 0 0", [](const channel_data& c) { return c.spectrum.members.at(0).start; }},
      {"member 0 X 0 0 0", [](const channel_data& c) { return c.spectrum.members.at(0).inc; }},
      {"member 0 0 0 0 X", [](const channel_data& c) { return c.spectrum.members.at(0).group_inc; }},
      {"member 0 0 0 0 0 1 X", [](const channel_data& c) { return c.spectrum.members.at(0).values.at(1); }},
      {"member 0 0 0 0 0\nvalues X", [](const channel_data& c) { return c.spectrum.members.at(0).values.at(0); }},
      {"member 0 0 0 0 0\nstat 0x10 X", [](const channel_data& c) { return c.spectrum.members.at(0).stat.val[4]; }},
      {"member 0 0 0 0 0\nstat-all 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 X",
       [](const channel_data& c) { return c.spectrum.members.at(0).stat.val[31]; }},
      {"roi 0 0 X 0 0 0 0 0 0", [](const channel_data& c) { return c.spectrum.roi.block.stat.stat1.mean; }},
      {"roi 0 0 0 X 0 0 0 0 0", [](const channel_data& c) { return c.spectrum.roi.block.stat.stat1.max; }},
      {"roi 0 0 0 0 X 0 0 0 0", [](const channel_data& c) { return c.spectrum.roi.block.stat.stat1.cofm; }},
      {"roi 0 0 0 0 0 X 0 0 0", [](const channel_data& c) { return c.spectrum.roi.block.stat.stat1.sig; }},
      {"roi 0 0 0 0 0 0 X 0 0", [](const channel_data& c) { return c.spectrum.roi.block.stat.start1; }},
      {"roi 0 0 0 0 0 0 0 X 0", [](const channel_data& c) { return c.spectrum.roi.block.stat.inc1; }},
      {"roi 0 0 0 0 0 0 0 0 0 1 X", [](const channel_data& c) { return c.spectrum.roi.block.stat.data1[1]; }},
      {"header scale_x=X", [](const channel_data& c) { return c.frame.header.scale_x; }},
      {"header scale_y=X", [](const channel_data& c) { return c.frame.header.scale_y; }},
      {"header image_rotation=X", [](const channel_data& c) { return c.frame.header.image_rotation; }},
      {"header fspare2=X", [](const channel_data& c) { return c.frame.header.fspare2; }},
      {"header fspare3=X", [](const channel_data& c) { return c.frame.header.fspare3; }},
      {"header fspare4=X", [](const channel_data& c) { return c.frame.header.fspare4; }},
  };
  for (const slot& s : slots) {
    // The first two are signalling NaNs, one of each sign, with the quiet bit clear and other
    // mantissa bits set. Arithmetic or some conversions would set that bit, so they survive only
    // if the parser copies the pattern. The third is minus zero.
    for (const char* token : {"bits:7FA00001", "bits:FF812345", "bits:80000000"}) {
      std::string line = s.text;
      // Only the first capital X is replaced. The templates write hex numbers with a small x, so
      // 0x10 in the stat line is left alone.
      line.replace(line.find('X'), 1, token);
      SCOPED_TRACE(line);
      const run_model m = parse_ok(std::string(chan_prefix) + line + "\n");
      if (::testing::Test::HasFailure()) return;
      // Adding 5 skips "bits:" and leaves the eight hex digits as the expected pattern.
      EXPECT_EQ(bits(s.get(m.events.at(0).channels.at(0))), std::strtoul(token + 5, nullptr, 16));
    }
  }
}

// ---------------------------------------------------------------- quoting

TEST(RunFileQuoting, TokensGiveTheseNames) {
  struct qcase {
    const char* line;  // after "channel "
    std::string want;
    int sub;  // -1 where a comment swallows the rest of the line
  };
  // Raw strings hand the backslashes to the parser unchanged, so the escapes on the left are
  // decoded by it, while those in the expected column are decoded by the compiler. Two rows put #
  // inside and right behind a quoted text: inside it is an ordinary character, behind it starts a
  // comment that takes the 4 away, leaving sub at -1.
  const qcase cases[] = {
      {R"("" 4)", "", 4},
      {R"("a b" 4)", "a b", 4},
      {R"("<&\"'>" 4)", "<&\"'>", 4},
      {R"("\\" 4)", "\\", 4},
      {R"("a\\\"b" 4)", "a\\\"b", 4},
      {R"("\t\n" 4)", "\t\n", 4},
      {R"("\x41\xff\x7F" 4)", "A\xff\x7f", 4},
      {R"("#not a comment" 4)", "#not a comment", 4},
      {R"("x"#comment 4)", "x", -1},
      {R"(abc#comment 4)", "abc", -1},
      {R"(a'b<c>&	4)", "a'b<c>&", 4},
      {"\"\xC3\xA9t\xC3\xA9\" 4", "\xC3\xA9t\xC3\xA9", 4},
      {"\"tab\there\"\t4", "tab\there", 4},
  };
  for (const qcase& c : cases) {
    SCOPED_TRACE(c.line);
    const run_model m = parse_ok(std::string("channel ") + c.line + "\n");
    if (::testing::Test::HasFailure()) return;
    ASSERT_EQ(m.channels.size(), 1u);
    EXPECT_EQ(m.channels[0].name, c.want);
    EXPECT_EQ(m.channels[0].sub, c.sub);
  }
}

// ---------------------------------------------------------------- errors

struct error_case {
  std::string text;
  int line;
  std::string message;  // substring of the message
};

// Builds long repetitive input for the limit cases, for instance 2049 values where 2048 are
// allowed.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += s;
  return out;
}

// Every text has to be refused at the stated line. Only part of the message is compared, so a row
// can check the essential words and leave the rest free.
TEST(RunFileErrors, MalformedInputNamesLineAndProblem) {
  const std::string chan = chan_prefix;  // lines 1 and 2
  const std::string member = chan + "member 0 1 1 1 0\n";  // line 3
  // Many rows come in pairs around a limit accepted elsewhere in these tests: a frame of 67108864
  // bytes parses while 67108865 is refused here. The number in a message can be traced too: mask
  // 0x3 has two bits set, so a third value gives "(2)". Row texts mostly lack a final line end, so
  // errors on an unfinished last line are covered as well.
  const std::vector<error_case> cases = {
      // Statements and their places.
      {"foo", 1, "unknown statement 'foo'"},
      {"channel A\nChannel B", 2, "unknown statement 'Channel'"},
      {"event 1\nchannel A", 2, "'channel' is a run-level statement and must come before the first 'event' line"},
      {"event 1\ngeneration 2010", 2, "'generation' is a run-level statement"},
      {"event 1\ncounts 1 1", 2, "'counts' is a run-level statement"},
      {"single 1", 1, "'single' is a channel data line and must follow a 'chan' line"},
      {"event 1\nframe 1 1", 2, "'frame' is a channel data line"},
      {"event 1\nchan A 1\nevent 2\nnv X 1", 4, "'nv' is a channel data line"},
      {"chan A 1", 1, "'chan' must follow an 'event' line"},
      {"image-block", 1, "'image-block' must follow an 'event' line"},
      {"fast-block", 1, "'fast-block' must follow an 'event' line"},
      {"event 1\nchan A 1\nchan A 2", 3, "chan: 'A' is already given in this event"},
      // Missing and extra values.
      {"event", 1, "event: number: missing value"},
      {"event 1 type", 1, "event: type: missing value"},
      {"counts 1", 1, "counts: empty: missing value"},
      {"counts 1 2 3", 1, "counts: unexpected '3' at the end of the line"},
      {"channel", 1, "channel: name: missing value"},
      {"channel A 1 2", 1, "channel: unexpected '2'"},
      {"event 1\nchan A", 2, "chan: type: missing value"},
      {"event 1\nchan A 1 imagepar 1 2 3", 2, "chan: imagepar length: missing value"},
      {chan + "member-fails 3", 3, "member-fails: unexpected '3'"},
      {chan + "member 0 1 1 1", 3, "member: group_inc: missing value"},
      {chan + "geometry 0 1 2 0 1", 3, "geometry: ny: missing value"},
      {chan + "single", 3, "single: value: missing value"},
      {chan + "single 1 2", 3, "single: unexpected '2'"},
      // Unknown options.
      {"event 1 typo 3", 1, "event: unknown option 'typo'"},
      {"event 1\nimage-block pulses 3", 2, "image-block: unknown option 'pulses'"},
      {"event 1\nchan A 1 pulse 3 nam X", 2, "chan: unknown option 'nam'"},
      {chan + "frame 1 4 ncompr 2", 3, "frame: unknown option 'ncompr'"},
      // Bad numbers.
      {"event x", 1, "event: number: expected an integer, got 'x'"},
      {"event 1x", 1, "expected an integer, got '1x'"},
      {"event 0x", 1, "expected an integer, got '0x'"},
      {"event +1", 1, "expected an integer, got '+1'"},
      {"event -", 1, "expected an integer, got '-'"},
      {"event \"\"", 1, "expected an integer, got ''"},
      {"event 1.0", 1, "expected an integer, got '1.0'"},
      {"event -1", 1, "event: number: '-1' is out of range for an unsigned 64-bit integer"},
      {"event 18446744073709551616", 1, "'18446744073709551616' is out of range for an unsigned 64-bit integer"},
      {"event 0x10000000000000000", 1, "out of range for an unsigned 64-bit integer"},
      {"event 999999999999999999999999999999", 1, "out of range for an unsigned 64-bit integer"},
      {"event 1 type 2147483648", 1, "event: type: '2147483648' is out of range for a 32-bit signed integer"},
      {"event 1 type -2147483649", 1, "out of range for a 32-bit signed integer"},
      {"event 1 type 0x100000000", 1, "out of range for a 32-bit signed integer"},
      {"event 1 type -0x80000001", 1, "out of range for a 32-bit signed integer"},
      {"event 1 length 4294967296", 1, "event: length: '4294967296' is out of range for an unsigned 32-bit integer"},
      {"event 1 length -1", 1, "out of range for an unsigned 32-bit integer"},
      {"event 1 time 5", 1, "event: time: expected SEC:USEC, got '5'"},
      {"event 1 time :5", 1, "event: time seconds: expected an integer, got ''"},
      {"event 1 time 5:4294967296", 1,
       "event: time microseconds: '4294967296' is out of range for an unsigned 32-bit integer"},
      {"event 1 time 1:2:3", 1, "event: time microseconds: expected an integer, got '2:3'"},
      {"event 1\nchan A 1 pulse -1", 2, "chan: pulse: '-1' is out of range for an unsigned 64-bit integer"},
      {"event 1 gen 2011", 1, "event: gen: must be 2010 or 2024, got '2011'"},
      // A raw file holds the events of one generation.
      {"event 1\nevent 2 gen 2024", 2,
       "event: gen: 2024 is not the run's generation 2010 (a raw file holds events of one generation)"},
      {"generation 2024\nevent 1 gen 2024\nevent 2 gen 2010", 3, "event: gen: 2010 is not the run's generation 2024"},
      {"channel A\ngenerate 3 gen 2024\ngen-marker A", 2, "generate: gen: 2024 is not the run's generation 2010"},
      {"generation 2024\nevent 1\ngenerate 3 seed 1 gen 2010", 3,
       "generate: gen: 2010 is not the run's generation 2024"},
      {"generation 2000", 1, "generation: generation: must be 2010 or 2024, got '2000'"},
      {"channels 100001 X", 1, "channels: count: '100001' is out of range (0 to 100000)"},
      {"channels -1 X", 1, "channels: count: '-1' is out of range (0 to 100000)"},
      {chan + "single 1.5x", 3, "single: value: expected a float, got '1.5x'"},
      {chan + "single \"\"", 3, "single: value: expected a float, got ''"},
      {chan + "single \" 1\"", 3, "expected a float, got ' 1'"},
      {chan + "single \"1 \"", 3, "expected a float, got '1 '"},
      {chan + "single 1,5", 3, "expected a float, got '1,5'"},
      {chan + "single bits:3F80000", 3, "single: value: bits: needs exactly 8 hex digits, got 'bits:3F80000'"},
      {chan + "single bits:3F800000F", 3, "bits: needs exactly 8 hex digits"},
      {chan + "single bits:3F80000G", 3, "bits: needs exactly 8 hex digits"},
      {chan + "single bits:-3F80000", 3, "bits: needs exactly 8 hex digits"},
      // Data-line rules.
      {chan + "nv " + std::string(80, 'n') + " 1", 3, "nv: name longer than 79 bytes"},
      {"descriptor " + std::string(256, 'd'), 1, "descriptor: name longer than 255 bytes"},
      {chan + "values 1", 3, "values: needs a 'member' line before it"},
      {member + "values", 4, "values: needs at least one value"},
      {chan + "stat 1", 3, "stat: needs a 'member' line before it"},
      {chan + "stat-all 1", 3, "stat-all: needs a 'member' line before it"},
      {member + "stat 0x3 1 2 3", 4, "stat: more values than set bits in the mask (2)"},
      {member + "stat 0 1", 4, "stat: more values than set bits in the mask (0)"},
      {member + "stat -1", 4, "stat: mask: '-1' is out of range for an unsigned 32-bit integer"},
      {member + "stat-all 0 1 2", 4, "stat-all: needs exactly 32 values after the mask, got 2"},
      {member + "stat-all 0" + repeat(" 1", 33), 4, "got 33"},
      {chan + "roi 1 1 0 0 0 0 0 0 0" + repeat(" 1", 2049), 3, "roi: more than 2048 values"},
      {chan + "frame 1 67108865", 3, "frame: length '67108865' is above the limit of 67108864 bytes"},
      {chan + "frame 1 0x7FFFFFFF", 3, "above the limit"},
      {chan + "pixels 1", 3, "pixels: needs a 'frame' line before it"},
      {chan + "fill ramp", 3, "fill: needs a 'frame' line before it"},
      {"event 1\nchan A 4\nframe 1 1\nchan B 4\npixels 1", 5, "pixels: needs a 'frame' line before it"},
      {chan + "frame 1 2\npixels 1 2 3", 4, "pixels: more bytes than the frame length (2)"},
      {chan + "frame 1 2\npixels 1\npixels 2\npixels 3", 6, "more bytes than the frame length (2)"},
      {chan + "frame 1 2\npixels", 4, "pixels: needs at least one byte"},
      {chan + "frame 1 2\npixels 256", 4, "pixels: byte: '256' is out of range (0 to 255)"},
      {chan + "frame 1 2\npixels -1", 4, "pixels: byte: '-1' is out of range (0 to 255)"},
      {chan + "frame 1 2\nfill 256", 4, "fill: value '256' is out of range (0 to 255)"},
      {chan + "frame 1 2\nfill", 4, "fill: pattern: missing value"},
      {chan + "frame 1 2\nfill ramp 3", 4, "fill: unexpected '3'"},
      {chan + "frame 1 2\nfill ramps", 4, "fill: value: expected an integer, got 'ramps'"},
      {chan + "header", 3, "header: needs at least one FIELD=VALUE"},
      {chan + "header width", 3, "header: expected FIELD=VALUE, got 'width'"},
      {chan + "header widthh=3", 3, "header: unknown field 'widthh'"},
      {chan + "header Width=3", 3, "header: unknown field 'Width'"},
      {chan + "header width =3", 3, "header: expected FIELD=VALUE, got 'width'"},
      {chan + "header width=", 3, "header: width: expected an integer, got ''"},
      {chan + "header frame=-1", 3, "header: frame: '-1' is out of range for an unsigned 32-bit integer"},
      {chan + "header scale_x=1.5.5", 3, "header: scale_x: expected a float, got '1.5.5'"},
      {chan + "header width=1 bpp=x", 3, "header: bpp: expected an integer, got 'x'"},
      // Quoting.
      {"channel \"abc", 1, "unterminated quoted text"},
      {"channel \"abc\\", 1, "unterminated quoted text"},
      {"channel \"a\\q\"", 1, "unknown escape \\q in quoted text"},
      {"channel \"\\x4\"", 1, "\\x in quoted text needs two hex digits"},
      {"channel \"\\x4", 1, "\\x in quoted text needs two hex digits"},
      {"channel \"\\xG0\"", 1, "\\x in quoted text needs two hex digits"},
      {"channel \"\\x00\"", 1, "texts cannot hold a NUL byte"},
      {"channel a\"b\"", 1, "'\"' inside a token (quote the whole token)"},
      {"channel \"a\"b", 1, "text right after a closing quote"},
      {"channel \"a\"\"b\"", 1, "text right after a closing quote"},
      {std::string("channel A\nchannel \0B\n", 21), 2, "NUL byte in the line"},
      // Line numbers count every physical line.
      {"# c\n\n   \nevent 1\n\n\tfoo # x", 6, "unknown statement 'foo'"},
      {"event 1\r\n\r\nbar\r\n", 3, "unknown statement 'bar'"},
  };
  for (const error_case& c : cases) {
    // The trace is cut because some texts hold thousands of values and would bury the message.
    SCOPED_TRACE(c.text.substr(0, 200));
    run_model m;
    parse_error e;
    ASSERT_FALSE(parse_run_text(c.text, "bad.run", m, e));
    EXPECT_EQ(e.file, "bad.run");
    EXPECT_EQ(e.line, c.line) << e.message;
    EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
  }
}

// Control and non-ASCII bytes of a token are shown as \xHH, long tokens cut.
TEST(RunFileErrors, MessagesShowTokensSafely) {
  run_model m;
  parse_error e;
  // The doubled backslashes make the parser decode the escapes, so the token really holds the
  // bytes 01 and FF. The message turns them back into text, with capital hex digits whatever the
  // input used.
  ASSERT_FALSE(parse_run_text("\"\\x01\\xff\"", "t.run", m, e));
  EXPECT_EQ(e.message, "unknown statement '\\x01\\xFF'");
  ASSERT_FALSE(parse_run_text(std::string(100, 'z'), "t.run", m, e));
  // A token of 100 characters is shown as its first 60 followed by three dots, which keeps one bad
  // line from flooding the output.
  EXPECT_EQ(e.message, "unknown statement '" + std::string(60, 'z') + "...'");
}

TEST(RunFileErrors, ChannelTableLimit) {
  // Nine times 100000 plus 99999 gives 999999 entries, so the next single channel reaches the
  // limit of 1000000 exactly. The block is split because one channels line may add at most 100000.
  const std::string full = repeat("channels 100000 C\n", 9) + "channels 99999 D\n";
  std::string text = full + "channel LAST\n";
  run_model m;
  parse_error e;
  ASSERT_TRUE(parse_run_text(text, "t.run", m, e)) << format_error(e);
  EXPECT_EQ(m.channels.size(), 1000000u);
  EXPECT_EQ(m.channels.back().name, "LAST");
  // One entry more is refused.
  text = full + "channel A\nchannel B\n";
  ASSERT_FALSE(parse_run_text(text, "t.run", m, e));
  EXPECT_EQ(e.line, 12);
  EXPECT_NE(e.message.find("more than 1000000 channel entries"), std::string::npos) << e.message;
}

TEST(RunFileErrors, FrameBytesOfTheRunAreLimited) {
  // Eight frames of 64 MiB fill the 512 MiB budget exactly; a frame that
  // replaces another frees its bytes; one byte more is refused.
  std::string text = "event 1\n";
  for (int k = 0; k < 8; ++k) text += "chan C" + std::to_string(k) + " 4\nframe 1 67108864\n";
  text += "frame 1 1\n";  // line 18: channel C7 shrinks to one byte
  text += "chan X 4\nframe 1 67108863\n";  // fits again
  text += "chan Y 4\nframe 1 2\n";  // line 22: one byte too many
  run_model m;
  parse_error e;
  ASSERT_FALSE(parse_run_text(text, "t.run", m, e));
  EXPECT_EQ(e.line, 22);
  EXPECT_NE(e.message.find("frame: the frames of the run exceed 512 MiB in total"), std::string::npos) << e.message;
}

// ---------------------------------------------------------------- files

std::string temp_path(const char* name) { return ::testing::TempDir() + "/run_file_test_" + name; }

TEST(RunFileLoad, ErrorOfAFileNamesPathAndLine) {
  const std::string path = temp_path("bad.run");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("channel A\n# comment\nevent 1 type q\n", f);
  std::fclose(f);
  run_model m;
  parse_error e;
  ASSERT_FALSE(load_run_file(path, m, e));
  EXPECT_EQ(e.file, path);
  EXPECT_EQ(e.line, 3);
  EXPECT_EQ(format_error(e), path + ":3: event: type: expected an integer, got 'q'");
  std::remove(path.c_str());
}

TEST(RunFileLoad, UnreadableFilesHaveNoLine) {
  struct ucase {
    std::string path;
    std::string message;
  };
  // The two rows separate opening from reading: the first path does not exist, while a directory
  // can be opened for reading but gives an error at the first read.
  const ucase cases[] = {
      {temp_path("does-not-exist.run"), "cannot open: "}, {::testing::TempDir(), "cannot read: "},  // a directory
  };
  for (const ucase& c : cases) {
    SCOPED_TRACE(c.path);
    run_model m;
    parse_error e;
    ASSERT_FALSE(load_run_file(c.path, m, e));
    EXPECT_EQ(e.line, 0);
    // Only the start of the message is fixed, since the rest is the reason given by the system.
    EXPECT_EQ(e.message.rfind(c.message, 0), 0u) << e.message;
    EXPECT_EQ(format_error(e), c.path + ": " + e.message);
  }
}

TEST(RunFileLoad, FileWithoutFinalLineEnd) {
  const std::string path = temp_path("noeol.run");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The last line has no line end. A parser that acted only on a newline would drop the value and
  // leave the default in its place.
  std::fputs("event 1\nchan A 2\nsingle 2.5", f);
  std::fclose(f);
  run_model m;
  parse_error e;
  ASSERT_TRUE(load_run_file(path, m, e)) << format_error(e);
  EXPECT_EQ(m.events.at(0).channels.at(0).values.value, 2.5f);
  std::remove(path.c_str());
}

// The demo run parses and shows what it promises: a 2010 run, every data
// type and an unknown one, a bad channel, an event with both server blocks.
TEST(RunFileLoad, DemoRun) {
  run_model m;
  parse_error e;
  ASSERT_TRUE(load_run_file(KVO3_SOURCE_DIR "/runs/demo.run", m, e)) << format_error(e);
  EXPECT_EQ(m.generation, 2010);
  EXPECT_EQ(m.channels.size(), 6u);
  EXPECT_EQ(m.events.size(), 6u);
  ASSERT_EQ(m.generated.size(), 1u);
  EXPECT_EQ(m.generated[0].count, 6u);
  // Indexed by the type number itself, with slot 0 unused. The range test in the loop has to come
  // before the index, because the demo also holds a type outside 1 to 5.
  bool type_seen[6] = {};
  bool unknown_type = false, bad_channel = false, both_blocks = false, frame = false;
  for (const event_data& ev : m.events) {
    EXPECT_EQ(ev.generation, 2010);
    // Both blocks must be in the same event. The flags are gathered with |=, so one event or
    // channel that fits is enough and later ones do not clear it.
    both_blocks |= ev.image_block && ev.fast_block;
    for (const channel_data& c : ev.channels) {
      if (c.type >= 1 && c.type <= 5)
        type_seen[c.type] = true;
      else
        unknown_type = true;
      bad_channel |= c.chan_status != 0;
      // Parameters alone are not enough: the same channel must also have a pixel buffer, which
      // imagepar by itself does not make.
      frame |= !c.frame.par.fails && !c.frame.pixels.empty();
    }
  }
  for (int t = 1; t <= 5; ++t) EXPECT_TRUE(type_seen[t]) << "type " << t;
  EXPECT_TRUE(unknown_type);
  EXPECT_TRUE(bad_channel);
  EXPECT_TRUE(both_blocks);
  EXPECT_TRUE(frame);
}

// Mutated copies of the demo run: every outcome is a model or an error on a
// line of the input, never a crash (run under the sanitizers).
TEST(RunFileRobustness, MutatedDemoRunsFailCleanly) {
  std::FILE* f = std::fopen(KVO3_SOURCE_DIR "/runs/demo.run", "rb");
  ASSERT_NE(f, nullptr);
  // The file is read in binary mode and kept whole as the starting text, and each round below
  // changes a fresh copy, so damage does not add up.
  std::string demo;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) demo.append(buf, n);
  std::fclose(f);
  // Characters with a meaning in the run-file syntax, so that a single replaced byte often breaks
  // a token, a quote, a number or a line. NUL is appended separately because it would end the
  // literal.
  std::string alphabet = "\"\\#:=- \t\r\nx0189aFfbits:";
  alphabet += '\0';
  alphabet += '\xff';
  // Pieces aimed at particular checks: numbers beyond their range, unfinished quotes and escapes,
  // a frame above the length limit, and event or chan lines that change what the following data
  // lines belong to.
  const char* const inserts[] = {
      " 99999999999999999999", " 0xFFFFFFFF",  " -2147483649",         " bits:7FA00001",    " \"\\x", " nan(",
      "\nevent 1\n",           "\nchan Q 4\n", "\nframe 1 70000000\n", "\nstat 0xFFFFFFFF", "\n\"",   "\\"};
  // The seed is fixed and the generator's sequence is defined by the standard, so a failure can be
  // repeated by running the test again.
  std::mt19937 rng(20100315);
  int failures = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    std::string text = demo;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // An erase can leave nothing behind, and the remainder by a size of zero below would then be
    // undefined, so the edits stop on an empty text.
    for (int k = 0; k < edits && !text.empty(); ++k) {
      const std::size_t pos = rng() % text.size();
      switch (rng() % 4) {
        case 0: text[pos] = alphabet[rng() % alphabet.size()]; break;
        // Erasing up to 40 bytes may reach past the end: erase and substr both stop there, so only
        // the start position has to be valid.
        case 1: text.erase(pos, 1 + rng() % 40); break;
        case 2: text.insert(pos, inserts[rng() % std::size(inserts)]); break;
        // substr makes its copy before the insertion starts, so inserting a part of the text into
        // itself is well defined. It produces duplicate channels and misplaced data lines.
        case 3: text.insert(pos, text.substr(rng() % text.size(), 1 + rng() % 80)); break;
      }
    }
    // Counts line ends plus one, the same way the parser counts physical lines, so an error may
    // also point to a last line without a line end or to the empty one behind the final newline.
    int lines = 1;
    for (char c : text) lines += c == '\n';
    run_model m;
    parse_error e;
    // A successful parse is an accepted outcome too, since many edits fall into comments or leave
    // valid numbers. Only a refusal is examined further: it needs a line inside the text and a
    // message.
    if (!parse_run_text(text, "m.run", m, e)) {
      ++failures;
      ASSERT_GE(e.line, 1);
      ASSERT_LE(e.line, lines);
      ASSERT_FALSE(e.message.empty());
    }
  }
  // The mutations must reach the error paths, not only harmless spots.
  EXPECT_GT(failures, 1000);
}

}  // namespace
}  // namespace standin
