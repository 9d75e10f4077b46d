// Every one of the 2^32 float bit patterns through each float conversion of
// the table ("%.e", "%e", "%.2e", "%f" of the float widened to double),
// compared byte for byte with the C library's snprintf, in parallel threads.
//   kvo3_float_check [--threads N] [--conv LIST] [--first HEX] [--last HEX]
// LIST is a comma-separated subset of dot-e,e,dot2-e,f (default: all).
// Exit status 0 when every pattern matches, 1 on a mismatch, 2 on usage.
#include <atomic>
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "text_format.h"

namespace {

struct conversion {
  const char* name;
  const char* format;  // the printf conversion it stands for
  int precision;  // -1: "%f"
};

constexpr conversion conversions[] = {{"dot-e", "%.e", 0}, {"e", "%e", 6}, {"dot2-e", "%.2e", 2}, {"f", "%f", -1}};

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

bool parse_hex(const char* t, uint64_t& v) {
  char* end = nullptr;
  v = std::strtoull(t, &end, 16);
  return end != t && *end == '\0' && v <= 0xFFFFFFFFull;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = std::thread::hardware_concurrency();
  std::string list = "dot-e,e,dot2-e,f";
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
      std::fprintf(stderr, "usage: %s [--threads N] [--conv dot-e,e,dot2-e,f] [--first HEX] [--last HEX]\n", argv[0]);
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
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work, std::cref(c), first, end, std::ref(s));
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
