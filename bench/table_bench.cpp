// The per-event hook against the straightforward printf paths and the cost of
// writing its bytes. For each case, in the same run:
//   plugin      kvo3_user_loop over the case's event (the table goes to a file);
//   printf      the same row made piece by piece with snprintf + fputs into a
//               stream on a file (bench/printf_peer.cpp);
//   fprintf     the same row with fprintf straight on the stream;
//   hot         the same bytes written from a cache-hot 1 MiB buffer in 1 MiB
//               chunks (the floor: what writing the text costs at least);
//   row_fwrite  one fwrite per row, rendered before, into a stream on a file;
//   host_calls  the host calls the plug-in made for the case's event, made
//               again without it (bench/host_replay.cpp): the plug-in's own
//               time is the plugin variant's less this.
// The plug-in also runs with its table sent to /dev/null (the cost of making
// the text alone), and over cameras and name-value lists of growing size; the
// float conversions and every pixel kernel the machine runs are timed alone.
// Before timing, both printf paths' bytes are checked against the plug-in's,
// and the answers the plug-in-free caller gets against those the plug-in got.
// At the end a table gives MB/s of table text, the ratios and the goals, and
// the machine and its load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "generator.h"
#include "host_replay.h"
#include "host_trace.h"
#include "kvo3_daq_user.h"
#include "pixel_text.h"
#include "spectrum_text.h"
#include "printf_peer.h"
#include "run_file.h"
#include "standin_host.h"
#include "text_format.h"

