// number_parse.cpp - integer and real tokens, matching glibc's fscanf "%d" and "%f".
//
// Integers are simple enough to parse by hand. Reals take the first of three paths that
// applies; each rounds correctly to the nearest float, as strtof (and so fscanf) does:
//  1. Short decimal forms (at most 19 digits): the digits times the double nearest to the
//     power of ten is within about two units in the last place of the double of the exact
//     value. Rounding it to float therefore gives the correctly rounded float unless it lies
//     within a few units of a point halfway between two floats; those, and results outside the
//     range of normal floats, are left to the next path.
//  2. Other decimal forms go through std::from_chars<float>.
//  3. Every other token - a leading '+' is stripped for from_chars, but hexadecimal
// floats, "inf", "infinity", "nan", values out of the float range, and glibc's lenient forms
// such as "1e" - takes the slow path: first decide whether fscanf's scanner would consume the
// whole token, then let strtof in the C locale give the value, as fscanf itself does with the
// characters its scanner collected.
#include "number_parse.h"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>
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

// The doubles nearest to 10^e for e = -64 .. 38 (the compiler rounds each literal correctly).
constexpr int kPow10Min = -64, kPow10Max = 38;
constexpr double kPow10[] = {
    1e-64, 1e-63, 1e-62, 1e-61, 1e-60, 1e-59, 1e-58, 1e-57,
    1e-56, 1e-55, 1e-54, 1e-53, 1e-52, 1e-51, 1e-50, 1e-49,
    1e-48, 1e-47, 1e-46, 1e-45, 1e-44, 1e-43, 1e-42, 1e-41,
    1e-40, 1e-39, 1e-38, 1e-37, 1e-36, 1e-35, 1e-34, 1e-33,
    1e-32, 1e-31, 1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25,
    1e-24, 1e-23, 1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17,
    1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9,
    1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1,
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23,
    1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31,
    1e32, 1e33, 1e34, 1e35, 1e36, 1e37, 1e38,
};
static_assert(sizeof kPow10 / sizeof kPow10[0] == kPow10Max - kPow10Min + 1);

bool parse_float_slow(std::string_view token, float &value) {
  if (!scanf_takes_whole(token)) return false;
  // strtof needs a terminated string; most tokens fit on the stack.
  char small[64];
  std::string large;
  const char *text = small;
  if (token.size() < sizeof small) {
    std::memcpy(small, token.data(), token.size());
    small[token.size()] = '\0';
  } else {
    large.assign(token);
    text = large.c_str();
  }
  char *end = nullptr;
  const locale_t loc = c_locale();
  const float v = loc ? strtof_l(text, &end, loc) : std::strtof(text, &end);
  if (end == text) return false;
  value = v;
  return true;
}

// How many of the 8 bytes starting at p are decimal digits, counting from p up to the first
// that is not. A byte is a digit when its high nibble is 3 and adding 6 keeps it so; a carry
// out of a non-digit byte can only disturb the bytes after it, which do not count.
inline int leading_digits(std::uint64_t chunk) {
  constexpr std::uint64_t k30 = 0x3030303030303030, kF0 = 0xf0f0f0f0f0f0f0f0;
  const std::uint64_t bad = ((chunk & kF0) ^ k30) | (((chunk + 0x0606060606060606) & kF0) ^ k30);
  return bad == 0 ? 8 : __builtin_ctzll(bad) / 8;
}

// The value of the first n (1 to 8) digit bytes of chunk, the first byte most significant.
inline std::uint64_t digits_value(std::uint64_t chunk, int n) {
  // Move the n digits to the top and fill the bytes below with '0', then combine pairs,
  // quads and the two halves in three multiplications.
  // (The fill is shifted in two steps so that n = 8 shifts it out without a shift by 64.)
  std::uint64_t v = (chunk << (8 * (8 - n))) | ((0x3030303030303030 >> (8 * n - 1)) >> 1);
  v -= 0x3030303030303030;
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000ff000000ff) * (100 + (1000000ull << 32))) +
       (((v >> 16) & 0x000000ff000000ff) * (1 + (10000ull << 32)))) >> 32;
  return v;
}

constexpr std::uint64_t kPow10Int[] = {1,      10,      100,      1000,      10000,
                                       100000, 1000000, 10000000, 100000000};

// Reads a run of decimal digits into mantissa, 8 at a time; returns how many there were.
inline int read_digits(const char *&p, std::uint64_t &mantissa) {
  int total = 0;
  for (;;) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    const int n = leading_digits(chunk);
    if (n == 0) return total;
    mantissa = mantissa * kPow10Int[n] + digits_value(chunk, n);
    p += n;
    total += n;
    if (n < 8 || total > 19) return total;
  }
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

const char *scan_short_decimal(const char *p, float &value) {
  // Signs come in random order in real data; avoid a branch on them.
  const bool negative = *p == '-';
  p += negative | (*p == '+');
  std::uint64_t mantissa = 0;
  int digits = read_digits(p, mantissa);
  int scale = 0;  // digits after the dot
  if (*p == '.') {
    ++p;
    scale = read_digits(p, mantissa);
    digits += scale;
  }
  // More than 19 digits may have overflowed (leading zeros included, to keep this simple).
  if (digits == 0 || digits > 19) return nullptr;
  int exponent = 0;
  if (*p == 'e' || *p == 'E') {
    ++p;
    bool exp_negative = false;
    if (*p == '-' || *p == '+') exp_negative = *p++ == '-';
    if (!is_digit(*p)) return nullptr;  // "1e" and the like are left to the full parse
    while (is_digit(*p)) {
      if (exponent < 10000) exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (mantissa == 0) {
    value = negative ? -0.0f : 0.0f;
    return p;
  }
  if (mantissa > (std::uint64_t{1} << 53)) return nullptr;
  const int e = exponent - scale;
  if (e < kPow10Min || e > kPow10Max) return nullptr;
  // The mantissa is exact, the power of ten and the product are each rounded once, so d is
  // within 2^-52 of the exact value relatively: about 2 units in its last place.
  const double d = static_cast<double>(mantissa) * kPow10[e - kPow10Min];
  // Only normal floats, where a float has 29 bits fewer than a double: the exact value is
  // then on the same side as d of every point halfway between two floats - so rounds to the
  // same float - unless the 29 low bits of d are within a few units of 1 followed by zeros.
  if (!(d >= 0x1p-126 && d <= 0x1.fffffep127)) return nullptr;
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  constexpr std::uint64_t kHalfway = std::uint64_t{1} << 28, kMargin = 8;
  if ((bits & 0x1fffffff) - (kHalfway - kMargin) <= 2 * kMargin) return nullptr;
  const float f = static_cast<float>(d);
  value = negative ? -f : f;
  return p;
}

bool parse_float(std::string_view token, float &value) {
  // [+-] then a digit or a dot. from_chars knows no '+', so skip it (but "+-1" is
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
