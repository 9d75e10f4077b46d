// Run files, the argument readers: the numbers, times and generations of a
// statement's tokens, each error naming the statement and the value.
#ifndef STANDIN_RUN_FILE_ARGS_H
#define STANDIN_RUN_FILE_ARGS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace standin::run_file {

// int fields: decimal in int range, or an unsigned hex pattern up to
// 0xFFFFFFFF taken as the 32-bit two's-complement word. `where` begins the
// message of a bad token.
int to_int(std::string_view tok, const std::string& where);
uint32_t to_u32(std::string_view tok, const std::string& where);
uint64_t to_u64(std::string_view tok, const std::string& where);
// What strtof accepts (in the C locale, whole token), or bits:HHHHHHHH.
float to_float(std::string_view tok, const std::string& where);

// The tokens of one statement after its keyword.
class args {
 public:
  args(const std::vector<std::string>& toks, std::string_view stmt);

  const std::string& stmt() const { return stmt_; }
  bool done() const { return next_ >= toks_.size(); }
  std::size_t left() const { return toks_.size() - next_; }
  std::string where(std::string_view what) const;

  const std::string& word(std::string_view what);
  int int32(std::string_view what);
  uint32_t u32(std::string_view what);
  uint64_t u64(std::string_view what);
  float f32(std::string_view what);
  int int_in(std::string_view what, int lo, int hi);
  int generation(std::string_view what);  // 2010 or 2024
  void time(std::string_view what, uint32_t& up, uint32_t& low);  // SEC:USEC

  [[noreturn]] void unknown_option(const std::string& tok) const;
  void end() const;  // no token may be left

 private:
  const std::vector<std::string>& toks_;
  std::string stmt_;
  std::size_t next_ = 1;
};

}  // namespace standin::run_file

#endif