namespace {

struct bench_case {
  std::string id;  // benchmark name prefix
  std::string title;  // for the summary
  std::string run;  // run-file text with one generated event
  std::vector<std::string> words;
  double goal_peer;  // at least this many times the faster printf path
  double goal_hot;  // at most this many times the hot floor's time (0: none)
  double goal_own = 0;  // the plug-in's own time at most this many times the hot floor's (0: none)
};

const std::string mixed_run =
    "channels 25 T\nchannels 30 V\nchannels 20 NV\nchannels 15 SP\nchannels 9 EQ\nchannel CAM\n"
    "generate 1 seed 5 time 1268654400:0\n"
    "gen-marker T count 25\ngen-single V count 30\ngen-nv NV 8 count 20\n"
    "gen-spectrum SP 2 128 stat 0x7 count 15\ngen-eqdata EQ count 9\ngen-image CAM 256 256 1\n";

std::vector<bench_case> main_cases() {
  return {
      {"a_camera_1MP_1Bpp_tab",
       "(a) 1024x1024 camera, 1 B/px, tab",
       "channel CAM\ngenerate 1 seed 1 time 1268654400:0\ngen-image CAM 1024 1024 1\n",
       {},
       30,
       1.5,
       1.5},
      {"b_camera_1MP_2Bpp_hdf5",
       "(b) 1024x1024 camera, 2 B/px, HDF5",
       "channel CAM\ngenerate 1 seed 2 time 1268654400:0\ngen-image CAM 1024 1024 2\n",
       {"-hdf5"},
       30,
       1.5,
       1.5},
      {"c_spectra_16x2x1024",
       "(c) 16 spectra x 2 x 1024, stats, -dumpall",
       "channels 16 SP\ngenerate 1 seed 3 time 1268654400:0\ngen-spectrum SP 2 1024 stat 0x1F count 16\n",
       {"-dumpall"},
       20,
       4,
       3},
      {"d_namevalue_64x16",
       "(d) 64 name-value channels x 16",
       "channels 64 NV\ngenerate 1 seed 4 time 1268654400:0\ngen-nv NV 16 count 64\n",
       {},
       20,
       4,
       3},
      {"e_mixed_100ch", "(e) mixed, 100 channels, 256x256 camera", mixed_run, {}, 20, 0},
  };
}

// Cost against frame size and channel count (plug-in and limit only).
std::vector<bench_case> scale_cases() {
  std::vector<bench_case> v;
  for (int side : {64, 256, 1024, 2048}) {
    const std::string s = std::to_string(side);
    v.push_back({"scale_camera_" + s,
                 "camera " + s + "x" + s + ", 1 B/px, tab",
                 "channel CAM\ngenerate 1 seed 6 time 1268654400:0\ngen-image CAM " + s + " " + s + " 1\n",
                 {},
                 0,
                 0});
  }
  for (int n : {4, 16, 64, 256}) {
    const std::string s = std::to_string(n);
    v.push_back({"scale_namevalue_" + s,
                 s + " name-value channels x 16",
                 "channels " + s + " NV\ngenerate 1 seed 7 time 1268654400:0\ngen-nv NV 16 count " + s + "\n",
                 {},
                 0,
                 0});
  }
  return v;
}

std::string scratch_dir;

std::string read_all(const std::string& path) {
  std::string text;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return text;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// Runs `f` with standard output sent to /dev/null (the hooks' console lines).
template <class F>
void quietly(F f) {
  std::fflush(stdout);
  const int saved = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  close(null_fd);
  f();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
}

// Files are rewound after this many bytes, so the page cache keeps them.
constexpr std::size_t rewind_after = std::size_t{256} << 20;

struct prepared {
  const bench_case* c = nullptr;
  standin::run_model model;
  standin::event_data event;  // the case's event as generated
  std::vector<bench::peer_channel> chans;
  bench::peer_settings settings;
  std::vector<std::string> words;  // kept alive while a run uses them
  std::vector<char*> argv;
  std::string rows[2];  // the plug-in's rows for two calls on one event
  standin::host_trace calls[2];  // the host calls of those two calls
  double bytes_per_event = 0;
};

// The plug-in's settings stay set for the process; every case starts from
// their initial values, as a fresh process would.
void reset_settings() {
  hdf5mode = dallval = nostat = nonvn = nodump = imdump = dumpxml = zerocheck = imbin = evstatdump = false;
  nbunch = 0;
  outmode = 0;
}

bool start_run(prepared& p, const std::string& out_path, standin::reader_2010& reader) {
  reset_settings();
  p.words = {"bench", "-out", out_path};
  p.words.insert(p.words.end(), p.c->words.begin(), p.c->words.end());
  p.argv.clear();
  for (std::string& w : p.words) p.argv.push_back(w.data());
  p.argv.push_back(nullptr);
  int r = 0;
  quietly([&] { r = kvo3_user_init_2010(static_cast<int>(p.argv.size() - 1), p.argv.data(), &reader); });
  return r == 0;
}

void end_run(standin::reader_2010& reader) {
  quietly([&] { kvo3_user_end_2010(&reader); });
}

std::string rows_of(const std::string& table) {
  const std::size_t nl = table.find('\n');
  return nl == std::string::npos ? std::string() : table.substr(nl + 1);
}

// Parses the case, renders two rows with the plug-in and with the printf
// path, and checks that they are the same bytes.
std::unique_ptr<prepared> prepare(const bench_case& c) {
  auto p = std::make_unique<prepared>();
  p->c = &c;
  standin::parse_error err;
  if (!standin::parse_run_text(c.run, c.id, p->model, err)) {
    std::fprintf(stderr, "bench: %s\n", standin::format_error(err).c_str());
    std::exit(2);
  }
  standin::generate_event(p->model.generated.at(0), 0, p->event);
  for (const standin::channel_entry& e : p->model.channels) p->chans.push_back({e.name, e.sub});
  for (const std::string& w : c.words) {
    p->settings.hdf5 |= w == "-hdf5";
    p->settings.dallval |= w == "-dumpall";
    p->settings.nostat |= w == "-nostat";
    p->settings.nonvn |= w == "-nonvn";
  }

  const std::string plugin_path = scratch_dir + "/check_plugin.txt";
  const std::string peer_path = scratch_dir + "/check_printf.txt";
  {
    standin::reader_2010 reader(p->model);
    if (!start_run(*p, plugin_path, reader)) {
      std::fprintf(stderr, "bench: %s: the start hook failed\n", c.id.c_str());
      std::exit(2);
    }
    standin::event_data ev = p->event;
    standin::event_accessor acc;
    quietly([&] {
      for (int k = 0; k < 2; ++k) {
        acc.set_event(ev);
        standin::tracing = &p->calls[k];
        kvo3_user_loop(&acc);
        standin::tracing = nullptr;
      }
    });
    end_run(reader);
  }
  {
    // The plug-in-free caller must get the answers the plug-in got.
    standin::event_data ev = p->event;
    standin::event_accessor acc;
    for (int k = 0; k < 2; ++k) {
      acc.set_event(ev);
      const uint64_t sum = bench::replay_host_calls(p->calls[k], acc);
      if (sum != p->calls[k].sum || p->calls[k].calls.empty()) {
        std::fprintf(stderr, "bench: %s: the host calls made again answer %#llx, the plug-in's %#llx (%zu calls)\n",
                     c.id.c_str(), static_cast<unsigned long long>(sum),
                     static_cast<unsigned long long>(p->calls[k].sum), p->calls[k].calls.size());
        std::exit(1);
      }
    }
  }
  const std::string mine = rows_of(read_all(plugin_path));
  for (bool direct : {false, true}) {
    {
      std::FILE* out = std::fopen(peer_path.c_str(), "wb");
      standin::event_data ev = p->event;
      standin::event_accessor acc;
      bench::peer_settings settings = p->settings;
      settings.direct = direct;
      quietly([&] {
        for (int k = 0; k < 2; ++k) {
          acc.set_event(ev);
          bench::peer_event_row(&acc, p->chans, settings, out);
        }
      });
      std::fclose(out);
    }
    const std::string peer = read_all(peer_path);
    if (mine == peer && !mine.empty()) continue;
    std::size_t at = 0;
    while (at < mine.size() && at < peer.size() && mine[at] == peer[at]) ++at;
    const std::size_t from = at > 40 ? at - 40 : 0;
    std::fprintf(stderr,
                 "bench: %s: the %s path's bytes differ from the plug-in's at byte %zu of %zu/%zu\n"
                 "  plug-in: ...%s\n  peer:    ...%s\n",
                 c.id.c_str(), direct ? "fprintf" : "printf", at, mine.size(), peer.size(),
                 mine.substr(from, 80).c_str(), peer.substr(from, 80).c_str());
    std::exit(1);
  }
  const std::size_t nl = mine.find('\n');
  p->rows[0] = mine.substr(0, nl + 1);
  p->rows[1] = mine.substr(nl + 1);
  p->bytes_per_event = static_cast<double>(mine.size()) / 2;
  std::remove(plugin_path.c_str());
  std::remove(peer_path.c_str());
  return p;
}

std::map<std::string, std::unique_ptr<prepared>> cache;

prepared& get(const bench_case& c) {
  auto& slot = cache[c.id];
  if (!slot) slot = prepare(c);
  return *slot;
}

void finish(benchmark::State& st, const prepared& p) {
  st.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(st.iterations()) * p.bytes_per_event));
  st.counters["text_bytes"] = p.bytes_per_event;
}

