// Each recorded call made again on the accessor. The outputs are locals,
// given where the plug-in gave one; runs of GetSpectVal and GetValNamChan
// are tight loops, so that the caller adds next to nothing of its own.
#include "host_replay.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "standin_objects.h"

namespace bench {

namespace {

using standin::answer_sum;
using standin::answer_value;

// Gives an output's address when its bit in the mask is set and null otherwise, so the accessor
// meets the same pattern of asked-for and left-out outputs as in the recorded call. With mask 0x5,
// bits 0 and 2 yield addresses and bit 1 yields null. The shift binds tighter than the &, and bit
// must lie in 0 to 31.
template <typename T>
T* given(uint32_t mask, int bit, T& local) {
  return (mask >> bit & 1u) != 0 ? &local : nullptr;
}

}  // namespace

// One switch case per kind of call makes the call and adds its answer to a running sum, which
// wraps modulo 2^64. The benchmark compares the result with the sum recorded in the trace and
// stops when they differ, so a change to what a case adds must be matched where the trace is
// recorded.
uint64_t replay_host_calls(standin::host_trace& t, standin::event_accessor& acc) {
  uint64_t sum = 0;
  // The frame from the latest GetImage call, carried from one recorded call to the next because a
  // later swap may work on it. It starts null on every replay.
  unsigned char* image = nullptr;
  for (const standin::traced_call& c : t.calls) {
    const uint32_t m = c.outputs;
    // There is no default, so a kind of call without a case here would add nothing and the sum
    // would fall short.
    switch (c.call) {
      case standin::host_call::event_info:
      case standin::host_call::event_info_2024: {
        // Set to zero afresh for each call, so an output the accessor leaves alone adds a fixed
        // value and not a leftover of an earlier call.
        unsigned number = 0, length = 0, tup = 0, tlow = 0;
        uint64_t number64 = 0;
        int type = 0, status = 0, blocks = 0;
        int r;
        if (c.call == standin::host_call::event_info) {
          r = acc.GetEventInfo(given(m, 0, number), given(m, 1, type), given(m, 2, length), given(m, 3, tup),
                               given(m, 4, tlow), given(m, 5, status), given(m, 6, blocks));
          // The outputs are read in a statement after the call, and only when it returned 0.
          // Asking given again with the same mask yields the same pointers that the accessor got,
          // nulls included.
          sum += answer_value(r) +
                 (r == 0 ? answer_sum(given(m, 0, number), given(m, 1, type), given(m, 2, length), given(m, 3, tup),
                                      given(m, 4, tlow), given(m, 5, status), given(m, 6, blocks))
                         : 0);
        } else {
          // Differs from the older call only in the event number, which needs a 64-bit local here;
          // the bit numbers are the same.
          r = acc.GetEventInfo_2024(given(m, 0, number64), given(m, 1, type), given(m, 2, length), given(m, 3, tup),
                                    given(m, 4, tlow), given(m, 5, status), given(m, 6, blocks));
          sum += answer_value(r) +
                 (r == 0 ? answer_sum(given(m, 0, number64), given(m, 1, type), given(m, 2, length), given(m, 3, tup),
                                      given(m, 4, tlow), given(m, 5, status), given(m, 6, blocks))
                         : 0);
        }
        break;
      }
      case standin::host_call::set_image: sum += answer_value(acc.SetImage(c.a)); break;
      case standin::host_call::set_fast: sum += answer_value(acc.SetFast(c.a)); break;
      case standin::host_call::serv_block_info:
      case standin::host_call::serv_block_info_2024: {
        unsigned tup = 0, tlow = 0;
        int length = 0, pulse = 0, mask = 0, status = 0, items = 0;
        uint64_t pulse64 = 0;
        // The answer of either generation's call, its pulse number of its own width.
        const auto add = [&](int r, auto& pulse_number) {
          sum += answer_value(r) + (r == 0 ? answer_sum(given(m, 0, tup), given(m, 1, tlow), given(m, 2, length),
                                                        given(m, 3, pulse_number), given(m, 4, mask),
                                                        given(m, 5, status), given(m, 6, items))
                                           : 0);
        };
        // The accessor call is an argument of add, so it has finished and filled the locals before
        // add reads them. The pulse number goes in by reference, so that add takes the address of
        // the very local that was filled.
        if (c.call == standin::host_call::serv_block_info)
          add(acc.GetServBlockInfo(given(m, 0, tup), given(m, 1, tlow), given(m, 2, length), given(m, 3, pulse),
                                   given(m, 4, mask), given(m, 5, status), given(m, 6, items)),
              pulse);
        else
          add(acc.GetServBlockInfo_2024(given(m, 0, tup), given(m, 1, tlow), given(m, 2, length), given(m, 3, pulse64),
                                        given(m, 4, mask), given(m, 5, status), given(m, 6, items)),
              pulse64);
        break;
      }
      // Counts whether there is a header, not its address, which can differ between the recording
      // and the replay.
      case standin::host_call::chan_head: sum += acc.GetChanHead_2010() ? 1 : 0; break;
      case standin::host_call::srvb_head: sum += acc.GetServBlockHead_2010() ? 1 : 0; break;
      case standin::host_call::set_prop: {
        const int r = acc.SetProp(m != 0 ? t.names[c.name].data() : nullptr);
        // Nmemb is read in a statement of its own, after SetProp has returned, so the sum holds
        // the value as the call left it.
        sum += answer_value(r) + answer_value(acc.Nmemb);
        break;
      }
      case standin::host_call::chan_info: {
        char* name = nullptr;
        int type = 0, error = 0, length = 0;
        const int r = acc.GetChanInfo(given(m, 0, name), given(m, 1, type), given(m, 2, error), given(m, 3, length));
        sum += answer_value(r) +
               (r == 0 ? answer_sum(given(m, 0, name), given(m, 1, type), given(m, 2, error), given(m, 3, length)) : 0);
        break;
      }
      case standin::host_call::val_nam_prm: {
        kvo3_name_value_block* block = nullptr;
        kvo3_name_value_channel* entries = nullptr;
        char* comment = nullptr;
        int id = 0, n = 0;
        const bool r = acc.GetValNamPrm(given(m, 0, block), given(m, 1, id), given(m, 2, comment), given(m, 3, n),
                                        given(m, 4, entries));
        // Unlike the channel info case, the outputs are added whatever r is; the initial values
        // above keep this defined when the call sets nothing.
        sum += answer_value(r) + answer_sum(given(m, 0, block), given(m, 1, id), given(m, 2, comment), given(m, 3, n),
                                            given(m, 4, entries));
        break;
      }
      case standin::host_call::single: sum += answer_value(acc.GetSingle(c.b)); break;
      case standin::host_call::val_nam_chan: {
        char* name = nullptr;
        float value = 0;
        // Both pointers are worked out once, ahead of the loop, as the mask is the same for the
        // whole run.
        char** np = given(m, 0, name);
        float* vp = given(m, 1, value);
        // One trace entry stands for a run of calls with rising index: b = 5 and repeat = 3 ask
        // for 5, 6 and 7. The locals are not cleared between rounds, so an output left alone is
        // counted again with its previous value.
        for (uint32_t k = 0; k < c.repeat; ++k) {
          const int r = acc.GetValNamChan(np, vp, c.b + static_cast<int>(k));
          sum += answer_value(r) + answer_sum(np, vp);
        }
        break;
      }
      case standin::host_call::spect_par: {
        float start = 0, inc = 0, group_inc = 0;
        float* values = nullptr;
        int ndata = 0, groups = 0;
        kvo3_spect_statistics_2010* stat = nullptr;
        // Bits number the outputs only. The input c.a stands between outputs 3 and 4 and has no
        // bit, so from there on the bit number is one less than the argument's position.
        const int r = acc.GetSpectPar(given(m, 0, start), given(m, 1, inc), given(m, 2, values), given(m, 3, ndata),
                                      c.a, given(m, 4, groups), given(m, 5, group_inc), given(m, 6, stat));
        sum += answer_value(r) +
               (r == 0 ? answer_sum(given(m, 0, start), given(m, 1, inc), given(m, 2, values), given(m, 3, ndata),
                                    given(m, 4, groups), given(m, 5, group_inc), given(m, 6, stat))
                       : 0);
        break;
      }
      case standin::host_call::spect_val: {
        uint64_t s = 0;
        for (uint32_t k = 0; k < c.repeat; ++k) s += answer_value(acc.GetSpectVal(c.a, c.b + static_cast<int>(k)));
        sum += s;
        break;
      }
      case standin::host_call::roi_par: {
        void* roi = nullptr;
        float start = 0, inc = 0;
        float* values = nullptr;
        int count = 0;
        const int r = acc.GetRoiPar(given(m, 0, roi), given(m, 1, start), given(m, 2, inc), given(m, 3, values),
                                    given(m, 4, count), c.a);
        sum += answer_value(r) + (r == 0 ? answer_sum(given(m, 0, roi), given(m, 1, start), given(m, 2, inc),
                                                      given(m, 3, values), given(m, 4, count))
                                         : 0);
        break;
      }
      case standin::host_call::image_par: {
        int nframe = 0, compr = 0, bpp = 0, length = 0;
        const int r = acc.GetImagePar(given(m, 0, nframe), given(m, 1, compr), given(m, 2, bpp), given(m, 3, length));
        // A nonzero result adds 1 whatever its value, and a zero result adds the outputs alone,
        // unlike the cases that add answer_value(r).
        sum += r != 0 ? 1 : answer_sum(given(m, 0, nframe), given(m, 1, compr), given(m, 2, bpp), given(m, 3, length));
        break;
      }
      case standin::host_call::image_size: {
        int xstart = 0, xinc = 0, nx = 0, ystart = 0, yinc = 0, ny = 0;
        const int r = acc.GetImageSize(given(m, 0, xstart), given(m, 1, xinc), given(m, 2, nx), given(m, 3, ystart),
                                       given(m, 4, yinc), given(m, 5, ny));
        sum += answer_value(r) + answer_sum(given(m, 0, xstart), given(m, 1, xinc), given(m, 2, nx),
                                            given(m, 3, ystart), given(m, 4, yinc), given(m, 5, ny));
        break;
      }
      case standin::host_call::image:
        image = acc.GetImage();
        // The 1 counts the frame's presence apart from the value of its first byte.
        sum += image ? 1 + answer_value(image[0]) : 0;
        break;
      case standin::host_call::image_header: sum += acc.GetImageHeader() ? 1 : 0; break;
      case standin::host_call::swap2: {
        // In place on the last frame, as the plug-in does; any other way on a
        // buffer of the caller's own.
        static std::vector<unsigned char> own;
        unsigned char* in = image;
        unsigned char* out = image;
        if (c.a != 3 || !image) {
          // Two bytes per item, all zero at the start of each swap: a count of 3 gives 6 bytes, a
          // count of 0 or less an empty buffer. Being static, the vector keeps its capacity, so a
          // later swap that fits needs no new allocation.
          own.assign(2 * static_cast<std::size_t>(c.c > 0 ? c.c : 0), 0);
          in = out = own.data();
        }
        kvo3_swap2(in, out, static_cast<int>(c.c));
        sum += standin::swap_answer(out, c.c);
        break;
      }
      case standin::host_call::isodate: {
        char text[64] = "";
        create_isodate_from_sec(static_cast<time_t>(c.c), m != 0 ? text : nullptr, c.a != 0);
        // Length plus first character: 20 characters starting with '2' add 20 + 50 in ASCII. The
        // empty initial text adds 0 if nothing is written, and the cast keeps bytes above 127 from
        // counting as negative.
        if (m != 0) sum += std::strlen(text) + static_cast<unsigned char>(text[0]);
        break;
      }
      case standin::host_call::event_name: sum += answer_value(event_name_itoa(c.a)); break;
      case standin::host_call::to_eqdata:
      case standin::host_call::to_eqdata_2024: {
        EqData* out = nullptr;
        EqData** op = m != 0 ? &out : nullptr;
        // The headers are taken from the accessor as it stands now; the trace holds only marks for
        // which were passed: c.c of 1 for the channel header, c.a of 1 or 2 for the service block
        // header of the matching call. Any other mark passes null.
        kvo3_chan_header_2010* chan = c.c == 1 ? acc.ChanHeader_2010 : nullptr;
        int r;
        if (c.call == standin::host_call::to_eqdata)
          r = kvo3_daq_to_eqdata(nullptr, c.a == 1 ? acc.SrvbHeader_2010 : nullptr, chan, op, false);
        else
          r = kvo3_daq_to_eqdata_2024(nullptr, c.a == 2 ? acc.SrvbHeader_2024 : nullptr, chan, op, false);
        sum += standin::eqdata_answer(r, op);
        break;
      }
    }
  }
  return sum;
}

}  // namespace bench
