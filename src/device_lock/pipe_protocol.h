// The messages of a device's lock pipe: UTF-16 little-endian texts. A program
// that wants the device sends "RequestLock"; the holder answers "false" to it
// and "true" to any other non-empty text, and nothing to an empty one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::device_lock {

// Largest request read; longer messages are cut to their first bytes.
inline constexpr std::size_t kPipeBufferSize = 8192;

// The received bytes as UTF-8 text: their count rounded down to even, decoded
// as UTF-16LE with invalid sequences replaced by U+FFFD, trailing NULs stripped.
std::string decode_request(std::span<const std::uint8_t> bytes);

// "false" for exactly "RequestLock", "true" for any other text, none when empty.
std::optional<std::string_view> answer_for(std::string_view request);

// `text` (UTF-8) as UTF-16LE bytes without a terminator.
std::vector<std::uint8_t> encode_utf16le(std::string_view text);

}  // namespace tavo::device_lock