// The plug-in's table goes to `out`: a file, or /dev/null to time the
// making of the text without the page cache.
void run_plugin(benchmark::State& st, const bench_case* c, const std::string& out) {
  prepared& p = get(*c);
  standin::reader_2010 reader(p.model);
  if (!start_run(p, out, reader)) {
    st.SkipWithError("start hook failed");
    return;
  }
  standin::event_data ev = p.event;
  standin::event_accessor acc;
  std::size_t written = 0;
  for (auto _ : st) {
    acc.set_event(ev);
    kvo3_user_loop(&acc);
    written += static_cast<std::size_t>(p.bytes_per_event);
    if (written > rewind_after) {
      std::fseek(fd, 0, SEEK_SET);
      written = 0;
    }
  }
  end_run(reader);
  finish(st, p);
}

void bm_plugin(benchmark::State& st, const bench_case* c) { run_plugin(st, c, scratch_dir + "/plugin.txt"); }

// The end hook of a run whose table holds `megabytes` MB of the case's
// rows, freshly written (dirty in the page cache): what the sync at the
// close costs, once per run. The rows are written with the clock stopped;
// "write_ms" gives their writing time for comparison.
void bm_end_hook(benchmark::State& st, const bench_case* c, int megabytes) {
  prepared& p = get(*c);
  const std::string out = scratch_dir + "/end_hook.txt";
  const auto events = static_cast<std::size_t>(static_cast<double>(megabytes) * 1e6 / p.bytes_per_event) + 1;
  double write_seconds = 0;
  for (auto _ : st) {
    st.PauseTiming();
    standin::reader_2010 reader(p.model);
    if (!start_run(p, out, reader)) {
      st.SkipWithError("start hook failed");
      return;
    }
    standin::event_data ev = p.event;
    standin::event_accessor acc;
    const auto from = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < events; ++k) {
      acc.set_event(ev);
      kvo3_user_loop(&acc);
    }
    write_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    st.ResumeTiming();
    end_run(reader);
  }
  std::remove(out.c_str());
  st.counters["write_ms"] = write_seconds * 1e3 / static_cast<double>(st.iterations());
  st.counters["table_MB"] = megabytes;
}
void bm_plugin_null(benchmark::State& st, const bench_case* c) { run_plugin(st, c, "/dev/null"); }

