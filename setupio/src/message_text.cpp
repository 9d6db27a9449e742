// message_text.cpp - quoting tokens and showing values in messages.
#include "message_text.h"

#include <cstdio>

#include "setupio.h"

namespace setupio {

// Turns numbers and raw input tokens into short, printable text for messages.
std::string show_real(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

}  // namespace setupio

namespace setupio::detail {

std::string quote_token(std::string_view token) {
  constexpr std::size_t shown = 40;
  static const char digits[] = "0123456789abcdef";
  std::string out = "\"";
  // The limit counts input bytes, not output characters: 40 escaped bytes take 160 characters
  // between the quotes.
  for (std::size_t i = 0; i < token.size() && i < shown; ++i) {
    // Made unsigned because a byte above 0x7f could otherwise be negative and index outside
    // digits.
    const unsigned char c = static_cast<unsigned char>(token[i]);
    if (c > 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  if (token.size() > shown) out += "...";
  out += '"';
  return out;
}

}  // namespace setupio::detail
