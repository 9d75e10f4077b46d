// Every one of the 2^32 float bit patterns through each float conversion of
// the table ("%.e", "%e", "%.2e", "%f" of the float widened to double),
// compared byte for byte with the C library's snprintf, in parallel threads.
// "spectrum" runs every spectrum list kernel the machine has (" %.e" each,
// " Invalid" for an infinity or a NaN) over every pattern three ways: runs of
// consecutive patterns (a group's rows picked from a window), and groups of
// 4 patterns beside 4 values of far exponents, the patterns first or last
// (the rows gathered).
//   kvo3_float_check [--threads N] [--conv LIST] [--first HEX] [--last HEX]
// LIST is a comma-separated subset of dot-e,e,dot2-e,f,spectrum (default: all).
// Exit status 0 when every pattern matches, 1 on a mismatch, 2 on usage.
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "spectrum_text.h"
#include "text_format.h"

namespace {

struct conversion {
  const char* name;
  const char* format;  // the printf conversion it stands for
  int precision;  // -1: "%f"
};

constexpr int spectrum_lists = -2;
constexpr conversion conversions[] = {{"dot-e", "%.e", 0},
                                      {"e", "%e", 6},
                                      {"dot2-e", "%.2e", 2},
                                      {"f", "%f", -1},
                                      {"spectrum", "\" %.e\" lists", spectrum_lists}};

// What the table's cells call for a float: "%.e" and "%.2e" have their own
// float conversions, "%e" and "%f" take the widened double.
char* ours(const conversion& c, char* p, float f) {
  switch (c.precision) {
    case 0: return kvo3::format_float_sci_p<0>(p, f);
    case 2: return kvo3::format_float_sci_p<2>(p, f);
    case 6: return kvo3::format_sci(p, static_cast<double>(f), 6);
    default: return kvo3::format_fixed(p, static_cast<double>(f));
  }
}

int theirs(const conversion& c, char* p, std::size_t n, double d) {
  switch (c.precision) {
    case 0: return std::snprintf(p, n, "%.e", d);
    case 2: return std::snprintf(p, n, "%.2e", d);
    case 6: return std::snprintf(p, n, "%e", d);
    default: return std::snprintf(p, n, "%f", d);
  }
}

struct shared_state {
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> mismatches{0};
  std::mutex print;
};

constexpr uint64_t block = 1 << 16;

void work(const conversion& c, uint64_t first, uint64_t end, shared_state& s) {
  char a[kvo3::max_number_chars + 8];
  char b[512];
  while (true) {
    const uint64_t from = first + s.next.fetch_add(block);
    if (from >= end) break;
    const uint64_t to = std::min(end, from + block);
    for (uint64_t u = from; u < to; ++u) {
      const float f = std::bit_cast<float>(static_cast<uint32_t>(u));
      const double d = static_cast<double>(f);
      const char* e = ours(c, a, f);
      const int n = theirs(c, b, sizeof b, d);
      const auto len = static_cast<std::size_t>(e - a);
      if (len != static_cast<std::size_t>(n) || std::memcmp(a, b, len) != 0) {
        if (s.mismatches.fetch_add(1) < 20) {
          std::lock_guard<std::mutex> lock(s.print);
          std::printf("  MISMATCH %s bits %08" PRIX64 ": ours '%.*s', snprintf '%s'\n", c.format, u,
                      static_cast<int>(len), a, b);
        }
      }
    }
    s.done.fetch_add(to - from);
  }
}

// What a spectrum list shows for one value.
std::size_t list_text(char* p, float f) {
  if (std::isinf(f) || std::isnan(f)) {
    std::memcpy(p, " Invalid", 8);
    return 8;
  }
  return static_cast<std::size_t>(std::snprintf(p, 16, " %.e", static_cast<double>(f)));
}

// Values of far exponents beside the patterns, so that a group's rows are
// gathered; and their texts.
constexpr float spreaders[4] = {1e-30f, -3e30f, 7.0f, -2e-12f};

void work_spectrum(uint64_t first, uint64_t end, shared_state& s) {
  namespace st = kvo3::spectrum_text;
  std::vector<float> in(block), spread(2 * block);
  std::vector<char> want(block * 16), spread_want(2 * block * 16);
  std::vector<std::size_t> at(block + 1);
  std::vector<char> out(2 * block * st::value_text_max + st::slack);
  char spreader_text[4][16];
  std::size_t spreader_len[4];
  for (int j = 0; j < 4; ++j) spreader_len[j] = list_text(spreader_text[j], spreaders[j]);
  while (true) {
    const uint64_t from = first + s.next.fetch_add(block);
    if (from >= end) break;
    const uint64_t to = std::min(end, from + block);
    const auto n = static_cast<std::size_t>(to - from);
    for (std::size_t i = 0; i < n; ++i) {
      in[i] = std::bit_cast<float>(static_cast<uint32_t>(from + i));
      at[i + 1] = at[i] + list_text(&want[at[i]], in[i]);
    }
    for (std::size_t k = 0; k < st::kernel_count(); ++k) {
      const st::kernel& kernel = st::kernel_at(k);
      auto report = [&](const char* how, std::size_t i, std::string_view got, std::string_view expected) {
        if (s.mismatches.fetch_add(1) < 20) {
          std::lock_guard<std::mutex> lock(s.print);
          std::printf("  MISMATCH %s kernel %s (%s) from bits %08" PRIX64 ": ours '%.*s', snprintf '%.*s'\n",
                      "\" %.e\"", kernel.name, how, from + i, static_cast<int>(got.size()), got.data(),
                      static_cast<int>(expected.size()), expected.data());
        }
      };
      // Runs of 64 consecutive patterns.
      for (std::size_t i = 0; i < n; i += 64) {
        const std::size_t m = std::min<std::size_t>(64, n - i);
        const char* e = kernel.values(out.data(), &in[i], m);
        const std::string_view got(out.data(), static_cast<std::size_t>(e - out.data()));
        const std::string_view expected(&want[at[i]], at[i + m] - at[i]);
        if (got != expected) report("consecutive", i, got, expected);
      }
      // Groups of 8: 4 patterns and the 4 spreaders, in either order.
      for (int patterns_last = 0; patterns_last < 2; ++patterns_last) {
        std::size_t w = 0, c = 0;
        for (std::size_t i = 0; i + 4 <= n; i += 4) {  // a range's last 1 to 3 patterns: consecutive only
          for (int half = 0; half < 2; ++half) {
            if ((half == 1) == (patterns_last == 1)) {
              for (std::size_t j = 0; j < 4; ++j) spread[c++] = in[i + j];
              std::memcpy(&spread_want[w], &want[at[i]], at[i + 4] - at[i]);
              w += at[i + 4] - at[i];
            } else {
              for (int j = 0; j < 4; ++j) {
                spread[c++] = spreaders[j];
                std::memcpy(&spread_want[w], spreader_text[j], spreader_len[j]);
                w += spreader_len[j];
              }
            }
          }
        }
        const char* e = kernel.values(out.data(), spread.data(), c);
        const std::string_view got(out.data(), static_cast<std::size_t>(e - out.data()));
        const std::string_view expected(spread_want.data(), w);
        if (got != expected) {
          std::size_t d = 0;
          while (d < got.size() && d < expected.size() && got[d] == expected[d]) ++d;
          const std::size_t from_byte = d > 40 ? d - 40 : 0;
          report(patterns_last ? "patterns last, rows gathered" : "patterns first, rows gathered", 0,
                 got.substr(from_byte, 80), expected.substr(from_byte, 80));
        }
      }
    }
    s.done.fetch_add(to - from);
  }
}

bool parse_hex(const char* t, uint64_t& v) {
  char* end = nullptr;
  v = std::strtoull(t, &end, 16);
  return end != t && *end == '\0' && v <= 0xFFFFFFFFull;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = std::thread::hardware_concurrency();
  std::string list = "dot-e,e,dot2-e,f,spectrum";
  uint64_t first = 0, last = 0xFFFFFFFFull;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--threads" && has_value) {
      threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--conv" && has_value) {
      list = argv[++i];
    } else if (a == "--first" && has_value && parse_hex(argv[i + 1], first)) {
      ++i;
    } else if (a == "--last" && has_value && parse_hex(argv[i + 1], last)) {
      ++i;
    } else {
      std::fprintf(stderr, "usage: %s [--threads N] [--conv dot-e,e,dot2-e,f,spectrum] [--first HEX] [--last HEX]\n",
                   argv[0]);
      return 2;
    }
  }
  if (threads == 0) threads = 1;
  if (first > last) {
    std::fprintf(stderr, "%s: --first is above --last\n", argv[0]);
    return 2;
  }
  const uint64_t end = last + 1;
  bool all_ok = true;
  for (const conversion& c : conversions) {
    bool wanted = false;  // c.name is one of the comma-separated names
    for (std::size_t at = 0; at <= list.size();) {
      std::size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      wanted |= list.compare(at, comma - at, c.name) == 0;
      at = comma + 1;
    }
    if (!wanted) continue;
    shared_state s;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      if (c.precision == spectrum_lists)
        pool.emplace_back(work_spectrum, first, end, std::ref(s));
      else
        pool.emplace_back(work, std::cref(c), first, end, std::ref(s));
    }
    for (std::thread& t : pool) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t bad = s.mismatches.load();
    std::printf("%-5s bits %08" PRIX64 "..%08" PRIX64 ": %" PRIu64 " patterns, %" PRIu64
                " mismatches, %.0f s on %u threads\n",
                c.format, first, last, s.done.load(), bad, secs, threads);
    std::fflush(stdout);
    all_ok &= bad == 0;
  }
  return all_ok ? 0 : 1;
}
