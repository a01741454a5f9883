/*
 * Converts between UTF-16 and UTF-8 one code point at a time and replaces malformed input instead
 * of reporting it. `decode_utf16le` only joins bytes into units and leaves surrogates to
 * `decode_utf16`.
 */
#include "transport/dravon/dravon_text.h"

#include "util/utf8.h"

namespace tavo::transport::dravon {

namespace utf8 = tavo::util::utf8;

std::string decode_utf16(std::u16string_view units) {
  std::string text;
  text.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    // The bound is tested before the next unit is read, so a high surrogate at the very end counts
    // as lone.
    if (utf8::is_high_surrogate(unit) && i + 1 < units.size() &&
        utf8::is_low_surrogate(units[i + 1])) {
      utf8::append(text, utf8::from_surrogates(unit, units[i + 1]));
      ++i;
      continue;
    }
    utf8::append(text, unit);  // a lone surrogate becomes U+FFFD
  }
  return text;
}

std::string decode_utf16le(std::span<const std::uint8_t> bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return decode_utf16(units);
}

std::u16string encode_utf16(std::string_view text) {
  std::u16string units;
  units.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = utf8::kReplacementCodePoint;
    if (const auto decoded = utf8::decode(text.substr(i))) {
      cp = decoded->value;
      i += decoded->length;
    } else {
      // Skips the ill-formed bytes, so the loop moves on with one replacement.
      i += decoded.error().length;
    }
    // U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  return units;
}

}  // namespace tavo::transport::dravon
