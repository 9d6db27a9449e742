// number_parse.cpp - integer and real tokens, matching glibc's fscanf "%d" and "%f".
//
// Integers are simple enough to parse by hand. For reals the common decimal forms go through
// std::from_chars<float>, which rounds correctly just as strtof does and is many times faster
// than fscanf. Every other token - a leading '+' is stripped for from_chars, but hexadecimal
// floats, "inf", "infinity", "nan", values out of the float range, and glibc's lenient forms
// such as "1e" - takes the slow path: first decide whether fscanf's scanner would consume the
// whole token, then let strtof in the C locale give the value, as fscanf itself does with the
// characters its scanner collected.
#include "number_parse.h"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <system_error>

namespace setupio::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_xdigit(char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

bool equals_ignoring_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (lower(text[i]) != word[i]) return false;
  return true;
}

// Whether glibc's "%f" scanner would take every character of `token` and then hand them to
// strtof. It follows the scanner step by step: an optional sign; "nan", or "inf" optionally
// continued to "infinity"; otherwise an optional "0x" prefix, then digits (hex digits after
// the prefix) with at most one dot, an exponent letter ('e', or 'p' for hex) once a digit has
// been seen, and a sign only right after the exponent letter. The scanner does not require
// digits after the exponent letter, so "1e" and "0x1p+" are taken (strtof then reads "1"). A
// bare "0x" is refused, as is a token strtof cannot start on (".", "-.").
bool scanf_takes_whole(std::string_view token) {
  std::size_t i = 0;
  const std::size_t n = token.size();
  if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
  if (i == n) return false;
  const std::string_view rest = token.substr(i);
  if (lower(rest[0]) == 'n') return equals_ignoring_case(rest, "nan");
  if (lower(rest[0]) == 'i')
    return equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity");

  bool hex = false;
  if (rest.size() >= 2 && rest[0] == '0' && lower(rest[1]) == 'x') {
    hex = true;
    i += 2;
    if (i == n) return false;  // only the prefix
  }
  const char exp_char = hex ? 'p' : 'e';
  bool got_digit = false, got_dot = false, got_e = false, after_exp_char = false;
  for (; i < n; ++i) {
    const char c = token[i];
    bool is_exp_char = false;
    if (is_digit(c) || (!got_e && hex && is_xdigit(c))) {
      got_digit = true;
    } else if (after_exp_char && (c == '+' || c == '-')) {
    } else if (got_digit && !got_e && lower(c) == exp_char) {
      got_e = got_dot = true;
      is_exp_char = true;
    } else if (!got_dot && c == '.') {
      got_dot = true;
    } else {
      return false;
    }
    after_exp_char = is_exp_char;
  }
  // Without a single digit strtof converts nothing and fscanf fails - except after "0x", where
  // strtof still reads the leading "0" (so "0x." is zero).
  return got_digit || hex;
}

locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

bool parse_float_slow(std::string_view token, float &value) {
  if (!scanf_takes_whole(token)) return false;
  const std::string text(token);  // strtof needs a terminated string
  char *end = nullptr;
  const locale_t loc = c_locale();
  const float v = loc ? strtof_l(text.c_str(), &end, loc) : std::strtof(text.c_str(), &end);
  if (end == text.c_str()) return false;
  value = v;
  return true;
}

}  // namespace

IntParse parse_int(std::string_view token, std::int32_t &value) {
  std::size_t i = 0;
  const std::size_t n = token.size();
  bool negative = false;
  if (i < n && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  if (i == n) return IntParse::not_integer;
  // Accumulate with a cap well above 2^31 so that any number of digits cannot overflow.
  std::int64_t magnitude = 0;
  for (; i < n; ++i) {
    const char c = token[i];
    if (!is_digit(c)) return IntParse::not_integer;
    if (magnitude <= (std::int64_t{1} << 40)) magnitude = magnitude * 10 + (c - '0');
  }
  const std::int64_t v = negative ? -magnitude : magnitude;
  if (v < INT32_MIN || v > INT32_MAX) return IntParse::out_of_range;
  value = static_cast<std::int32_t>(v);
  return IntParse::ok;
}

bool parse_float(std::string_view token, float &value) {
  // Fast path: [+-] then a digit or a dot. from_chars knows no '+', so skip it (but "+-1" is
  // not a number, hence the check on the character after the sign).
  const char *first = token.data();
  const char *last = first + token.size();
  const char *mantissa = first;
  if (mantissa != last && (*mantissa == '+' || *mantissa == '-')) ++mantissa;
  if (mantissa != last && (is_digit(*mantissa) || *mantissa == '.')) {
    float v;
    const auto result = std::from_chars(*first == '+' ? first + 1 : first, last, v);
    if (result.ec == std::errc() && result.ptr == last) {
      value = v;
      return true;
    }
  }
  return parse_float_slow(token, value);
}

}  // namespace setupio::detail
