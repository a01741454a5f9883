/*
 * Cuts a byte field at its first NUL and copies the text out only after it passes the UTF-8 check.
 * `check_utf8` turns the result of `utf8::check` into a `Utf8Error`, whose text then goes into the
 * error log. The `char` overload only reinterprets its bytes and forwards.
 */
#include "util/cstr_to_string.h"

#include <algorithm>
#include <string_view>

#include "util/debug_text.h"
#include "util/log.h"
#include "util/utf8.h"

namespace tavo::util {

std::string Utf8Error::to_string() const {
  if (error_len)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes) {
  const auto checked =
      utf8::check(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (checked) return std::nullopt;
  const auto& [offset, error] = checked.error();
  // Dropping the length here is what makes `to_string` say "incomplete" rather than "invalid".
  if (error.kind == utf8::ErrorKind::Truncated) return Utf8Error{offset, std::nullopt};
  return Utf8Error{offset, error.length};
}

std::optional<std::string> cstr_to_string(std::span<const std::uint8_t> bytes) {
  // Without a NUL `find` gives the end, so `text` spans the whole input.
  const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  const auto text = bytes.first(static_cast<std::size_t>(nul - bytes.begin()));
  if (text.empty()) {
    TAVO_WARN("No C string found, in bytes: {}", debug_text(bytes));
    return std::nullopt;
  }
  // The NUL is already cut off, so a sequence it interrupts counts as incomplete: 'a', E2, 82, 0
  // fails from index 1.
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
