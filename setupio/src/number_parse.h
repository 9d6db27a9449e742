// number_parse.h - turning one white-space free token into a number, the way fscanf would.
#pragma once

#include <cstdint>
#include <string_view>

namespace setupio::detail {

// The white space of the C locale's isspace: blank, \t, \n, \v, \f and \r.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

enum class IntParse { ok, not_integer, out_of_range };

// A token that "%d" would consume wholly: an optional sign and one or more decimal digits.
// Out of range means outside [-2^31, 2^31 - 1]; `value` is set only on ok.
IntParse parse_int(std::string_view token, std::int32_t &value);

// A token that "%f" would consume wholly, with the value fscanf stores into a float.
// Returns false (and leaves `value` alone) for anything else.
bool parse_float(std::string_view token, float &value);

}  // namespace setupio::detail
