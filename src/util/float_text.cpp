/*
 * Writes a number as its shortest round-trip digits, in point form or with an exponent.
 * std::to_chars supplies digits and exponent in scientific form; append_shortest takes them apart
 * and lays them out again. Both overloads share that template, so a float keeps its own, shorter
 * digits.
 */
#include "util/float_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string_view>

namespace tavo::util {

namespace {

template <typename F>
void append_shortest(std::string& out, F value, F decimal_from) {
  // Shortest round-trip digits in scientific form: "[-]d[.ddd]e[+-]xx".
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t e_at = sci.find('e');
  int exponent = 0;
  // std::from_chars accepts a minus sign but no plus, so a plus is skipped.
  const std::size_t exponent_at = e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0);
  std::from_chars(sci.data() + exponent_at, sci.data() + sci.size(), exponent);
  // The significant digits without the point.
  char digits[32];
  std::size_t n = 0;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits[n++] = c;

  if (negative) out.push_back('-');
  const F magnitude = std::fabs(value);
  if (magnitude >= decimal_from && magnitude < F(1e16)) {
    if (exponent >= 0) {
      // exponent + 1 digits stand before the point: 123.456 has digits 123456 and exponent 2, so
      // three. For 1e15, n is 1 and whole is 16, which adds 15 zeros and then .0.
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (n <= whole) {
        out.append(digits, n);
        out.append(whole - n, '0');
        out.append(".0");
      } else {
        out.append(digits, whole);
        out.push_back('.');
        out.append(digits + whole, n - whole);
      }
    } else {
      out.append("0.");
      // 1.5e-5 with decimal_from 1e-5 has exponent -5: four zeros, then 15, give 0.000015.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out.push_back('e');
  out += fmt::format_int(exponent).str();
}

}  // namespace

void append_shortest_finite(std::string& out, double value, double decimal_from) {
  append_shortest(out, value, decimal_from);
}

void append_shortest_finite(std::string& out, float value, float decimal_from) {
  append_shortest(out, value, decimal_from);
}

}  // namespace tavo::util
