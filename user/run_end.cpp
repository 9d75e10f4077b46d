#include "run_end.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "kvo3_daq_user.h"
#include "text_writer.h"

namespace kvo3 {

namespace {

void print_statistics(int events, int empty) {
  std::printf("READER FINISHED statistics: events: %d  empty_events:%d\n", events, empty);
  if (first_event != 0 && last_event != 0) {
    // int arithmetic as the host counts, wrapping instead of overflowing.
    const int good = static_cast<int>(static_cast<unsigned>(events) - static_cast<unsigned>(bad_chans) - 1u);
    const float span = static_cast<float>(last_event - first_event);
    const float efficiency = static_cast<float>(good) / span * 100.0f;
    std::printf("Event efficiency: %f \n", static_cast<double>(efficiency));
  }
  std::printf("   Bad chans: %d\n", bad_chans);
}

// One line per channel: "Chan:", name, tab, the pulse numbers joined by ",".
template <class List>
void write_id_lines(text_writer& out, const List* lists) {
  for (int i = 0; i < nchans; ++i) {
    out.put("Chan:");
    out.put(chans[i]);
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
  }
}

void write_event_ids(generation gen) {
  fdids = std::fopen(fileids, "w+");
  if (fdids == nullptr) {
    std::perror("fopen");
    std::printf("kvo3_user_end2010(): failed to open event IDs file for writing\n");
    return;
  }
  text_writer out;
  out.attach(fdids, fileids);
  if (chans != nullptr) {
    if (gen == generation::g2024)
      write_id_lines(out, eventids64);
    else
      write_id_lines(out, eventids);
  }
  out.close();
  fdids = nullptr;
}

void close_table() {
  if (fd == nullptr) return;
  table.close();
  fd = nullptr;
}

void write_xml_description(std::vector<chan_descr_2010*>* descriptors) {
  std::vector<chan_descr_2010*> vcout;
  if (descriptors != nullptr && chans != nullptr) {
    for (chan_descr_2010* d : *descriptors) {
      if (d == nullptr) continue;
      for (int j = 0; j < nchans; ++j) {
        if (std::strncmp(d->daq_name, chans[j], sizeof d->daq_name) == 0 &&
            strnlen(chans[j], sizeof d->daq_name) < sizeof d->daq_name)
          vcout.push_back(d);
      }
      if (vcout.size() == static_cast<std::size_t>(nchans)) break;
    }
  }
  std::vector<dim_params*> dims;
  if (spectprms != nullptr) {
    for (int i = 0; i < nchans; ++i) {
      dim_params& e = spectprms[i];
      if (e.name != nullptr && e.num != 0 && (e.params != nullptr || e.iparams != nullptr))
        dims.push_back(&e);
    }
  }
  const int rc = dump_chan_desr(&vcout, const_cast<char*>(xfile), DUMP_XML_FILE, 0, -1, nullptr, &dims);
  if (rc != 0) std::printf("Failed to dump XML description file error: %d\n", rc);
}

template <class Reader>
int end(Reader* reader, generation gen) {
  // Without a reader there is nothing to report on, but the files are
  // still completed.
  if (reader != nullptr)
    print_statistics(reader->get_number_of_events(), reader->get_number_of_empty_events());
  if (evstatdump) write_event_ids(gen);
  if (!nodump) close_table();
  if (dumpxml) write_xml_description(reader != nullptr ? reader->get_descr_list() : nullptr);
  return 0;
}

}  // namespace

int end_run(kvo3_daq_reader_2010* reader, generation gen) { return end(reader, gen); }
int end_run(kvo3_daq_reader_2024* reader, generation gen) { return end(reader, gen); }

}  // namespace kvo3
