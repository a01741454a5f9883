#include "util/debug_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace tavo::util {

namespace {

constexpr bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the UTF-8 code point at `text[pos]`. Returns its length (1 to 4) and
// sets `code_point`, or returns 0 for a byte that does not start a valid sequence.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& code_point) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char first = at(0);
  if (first < 0x80) {
    code_point = first;
    return 1;
  }
  std::size_t width = 0;
  unsigned char lo = 0x80, hi = 0xBF;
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
    return 0;
  }
  if (left < width) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (std::size_t i = 2; i < width; ++i)
    if (!is_continuation(at(i))) return 0;
  char32_t cp = first & (0xFF >> (width + 1));
  for (std::size_t i = 1; i < width; ++i) cp = (cp << 6) | (at(i) & 0x3F);
  code_point = cp;
  return width;
}

// Control, format, separator and private-use code points, the non-characters,
// and every space other than U+0020: shown as \u{...} in quoted texts.
bool is_printable(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kHidden[] = {
      {0x00, 0x1F},       {0x7F, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},
      {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},
      {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((c & 0xFFFE) == 0xFFFE) return false;
  for (const auto& r : kHidden) {
    if (c < r.first) return true;
    if (c <= r.last) return false;
  }
  return true;
}

void append_hex_escape(std::string& out, char prefix, std::uint32_t value) {
  out.push_back('\\');
  out.push_back(prefix);
  out.push_back('{');
  fmt::format_to(std::back_inserter(out), "{:x}", value);
  out.push_back('}');
}

// Shortest round-trip digits of a finite, non-zero `value` in scientific form,
// laid out with a point (1.0, 0.001) or an exponent (1e16, 1.5e-5).
template <typename F>
void append_finite(std::string& out, F value) {
  std::array<char, 64> buf{};
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  if (ec != std::errc()) {
    out.append("NaN");  // cannot happen with a 64-byte buffer
    return;
  }
  std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto e_at = sci.find('e');
  const std::string_view mantissa = sci.substr(0, e_at);
  int exponent = 0;
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);

  if (negative) out.push_back('-');
  const F magnitude = std::fabs(value);
  if (magnitude >= F(1e16) || magnitude < F(1e-4)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += fmt::format_int(exponent).str();
    return;
  }
  const int count = static_cast<int>(digits.size());
  if (exponent >= 0) {
    const int whole = exponent + 1;
    if (count <= whole) {
      out.append(digits);
      out.append(static_cast<std::size_t>(whole - count), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, static_cast<std::size_t>(whole));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(whole));
    }
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
  }
}

template <typename F>
void append_float_impl(std::string& out, F value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
  } else if (value == 0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
  } else {
    append_finite(out, value);
  }
}

// `whole` followed by the fraction `frac` of `frac_digits` digits, trailing zeros dropped.
void append_decimal(std::string& out, std::uint64_t whole, std::uint32_t frac, int frac_digits) {
  out += fmt::format_int(whole).str();
  if (frac == 0) return;
  std::string text = fmt::format("{:0{}}", frac, frac_digits);
  while (!text.empty() && text.back() == '0') text.pop_back();
  out.push_back('.');
  out.append(text);
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const std::size_t len = decode_utf8(text, pos, c);
    if (len == 0) {
      append_hex_escape(out, 'x', static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    switch (c) {
      case U'\\':
        out.append("\\\\");
        break;
      case U'"':
        out.append("\\\"");
        break;
      case U'\t':
        out.append("\\t");
        break;
      case U'\r':
        out.append("\\r");
        break;
      case U'\n':
        out.append("\\n");
        break;
      case U'\0':
        out.append("\\0");
        break;
      default:
        if (is_printable(c))
          out.append(text.substr(pos, len));
        else
          append_hex_escape(out, 'u', static_cast<std::uint32_t>(c));
    }
    pos += len;
  }
  out.push_back('"');
}

void append_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

void append_float(std::string& out, double value) { append_float_impl(out, value); }

void append_float(std::string& out, float value) { append_float_impl(out, value); }

void append_duration(std::string& out, std::uint64_t seconds, std::uint32_t nanoseconds) {
  if (nanoseconds >= 1'000'000'000u) {
    seconds += nanoseconds / 1'000'000'000u;
    nanoseconds %= 1'000'000'000u;
  }
  if (seconds > 0) {
    append_decimal(out, seconds, nanoseconds, 9);
    out.push_back('s');
  } else if (nanoseconds >= 1'000'000u) {
    append_decimal(out, nanoseconds / 1'000'000u, nanoseconds % 1'000'000u, 6);
    out.append("ms");
  } else if (nanoseconds >= 1'000u) {
    append_decimal(out, nanoseconds / 1'000u, nanoseconds % 1'000u, 3);
    out.append("µs");
  } else {
    out += fmt::format_int(nanoseconds).str();
    out.append("ns");
  }
}

void append_duration(std::string& out, std::chrono::nanoseconds span) {
  std::int64_t count = span.count();
  std::uint64_t magnitude = static_cast<std::uint64_t>(count);
  if (count < 0) {
    out.push_back('-');
    magnitude = 0 - magnitude;
  }
  append_duration(out, magnitude / 1'000'000'000u,
                  static_cast<std::uint32_t>(magnitude % 1'000'000'000u));
}

void append_time_point(std::string& out, std::chrono::steady_clock::time_point point) {
  out.append("Instant { t: ");
  append_duration(out, point.time_since_epoch());
  out.append(" }");
}

}  // namespace tavo::util
