// kvo3_line_reader: reads a file line by line with getline(3) and counts
// lines and bytes; the limit that the converter's throughput is measured
// against.
#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kvo3_line_reader FILE\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "r");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  char* line = nullptr;
  size_t cap = 0;
  unsigned long long lines = 0;
  unsigned long long bytes = 0;
  for (ssize_t n; (n = getline(&line, &cap, f)) >= 0;) {
    ++lines;
    bytes += static_cast<unsigned long long>(n);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::free(line);
  std::fclose(f);
  std::printf("%llu lines, %llu bytes in %.3f s: %.1f MB/s\n", lines, bytes, s, static_cast<double>(bytes) / 1e6 / s);
  return 0;
}
