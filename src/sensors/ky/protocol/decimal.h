// Strict reading of the decimal numbers in Ky replies: an optional '+' (or '-'
// for signed types), then digits only, within the type's range. No spaces, no
// other signs, no radix prefixes. Pure functions, callable from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <string_view>

namespace tavo::sensors::ky::wire {

enum class ParseIntError : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
std::string_view parse_int_error_text(ParseIntError error);

// The value of `text`. Digits are read left to right and the first problem met
// decides the error: a non-digit gives InvalidDigit, a digit that leaves the
// range gives PosOverflow (NegOverflow for negative numbers). A sign alone is
// an invalid digit; '-' is one for unsigned types.
template <std::integral T>
requires(!std::same_as<T, bool>) std::expected<T, ParseIntError> parse_decimal(
    std::string_view text) {
  if (text.empty()) return std::unexpected(ParseIntError::Empty);
  bool negative = false;
  if (text.front() == '+' || (std::is_signed_v<T> && text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(ParseIntError::InvalidDigit);
  }
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(ParseIntError::InvalidDigit);
    const T digit = static_cast<T>(c - '0');
    if (negative) {
      if (__builtin_mul_overflow(value, T{10}, &value) ||
          __builtin_sub_overflow(value, digit, &value))
        return std::unexpected(ParseIntError::NegOverflow);
    } else {
      if (__builtin_mul_overflow(value, T{10}, &value) ||
          __builtin_add_overflow(value, digit, &value))
        return std::unexpected(ParseIntError::PosOverflow);
    }
  }
  return value;
}

}  // namespace tavo::sensors::ky::wire
