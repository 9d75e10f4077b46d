/*
 * Builds a NeXus tree on top of datasets already in the file, mostly through hard links, so the
 * large arrays are not stored twice. write_nexus_entry scans the event times for the run's start
 * and end, then gives each channel a group whose signal is chosen from the channel's kind and the
 * datasets it holds. Where the amount of data varies per event, the signal is a new column of
 * counts computed from the channel's offsets. Everything is read back from the same HDF5 file, so
 * the events and channels must be readable there first.
 */
#include "nexus_entry.h"

#include "h5_layout.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>

namespace h5c {

using namespace h5_layout;

namespace {

constexpr uint64_t block_elements = uint64_t{1} << 20;  // read and write 8 MiB at a time

// H5Lexists returns a negative value on error, which counts as absent here. Only the link is
// tested, not whether its target opens.
bool exists(hid_t loc, const std::string& name) {
  return H5Lexists(loc, name.c_str(), H5P_DEFAULT) > 0;
}

// A missing, fixed-length or unreadable attribute gives an empty string, not a failure.
std::string read_string_attr(hid_t obj, const char* name) {
  if (H5Aexists(obj, name) <= 0) return {};
  h5_handle a(H5Aopen(obj, name, H5P_DEFAULT));
  h5_handle t(H5Aget_type(a.get()));
  if (a.get() < 0 || t.get() < 0 || H5Tis_variable_str(t.get()) <= 0) return {};
  char* p = nullptr;
  if (H5Aread(a.get(), t.get(), &p) < 0 || p == nullptr) return {};
  std::string s(p);
  // HDF5 allocated this string, so HDF5 has to free it, after the copy into s.
  H5free_memory(p);
  return s;
}

int rank_of(hid_t loc, const std::string& name) {
  h5_handle d(H5Dopen2(loc, name.c_str(), H5P_DEFAULT));
  if (d.get() < 0) h5_fail("cannot open the dataset " + name);
  h5_handle s(H5Dget_space(d.get()));
  return H5Sget_simple_extent_ndims(s.get());
}

// Elements [start, start + n) of a one-dimensional dataset, as uint64.
void read_block(hid_t d, uint64_t start, uint64_t n, std::vector<uint64_t>& out, const char* what) {
  // Sized before the early return, so out holds exactly n elements even for n = 0; time_range
  // loops over that size.
  out.resize(static_cast<size_t>(n));
  if (n == 0) return;
  h5_handle file_space(H5Dget_space(d));
  const hsize_t offset = start, count = n;
  H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, &offset, nullptr, &count, nullptr);
  // Both selections must have the same number of elements. HDF5 converts the stored integers to
  // uint64 during the read.
  h5_handle mem_space(H5Screate_simple(1, &count, nullptr));
  if (H5Dread(d, H5T_NATIVE_UINT64, mem_space.get(), file_space.get(), H5P_DEFAULT, out.data()) < 0)
    h5_fail(std::string("cannot read back ") + what);
}

// A hard link is a second name for the same dataset: nothing is copied, and attributes set through
// one path show through the other.
void link(hid_t file, const std::string& from, hid_t group, const char* name) {
  if (H5Lcreate_hard(file, from.c_str(), group, name, H5P_DEFAULT, H5P_DEFAULT) < 0)
    h5_fail("cannot link " + from);
}

void write_string_field(hid_t loc, const char* name, std::string_view value) {
  create_string_dataset(loc, name, value);
}

// The first and last event time, in microseconds since the epoch.
bool time_range(hid_t file, uint64_t rows, uint64_t& first, uint64_t& last) {
  if (rows == 0) return false;
  const std::string sec_path = absolute(events, time_sec), usec_path = absolute(events, time_usec);
  h5_handle sec(H5Dopen2(file, sec_path.c_str(), H5P_DEFAULT));
  h5_handle usec(H5Dopen2(file, usec_path.c_str(), H5P_DEFAULT));
  if (sec.get() < 0 || usec.get() < 0) h5_fail("cannot open the event times");
  // Starting at the opposite extremes lets the first row replace both. Taking the minimum and
  // maximum means rows need not be in time order.
  first = UINT64_MAX;
  last = 0;
  std::vector<uint64_t> s, u;
  for (uint64_t at = 0; at < rows; at += block_elements) {
    const uint64_t n = std::min(block_elements, rows - at);
    read_block(sec.get(), at, n, s, sec_path.c_str());
    read_block(usec.get(), at, n, u, usec_path.c_str());
    for (size_t i = 0; i < s.size(); ++i) {
      // For example, 1268654400 s and 123 us give 1268654400000123.
      const uint64_t t = s[i] * 1000000 + u[i];  // both words are 32-bit: no overflow
      first = std::min(first, t);
      last = std::max(last, t);
    }
  }
  return true;
}

// count[i] = offset[i + 1] - offset[i]: the regular view of a varying channel.
void write_counts(h5_file& f, hid_t file, const std::string& offsets, hid_t group, const char* name,
                  uint64_t rows) {
  h5_handle d(H5Dopen2(file, offsets.c_str(), H5P_DEFAULT));
  if (d.get() < 0) h5_fail("cannot open the dataset " + offsets);
  column_writer w(f, group, name, H5T_NATIVE_UINT64, {}, rows, nullptr);
  std::vector<uint64_t> o, counts;
  for (uint64_t at = 0; at < rows; at += block_elements) {
    const uint64_t n = std::min(block_elements, rows - at);
    // One offset more than rows, because the last count needs its end; the dataset must hold rows
    // + 1 entries. Offsets 0, 3, 3, 7 give the counts 3, 0, 4. Consecutive blocks share one
    // offset.
    read_block(d.get(), at, n + 1, o, offsets.c_str());
    counts.resize(static_cast<size_t>(n));
    // A decreasing pair gives 0, as the unsigned difference would wrap to a huge count.
    for (size_t i = 0; i < counts.size(); ++i) counts[i] = o[i + 1] >= o[i] ? o[i + 1] - o[i] : 0;
    w.append(counts.data(), n);
  }
  w.finish();
}

// What a channel's NXdata shows: its signal, and whether that is an image.
struct nx_signal {
  // Names the dataset in the channel's group when linked, or the new one in the NXdata group when
  // derived.
  std::string name;
  bool derived = false;  // made here from the channel's offsets
  std::string offsets;  // the offsets it is made from
  std::string what;  // for long_name
};

// The presence of an offsets dataset marks a spectrum or image channel as varying in length; its
// counts then become the signal, since the flat data has no regular row per event.
nx_signal signal_of(hid_t ch, const std::string& path, const std::string& kind) {
  if (kind == value) return {exists(ch, value_data) ? value_data : list, false, {}, ""};
  if (kind == spectrum) {
    if (exists(ch, member_offset))
      return {member_count, true, path + "/" + member_offset, " (members per event)"};
    return {values, false, {}, ""};
  }
  if (kind == image) {
    if (exists(ch, pixel_offset))
      return {pixel_count, true, path + "/" + pixel_offset, " (pixels per event)"};
    return {pixels, false, {}, ""};
  }
  return {valid, false, {}, ""};  // markers, and channels without data
}

}  // namespace

