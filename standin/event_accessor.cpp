// The event accessor: every query answers from the current event of the run
// model. Nothing here allocates per query.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "host_trace.h"
#include "standin_objects.h"

namespace standin {

// Answers the host's event queries from one event of the run model at a time. set_event installs
// the event and drops earlier selections; SetProp then selects a channel together with its server
// block, while SetImage and SetFast select just a block. The remaining queries read those
// selections from the shared accessor_state, so their answers depend on the last selecting call.
// Outputs passed as null are skipped, and many answers are pointers straight into the model. While
// tracing is non-null, each query also records its call and adds its answers to a running sum.
host_trace* tracing = nullptr;

// chan and the owner fields point at this object and its own parts, so it must stay at one
// address; a copy or a move would leave them pointing at the old one. Starting at the empty
// channel keeps chan non-null, which the queries rely on when they dereference it without a test.
accessor_state::accessor_state() {
  chan = &empty;
  chan_head.owner = this;
  srvb_2010.owner = this;
  srvb_2024.owner = this;
  // Reserved up front so that SetProp can store the name of a missing channel without allocating,
  // up to 256 characters.
  empty.full_name.reserve(256);
}

event_accessor::event_accessor() : state_(std::make_unique<accessor_state>()) {}

event_accessor::~event_accessor() = default;

// Keeps a pointer to the event, so the event must outlive the queries on it. It is taken as
// non-const because queries hand out writable pointers into it and GetImage may grow its pixel
// buffer.
void event_accessor::set_event(event_data& ev) {
  accessor_state& s = *state_;
  s.ev = &ev;
  s.block = nullptr;
  s.chan = &s.empty;
  s.selected = false;
  s.empty.full_name.clear();
  // Just the check is dropped. The name lookup itself stays, and the next search reuses it if the
  // new event has the same names in the same order.
  s.layout_checked = false;
  s.next = 0;
  data_2010 = ev.generation == 2010;
  data_2024 = ev.generation == 2024;
  Nmemb = 0;
  // The heads stay null until SetProp selects a channel, so the head queries answer null between
  // events.
  ChanHeader_2010 = nullptr;
  SrvbHeader_2010 = nullptr;
  SrvbHeader_2024 = nullptr;
}

}  // namespace standin

