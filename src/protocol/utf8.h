// UTF-8 checks shared by the command reader and the event writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavo::protocol::utf8 {

// Length of the well-formed sequence at the start of `s` (whose first byte is
// 0x80 or above), or 0 when it is not well-formed (overlong forms, surrogates
// and code points beyond U+10FFFF are not).
std::size_t sequence_length(std::string_view s);

// Length of the ill-formed part at the start of `s` that one U+FFFD replaces:
// the longest prefix of a well-formed sequence, at least one byte.
std::size_t invalid_length(std::string_view s);

bool is_valid(std::string_view s);

// `s` with every ill-formed part replaced by U+FFFD.
std::string make_valid(std::string_view s);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace tavo::protocol::utf8
