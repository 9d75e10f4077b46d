// Run files, the lexer: a line into its tokens, and the failure that every
// part of the parser raises with the message of its line.
#ifndef STANDIN_RUN_FILE_LEXER_H
#define STANDIN_RUN_FILE_LEXER_H

#include <string>
#include <string_view>
#include <vector>

namespace standin::run_file {

// Thrown with the message of the line being parsed; the loader adds the
// file name and the line number.
struct failure {
  std::string message;
};

[[noreturn]] void fail(std::string message);

// A token as it appears in a message: quoted, control and non-ASCII bytes as
// \xHH, cut after 60 bytes.
std::string show(std::string_view s);

// The value of a hex digit, or -1.
int hex_value(char c);

// The tokens of one line: blank-separated words and quoted texts, up to a
// '#' outside quotes.
std::vector<std::string> tokenize(std::string_view line);

}  // namespace standin::run_file

#endif
