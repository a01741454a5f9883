// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) and
// the UTF-16 surrogate arithmetic: the one decoder every text check, repair
// and conversion of the bridge uses. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tavo::util::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
inline constexpr char32_t kReplacementCodePoint = 0xFFFD;

struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;  // bytes, 1 to 4
  bool operator==(const CodePoint&) const = default;
};

enum class ErrorKind {
  Invalid,    // a byte that cannot start or continue the sequence
  Truncated,  // a well-formed start cut short by the end of the input
};

struct DecodeError {
  ErrorKind kind = ErrorKind::Invalid;
  // Bytes of the ill-formed part that one U+FFFD replaces: the longest prefix
  // of a well-formed sequence, at least one byte.
  std::size_t length = 1;
  bool operator==(const DecodeError&) const = default;
};

// The code point at the start of the non-empty `text`, or why there is none.
constexpr std::expected<CodePoint, DecodeError> decode(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = at(0);
  if (first < 0x80) return CodePoint{first, 1};
  std::size_t width = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return std::unexpected(DecodeError{ErrorKind::Invalid, 1});
  }
  char32_t value = first & (0xFF >> (width + 1));
  for (std::size_t i = 1; i < width; ++i) {
    if (i >= text.size()) return std::unexpected(DecodeError{ErrorKind::Truncated, i});
    const unsigned char b = at(i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF))
      return std::unexpected(DecodeError{ErrorKind::Invalid, i});
    value = (value << 6) | (b & 0x3F);
  }
  return CodePoint{value, width};
}

// UTF-16 surrogates.
constexpr bool is_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
constexpr bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr char32_t from_surrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Whether `byte` continues a multi-byte sequence (10xxxxxx).
constexpr bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Appends the UTF-8 form of `cp` to `out`; a surrogate or a value above
// U+10FFFF (no Unicode scalar value) is written as U+FFFD.
inline void append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || is_surrogate(cp)) cp = kReplacementCodePoint;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Offset of the first ill-formed part of `text` and what is wrong with it, or
// nothing when all of `text` is UTF-8.
struct Invalid {
  std::size_t offset = 0;
  DecodeError error;
  bool operator==(const Invalid&) const = default;
};
std::expected<void, Invalid> check(std::string_view text);

bool is_valid(std::string_view text);

// `text` with every ill-formed part (DecodeError::length bytes) replaced by U+FFFD.
std::string make_valid(std::string_view text);

}  // namespace tavo::util::utf8
