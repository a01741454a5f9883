/*
 * Turns the UTF-16LE bytes of a request into UTF-8, picks the answer for that text, and turns
 * answers back into UTF-16LE. Neither conversion reports failure: ill-formed input becomes U+FFFD,
 * so a damaged request still counts as a text.
 */
#include "device_lock/pipe_protocol.h"

#include "util/utf8.h"

namespace tavo::device_lock {

namespace {

// The code point at `text[i]`, moving `i` past it; a byte that starts no
// well-formed sequence gives U+FFFD on its own.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto decoded = util::utf8::decode(text.substr(i));
  if (!decoded) {
    ++i;
    return util::utf8::kReplacementCodePoint;
  }
  i += decoded->length;
  return decoded->value;
}

}  // namespace

std::string decode_request(std::span<const std::uint8_t> bytes) {
  // An odd last byte is dropped: 23 bytes give 11 units, a single byte gives none.
  const std::size_t units = bytes.size() / 2;
  std::string text;
  text.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t unit = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    if (util::utf8::is_high_surrogate(unit) && i + 1 < units) {
      const char16_t low = static_cast<char16_t>(bytes[2 * i + 2] | (bytes[2 * i + 3] << 8));
      // If no low surrogate follows, the second unit is not consumed and the next round decodes it
      // by itself.
      if (util::utf8::is_low_surrogate(low)) {
        util::utf8::append(text, util::utf8::from_surrogates(unit, low));
        ++i;
        continue;
      }
    }
    util::utf8::append(text, unit);  // a lone surrogate becomes U+FFFD
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::optional<std::string_view> answer_for(std::string_view request) {
  if (request.empty()) return std::nullopt;
  return request == "RequestLock" ? "false" : "true";
}

std::vector<std::uint8_t> encode_utf16le(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 2);
  auto put = [&](char16_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 after the subtraction: the upper bits 0x3D give 0xD83D, the lower
      // ten bits 0x200 give 0xDE00.
      put(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      put(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      put(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace tavo::device_lock
