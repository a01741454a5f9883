/*
 * Writes strings, numbers and time spans as debug text, appending to the caller's string. Quoted
 * text is decoded one code point at a time, and each is copied, escaped by name or written in hex.
 * A time point goes through the signed duration, which writes the sign and passes seconds and
 * nanoseconds to the unsigned one, where the unit is chosen. No state is kept between calls.
 */
#include "util/debug_text.h"

#include <charconv>
#include <cmath>
#include <string>

#include "util/float_text.h"
#include "util/utf8.h"

namespace tavo::util {

namespace {

// Control, format, separator and private-use code points, the non-characters,
// and every space other than U+0020: shown as \u{...} in quoted texts.
bool is_printable(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  // Must stay sorted and free of overlaps, since the loop below stops at the first range that
  // starts above `c`.
  static constexpr Range kHidden[] = {
      {0x00, 0x1F},       {0x7F, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},
      {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},
      {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // Catches the last two code points of every plane, so the table needn't list them: 0x1FFFF &
  // 0xFFFE is 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  for (const auto& r : kHidden) {
    // 'A' (0x41) is past 0x1F and below 0x7F, so the second range already settles it as printable.
    if (c < r.first) return true;
    if (c <= r.last) return false;
  }
  return true;
}

void append_hex_escape(std::string& out, char prefix, std::uint32_t value) {
  out.push_back('\\');
  out.push_back(prefix);
  out.push_back('{');
  // Eight digits hold any 32-bit value in hex, so `to_chars` can't run out of room.
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  out.append(digits, end);
  out.push_back('}');
}

template <typename F>
void append_float_impl(std::string& out, F value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
  } else if (value == 0) {
    // -0.0 == 0 holds, so only the sign bit tells the two zeros apart.
    out.append(std::signbit(value) ? "-0.0" : "0.0");
  } else {
    append_shortest_finite(out, value, F(1e-4));
  }
}

// `whole` followed by the fraction `frac` of `frac_digits` digits, trailing zeros dropped.
void append_decimal(std::string& out, std::uint64_t whole, std::uint32_t frac, int frac_digits) {
  out += fmt::format_int(whole).str();
  if (frac == 0) return;
  // The padding keeps the leading zeros: 1 of 6 digits becomes "000001", where a bare "1" would
  // read as a tenth. 500 of 3 digits ends as "5".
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
    const auto decoded = utf8::decode(text.substr(pos));
    if (!decoded) {
      // Only one byte is consumed, so decoding resumes at the very next one. The cast stops a
      // signed char from widening: 0xFF gives \x{ff}, not \x{ffffffff}.
      append_hex_escape(out, 'x', static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    const auto [c, len] = *decoded;
    // Backslash and quote are printable, so they must be tested before `is_printable` or they
    // would go out unescaped.
    if (c == U'\\')
      out.append("\\\\");
    else if (c == U'"')
      out.append("\\\"");
    else if (is_printable(c))
      out.append(text.substr(pos, len));
    else
      append_escape(out, c);
    pos += len;
  }
  out.push_back('"');
}

void append_escape(std::string& out, char32_t code_point) {
  switch (code_point) {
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
      append_hex_escape(out, 'u', static_cast<std::uint32_t>(code_point));
  }
}

void append_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

void append_float(std::string& out, double value) { append_float_impl(out, value); }

// Kept apart from the double overload because widening would show the float's rounding: 0.1f would
// become 0.10000000149011612.
void append_float(std::string& out, float value) { append_float_impl(out, value); }

void append_duration(std::string& out, std::uint64_t seconds, std::uint32_t nanoseconds) {
  // Carries whole seconds over, so the fraction fits its 9 digits: 0 s and 1500000000 ns become 1
  // s and 500000000 ns, written "1.5s".
  if (nanoseconds >= 1'000'000'000u) {
    seconds += nanoseconds / 1'000'000'000u;
    nanoseconds %= 1'000'000'000u;
  }
  // The largest unit with a non-zero whole part wins, and the digit count is the power of ten it
  // was divided by: 12500 ns gives 12 and 500 of 3 digits, "12.5µs".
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
    // Negated as unsigned, because the smallest int64 has no positive counterpart and negating it
    // as signed would overflow.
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
