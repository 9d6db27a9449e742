// number_parse.h - turning one white-space free token into a number, the way fscanf would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace setupio::detail {

// The white space of the C locale's isspace: blank, \t, \n, \v, \f and \r.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Bit i set when p[i] is white space, for i = 0 .. 15; p[0 .. 15] must be readable.
inline unsigned space_mask16(const char *p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i blank = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
  const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8('\t'));  // \t .. \r become 0 .. 4
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(4)), t);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(blank, control)));
#else
  unsigned mask = 0;
  for (int i = 0; i < 16; ++i) mask |= static_cast<unsigned>(is_space(p[i])) << i;
  return mask;
#endif
}

enum class IntParse { ok, not_integer, out_of_range };

// A token that "%d" would consume wholly: an optional sign and one or more decimal digits.
// Out of range means outside [-2^31, 2^31 - 1]; `value` is set only on ok.
IntParse parse_int(std::string_view token, std::int32_t &value);

// A token that "%f" would consume wholly, with the value fscanf stores into a float.
// Returns false (and leaves `value` alone) for anything else.
bool parse_float(std::string_view token, float &value);

// The quick path for the common case, reading straight from the text: [+-]digits[.digits]
// [(e|E)[+-]digits] with at most 19 digits, whose value it can round exactly with one double
// operation. Returns the end of what it read, or nullptr when the number is not of that kind
// (then nothing is said about it: use parse_float on the whole token). The caller must check
// that the token ends where the number does. `p` must point into text followed by at least
// kScanPadding NUL bytes, so the scan needs no bounds and may read 8 bytes at a time.
constexpr std::size_t kScanPadding = 16;
const char *scan_short_decimal(const char *p, float &value);

}  // namespace setupio::detail
