#include "run_end.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "parameter_table.h"
#include "plugin_shared.h"
#include "text_writer.h"

namespace kvo3 {

namespace {

void print_statistics(const run_state& st, int events, int empty) {
  std::printf("READER FINISHED statistics: events: %d  empty_events:%d\n", events, empty);
  if (st.first_event != 0 && st.last_event != 0) {
    // int arithmetic as the host counts, wrapping instead of overflowing.
    const int good = static_cast<int>(static_cast<unsigned>(events) -
                                      static_cast<unsigned>(st.bad_chans) - 1u);
    const float span = static_cast<float>(st.last_event - st.first_event);
    const float efficiency = static_cast<float>(good) / span * 100.0f;
    std::printf("Event efficiency: %f \n", static_cast<double>(efficiency));
  }
  std::printf("   Bad chans: %d\n", st.bad_chans);
}

// One line per channel: "Chan:", name, tab, the pulse numbers joined by ",".
template <class List>
void write_id_lines(const run_state& st, text_writer& out, const List* lists) {
  for (int i = 0; i < st.nchans; ++i) {
    out.begin_row(static_cast<uint64_t>(i));
    out.put("Chan:");
    out.put(st.chans[i]);
    out.put('\t');
    if (i < kvo3_max_channels) {
      bool first = true;
      for (const auto v : lists[i]) {
        if (!first) out.put(',');
        first = false;
        if constexpr (std::is_signed_v<std::remove_cvref_t<decltype(v)>>)
          out.put_int(v);
        else
          out.put_uint(v);
      }
    }
    out.put('\n');
    out.end_row();
  }
}

// `loss` receives what a failed write lost.
void write_event_ids(run_state& st, const char* path, generation gen, char (&loss)[96]) {
  st.fdids = open_for_writing(path);
  if (st.fdids == nullptr) {
    std::perror("fopen");
    // Verbatim, "end2010" in both generations.
    std::printf("kvo3_user_end2010(): failed to open event IDs file for writing\n");
    return;
  }
  text_writer out;
  out.attach(st.fdids, path, {"lines", "channel"});
  out.buffer_stream();
  if (st.chans != nullptr) {
    if (gen == generation::g2024)
      write_id_lines(st, out, st.eventids64);
    else
      write_id_lines(st, out, st.eventids);
  }
  out.close();
  std::snprintf(loss, sizeof loss, "%s", out.loss());
  st.fdids = nullptr;
}

// Repeats at the end of the summary what a failed write lost.
void report_loss(const char* name, const char* loss) {
  if (loss[0] != '\0') std::printf("kvo3_user_end(): %s: %s !!!\n", name, loss);
}

void close_table(run_state& st, text_writer& table) {
  if (st.fd == nullptr) return;
  table.close();
  st.fd = nullptr;
}

// Exact, case-sensitive comparison of whole names; a daq_name without a NUL in
// its 256 bytes matches no table name.
bool same_name(const chan_descr_2010& d, const char* name) {
  return std::strncmp(d.daq_name, name, sizeof d.daq_name) == 0 &&
         strnlen(name, sizeof d.daq_name) < sizeof d.daq_name;
}

// Selection: in descriptor-list order, a descriptor once per table entry of
// its name; the walk stops after a descriptor that makes the selection hold
// exactly nchans elements.
void select_descriptors(const run_state& st, const std::vector<chan_descr_2010*>& descriptors,
                        std::vector<chan_descr_2010*>& vcout) {
  for (chan_descr_2010* d : descriptors) {
    if (d != nullptr) {
      for (int j = 0; j < st.nchans; ++j)
        if (same_name(*d, st.chans[j])) vcout.push_back(d);
    }
    if (vcout.size() == static_cast<std::size_t>(st.nchans)) break;
  }
}

void write_xml_description(const run_state& st, const char* path,
                           std::vector<chan_descr_2010*>* descriptors) {
  std::vector<chan_descr_2010*> vcout;
  std::vector<dim_params*> dims;
  try {
    if (descriptors != nullptr && st.chans != nullptr) select_descriptors(st, *descriptors, vcout);
    collect_parameters(st, dims);
  } catch (const std::bad_alloc&) {
    std::printf("kvo3_user_end(): no memory for the XML description !!!\n");
    return;
  }
  const int rc = dump_chan_desr(&vcout, const_cast<char*>(path), DUMP_XML_FILE, 0, -1, nullptr,
                                &dims);
  if (rc != 0) std::printf("Failed to dump XML description file error: %d\n", rc);
}

template <class Reader>
int end(Reader* reader, generation gen, plugin_run& r) {
  const run_settings& s = r.settings;
  // Without a reader there is nothing to report on, but the files are
  // still completed.
  if (reader != nullptr)
    print_statistics(r.state, reader->get_number_of_events(), reader->get_number_of_empty_events());
  char id_loss[96] = {};
  if (s.event_ids) write_event_ids(r.state, s.ids_path, gen, id_loss);
  if (!s.no_table) close_table(r.state, r.table);
  if (s.event_ids) report_loss(s.ids_path, id_loss);
  if (!s.no_table) report_loss(s.table_path, r.table.loss());
  if (s.xml_description)
    write_xml_description(r.state, s.xml_path,
                          reader != nullptr ? reader->get_descr_list() : nullptr);
  return 0;
}

}  // namespace

int end_run(kvo3_daq_reader_2010* reader, generation gen, plugin_run& run) {
  return end(reader, gen, run);
}
int end_run(kvo3_daq_reader_2024* reader, generation gen, plugin_run& run) {
  return end(reader, gen, run);
}

}  // namespace kvo3