namespace {

using standin::accessor_state;
using standin::channel_data;

using standin::answer_sum;
using standin::answer_value;
using standin::host_call;
using standin::output_mask;

// Dereferences tracing without a test; callers check it first.
void record(const standin::traced_call& t, uint64_t answers) {
  standin::tracing->add(t);
  standin::tracing->sum += answers;
}

// The downcast is valid just for objects created as event_accessor; a plain kvo3_daq_getdata has
// no state behind it.
accessor_state& st(kvo3_daq_getdata* d) {
  return static_cast<standin::event_accessor*>(d)->state();
}

// Makes the lookup for the event's channel layout unless it is the one the
// lookup was made for.
void check_layout(accessor_state& s, const std::vector<channel_data>& chans) {
  // Set before the comparison, so the names are compared at most once per event whichever way it
  // turns out.
  s.layout_checked = true;
  if (chans.size() == s.layout.size() &&
      std::equal(chans.begin(), chans.end(), s.layout.begin(),
                 [](const channel_data& c, const std::string& n) { return c.full_name == n; }))
    return;
  // The index holds views into these strings. All names must therefore be in place before the
  // index is built, and any change to layout calls for a new index.
  s.layout.resize(chans.size());
  for (std::size_t i = 0; i < chans.size(); ++i) s.layout[i] = chans[i].full_name;
  s.index.clear();
  // Each view is built from c_str(), so it ends at the first zero byte just as strcmp does. That
  // keeps the index in step with the direct comparisons in find_channel.
  for (std::size_t i = 0; i < chans.size(); ++i)
    s.index.emplace_back(std::string_view(s.layout[i].c_str()), static_cast<uint32_t>(i));
  // Sorted by name, then index: the first entry of a name is its first channel.
  std::sort(s.index.begin(), s.index.end());
  // Maps every channel to the first channel of the same name, so that a hit on a duplicate can
  // still return the first one.
  s.first_of.assign(chans.size(), 0);
  std::size_t kept = 0;
  // Drops duplicate names in place while filling first_of. Names B, A, B sort to (A,1), (B,0),
  // (B,2); the index keeps (A,1) and (B,0), and first_of becomes 0, 1, 0. kept never passes i, so
  // no unread entry is overwritten.
  for (std::size_t i = 0; i < s.index.size(); ++i) {
    if (kept == 0 || s.index[i].first != s.index[kept - 1].first) s.index[kept++] = s.index[i];
    s.first_of[s.index[i].second] = s.index[kept - 1].second;
  }
  s.index.resize(kept);
}

// First channel of the event whose full name equals `name` (strcmp), or null.
channel_data* find_channel(accessor_state& s, const char* name) {
  // Needs a current event; SetProp checks for one before calling.
  std::vector<channel_data>& chans = s.ev->channels;
  // Small events are scanned directly and never build the index. The scan runs in channel order,
  // so it too returns the first of several equal names.
  if (chans.size() <= standin::linear_lookup_limit) {
    for (channel_data& c : chans)
      if (std::strcmp(c.full_name.c_str(), name) == 0) return &c;
    return nullptr;
  }
  if (!s.layout_checked) check_layout(s, chans);
  // Names are mostly asked for in the event's order: the one after the last
  // found is tried before the search.
  if (s.next < chans.size() && std::strcmp(chans[s.next].full_name.c_str(), name) == 0)
    return &chans[s.first_of[s.next++]];
  // Reached when the guess was wrong or ran past the last channel; the guess position is left as
  // it was unless the search succeeds.
  const std::string_view key(name);
  auto it = std::lower_bound(s.index.begin(), s.index.end(), key,
                             [](const std::pair<std::string_view, uint32_t>& e,
                                std::string_view k) { return e.first < k; });
  // lower_bound gives the first name not less than the key, which may be a different name or the
  // end.
  if (it == s.index.end() || it->first != key) return nullptr;
  // Later requests in event order resume from here. After the last channel this equals the channel
  // count, which the bounds test on the guess catches.
  s.next = it->second + 1;
  return &chans[it->second];
}

// A count set in the model wins over the real number of members, so Nmemb may differ from what
// member_at can reach.
int member_count(const channel_data& c) {
  if (c.spectrum.nmemb) return *c.spectrum.nmemb;
  const std::size_t n = c.spectrum.members.size();
  return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

// Checks against the stored members rather than the reported count, so a caller looping up to
// Nmemb gets null past the real end.
standin::spectrum_member* member_at(channel_data& c, int m) {
  if (m < 0 || static_cast<std::size_t>(m) >= c.spectrum.members.size()) return nullptr;
  return &c.spectrum.members[static_cast<std::size_t>(m)];
}

// nx*ny*bpp without overflow, clamped to the int range.
int image_bytes(int nx, int ny, int bpp) {
  // The product of two ints always fits in 64 bits; the further factor bpp may not, hence the
  // checked multiplication next.
  int64_t xy = static_cast<int64_t>(nx) * ny;
  int64_t size = 0;
  if (__builtin_mul_overflow(xy, static_cast<int64_t>(bpp), &size))
    return ((xy < 0) != (bpp < 0)) ? INT_MIN : INT_MAX;
  // 640 by 480 at 2 gives 614400 unchanged, while 65536 by 65536 at 2 gives 2 to the power 33 and
  // is clamped to INT_MAX.
  return static_cast<int>(std::clamp<int64_t>(size, INT_MIN, INT_MAX));
}

// Writes an answer if the caller asked for it. T is deduced from both arguments and has to agree,
// which is why call sites cast null pointers and values of another type.
template <typename T>
void put(T* out, T value) {
  if (out) *out = value;
}

}  // namespace

namespace {

// Both generations' event-header query; Number's width cuts the event number.
template <typename Number>
int event_info(const standin::event_data* ev, Number* number, int* type, unsigned* length,
               unsigned* tup, unsigned* tlow, int* status, int* blocks) {
  // Fails before any output is written, so the caller's variables keep their old contents. ev is
  // null until the first set_event.
  if (!ev || ev->info_fails) return 1;
  // With a 32-bit Number, event 4294967301 comes out as 5.
  put(number, static_cast<Number>(ev->number));
  put(type, ev->type);
  put(length, ev->length);
  put(tup, static_cast<unsigned>(ev->tup));
  put(tlow, static_cast<unsigned>(ev->tlow));
  put(status, ev->status);
  put(blocks, ev->blocks);
  return 0;
}

// Both generations' server-block query; Pulse's width cuts the pulse number
// (a 2010 block hands out its low 32 bits as int).
template <typename Pulse>
int block_info(const standin::server_block* b, unsigned* tup, unsigned* tlow, int* length,
               Pulse* pulse, int* mask, int* status, int* items) {
  // No block is selected after set_event or after SetImage or SetFast found none. That gives the
  // same result 1 as a block marked as failing, again with the outputs untouched.
  if (!b || b->fails) return 1;
  put(tup, static_cast<unsigned>(b->tup));
  put(tlow, static_cast<unsigned>(b->tlow));
  put(length, b->length);
  put(pulse, static_cast<Pulse>(b->pulse));
  put(mask, b->mask);
  put(status, b->status);
  put(items, b->items);
  return 0;
}

}  // namespace

int kvo3_daq_getdata::GetEventInfo(unsigned* number, int* type, unsigned* length, unsigned* tup,
                                   unsigned* tlow, int* status,
                                   int* blocks) KVO3_QUALS_kvo3_daq_getdata_GetEventInfo {
  // The cast lets the body compile whether or not the qualifier macro makes the method const.
  // Neither this query nor its 2024 twin checks the event's generation.
  const int r = event_info(st(const_cast<kvo3_daq_getdata*>(this)).ev, number, type, length, tup,
                           tlow, status, blocks);
  // Traced after the query, so the sum covers the values the caller receives. The outputs are read
  // back just for result 0, because a failed query has not written them.
  if (standin::tracing) [[unlikely]]
    record({.call = host_call::event_info,
            .outputs = output_mask(number, type, length, tup, tlow, status, blocks)},
           answer_value(r) +
               (r == 0 ? answer_sum(number, type, length, tup, tlow, status, blocks) : 0));
  return r;
}

int kvo3_daq_getdata::GetEventInfo_2024(standin::host::event_number_2024* number, int* type,
                                        unsigned* length, unsigned* tup, unsigned* tlow, int* status,
                                        int* blocks) KVO3_QUALS_kvo3_daq_getdata_GetEventInfo_2024 {
  const int r = event_info(st(const_cast<kvo3_daq_getdata*>(this)).ev, number, type, length, tup,
                           tlow, status, blocks);
  if (standin::tracing) [[unlikely]]
    record({.call = host_call::event_info_2024,
            .outputs = output_mask(number, type, length, tup, tlow, status, blocks)},
           answer_value(r) +
               (r == 0 ? answer_sum(number, type, length, tup, tlow, status, blocks) : 0));
  return r;
}

// Selects the event's image or fast block; an absent block clears the
// block selection.
int kvo3_daq_getdata::SetImage(int n) KVO3_QUALS_kvo3_daq_getdata_SetImage {
  accessor_state& s = st(const_cast<kvo3_daq_getdata*>(this));
  // Any n other than 0 counts as an absent block, and so does a missing event.
  s.block = (n == 0 && s.ev && s.ev->image_block) ? &*s.ev->image_block : nullptr;
  if (standin::tracing) [[unlikely]]
    record({.call = host_call::set_image, .a = n}, s.block ? 1 : 0);
  return s.block ? 1 : 0;
}

// Shares the block selection with SetImage and SetProp, so the latest of the three calls decides
// what the server-block queries report. The selected channel is left alone.
int kvo3_daq_getdata::SetFast(int n) KVO3_QUALS_kvo3_daq_getdata_SetFast {
  accessor_state& s = st(const_cast<kvo3_daq_getdata*>(this));
  s.block = (n == 0 && s.ev && s.ev->fast_block) ? &*s.ev->fast_block : nullptr;
  if (standin::tracing) [[unlikely]]
    record({.call = host_call::set_fast, .a = n}, s.block ? 1 : 0);
  return s.block ? 1 : 0;
}

int kvo3_daq_getdata::GetServBlockInfo(unsigned* tup, unsigned* tlow, int* length, int* pulse,
                                       int* mask, int* status,
                                       int* items) KVO3_QUALS_kvo3_daq_getdata_GetServBlockInfo {
  // Answers for the block last chosen by SetProp, SetImage or SetFast.
  const int r = block_info(st(const_cast<kvo3_daq_getdata*>(this)).block, tup, tlow, length, pulse,
                           mask, status, items);
  if (standin::tracing) [[unlikely]]
    record(
        {.call = host_call::serv_block_info,
         .outputs = output_mask(tup, tlow, length, pulse, mask, status, items)},
        answer_value(r) + (r == 0 ? answer_sum(tup, tlow, length, pulse, mask, status, items) : 0));
  return r;
}

int kvo3_daq_getdata::GetServBlockInfo_2024(
    unsigned* tup, unsigned* tlow, int* length, standin::host::pulse_2024* pulse, int* mask,
    int* status, int* items) KVO3_QUALS_kvo3_daq_getdata_GetServBlockInfo_2024 {
  const int r = block_info(st(const_cast<kvo3_daq_getdata*>(this)).block, tup, tlow, length, pulse,
                           mask, status, items);
  if (standin::tracing) [[unlikely]]
    record(
        {.call = host_call::serv_block_info_2024,
         .outputs = output_mask(tup, tlow, length, pulse, mask, status, items)},
        answer_value(r) + (r == 0 ? answer_sum(tup, tlow, length, pulse, mask, status, items) : 0));
  return r;
}

// Defined where the host header declares them (host/ does; the build says
// so for any other header).
#if !defined(KVO3_HOST_HAS_HEAD_QUERIES) || KVO3_HOST_HAS_HEAD_QUERIES
using chan_head_result = standin::host::result_t<decltype(&kvo3_daq_getdata::GetChanHead_2010)>;
using srvb_head_result = standin::host::result_t<decltype(&kvo3_daq_getdata::GetServBlockHead_2010)>;

chan_head_result kvo3_daq_getdata::GetChanHead_2010() KVO3_QUALS_kvo3_daq_getdata_GetChanHead_2010 {
  // Hands out the pointer that SetProp stored, so it is null until a channel has been selected in
  // the current event.
  const chan_head_result r = (data_2010 || data_2024)
                                 ? standin::host::pointer_as<chan_head_result>(ChanHeader_2010)
                                 : nullptr;
  if (standin::tracing) [[unlikely]]
    record({.call = host_call::chan_head}, r ? 1 : 0);
  return r;
}

srvb_head_result kvo3_daq_getdata::GetServBlockHead_2010()
    KVO3_QUALS_kvo3_daq_getdata_GetServBlockHead_2010 {
  // Null for a 2024 event even after SetProp; such an event has its block head in SrvbHeader_2024.
  const srvb_head_result r = data_2010
                                 ? standin::host::pointer_as<srvb_head_result>(SrvbHeader_2010)
                                 : nullptr;
  if (standin::tracing) [[unlikely]]
    record({.call = host_call::srvb_head}, r ? 1 : 0);
  return r;
}
#endif

// Selects a channel by full name and switches everything that depends on it: block, member count
// and heads. A null name is looked up as an empty one. An unknown name still makes a selection,
// the empty channel, so later queries keep working.
int kvo3_daq_getdata::SetProp(char* full_name) KVO3_QUALS_kvo3_daq_getdata_SetProp {
  accessor_state& s = st(const_cast<kvo3_daq_getdata*>(this));
  const char* name = full_name ? full_name : "";
  channel_data* c = s.ev ? find_channel(s, name) : nullptr;
  if (!c) {
    // Implicit empty channel: type 0, zero server block, no data.
    s.empty.full_name.assign(name);
    // This one object serves all missing names. The next miss overwrites its name, so a pointer to
    // that name should not be kept across SetProp calls.
    c = &s.empty;
  }
  s.chan = c;
  s.selected = true;
  // Replaces any block chosen by SetImage or SetFast, so GetServBlockInfo now describes this
  // channel.
  s.block = &c->block;
  Nmemb = member_count(*c);
  using namespace standin::host;
  // The heads have the same address for every channel. They carry no channel of their own but lead
  // through owner to this state, so they have to be used while the wanted channel is still
  // selected.
  ChanHeader_2010 = (data_2010 || data_2024) ? pointer_as<chan_head>(&s.chan_head) : nullptr;
  SrvbHeader_2010 = data_2010 ? pointer_as<srvb_head_2010>(&s.srvb_2010) : nullptr;
  SrvbHeader_2024 = data_2024 ? pointer_as<srvb_head_2024>(&s.srvb_2024) : nullptr;
  if (standin::tracing) [[unlikely]] {
    // The name is added first, so that the record below can refer to it by the last index.
    standin::tracing->names.emplace_back(name);
    record({.call = host_call::set_prop,
            .outputs = full_name ? 1u : 0u,
            .name = static_cast<uint32_t>(standin::tracing->names.size() - 1)},
           answer_value(c->type) + answer_value(Nmemb));
  }
  return c->type;
}

// Fails until SetProp has selected a channel in the current event.
namespace {

int chan_info(accessor_state& s, char** name, int* type, int* error, int* length) {
  // chan is never null, so this flag is what tells a selection from the starting state. It is also
  // set for a name the event lacks, in which case the empty channel answers.
  if (!s.selected) return 1;
  channel_data& c = *s.chan;
  if (c.info_fails) return 1;
  // A channel without a name of its own reports its full name. The caller receives a pointer into
  // the string, not a copy.
  std::string& n = c.chan_name.empty() ? c.full_name : c.chan_name;
  put(name, n.data());
  put(type, c.type);
  put(error, c.chan_status);
  put(length, c.data_length);
  return 0;
}

}  // namespace

int kvo3_daq_getdata::GetChanInfo(char** name, int* type, int* error,
                                  int* length) KVO3_QUALS_kvo3_daq_getdata_GetChanInfo {
  const int r = chan_info(st(const_cast<kvo3_daq_getdata*>(this)), name, type, error, length);
  if (standin::tracing) [[unlikely]]
    record({.call = host_call::chan_info, .outputs = output_mask(name, type, error, length)},
           answer_value(r) + (r == 0 ? answer_sum(name, type, error, length) : 0));
  return r;
}

// Reports how many entries there are and whether the channel holds a single value, but never the
// list itself: block, id, comment and entries are always cleared. Callers fetch the entries one by
// one with GetValNamChan.
bool kvo3_daq_getdata::GetValNamPrm(standin::host::nv_block_out block, int* id, char** comment,
                                    int* n, standin::host::nv_entries_out entries)
    KVO3_QUALS_kvo3_daq_getdata_GetValNamPrm {
  const standin::value_data& v = st(const_cast<kvo3_daq_getdata*>(this)).chan->values;
  // Tested by hand instead of through put, since the pointer types come from the host header and a
  // plain nullptr suits any of them.
  if (block) *block = nullptr;
  put(id, 0);
  put(comment, static_cast<char*>(nullptr));
  if (entries) *entries = nullptr;
  // A count set in the model is passed on as it stands, even if it differs from the number of
  // stored entries; GetValNamChan then fails for indexes beyond them.
  if (v.count) {
    put(n, *v.count);
  } else {
    const std::size_t size = v.entries.size();
    put(n, size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size));
  }
  if (standin::tracing) [[unlikely]]
    record({.call = host_call::val_nam_prm, .outputs = output_mask(block, id, comment, n, entries)},
           answer_value(v.single) + answer_sum(block, id, comment, n, entries));
  return v.single;
}

