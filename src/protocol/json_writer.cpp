/*
 * Appends JSON text to the caller's string, copying plain stretches whole and pausing only at
 * bytes that need escaping or checking. Tables built at compile time mark those bytes and hold the
 * decimal texts of byte values. Bad input is not reported: ill-formed UTF-8 is replaced and
 * non-finite numbers become null.
 */
#include "protocol/json_writer.h"

#include <cmath>

#include "util/float_text.h"
#include "util/utf8.h"

namespace tavo::protocol::json {

namespace {

// Which bytes need more than a plain copy: '"', '\\', control characters and
// the start of any non-ASCII sequence (checked for well-formedness).
constexpr bool needs_care(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
}

struct CareTable {
  bool care[256];
  constexpr CareTable() : care() {
    for (int i = 0; i < 256; ++i) care[i] = needs_care(static_cast<unsigned char>(i));
  }
};
constexpr CareTable kCare;

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !kCare.care[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const std::string_view rest(p, static_cast<std::size_t>(end - p));
      const auto decoded = util::utf8::decode(rest);
      if (decoded) {
        out.append(p, decoded->length);
        p += decoded->length;
      } else {
        out.append(util::utf8::kReplacement);
        // Skips just the ill-formed part, so scanning resumes with the bytes behind it.
        p += decoded.error().length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++p;
  }
  out.push_back('"');
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    append_null(out);
    return;
  }
  // Negative zero compares equal to 0, so the sign bit decides whether "-0.0" is written.
  if (value == 0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  util::append_shortest_finite(out, value, 1e-5);
}

void append_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  // Decimal texts of 0..255 with their lengths, built once.
  struct ByteTexts {
    char text[256][4];
    unsigned char length[256];
    constexpr ByteTexts() : text(), length() {
      for (int v = 0; v < 256; ++v) {
        int n = 0;
        // Leading zeros are left out: 7 takes one character, 42 two and 205 three.
        if (v >= 100) text[v][n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) text[v][n++] = static_cast<char>('0' + v / 10 % 10);
        text[v][n++] = static_cast<char>('0' + v % 10);
        length[v] = static_cast<unsigned char>(n);
      }
    }
  };
  static constexpr ByteTexts kTexts;
  // A byte needs at most three digits and a comma, and the brackets two more, so the appends below
  // never outgrow this reservation.
  out.reserve(out.size() + 2 + bytes.size() * 4);
  out.push_back('[');
  bool first = true;
  for (const std::uint8_t b : bytes) {
    if (!first) out.push_back(',');
    first = false;
    out.append(kTexts.text[b], kTexts.length[b]);
  }
  out.push_back(']');
}

}  // namespace tavo::protocol::json
