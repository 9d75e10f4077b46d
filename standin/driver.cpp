// The driver: command line, run file, plug-in, hooks, summary.
#include "driver.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "generator.h"
#include "plugin_loader.h"
#include "run_file.h"
#include "standin_host.h"

namespace standin {

// Turns a command line into one complete run of a plug-in and an exit status. run_driver parses
// the options, loads the run file into a model and hands both to run_session, which loads the
// hooks, sets the host variables and picks the hook pair by the model's generation. run_generation
// then makes the calls in their fixed order: start hook, per-event hook for each event, end hook.
// The hooks' own text goes through stdout, so it is flushed before a message is written to err.
const char* const driver_usage =
    "usage: kvo3_standin_run [--plugin PATH] [--nbunch N] [--outmode N]\n"
    "                        [--plugin-help] [RUNFILE] [-- WORDS...]\n"
    "Runs the plug-in over the run file: the start hook of the run's\n"
    "generation with [program, WORDS...], the per-event hook for every\n"
    "event, then the end hook.\n"
    "  --plugin PATH   plug-in library (default: the built one)\n"
    "  --nbunch N      host variable nbunch (default 0)\n"
    "  --outmode N     host variable outmode (default 0)\n"
    "  --plugin-help   call the plug-in's help hook and exit\n"
    "  --help          print this text and exit\n"
    "  --version       print the version and the host header, and exit\n"
    "Exit status: 0 done, 1 the start hook failed, 2 usage, run-file or\n"
    "plug-in error.\n";

namespace {

constexpr const char* prog = "kvo3_standin_run";

// Accepts a whole decimal number in the int range and leaves value untouched otherwise. errno is
// cleared first because strtol sets it on overflow but never resets it; "12x" fails because end
// stops at the x.
bool parse_int(const char* text, int& value) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

// Progress on a terminal, redrawn at most four times a second.
class progress {
 public:
  progress(std::FILE* err, uint64_t total)
      : err_(err), total_(total), on_(isatty(fileno(err)) == 1) {}

  void update(uint64_t done) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    // shown_ lets the first event draw at once, since last_ holds no real time until then.
    if (shown_ && now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    shown_ = true;
    // The carriage return without a newline makes each redraw overwrite the last one.
    std::fprintf(err_, "\r%s: event %" PRIu64 " of %" PRIu64, prog, done, total_);
    std::fflush(err_);
  }

  void clear() {
    if (shown_) std::fputs("\r\033[K", err_);
    shown_ = false;
  }