float kvo3_daq_getdata::GetSingle(int k) KVO3_QUALS_kvo3_daq_getdata_GetSingle {
  // The single value sits at index 0; any other index reads as 0.
  const float v = k == 0 ? st(const_cast<kvo3_daq_getdata*>(this)).chan->values.value : 0.0f;
  if (standin::tracing) [[unlikely]]
    record({.call = host_call::single, .b = k}, answer_value(v));
  return v;
}

namespace {

int val_nam_chan(accessor_state& s, char** name, float* value, int k) {
  std::vector<standin::nv_entry>& entries = s.chan->values.entries;
  // Unlike the header queries, a bad index also writes the outputs, a null name and 0, so nothing
  // from an earlier entry remains in them.
  if (k < 0 || static_cast<std::size_t>(k) >= entries.size()) {
    put(name, static_cast<char*>(nullptr));
    put(value, 0.0f);
    return -1;
  }
  standin::nv_entry& e = entries[static_cast<std::size_t>(k)];
  // An entry without a name still succeeds, so callers must be ready for a null name with result
  // 0.
  put(name, e.has_name ? e.name.data() : static_cast<char*>(nullptr));
  put(value, e.value);
  return 0;
}

}  // namespace

int kvo3_daq_getdata::GetValNamChan(char** name, float* value,
                                    int k) KVO3_QUALS_kvo3_daq_getdata_GetValNamChan {
  const int r = val_nam_chan(st(const_cast<kvo3_daq_getdata*>(this)), name, value, k);
  if (standin::tracing) [[unlikely]]
    record({.call = host_call::val_nam_chan, .outputs = output_mask(name, value), .b = k},
           answer_value(r) + answer_sum(name, value));
  return r;
}