void run_peer(benchmark::State& st, const bench_case* c, bool direct) {
  prepared& p = get(*c);
  std::FILE* out = std::fopen((scratch_dir + (direct ? "/fprintf.txt" : "/printf.txt")).c_str(), "wb");
  standin::event_data ev = p.event;
  standin::event_accessor acc;
  bench::peer_settings settings = p.settings;
  settings.direct = direct;
  std::size_t written = 0;
  for (auto _ : st) {
    acc.set_event(ev);
    bench::peer_event_row(&acc, p.chans, settings, out);
    written += static_cast<std::size_t>(p.bytes_per_event);
    if (written > rewind_after) {
      std::fseek(out, 0, SEEK_SET);
      written = 0;
    }
  }
  std::fclose(out);
  finish(st, p);
}

// The plug-in's host calls for the event without the plug-in; the calls of
// the second event, as the plug-in makes them in the steady state.
void bm_host_calls(benchmark::State& st, const bench_case* c) {
  prepared& p = get(*c);
  standin::event_data ev = p.event;
  standin::event_accessor acc;
  uint64_t sum = 0;
  for (auto _ : st) {
    acc.set_event(ev);
    sum += bench::replay_host_calls(p.calls[1], acc);
    benchmark::DoNotOptimize(sum);
  }
  finish(st, p);
}

void bm_printf(benchmark::State& st, const bench_case* c) { run_peer(st, c, false); }
void bm_fprintf(benchmark::State& st, const bench_case* c) { run_peer(st, c, true); }

// The floor: the case's bytes (its rows end to end, as the writer holds
// them) written from a cache-hot 1 MiB buffer, one fwrite per full MiB.
void bm_hot(benchmark::State& st, const bench_case* c) {
  prepared& p = get(*c);
  constexpr std::size_t chunk = std::size_t{1} << 20;
  std::string hot;
  while (hot.size() < chunk) hot += p.rows[hot.size() % 2 == 0 ? 0 : 1];
  hot.resize(chunk);
  std::FILE* out = std::fopen((scratch_dir + "/hot.txt").c_str(), "wb");
  std::size_t pending = 0, written = 0;
  unsigned k = 0;
  for (auto _ : st) {
    pending += p.rows[k++ & 1].size();
    while (pending >= chunk) {
      std::fwrite(hot.data(), 1, chunk, out);
      pending -= chunk;
      written += chunk;
      if (written > rewind_after) {
        std::fseek(out, 0, SEEK_SET);
        written = 0;
      }
    }
  }
  std::fclose(out);
  finish(st, p);
}

