// Fixed-size, NUL-padded text fields of USB devices (GoDirect names and units of
// 32 or 60 bytes, strings from the HID layer) to text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavo::util {

// Where a byte sequence stops being UTF-8: `valid_up_to` bytes are valid; then
// either an invalid sequence of `error_len` bytes, or (no `error_len`) a
// sequence cut short by the end of the input.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string to_string() const;
  bool operator==(const Utf8Error&) const = default;
};

// The first decoding error of `bytes` (strict UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF), or none when all of it is valid.
std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes);

// The text before the first NUL byte (all of `bytes` without one). An empty
// text logs Warn "No C string found, in bytes: [..]" and gives none; text that
// is not UTF-8 logs Error "Cannot extract C string: <decoding error>" and gives
// none. Thread-safe; the caller keeps its buffer.
std::optional<std::string> cstr_to_string(std::span<const std::uint8_t> bytes);
std::optional<std::string> cstr_to_string(std::span<const char> bytes);

}  // namespace tavo::util
