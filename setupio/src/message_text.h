// message_text.h - showing a token from the input inside a one-line message.
#pragma once

#include <string>
#include <string_view>

namespace setupio::detail {

// The token in double quotes, cut after a few dozen bytes (with "..."), and with every byte
// that is not printable ASCII, as well as '"' and '\', written as \xNN so the message stays
// one readable line whatever the file holds.
std::string quote_token(std::string_view token);

}  // namespace setupio::detail