int kvo3_daq_getdata::GetSpectPar(float* start, float* inc, float** values, int* ndata, int member,
                                  int* groups, float* group_inc, kvo3_spect_statistics_2010** stat)
    KVO3_QUALS_kvo3_daq_getdata_GetSpectPar {
  standin::spectrum_member* m = member_at(*st(const_cast<kvo3_daq_getdata*>(this)).chan, member);
  // Traced from the model before the outputs are written. Multiplying by !!start and the like
  // leaves out answers the caller did not ask for. The values pointer adds 1 instead of its
  // address, which could change from run to run.
  if (standin::tracing) [[unlikely]] {
    const bool ok = m && !m->fails;
    record({.call = host_call::spect_par,
            .outputs = output_mask(start, inc, values, ndata, groups, group_inc, stat),
            .a = member},
           answer_value(ok ? 0 : -1) +
               (ok ? answer_value(m->start) * !!start + answer_value(m->inc) * !!inc + !!values +
                         answer_value(m->ndata) * !!ndata + answer_value(m->groups) * !!groups +
                         answer_value(m->group_inc) * !!group_inc + (m->has_stat && stat)
                   : 0));
  }
  // Failure leaves all outputs as they were.
  if (!m || m->fails) return -1;
  put(start, m->start);
  put(inc, m->inc);
  put(values, m->values.data());
  // The count is the member's own field, not the size of values; GetSpectVal goes by that size
  // instead.
  put(ndata, m->ndata);
  put(groups, m->groups);
  put(group_inc, m->group_inc);
  // A member without statistics still succeeds, with a null stat pointer.
  put(stat, m->has_stat ? &m->stat : static_cast<kvo3_spect_statistics_2010*>(nullptr));
  return 0;
}

