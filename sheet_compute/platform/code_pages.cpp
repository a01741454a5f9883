/*
 * Converts text between UTF-16 and two narrow encodings, UTF-8 and Windows-1252. The UTF-8 decoder
 * checks each sequence and hands good code points to AppendCodePoint, while the encoder joins
 * surrogate pairs and writes into a buffer its caller has sized. The Windows-1252 pair shares one
 * table, indexed by byte one way and searched by unit the other. Bad input leads to a substitute,
 * a dropped unit or a lone surrogate's bytes, not to an error result.
 */
#include "platform/code_pages.h"

#include <array>
#include <cstdint>
#include <memory>

namespace sheet::platform {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Units for the bytes 0x80..0x9F of Windows-1252.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give 0xD83D and its low ten bits 0x200 give
// 0xDE00.
void AppendCodePoint(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Returns the bytes written and adds no terminator. `out` must have room for three bytes per unit;
// a pair needs only four for its two units.
std::size_t EncodeUtf8(char* out, std::u16string_view in) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 == in.size()) break;
      const char32_t low = in[i + 1];
      // Without a low surrogate after it, the high one stays in cp and takes the 3-byte branch,
      // and the next unit is read on its own.
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = (cp - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
        ++i;
      }
    }
    if (cp <= 0x7F) {
      out[n++] = static_cast<char>(cp);
    } else if (cp <= 0x7FF) {
      out[n++] = static_cast<char>(0xC0 | (cp >> 6));
      out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0xFFFF) {
      out[n++] = static_cast<char>(0xE0 | (cp >> 12));
      out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out[n++] = static_cast<char>(0xF0 | (cp >> 18));
      out[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return n;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t size = utf8.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    int extra = 0;
    char32_t cp = 0;
    // The smallest code point that needs this length; a smaller result means an overlong form.
    char32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int taken = 0;
    while (taken < extra && j < size && (s[j] & 0xC0) == 0x80) {
      cp = (cp << 6) | (s[j] & 0x3F);
      ++j;
      ++taken;
    }
    if (taken < extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(kReplacement);
      // Resumes at the first byte not taken, so in C3 28 the 28 still comes out as '(' after the
      // replacement.
      i = j;
      continue;
    }
    AppendCodePoint(out, cp);
    i = j;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  const std::size_t room = utf16.size() * 3;
  // Up to 85 units (255 bytes) are encoded on the stack, without a temporary heap buffer.
  if (room < 256) {
    char buffer[256];
    return std::string(buffer, EncodeUtf8(buffer, utf16));
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(room);
  return std::string(buffer.get(), EncodeUtf8(buffer.get(), utf16));
}

std::u16string AnsiToUtf16(std::string_view ansi) {
  std::u16string out;
  out.reserve(ansi.size());
  for (const char c : ansi) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : static_cast<char16_t>(b));
  }
  return out;
}

std::string Utf16ToAnsi(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (const char16_t u : utf16) {
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
      out.push_back(static_cast<char>(u));
      continue;
    }
    // Stays '?' when the table has no match, so a surrogate pair becomes two of them.
    char mapped = '?';
    for (std::size_t k = 0; k < kCp1252High.size(); ++k) {
      if (kCp1252High[k] == u) {
        mapped = static_cast<char>(0x80 + k);
        break;
      }
    }
    out.push_back(mapped);
  }
  return out;
}

}  // namespace sheet::platform
