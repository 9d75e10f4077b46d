// Run files, the loader: the file into its lines, each line to the lexer and
// the statement handlers (docs/run-files.md); every error names its line.
#include "run_file.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "run_file_lexer.h"
#include "run_file_statements.h"

namespace standin {
namespace {

// Reads a run file into memory and parses it line by line, giving the caller a model only if every
// line is accepted. load_run_file does the reading and hands the text to parse_run_text, which
// tokenizes each line and feeds one parser that builds up the model. Lexer and statement errors
// arrive as exceptions and become a false result with the current line number.
constexpr std::size_t max_text_bytes = std::size_t{1} << 30;  // whole file

}  // namespace

bool parse_run_text(std::string_view text, const std::string& file_name, run_model& model,
                    parse_error& err) {
  err = parse_error{};
  err.file = file_name;
  if (text.size() > max_text_bytes) {
    err.message = "file too large (over 1 GiB)";
    return false;
  }
  // The size limit allows at most 2^30 + 1 lines, so this counter fits a 32-bit int.
  int line_no = 0;
  try {
    run_file::parser p;
    std::size_t pos = 0;
    while (true) {
      const std::size_t nl = text.find('\n', pos);
      // What follows the last newline is a line too, even when empty: "a\n" makes two passes, the
      // second with no tokens.
      const std::string_view ln = text.substr(
          pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      ++line_no;
      // Tested on the raw line, so a NUL inside a comment is refused as well.
      if (ln.find('\0') != std::string_view::npos) run_file::fail("NUL byte in the line");
      p.statement(run_file::tokenize(ln));
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    // Reached only after the last line has passed, so a failed parse leaves the caller's model as
    // it was.
    model = std::move(p.model);
    return true;
  } catch (const run_file::failure& f) {
    err.line = line_no;
    err.message = f.message;
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler has to come before the general one to
    // give this message.
    err.line = line_no;
    err.message = "out of memory";
  } catch (const std::exception& e) {
    err.line = line_no;
    err.message = e.what();
  }
  return false;
}

bool load_run_file(const std::string& path, run_model& model, parse_error& err) {
  err = parse_error{};
  err.file = path;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    err.message = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  std::string text;
  bool too_large = false;
  try {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
      // Checked before appending, so text never outgrows the limit; a file of exactly 1 GiB still
      // passes.
      if (text.size() + n > max_text_bytes) {
        too_large = true;
        break;
      }
      text.append(buf, n);
    }
  } catch (const std::exception&) {
    std::fclose(f);
    err.message = "out of memory while reading the file";
    return false;
  }
  // fclose may change errno, so the read error is saved before the file is closed.
  const int read_errno = errno;
  const bool read_failed = std::ferror(f) != 0;
  std::fclose(f);
  if (too_large) {
    err.message = "file too large (over 1 GiB)";
    return false;
  }
  if (read_failed) {
    err.message = std::string("cannot read: ") + std::strerror(read_errno);
    return false;
  }
  return parse_run_text(text, path, model, err);
}

std::string format_error(const parse_error& err) {
  if (err.line > 0) return err.file + ":" + std::to_string(err.line) + ": " + err.message;
  return err.file + ": " + err.message;
}

}  // namespace standin