// Reads one value by index and gives 0 for anything out of range, so a stored 0 and a missing
// value look alike. The member's fails flag is not consulted, so values can be read even where
// GetSpectPar fails.
float kvo3_daq_getdata::GetSpectVal(int member, int k) KVO3_QUALS_kvo3_daq_getdata_GetSpectVal {
  const standin::spectrum_member* m = member_at(*st(const_cast<kvo3_daq_getdata*>(this)).chan,
                                                member);
  const float v = (!m || k < 0 || static_cast<std::size_t>(k) >= m->values.size())
                      ? 0.0f
                      : m->values[static_cast<std::size_t>(k)];
  if (standin::tracing) [[unlikely]]
    record({.call = host_call::spect_val, .a = member, .b = k}, answer_value(v));
  return v;
}

// The ROI block belongs to member 0.
int kvo3_daq_getdata::GetRoiPar(void** roi, float* start, float* inc, float** values, int* count,
                                int member) KVO3_QUALS_kvo3_daq_getdata_GetRoiPar {
  standin::roi_data& r = st(const_cast<kvo3_daq_getdata*>(this)).chan->spectrum.roi;
  if (standin::tracing) [[unlikely]] {
    const bool ok = member == 0 && r.present && !r.fails;
    record({.call = host_call::roi_par,
            .outputs = output_mask(roi, start, inc, values, count),
            .a = member},
           answer_value(ok ? 0 : -1) + (ok ? !!roi + answer_value(r.block.stat.start1) * !!start +
                                                 answer_value(r.block.stat.inc1) * !!inc + !!values +
                                                 answer_value(r.block.stat.ndata1) * !!count
                                           : 0));
  }
  // Any other member fails even when the channel has an ROI block, and the outputs stay untouched.
  if (member != 0 || !r.present || r.fails) return -1;
  // Both this pointer and the values pointer lead into the model's block. The cast is needed
  // because put wants the value in exactly the output's type, here void*.
  put(roi, static_cast<void*>(&r.block));
  put(start, r.block.stat.start1);
  put(inc, r.block.stat.inc1);
  put(values, static_cast<float*>(r.block.stat.data1));
  put(count, r.block.stat.ndata1);
  return 0;
}

