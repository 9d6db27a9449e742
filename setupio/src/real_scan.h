// real_scan.h - stepping through the text of a setup file: the next real, or counting tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "number_parse.h"

namespace setupio::detail {

enum class RealResult { number, end, bad };

// Reads the token after text[pos] as a real and moves pos past it. `text` holds `size` bytes
// followed by kScanPadding NUL bytes. On `bad`, `token` is the token that is not a real.
inline RealResult take_real(const char *text, std::size_t size, std::size_t &pos, float &value,
                            std::string_view &token) {
  const char *const end = text + size;
  const char *p = text + pos;
  while (is_space(*p)) ++p;  // stops at the padding
  if (p == end) {
    pos = size;
    return RealResult::end;
  }
  const char *q = scan_short_decimal(p, value);
  if (q && (is_space(*q) || q == end)) {
    pos = static_cast<std::size_t>(q - text);
    return RealResult::number;
  }
  q = p;
  while (q != end && !is_space(*q)) ++q;
  pos = static_cast<std::size_t>(q - text);
  token = std::string_view(p, static_cast<std::size_t>(q - p));
  return parse_float(token, value) ? RealResult::number : RealResult::bad;
}

// The number of tokens that start in text[begin .. end), where begin is where reading stands
// (the start of the file or just after a token) and end is white space or the end of the
// file. The bytes up to 15 past `end` must be readable.
std::int64_t count_tokens(const char *text, std::size_t begin, std::size_t end);

// Reads up to `count` reals from text[pos ..] into dst, splitting the text into pieces that
// are parsed at the same time. Each value depends on its token alone, so the result is the
// same for any number of threads; of several bad tokens the first in the file is reported.
struct BlockRead {
  std::int64_t numbers = 0;  // how many were read: count, or all that were left
  std::size_t pos = 0;       // just after the last one read
  std::string_view bad;      // the first token that is not a real, if any (then data() set)
};
BlockRead read_reals_in_parallel(const char *text, std::size_t size, std::size_t pos, double *dst,
                                 std::int64_t count);

}  // namespace setupio::detail
