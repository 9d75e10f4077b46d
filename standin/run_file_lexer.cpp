// Run files, the lexer: quoted texts with their escapes, comments, blanks.
#include "run_file_lexer.h"

#include <cstdio>
#include <utility>

namespace standin::run_file {

// Splits one line into tokens and supplies the error and hex helpers that the argument readers
// share. tokenize skips blanks, then takes either a quoted text, decoding its escapes, or a bare
// token, until the line ends or an unquoted '#' starts a comment. Errors leave by exception
// through fail, which never returns, so code after a check can rely on it having passed.
[[noreturn]] void fail(std::string message) { throw failure{std::move(message)}; }

// Keeps a message short and on one line: bytes outside printable ASCII become \xHH, and whatever
// follows the first 60 bytes becomes "...".
std::string show(std::string_view s) {
  std::string out = "'";
  std::size_t n = 0;
  for (char ch : s) {
    if (++n > 60) {
      out += "...";
      break;
    }
    // Where char is signed, a byte such as 0xE9 would be negative and print as more than two hex
    // digits.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += ch;
    }
  }
  out += "'";
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// Counting '\r' as a blank lets lines with CRLF endings parse like those with LF.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::vector<std::string> tokenize(std::string_view ln) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = ln.size();
  while (true) {
    while (i < n && is_blank(ln[i])) ++i;
    if (i >= n || ln[i] == '#') break;
    std::string tok;
    if (ln[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        const char c = ln[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          tok += c;
          continue;
        }
        if (i >= n) fail("unterminated quoted text (lone backslash at the line end)");
        const char e = ln[i++];
        switch (e) {
          case '"': tok += '"'; break;
          case '\\': tok += '\\'; break;
          case 't': tok += '\t'; break;
          case 'n': tok += '\n'; break;
          case 'x': {
            // Each position is checked before it is read, so a line ending in "\x4" gives -1 for
            // the second digit instead of reading past the end.
            const int hi = i < n ? hex_value(ln[i]) : -1;
            const int lo = i + 1 < n ? hex_value(ln[i + 1]) : -1;
            if (hi < 0 || lo < 0) fail("\\x in quoted text needs two hex digits");
            if (hi == 0 && lo == 0) fail("\\x00 in quoted text: texts cannot hold a NUL byte");
            // For \x41 this is 4 * 16 + 1 = 65, the letter A.
            tok += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
          }
          default:
            fail("unknown escape \\" + std::string(1, e) +
                 " in quoted text (use \\\" \\\\ \\t \\n or \\xHH)");
        }
      }
      if (!closed) fail("unterminated quoted text");
      if (i < n && !is_blank(ln[i]) && ln[i] != '#')
        fail("text right after a closing quote (separate tokens with blanks)");
    } else {
      // A '#' ends a bare token even without a blank before it: a#b yields just a.
      while (i < n && !is_blank(ln[i]) && ln[i] != '#') {
        if (ln[i] == '"') fail("'\"' inside a token (quote the whole token)");
        tok += ln[i++];
      }
    }
    // An empty pair of quotes still adds a token, so an empty text keeps its place among the
    // arguments.
    out.push_back(std::move(tok));
  }
  return out;
}

}  // namespace standin::run_file