int kvo3_daq_getdata::GetImagePar(int* nframe, int* compr, int* bpp,
                                  int* length) KVO3_QUALS_kvo3_daq_getdata_GetImagePar {
  const standin::image_par& p = st(const_cast<kvo3_daq_getdata*>(this)).chan->frame.par;
  if (standin::tracing) [[unlikely]]
    record({.call = host_call::image_par, .outputs = output_mask(nframe, compr, bpp, length)},
           p.fails ? 1
                   : answer_value(p.nframe) * !!nframe + answer_value(p.compr) * !!compr +
                         answer_value(p.bpp) * !!bpp + answer_value(p.length) * !!length);
  // Failure is 1 here, not the -1 of the spectrum and ROI queries.
  if (p.fails) return 1;
  put(nframe, p.nframe);
  put(compr, p.compr);
  put(bpp, p.bpp);
  put(length, p.length);
  return 0;
}

int kvo3_daq_getdata::GetImageSize(int* xstart, int* xinc, int* nx, int* ystart, int* yinc,
                                   int* ny) KVO3_QUALS_kvo3_daq_getdata_GetImageSize {
  const standin::frame_data& f = st(const_cast<kvo3_daq_getdata*>(this)).chan->frame;
  put(xstart, f.xstart);
  put(xinc, f.xinc);
  put(nx, f.nx);
  put(ystart, f.ystart);
  put(yinc, f.yinc);
  put(ny, f.ny);
  // A result set in the model takes precedence; otherwise the byte size is computed, for instance
  // 24 for 4 by 3 at 2. The outputs are written either way, as this query has no failing path.
  const int r = f.size_result ? *f.size_result : image_bytes(f.nx, f.ny, f.par.bpp);
  if (standin::tracing) [[unlikely]]
    record(
        {.call = host_call::image_size, .outputs = output_mask(xstart, xinc, nx, ystart, yinc, ny)},
        answer_value(r) + answer_sum(xstart, xinc, nx, ystart, yinc, ny));
  return r;
}

