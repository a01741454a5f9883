#include "util/cstr_to_string.h"

#include <algorithm>
#include <string_view>

#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::util {

namespace {

constexpr bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::string Utf8Error::to_string() const {
  if (error_len)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  std::size_t pos = 0;
  while (pos < size) {
    const std::uint8_t first = bytes[pos];
    if (first < 0x80) {
      ++pos;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
      if (first == 0xE0) lo = 0xA0;
      if (first == 0xED) hi = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
      if (first == 0xF0) lo = 0x90;
      if (first == 0xF4) hi = 0x8F;
    } else {
      return Utf8Error{pos, 1};
    }
    // Each following byte either continues the sequence, ends the input (the
    // sequence is incomplete), or makes the bytes so far one invalid sequence.
    for (std::size_t i = 1; i < width; ++i) {
      if (pos + i >= size) return Utf8Error{pos, std::nullopt};
      const std::uint8_t b = bytes[pos + i];
      const bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
      if (!ok) return Utf8Error{pos, i};
    }
    pos += width;
  }
  return std::nullopt;
}

std::optional<std::string> cstr_to_string(std::span<const std::uint8_t> bytes) {
  const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  const auto text = bytes.first(static_cast<std::size_t>(nul - bytes.begin()));
  if (text.empty()) {
    TAVO_WARN("No C string found, in bytes: {}", debug_text(bytes));
    return std::nullopt;
  }
  if (const auto error = check_utf8(text)) {
    TAVO_ERROR("Cannot extract C string: {}", error->to_string());
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::optional<std::string> cstr_to_string(std::span<const char> bytes) {
  return cstr_to_string(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tavo::util