 private:
  std::FILE* err_;
  uint64_t total_;
  bool on_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

template <typename Reader, typename Base>
int run_generation(char* program, const driver_options& opt, run_model& model,
                   int (*init)(int, char**, Base*), int (*end)(Base*),
                   int (*loop)(kvo3_daq_getdata*), const char* init_name, std::FILE* err) {
  // One reader serves both the start and the end hook, so it has to live across the whole event
  // loop.
  Reader reader(model);
  // The plug-in keeps pointers to its words for the whole run.
  std::vector<char*> args;
  // Room for the program name and the closing null besides the words. Two words give four entries,
  // and the start hook is told a count of 3 because the null is not counted.
  args.reserve(opt.words.size() + 2);
  args.push_back(program);
  args.insert(args.end(), opt.words.begin(), opt.words.end());
  args.push_back(nullptr);

  const int started = init(static_cast<int>(args.size() - 1), args.data(), &reader);
  // A negative result ends the session here, without any event or end hook; zero and positive
  // results go on.
  if (started < 0) {
    std::fflush(stdout);
    std::fprintf(err, "%s: %s returned %d, the run is not set up\n", prog, init_name, started);
    return driver_failed;
  }

  event_accessor accessor;
  event_source events(model);
  progress bar(err, event_total(model));
  uint64_t done = 0;
  uint64_t failed = 0;
  while (event_data* ev = events.next()) {
    // The bar gets the number of events finished before this one, while done already counts it.
    bar.update(done++);
    accessor.set_event(*ev);
    // A failing event is counted and the run goes on; the count shows up in the summary but not in
    // the exit status.
    if (loop(&accessor) != 0) ++failed;
  }
  // Wiped before the end hook, so that its output does not land on the progress line.
  bar.clear();
  end(&reader);
  std::fflush(stdout);
  std::fprintf(err, "%s: %" PRIu64 " events, %" PRIu64 " failed\n", prog, done, failed);
  return driver_ok;
}

}  // namespace

bool parse_driver_args(int argc, char** argv, const char* default_plugin, const char* default_run,
                       driver_options& opt, std::string& error) {
  opt = driver_options{};
  opt.plugin = default_plugin ? default_plugin : "";
  opt.run_file = default_run ? default_run : "";
  // Tells a run file given on the command line from the default: the first one replaces the
  // default, a second one is an error.
  bool have_run = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    // Fetches an option's value in either form, and must follow a successful is() for the same
    // name. The separate form moves i on, so the loop does not read the value as an argument.
    auto value = [&](std::string_view name, const char*& out) {
      if (a == name) {
        if (i + 1 >= argc) {
          error = std::string(name) + " needs a value";
          return false;
        }
        out = argv[++i];
        return true;
      }
      // For "--nbunch=5" this skips the 8 characters of the name and the equals sign, leaving "5".
      out = argv[i] + name.size() + 1;  // "--name=VALUE"
      return true;
    };
    // The equals sign must come directly after the name, so "--pluginx" is not mistaken for
    // "--plugin".
    auto is = [&](std::string_view name) {
      return a == name ||
             (a.size() > name.size() && a.substr(0, name.size()) == name && a[name.size()] == '=');
    };
    const char* v = nullptr;
    if (a == "--") {
      for (int k = i + 1; k < argc; ++k) opt.words.push_back(argv[k]);
      break;
    } else if (a == "--help") {
      opt.help = true;
    } else if (a == "--plugin-help") {
      opt.plugin_help = true;
    } else if (is("--plugin")) {
      if (!value("--plugin", v)) return false;
      opt.plugin = v;
    } else if (is("--nbunch") || is("--outmode")) {
      const bool nb = is("--nbunch");
      const char* name = nb ? "--nbunch" : "--outmode";
      if (!value(name, v)) return false;
      if (!parse_int(v, nb ? opt.nbunch : opt.outmode)) {
        error = std::string(name) + " needs an integer, not '" + v + "'";
        return false;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      error = "unknown option '" + std::string(a) + "'";
      return false;
    } else if (have_run) {
      error = "more than one run file ('" + opt.run_file + "', '" + std::string(a) + "')";
      return false;
    } else {
      // A lone "-" also ends up here as a run file name, since the option test above asks for more
      // than one character.
      opt.run_file = std::string(a);
      have_run = true;
    }
  }
  return true;
}

int run_session(char* program, const driver_options& opt, run_model& model, std::FILE* err) {
  if (model.generation != 2010 && model.generation != 2024) {
    std::fprintf(err, "%s: run generation %d is neither 2010 nor 2024\n", prog, model.generation);
    return driver_failed;
  }
  plugin_hooks hooks;
  std::string error;
  if (!load_plugin(opt.plugin, hooks, error)) {
    std::fprintf(err, "%s: %s\n", prog, error.c_str());
    return driver_failed;
  }
  // Set before the start hook is called, so the values are in place for the whole run.
  nbunch = opt.nbunch;
  outmode = opt.outmode;
  if (model.generation == 2024)
    return run_generation<reader_2024>(program, opt, model, hooks.init_2024, hooks.end_2024,
                                       hooks.loop, "kvo3_user_init_2024", err);
  return run_generation<reader_2010>(program, opt, model, hooks.init_2010, hooks.end_2010,
                                     hooks.loop, "kvo3_user_init_2010", err);
}

int run_driver(int argc, char** argv, const char* default_plugin, const char* default_run) {
  try {
    driver_options opt;
    std::string error;
    if (!parse_driver_args(argc, argv, default_plugin, default_run, opt, error)) {
      std::fprintf(stderr, "%s: %s (see --help)\n", prog, error.c_str());
      return driver_usage_error;
    }
    // Both help requests are answered before the run file is loaded, so they work without one.
    if (opt.help) {
      std::fputs(driver_usage, stdout);
      return driver_ok;
    }
    if (opt.plugin_help) {
      plugin_hooks hooks;
      if (!load_plugin(opt.plugin, hooks, error)) {
        std::fprintf(stderr, "%s: %s\n", prog, error.c_str());
        return driver_failed;
      }
      hooks.help();
      return driver_ok;
    }
    run_model model;
    parse_error perr;
    if (!load_run_file(opt.run_file, model, perr)) {
      std::fprintf(stderr, "%s\n", format_error(perr).c_str());
      return driver_failed;
    }
    // A writable array, because the program name is passed on as char*; it stands in when argv is
    // empty and outlives the run.
    char fallback[] = "kvo3_standin_run";
    return run_session(argc > 0 ? argv[0] : fallback, opt, model, stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", prog, e.what());
    return driver_failed;
  }
}

}  // namespace standin