// One fwrite per row (the rows rendered before) into a stream on a file.
void bm_limit(benchmark::State& st, const bench_case* c) {
  prepared& p = get(*c);
  std::FILE* out = std::fopen((scratch_dir + "/limit.txt").c_str(), "wb");
  std::size_t written = 0;
  unsigned k = 0;
  for (auto _ : st) {
    const std::string& row = p.rows[k++ & 1];
    std::fwrite(row.data(), 1, row.size(), out);
    written += row.size();
    if (written > rewind_after) {
      std::fseek(out, 0, SEEK_SET);
      written = 0;
    }
  }
  std::fclose(out);
  finish(st, p);
}

// The float conversions alone over 4096 floats between -1000 and 1000 (as
// the generated spectra and name-value lists hold), against snprintf.
constexpr std::size_t conv_values = 4096;
const std::vector<float>& conv_input() {
  static const std::vector<float> v = [] {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-1000.0f, 1000.0f);
    std::vector<float> out(conv_values);
    for (float& x : out) x = d(rng);
    return out;
  }();
  return v;
}

template <int P>
void bm_conv(benchmark::State& st) {
  const std::vector<float>& in = conv_input();
  std::vector<char> out(in.size() * 16);
  for (auto _ : st) {
    char* p = out.data();
    for (float v : in) p = kvo3::format_float_sci_p<P>(p, v);
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

template <int P>
void bm_conv_snprintf(benchmark::State& st) {
  const std::vector<float>& in = conv_input();
  std::vector<char> out(in.size() * 16);
  for (auto _ : st) {
    char* p = out.data();
    for (float v : in) p += std::snprintf(p, 16, "%.*e", P, static_cast<double>(v));
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

// One spectrum list kernel alone over the same 4096 floats: " %.e" each.
void bm_spectrum_kernel(benchmark::State& st, std::size_t kernel) {
  const kvo3::spectrum_text::kernel& k = kvo3::spectrum_text::kernel_at(kernel);
  const std::vector<float>& in = conv_input();
  std::vector<char> out(in.size() * kvo3::spectrum_text::value_text_max + kvo3::spectrum_text::slack);
  for (auto _ : st) {
    char* p = k.values(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

// One pixel kernel alone over a 1024 x 1024 frame (uniform values), the text
// made into a 1 MiB buffer reused as the writer does, in pieces as the image
// cell makes them: as many pixels as the room left holds, a multiple of 64
// but for the frame's last, the buffer started again below 1 KiB of room.
void bm_kernel(benchmark::State& st, std::size_t kernel, int bpp, bool blank) {
  const kvo3::pixel_text::kernel& k = kvo3::pixel_text::kernel_at(kernel);
  constexpr std::size_t n = std::size_t{1} << 20;
  std::vector<unsigned char> frame(n * static_cast<std::size_t>(bpp));
  std::mt19937 rng(12);
  for (unsigned char& b : frame) b = static_cast<unsigned char>(rng());
  std::vector<char> buf(std::size_t{1} << 20);
  const std::size_t text_max = bpp == 1 ? kvo3::pixel_text::byte_text_max : kvo3::pixel_text::word_text_max;
  std::size_t bytes = 0;
  for (auto _ : st) {
    char* p = buf.data();
    bytes = 0;
    for (std::size_t i = 0; i < n;) {
      if (static_cast<std::size_t>(buf.data() + buf.size() - p) < 1024) {
        bytes += static_cast<std::size_t>(p - buf.data());
        p = buf.data();
      }
      const std::size_t room = static_cast<std::size_t>(buf.data() + buf.size() - p);
      std::size_t m = (room - kvo3::pixel_text::slack) / text_max;
      m = m < n - i ? m - m % 64 : n - i;
      p = bpp == 1 ? k.bytes(p, frame.data() + i, m, blank) : k.words(p, frame.data() + 2 * i, m, blank);
      i += m;
    }
    bytes += static_cast<std::size_t>(p - buf.data());
    benchmark::ClobberMemory();
  }
  st.counters["text_bytes"] = static_cast<double>(bytes);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
}

// Keeps the median time per iteration of every benchmark for the summary.
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0) {
        times[r.benchmark_name()].push_back(r.real_accumulated_time / static_cast<double>(r.iterations));
        auto it = r.counters.find("text_bytes");
        if (it != r.counters.end()) text_bytes[r.benchmark_name()] = it->second.value;
      }
  }
  double seconds(const std::string& name) {
    auto it = times.find(name);
    if (it == times.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::map<std::string, std::vector<double>> times;
  std::map<std::string, double> text_bytes;
};

}  // namespace

// The machine and its load, for the record.
std::string machine() {
  std::string model = "?";
  if (std::FILE* f = std::fopen("/proc/cpuinfo", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::strncmp(line, "model name", 10) == 0) {
        const char* colon = std::strchr(line, ':');
        model = colon != nullptr ? colon + 2 : line;
        model.erase(model.find_last_not_of("\n ") + 1);
        break;
      }
    std::fclose(f);
  }
  return model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs online";
}

std::string load() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvo3-bench-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  scratch_dir = templ;
  const std::string load_before = load();

  static const std::vector<bench_case> cases = main_cases();
  static const std::vector<bench_case> scales = scale_cases();
  for (const bench_case& c : cases) {
    benchmark::RegisterBenchmark((c.id + "/plugin").c_str(), bm_plugin, &c)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((c.id + "/printf").c_str(), bm_printf, &c)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((c.id + "/fprintf").c_str(), bm_fprintf, &c)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((c.id + "/hot").c_str(), bm_hot, &c)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((c.id + "/row_fwrite").c_str(), bm_limit, &c)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((c.id + "/host_calls").c_str(), bm_host_calls, &c)->Unit(benchmark::kMicrosecond);
  }
  for (const bench_case& c : scales) {
    benchmark::RegisterBenchmark((c.id + "/plugin").c_str(), bm_plugin, &c)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((c.id + "/hot").c_str(), bm_hot, &c)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((c.id + "/row_fwrite").c_str(), bm_limit, &c)->Unit(benchmark::kMicrosecond);
  }
  for (const bench_case& c : cases)
    benchmark::RegisterBenchmark((c.id + "/plugin_to_null").c_str(), bm_plugin_null, &c)->Unit(benchmark::kMicrosecond);
  for (const int mb : {16, 128})
    benchmark::RegisterBenchmark(("end_hook_sync/" + std::to_string(mb) + "MB").c_str(), bm_end_hook, &cases[3], mb)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(mb > 16 ? 3 : 10);
  benchmark::RegisterBenchmark("conv/dot_e", bm_conv<0>)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("conv/dot2_e", bm_conv<2>)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("conv/dot_e_snprintf", bm_conv_snprintf<0>)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("conv/dot2_e_snprintf", bm_conv_snprintf<2>)->Unit(benchmark::kMicrosecond);
  for (std::size_t k = 0; k < kvo3::spectrum_text::kernel_count(); ++k)
    benchmark::RegisterBenchmark((std::string("spectrum/") + kvo3::spectrum_text::kernel_at(k).name).c_str(),
                                 bm_spectrum_kernel, k)
        ->Unit(benchmark::kMicrosecond);
  const std::size_t kernels = kvo3::pixel_text::kernel_count();
  for (std::size_t k = 0; k < kernels; ++k)
    for (int bpp : {1, 2})
      for (bool blank : {false, true}) {
        const std::string name = std::string("kernel/") + kvo3::pixel_text::kernel_at(k).name + "/" +
                                 (bpp == 1 ? "1B" : "2B") + (blank ? "_blank" : "_tab");
        benchmark::RegisterBenchmark(name.c_str(), bm_kernel, k, bpp, blank)->Unit(benchmark::kMicrosecond);
      }

  summary_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::filesystem::remove_all(scratch_dir);

  auto mbps = [](double bytes, double s) { return s > 0 ? bytes / s / 1e6 : 0.0; };
  std::printf("\nmachine: %s; %s, glibc %s; load average before %s, after %s\n", machine().c_str(), __VERSION__,
              gnu_get_libc_version(), load_before.c_str(), load().c_str());
  std::printf("pixel kernel chosen: %s; spectrum list kernel chosen: %s\n", kvo3::pixel_text::best().name,
              kvo3::spectrum_text::best().name);
  std::printf("\n%-42s %8s %8s %8s %8s %8s %7s %7s %7s  %s\n", "case (MB/s of table text)", "plugin", "printf",
              "fprintf", "hot", "row_fw", "x peer", "x hot", "x row", "goals");
  for (const bench_case& c : cases) {
    auto it = cache.find(c.id);
    const double tp = rep.seconds(c.id + "/plugin"), tq = rep.seconds(c.id + "/printf"),
                 tf = rep.seconds(c.id + "/fprintf"), th = rep.seconds(c.id + "/hot"),
                 tr = rep.seconds(c.id + "/row_fwrite");
    if (it == cache.end() || tp <= 0) continue;
    const double b = it->second->bytes_per_event;
    const double peer = tq > 0 && tf > 0 ? std::min(tq, tf) : std::max(tq, tf);  // the faster peer
    const double vs_peer = peer > 0 ? peer / tp : 0, vs_hot = th > 0 ? tp / th : 0, vs_row = tr > 0 ? tp / tr : 0;
    char goals[128] = "";
    if (peer > 0)
      std::snprintf(goals, sizeof goals, "peer >= %g %s", c.goal_peer, vs_peer >= c.goal_peer ? "met" : "MISSED");
    if (c.goal_hot > 0 && th > 0)
      std::snprintf(goals + std::strlen(goals), sizeof goals - std::strlen(goals), ", hot <= %g %s", c.goal_hot,
                    vs_hot <= c.goal_hot ? "met" : "MISSED");
    std::printf("%-42s %8.1f %8.1f %8.1f %8.1f %8.1f %7.1f %7.2f %7.2f  %s\n", c.title.c_str(), mbps(b, tp),
                mbps(b, tq), mbps(b, tf), mbps(b, th), mbps(b, tr), vs_peer, vs_hot, vs_row, goals);
  }
  std::printf(
      "(x peer: plug-in speed over the faster of printf and fprintf; x hot: plug-in time over the hot\n"
      " floor's; x row: plug-in time over one fwrite per row)\n");
  std::printf("\n%-42s %9s %9s %9s %9s %7s %7s %7s  %s\n", "the plug-in's own time (us per event)", "whole", "host",
              "own", "hot", "x hot", "own x", "calls", "goal on own");
  for (const bench_case& c : cases) {
    auto it = cache.find(c.id);
    const double tp = rep.seconds(c.id + "/plugin"), tc = rep.seconds(c.id + "/host_calls"),
                 th = rep.seconds(c.id + "/hot");
    if (it == cache.end() || tp <= 0 || tc <= 0) continue;
    std::size_t n = 0;
    for (const standin::traced_call& t : it->second->calls[1].calls) n += t.repeat;
    const double own = tp - tc;
    char goal[64] = "";
    if (c.goal_own > 0 && th > 0)
      std::snprintf(goal, sizeof goal, "<= %g %s", c.goal_own, own / th <= c.goal_own ? "met" : "MISSED");
    std::printf("%-42s %9.1f %9.1f %9.1f %9.1f %7.2f %7.2f %7zu  %s\n", c.title.c_str(), tp * 1e6, tc * 1e6, own * 1e6,
                th * 1e6, th > 0 ? tp / th : 0, th > 0 ? own / th : 0, n, goal);
  }
  std::printf(
      "(host: the plug-in's host calls for the event made again without it; own: whole less host;\n"
      " x hot and own x: whole and own time over the hot floor's; calls: host calls per event)\n");
  bool header = false;
  for (const bench_case& c : scales) {
    auto it = cache.find(c.id);
    const double tp = rep.seconds(c.id + "/plugin"), th = rep.seconds(c.id + "/hot"),
                 tr = rep.seconds(c.id + "/row_fwrite");
    if (it == cache.end() || tp <= 0) continue;
    if (!header) {
      std::printf("\n%-42s %10s %8s %8s %8s %7s %7s\n", "scaling", "us/event", "MB/s", "hot", "row_fw", "x hot",
                  "x row");
      header = true;
    }
    const double b = it->second->bytes_per_event;
    std::printf("%-42s %10.1f %8.1f %8.1f %8.1f %7.2f %7.2f\n", c.title.c_str(), tp * 1e6, mbps(b, tp), mbps(b, th),
                mbps(b, tr), th > 0 ? tp / th : 0, tr > 0 ? tp / tr : 0);
  }
  header = false;
  for (const bench_case& c : cases) {
    auto it = cache.find(c.id);
    const double tn = rep.seconds(c.id + "/plugin_to_null"), th = rep.seconds(c.id + "/hot");
    if (it == cache.end() || tn <= 0) continue;
    if (!header) {
      std::printf("\n%-42s %10s %8s %10s\n", "making the text (table to /dev/null)", "us/event", "MB/s", "hot us");
      header = true;
    }
    std::printf("%-42s %10.1f %8.1f %10.1f\n", c.title.c_str(), tn * 1e6, mbps(it->second->bytes_per_event, tn),
                th * 1e6);
  }
  const double c0 = rep.seconds("conv/dot_e"), c2 = rep.seconds("conv/dot2_e"), s0 = rep.seconds("conv/dot_e_snprintf"),
               s2 = rep.seconds("conv/dot2_e_snprintf");
  if (c0 > 0 || c2 > 0) {
    const double per = 1e9 / static_cast<double>(conv_values);
    std::printf(
        "\nfloat conversions alone, ns per value (goal <= 3): \"%%.e\" %.2f (snprintf %.1f), "
        "\"%%.2e\" %.2f (snprintf %.1f)\n",
        c0 * per, s0 * per, c2 * per, s2 * per);
  }
  for (std::size_t k = 0; k < kvo3::spectrum_text::kernel_count(); ++k) {
    const std::string name = std::string("spectrum/") + kvo3::spectrum_text::kernel_at(k).name;
    const double t = rep.seconds(name);
    if (t > 0)
      std::printf("spectrum list kernel %-12s %.3f ns per value (\" %%.e\")\n", kvo3::spectrum_text::kernel_at(k).name,
                  t * 1e9 / static_cast<double>(conv_values));
  }
  header = false;
  for (std::size_t k = 0; k < kernels; ++k)
    for (int bpp : {1, 2})
      for (bool blank : {false, true}) {
        const std::string name = std::string("kernel/") + kvo3::pixel_text::kernel_at(k).name + "/" +
                                 (bpp == 1 ? "1B" : "2B") + (blank ? "_blank" : "_tab");
        const double t = rep.seconds(name);
        if (t <= 0) continue;
        if (!header) {
          std::printf("\n%-42s %10s %10s\n", "pixel kernels alone (1 Mi pixels)", "ns/pixel", "ns/byte");
          header = true;
        }
        const double bytes = rep.text_bytes[name];
        std::printf("%-42s %10.3f %10.3f\n", name.c_str(), t * 1e9 / 1048576.0, bytes > 0 ? t * 1e9 / bytes : 0.0);
      }
  benchmark::Shutdown();
  return 0;
}