std::string iso8601_utc(uint64_t usec_since_epoch) {
  const time_t sec = static_cast<time_t>(usec_since_epoch / 1000000);
  std::tm tm{};
  gmtime_r(&sec, &tm);
  char text[64];
  // strftime returns the length without the terminator, so the fraction is written over that
  // terminator. A remainder of 123 is padded to ".000123".
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(text + n, sizeof text - n, ".%06u+00:00",
                static_cast<unsigned>(usec_since_epoch % 1000000));
  return text;
}

void write_nexus_entry(h5_file& f, const nexus_run& run) {
  const hid_t file = f.id();
  write_attr(file, nx_class, nx_root);
  write_attr(file, default_, h5_layout::entry);
  h5_handle entry_group = create_group(file, h5_layout::entry, true);
  write_attr(entry_group.get(), nx_class, nx_entry);

  const std::string event_number = absolute(events, number);
  {
    h5_handle num(H5Dopen2(file, event_number.c_str(), H5P_DEFAULT));
    h5_handle sec(H5Dopen2(file, absolute(events, time_sec).c_str(), H5P_DEFAULT));
    h5_handle usec(H5Dopen2(file, absolute(events, time_usec).c_str(), H5P_DEFAULT));
    if (num.get() < 0 || sec.get() < 0 || usec.get() < 0) h5_fail("cannot open /events");
    // Set on the datasets themselves, so the event link in every NXdata group carries the long
    // name too.
    write_attr(num.get(), long_name, "event number");
    write_attr(sec.get(), units, seconds);
    write_attr(usec.get(), units, microseconds);
  }
  uint64_t first = 0, last = 0;
  // A run without rows gets neither start_time nor end_time.
  if (time_range(file, run.rows, first, last)) {
    write_string_field(entry_group.get(), start_time, iso8601_utc(first));
    write_string_field(entry_group.get(), end_time, iso8601_utc(last));
  }
  {
    h5_handle prog = create_string_dataset(entry_group.get(), program_name, program);
    write_attr(prog.get(), version, KVO3_VERSION);
  }
  write_string_field(entry_group.get(), input_table, run.table);

  // The entry's own fields keep their names; a channel group of the same
  // name gets "~2", "~3", ... as in /channels.
  std::set<std::string> used(std::begin(entry_datasets), std::end(entry_datasets));
  std::string first_image, first_value, first_any;
  for (size_t i = 0; i < run.groups.size(); ++i) {
    const std::string path = absolute(channels, run.groups[i]);
    h5_handle ch(H5Gopen2(file, path.c_str(), H5P_DEFAULT));
    if (ch.get() < 0) h5_fail("cannot open the group " + path);
    const std::string channel_kind = read_string_attr(ch.get(), h5_layout::kind);
    std::string group_name = run.groups[i];
    // Each try starts again from the original name, giving "x~2" then "x~3", never "x~2~3". The
    // chosen name joins the set so that later channels avoid it as well.
    for (int k = 2; used.count(group_name) != 0; ++k)
      group_name = run.groups[i] + "~" + std::to_string(k);
    used.insert(group_name);

    h5_handle g = create_group(entry_group.get(), group_name, true);
    write_attr(g.get(), nx_class, nx_data);
    const nx_signal s = signal_of(ch.get(), path, channel_kind);
    if (s.derived)
      write_counts(f, file, s.offsets, g.get(), s.name.c_str(), run.rows);
    else
      link(file, path + "/" + s.name, g.get(), s.name.c_str());
    // When valid is itself the signal it is already linked, and a second link of that name would
    // fail.
    if (s.name != valid) link(file, path + "/" + valid, g.get(), valid);
    link(file, event_number, g.get(), event);

    h5_handle sig(H5Dopen2(g.get(), s.name.c_str(), H5P_DEFAULT));
    if (sig.get() < 0) h5_fail("cannot open the dataset " + path + "/" + s.name);
    write_attr(sig.get(), long_name, run.names[i] + s.what);
    // The rank comes from the dataset, not the kind: an image channel shown as pixel counts has
    // rank 1 and gets no interpretation.
    const int rank = rank_of(g.get(), s.name);
    if (rank == 3 && channel_kind == image)
      write_attr(sig.get(), interpretation, image_interpretation);
    if (rank == 2 && channel_kind != image)
      write_attr(sig.get(), interpretation, spectrum_interpretation);
    // One name per dimension, so a rank 3 signal gets event followed by two no_axis entries. The
    // lower bound of 1 keeps element 0 valid for a scalar or a failed rank query.
    std::vector<std::string> axis_names(static_cast<size_t>(std::max(rank, 1)), no_axis);
    axis_names[0] = event;
    write_attr(g.get(), signal, s.name);
    write_attr(g.get(), axes, axis_names);
    // The event axis runs along dimension 0 of the signal.
    write_attr(g.get(), event_indices, std::vector<int32_t>{0});
    write_attr(g.get(), channel, path);

    if (first_any.empty()) first_any = group_name;
    // Counts derived from an image channel are no image, so such a channel cannot become the
    // default this way.
    if (channel_kind == image && !s.derived && first_image.empty()) first_image = group_name;
    if (channel_kind == value && first_value.empty()) first_value = group_name;
  }
  // The default plot is the first true image, else the first value channel, else the first
  // channel; with no channels the attribute is left out.
  const std::string def = !first_image.empty()   ? first_image
                          : !first_value.empty() ? first_value
                                                 : first_any;
  if (!def.empty()) write_attr(entry_group.get(), default_, def);
}

}  // namespace h5c
