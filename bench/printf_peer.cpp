/*
 * Builds one event's row as text by questioning the accessor and writing each answer to the stream
 * at once, so a failure midway leaves a partial row behind. The row function writes the event
 * columns, then selects one channel after another on the accessor; the kind that selection returns
 * picks the cell function. Cell functions take no channel handle and read whatever is selected, so
 * they must run after the selection and before the next one. The formatting macro uses the names
 * number, s and out from the function around it, so each function that uses it has to have all
 * three.
 */
#include "printf_peer.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace bench {

namespace {

// A piece of the row: snprintf into `number`, then fputs; or, for the
// direct peer, fprintf straight on the stream.
#define PIECE(...)                                       \
  do {                                                   \
    if (s.direct) {                                      \
      std::fprintf(out, __VA_ARGS__);                    \
    } else {                                             \
      std::snprintf(number, sizeof number, __VA_ARGS__); \
      std::fputs(number, out);                           \
    }                                                    \
  } while (0)

void value_cell(kvo3_daq_getdata* data, const peer_settings& s, std::FILE* out) {
  char number[256];
  int nchan = 0;
  // A nonzero result means the channel is not a name-value list, and its single value is printed
  // instead. On zero, nchan holds the number of entries.
  if (data->GetValNamPrm(nullptr, nullptr, nullptr, &nchan, nullptr)) {
    const double v = static_cast<double>(data->GetSingle(0));
    if (s.hdf5)
      PIECE("[[%f]]", v);
    else
      PIECE("%f\t", v);
    return;
  }
  std::fputs(s.hdf5 ? "[" : "\t{", out);
  for (int k = 0; k < nchan; ++k) {
    std::fputs("[", out);
    char* nm = nullptr;
    float value = 0;
    data->GetValNamChan(&nm, &value, k);
    if (nm == nullptr) {
      std::printf("nm is NULL\n");
      std::fflush(nullptr);
    }
    if (s.nonvn)
      PIECE("%.2e", static_cast<double>(value));
    else
      PIECE("%s:%.2e", nm, static_cast<double>(value));
    // In the tab layout a tab follows each entry but the last: two entries a=1 and b=2 give
    // "{[a:1.00e+00]\t[b:2.00e+00]}". HDF5 puts nothing between the brackets.
    std::fputs(k == nchan - 1 || s.hdf5 ? "]" : "]\t", out);
  }
  std::fputs(s.hdf5 ? "]" : "}", out);
}

// Bit j of the mask selects val[j]: mask 0x5 prints entries 0 and 2 only. A member without data
// gets an extra blank after each entry, which the byte comparison with the plug-in depends on.
void stats(const kvo3_spect_statistics_2010* st, bool empty_member, const peer_settings& s, std::FILE* out) {
  char number[256];
  if (st == nullptr || st->mask == 0 || s.nostat) return;
  for (int j = 0; j < 32; ++j)
    if (st->mask & (1u << j)) {
      if (empty_member)
        PIECE(" [%d]:%e ", j, static_cast<double>(st->val[j]));
      else
        PIECE(" [%d]:%e", j, static_cast<double>(st->val[j]));
    }
  // Reached only when the mask has a bit set; with no statistics not even this blank is written.
  std::fputs(" ", out);
}

void spectrum_cell(kvo3_daq_getdata* data, const peer_settings& s, std::FILE* out) {
  char number[256];
  int members = data->Nmemb;
  if (members == 1) {
    // Generated runs have no ROI block: the query fails and nothing is printed.
    void* roi = nullptr;
    float start = 0, inc = 0;
    float* values = nullptr;
    int count = 0;
    data->GetRoiPar(&roi, &start, &inc, &values, &count, 0);
    // Read again after the query, so the loop runs on the count the accessor holds by then.
    members = data->Nmemb;
  }
  std::fputs(s.hdf5 ? "[" : "{", out);
  for (int m = 0; m < members; ++m) {
    float start = 0, inc = 0, group_inc = 0;
    float* values = nullptr;
    int ndata = 0, groups = 0;
    kvo3_spect_statistics_2010* st = nullptr;
    if (data->GetSpectPar(&start, &inc, &values, &ndata, m, &groups, &group_inc, &st) != 0) {
      std::fputs(s.hdf5 ? "[]," : "No data\t,", out);
      continue;
    }
    // Statistics can exist without samples, so they are written before the placeholder, outside
    // any bracket of their own.
    if (ndata == 0) {
      stats(st, true, s, out);
      std::fputs(s.hdf5 ? "[]" : "Not found\t", out);
      continue;
    }
    // With several groups ndata counts one group: 128 values in 4 groups make 512, while 0 or 1
    // groups leave 128.
    const int lndata = groups > 1 ? ndata * groups : ndata;
    std::fputs("[", out);
    stats(st, false, s, out);
    // Without dallval the list is cut to the sample limit: 512 values with the default of 100
    // print 100, and a limit of 0 or less prints none.
    int n = s.dallval ? lndata : (s.samples > 0 ? std::min(lndata, s.samples) : 0);
    if (lndata <= 0) n = 0;
    for (int k = 0; k < n; ++k) {
      const float v = data->GetSpectVal(m, k);
      // The first value has no separator and a non-finite one has no number to format, so both
      // take the path below. The values 1, infinity, 3 give "1e+00 Invalid 3e+00" on either path.
      if (s.direct && k > 0 && std::isfinite(v)) {  // the separator in the same call
        std::fprintf(out, " %.e", static_cast<double>(v));
        continue;
      }
      if (k > 0) std::fputs(" ", out);
      if (!std::isfinite(v))
        std::fputs("Invalid", out);
      else
        PIECE("%.e", static_cast<double>(v));
    }
    std::fputs(m == members - 1 || s.hdf5 ? "]" : "]\t", out);
  }
  std::fputs(s.hdf5 ? "]" : "}", out);
}

void image_cell(kvo3_daq_getdata* data, const char* name, const peer_settings& s, std::FILE* out) {
  char number[256];
  unsigned evid = 0;
  uint64_t evid64 = 0;
  time_stamp ts{};
  int status = 0;
  if (data->data_2024)
    data->GetEventInfo_2024(&evid64, nullptr, nullptr, &ts.timeup, &ts.timelow, &status, nullptr);
  else
    data->GetEventInfo(&evid, nullptr, nullptr, &ts.timeup, &ts.timelow, &status, nullptr);
  int nframe = 0, compr = 0, bpp = 0, leni = 0;
  if (data->GetImagePar(&nframe, &compr, &bpp, &leni) != 0) {
    std::fputs(s.hdf5 ? "[]" : "No Image\t", out);
    return;
  }
  int xstart = 0, xinc = 0, nx = 0, ystart = 0, yinc = 0, ny = 0;
  // The size query has to return the same byte length as the parameter query, or the frame is not
  // read.
  if (data->GetImageSize(&xstart, &xinc, &nx, &ystart, &yinc, &ny) != leni) {
    std::fputs(s.hdf5 ? "[]" : "Invalid Image\t", out);
    return;
  }
  unsigned char* frame = data->GetImage();
  if (bpp != 1 && bpp != 2) {
    if (bpp != 3 && bpp != 4) std::printf("Invalid bpp:%d for %s\n", bpp, name);
    return;
  }
  const int pnts = leni / bpp;
  // The frame is both source and destination, so this must run once, before the loop reads the
  // words; another pass over the same buffer would start from changed bytes.
  if (bpp == 2) kvo3_swap2(frame, frame, leni / 2);
  std::fputs(s.hdf5 ? "[[" : "[", out);
  for (int k = 0; k < pnts; ++k) {
    unsigned v = frame[k];
    if (bpp == 2) {
      uint16_t w;
      // Pixel k starts at byte 2k; the copy avoids a 16-bit read through a byte pointer that may
      // not be aligned.
      std::memcpy(&w, frame + 2 * k, 2);
      v = w;
    }
    if (s.hdf5 && s.direct && k > 0) {
      std::fprintf(out, " %d", static_cast<int>(v));
    } else if (s.hdf5) {
      if (k > 0) std::fputs(" ", out);
      PIECE("%d", static_cast<int>(v));
    } else {
      // Here the tab follows the last pixel too: pixels 5 and 7 give "[5\t7\t]", against "[[5 7]]"
      // in HDF5.
      PIECE("%d\t", static_cast<int>(v));
    }
  }
  std::fputs(s.hdf5 ? "]]" : "]", out);
}

}  // namespace

