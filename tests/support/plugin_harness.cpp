/*
 * Runs the plug-in's start, per-event and end hooks inside the test process and hands back their
 * results with the text they printed. run_plugin ties the pieces together: plugin_words builds an
 * argument array that outlives the call, capture sends descriptors 1 and 2 to temporary files
 * while the hooks run, and a run_outcome carries everything back. A work_dir has to be alive
 * around a run whose files are to be examined, because frame_files looks below the current
 * directory. The other helpers build fixtures and expected text.
 */
#include "plugin_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>

#include "generator.h"
#include "host_calls.h"
#include "kvo3_daq_user.h"
#include "run_file.h"
#include "standin_host.h"

namespace harness {

standin::run_model parse_run(const std::string& text) {
  standin::run_model model;
  standin::parse_error err;
  if (!standin::parse_run_text(text, "fixture", model, err))
    ADD_FAILURE() << "run fixture does not parse: " << standin::format_error(err);
  return model;
}

work_dir::work_dir() : old_cwd_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(dir_.path());
}

work_dir::~work_dir() {
  // The body runs before dir_ is destroyed, so the process has left the directory by the time it
  // is removed. The error_code overload keeps a failure from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::current_path(old_cwd_, ec);
}

std::string work_dir::read(const std::string& name) const {
  const std::string p = dir_.file(name);
  return test_support::file_exists(p) ? test_support::read_file(p) : std::string();
}

bool work_dir::exists(const std::string& name) const { return std::filesystem::exists(dir_.file(name)); }

namespace {

struct redirect {
  explicit redirect(int which) : fd_(which) {
    char templ[] = "/tmp/kvo3-capture-XXXXXX";
    tmp_ = mkstemp(templ);
    // With the name gone at once, the file lives only through tmp_ and its duplicate and vanishes
    // when they are closed.
    unlink(templ);
    saved_ = dup(fd_);
    dup2(tmp_, fd_);
  }
  std::string finish() {
    dup2(saved_, fd_);
    close(saved_);
    std::string text;
    // The duplicate shares its file offset with tmp_, so after the captured writes the offset is
    // at the end and must go back to 0.
    lseek(tmp_, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(tmp_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(tmp_);
    return text;
  }
  int fd_;
  int tmp_;
  int saved_;
};

// A deque does not move its elements when it grows at the end, so the data() pointers handed out
// earlier stay valid.
std::deque<std::string>& kept_words() {
  static std::deque<std::string> words;
  return words;
}

std::deque<std::vector<char*>>& kept_argvs() {
  static std::deque<std::vector<char*>> argvs;
  return argvs;
}

}  // namespace

captured capture(const std::function<void()>& f) {
  // Text buffered before the call must leave now, or it would count as output of f; the second
  // flush brings f's own text out before the descriptors are restored.
  std::fflush(nullptr);
  redirect out(1);
  redirect err(2);
  f();
  std::fflush(nullptr);
  captured c;
  c.err = err.finish();
  c.out = out.finish();
  return c;
}

start_words plugin_words(const std::vector<std::string>& words) {
  std::vector<char*>& argv = kept_argvs().emplace_back();
  kept_words().push_back("host");
  argv.push_back(kept_words().back().data());
  for (const std::string& w : words) {
    kept_words().push_back(w);
    argv.push_back(kept_words().back().data());
  }
  argv.push_back(nullptr);
  // argc leaves out the closing null: the single word "-hdf5" gives three entries and an argc of
  // 2.
  return {static_cast<int>(argv.size()) - 1, argv.data()};
}

std::string name_time(uint32_t seconds) {
  const time_t t = seconds;
  std::string s = std::ctime(&t);
  // ctime ends its text with a line feed. It also pads a one-digit day with a second blank, which
  // becomes a second "_".
  s.pop_back();
  for (char& ch : s)
    if (ch == ' ') ch = '_';
  return s;
}

std::set<std::string> frame_files() {
  std::set<std::string> names = test_support::files_below(".");
  names.erase("user_out.txt");
  names.erase("user_descr.xml");
  return names;
}

standin::channel_data channel(const std::string& name, int type) {
  standin::channel_data c;
  c.full_name = name;
  c.type = type;
  return c;
}

run_outcome run_plugin(standin::run_model& model, const std::vector<std::string>& words, bool call_end) {
  const start_words w = plugin_words(words);

  run_outcome r;
  standin::reader_2010 reader10(model);
  standin::reader_2024 reader24(model);
  standin::event_accessor accessor;
  const captured c = capture([&] {
    const bool g2024 = model.generation == 2024;
    r.init = g2024 ? kvo3_user_init_2024(w.argc, w.argv, &reader24) : kvo3_user_init_2010(w.argc, w.argv, &reader10);
    // This leaves only the lambda, so capture still restores the descriptors; loops stays empty
    // and end stays 0.
    if (r.init < 0) return;
    standin::event_source events(model);
    while (standin::event_data* ev = events.next()) {
      accessor.set_event(*ev);
      r.loops.push_back(kvo3_user_loop(&accessor));
    }
    if (call_end) r.end = g2024 ? kvo3_user_end_2024(&reader24) : kvo3_user_end_2010(&reader10);
  });
  r.descr_list_calls = reader10.state.descr_list_calls + reader24.state.descr_list_calls;
  r.out = c.out;
  r.err = c.err;
  return r;
}

std::string cells_of_rows(const std::string& t, bool hdf5) {
  std::string out;
  size_t at = t.find('\n') + 1;
  while (at < t.size()) {
    size_t end = t.find('\n', at);
    // Without a final line feed, the last character serves as the row's end, so the copy below
    // still includes it.
    if (end == std::string::npos) end = t.size() - 1;
    size_t p = at;
    // Each pass moves p just past one separator: "a\tb\tc\td\t1.0\n" leaves "1.0\n" after four.
    for (int k = 0; k < (hdf5 ? 3 : 4); ++k) p = t.find(hdf5 ? ',' : '\t', p) + 1;
    out += t.substr(p, end + 1 - p);
    at = end + 1;
  }
  return out;
}

std::string iso_date(unsigned tup) {
  char text[64] = {};
  kvo3::host::iso_date(tup, text);
  return text;
}

std::string printf_text(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char small[512];
  va_list ap2;
  // The first vsnprintf uses up ap, so a second pass needs its own copy.
  va_copy(ap2, ap);
  const int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  std::string s;
  // n does not count the terminating null: 511 characters still fit in small, 512 take the second
  // pass.
  if (n < static_cast<int>(sizeof small)) {
    s.assign(small, static_cast<size_t>(n));
  } else {
    s.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(s.data(), s.size(), format, ap2);
    s.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return s;
}

}  // namespace harness