// The buffer always holds the length that GetImagePar reports: a frame given
// only by its parameters is zero-filled up to it on first use.
standin::host::image_ptr kvo3_daq_getdata::GetImage() KVO3_QUALS_kvo3_daq_getdata_GetImage {
  standin::frame_data& f = st(const_cast<kvo3_daq_getdata*>(this)).chan->frame;
  // Growing keeps the existing bytes: 10 pixels with a length of 16 gain six zeros. A longer
  // buffer is not cut, and a later call finds the size already right, so the address then stays
  // the same. With no pixels and no positive length the buffer stays empty and the answer is null.
  if (f.par.length > 0 && f.pixels.size() < static_cast<std::size_t>(f.par.length))
    f.pixels.resize(static_cast<std::size_t>(f.par.length), 0);
  if (standin::tracing) [[unlikely]] {
    record({.call = host_call::image}, f.pixels.empty() ? 0 : 1 + answer_value(f.pixels[0]));
    standin::tracing->image = f.pixels.empty() ? nullptr : f.pixels.data();
  }
  return f.pixels.empty() ? nullptr
                          : standin::host::pointer_as<standin::host::image_ptr>(f.pixels.data());
}

standin::host::image_header_ptr kvo3_daq_getdata::GetImageHeader()
    KVO3_QUALS_kvo3_daq_getdata_GetImageHeader {
  if (standin::tracing) [[unlikely]]
    record({.call = host_call::image_header}, 1);
  // Never null: before a selection, or for a missing channel, it is the empty channel's header.
  return &st(const_cast<kvo3_daq_getdata*>(this)).chan->frame.header;
}