int peer_event_row(kvo3_daq_getdata* data, const std::vector<peer_channel>& chans, const peer_settings& s,
                   std::FILE* out) {
  char number[256];
  unsigned evid = 0;
  uint64_t evid64 = 0;
  int evtype = 0;
  unsigned length = 0, tup = 0, tlow = 0;
  int status = 0, blocks = 0;
  const int info = data->data_2024 ? data->GetEventInfo_2024(&evid64, &evtype, &length, &tup, &tlow, &status, &blocks)
                                   : data->GetEventInfo(&evid, &evtype, &length, &tup, &tlow, &status, &blocks);
  if (info != 0) return -1;
  // The image block is tried first and the fast block second, each overwriting the time, so the
  // fast block's time wins when both are present and the event's own stays when neither is.
  for (int pass = 0; pass < 2; ++pass) {
    const int present = pass == 0 ? data->SetImage(0) : data->SetFast(0);
    if (present <= 0) continue;
    if (data->data_2024) {
      uint64_t pulse64 = 0;
      data->GetServBlockInfo_2024(&tup, &tlow, nullptr, &pulse64, nullptr, &status, nullptr);
    } else {
      int pulse = 0;
      data->GetServBlockInfo(&tup, &tlow, nullptr, &pulse, nullptr, &status, nullptr);
    }
  }
  char ltime[64] = {};
  create_isodate_from_sec(static_cast<time_t>(tup), ltime, true);
  if (s.hdf5) {
    // Only the older query fills evid, so zero means the 64-bit number is printed; an older event
    // numbered 0 still prints 0, since evid64 is then 0 too.
    if (evid != 0)
      PIECE("%d,", static_cast<int>(evid));
    else
      PIECE("%lu,", static_cast<unsigned long>(evid64));
    PIECE("%d:%d,", static_cast<int>(tup), static_cast<int>(tlow));
    PIECE("%s,", ltime);
  } else {
    if (evid != 0)
      PIECE("[%s]%d\t\t", event_name_itoa(evtype), static_cast<int>(evid));
    else
      PIECE("[%s]%lu\t\t", event_name_itoa(evtype), static_cast<unsigned long>(evid64));
    PIECE("%d:%d\t", static_cast<int>(tup), static_cast<int>(tlow));
    PIECE("%s\t", ltime);
  }
  const int n = static_cast<int>(chans.size());
  for (int i = 0; i < n; ++i) {
    char fullname[256];
    // A negative sub means the bare name; sub 0 is a real index and gives "NAME:0".
    if (chans[static_cast<std::size_t>(i)].sub < 0)
      std::snprintf(fullname, sizeof fullname, "%s", chans[static_cast<std::size_t>(i)].name.c_str());
    else
      std::snprintf(fullname, sizeof fullname, "%s:%d", chans[static_cast<std::size_t>(i)].name.c_str(),
                    chans[static_cast<std::size_t>(i)].sub);
    const int ddtt = data->SetProp(fullname);
    unsigned sb_tup = 0, sb_tlow = 0;
    int sb_length = 0, nchan = 0, mpulse = 0;
    uint64_t mpulse64 = 0;
    if (data->data_2024) {
      if (data->GetServBlockInfo_2024(&sb_tup, &sb_tlow, &sb_length, &mpulse64, nullptr, &status, &nchan)) return -1;
    } else if (data->GetServBlockInfo(&sb_tup, &sb_tlow, &sb_length, &mpulse, nullptr, &status, &nchan)) {
      return -1;
    }
    kvo3_chan_header_2010* chhd = data->GetChanHead_2010();
    char* channml = nullptr;
    int statusch = 0, data_length = 0;
    if (data->GetChanInfo(&channml, nullptr, &statusch, &data_length) != 0) return -1;
    switch (ddtt) {
      case 1: std::fputs("1\t", out); break;
      case 2: value_cell(data, s, out); break;
      case 3: spectrum_cell(data, s, out); break;
      case 4: image_cell(data, chans[static_cast<std::size_t>(i)].name.c_str(), s, out); break;
      case 5: {
        EqData* eq = nullptr;
        const int r = data->data_2024 ? kvo3_daq_to_eqdata_2024(nullptr, data->SrvbHeader_2024, chhd, &eq, false)
                                      : kvo3_daq_to_eqdata(nullptr, data->GetServBlockHead_2010(), chhd, &eq, false);
        if (r != 0)
          std::printf(data->data_2024 ? "!!!Failed to extract data of type EqData (2024)!!!\n"
                                      : "!!!Failed to extract data of type EqData!!!\n");
        break;
      }
      default: std::fputs(s.hdf5 ? "[]" : "Not found", out); break;
    }
    // The newline comes with the last channel, so an empty channel list leaves the row
    // unterminated.
    std::fputs(i == n - 1 ? "\n" : (s.hdf5 ? "," : "\t"), out);
  }
  return 0;
}

}  // namespace bench
