#include "formula/number_text.h"

#include <fmt/format.h>
#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace sheet::formula {

std::u16string AsciiToU16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (unsigned char c : text) out.push_back(static_cast<char16_t>(c));
  return out;
}

std::string U16ToAscii(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

std::u16string FormatGeneralNumber(double value) {
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%.6g", value);
  if (n < 0) return {};
  return AsciiToU16(std::string_view(buffer, static_cast<size_t>(n)));
}

namespace {
void AppendAscii(std::u16string& out, std::string_view text) {
  for (unsigned char c : text) out.push_back(static_cast<char16_t>(c));
}
}  // namespace

void AppendClassicNumber(std::u16string& out, double value) {
  // to_chars in the general form with a precision is printf's "%.6g" in the C locale, without
  // formatting machinery: display texts write a number for every literal of every formula.
  char buffer[32];  // "-1.23457e-308" at most
  const auto written =
      std::to_chars(std::begin(buffer), std::end(buffer), value, std::chars_format::general, 6);
  AppendAscii(out, std::string_view(buffer, static_cast<size_t>(written.ptr - buffer)));
}

void AppendExactNumber(std::u16string& out, double value) {
  fmt::memory_buffer buffer;
  fmt::format_to(std::back_inserter(buffer), "{}", value);
  AppendAscii(out, std::string_view(buffer.data(), buffer.size()));
}

std::u16string FormatClassicNumber(double value) {
  std::u16string out;
  AppendClassicNumber(out, value);
  return out;
}

std::u16string FormatExactNumber(double value) {
  std::u16string out;
  AppendExactNumber(out, value);
  return out;
}

std::u16string FormatInteger(int64_t value) { return AsciiToU16(fmt::format("{}", value)); }

namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f' || c == u'\v';
}

// Greedy scan of a number at `pos` as stream extraction takes it. Returns the end position, or
// npos when what it took is no number. `stop` is where the scan stopped looking: the answer
// cannot change by appending text when it lies before the end of the text.
size_t ScanNumber(std::u16string_view text, size_t pos, size_t& stop) {
  size_t i = pos;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
  size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == u'.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  stop = i;
  if (digits == 0) return std::u16string_view::npos;
  if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
    ++i;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
    size_t exponentDigits = 0;
    while (i < text.size() && IsDigit(text[i])) ++i, ++exponentDigits;
    stop = i;
    if (exponentDigits == 0) return std::u16string_view::npos;
  }
  return i;
}

// strtod in the classic conventions, whatever locale the C runtime has installed.
double StrtodClassic(const char* text) {
  static const locale_t classic = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text, nullptr, classic);
}

size_t SkipBlanks(std::u16string_view text, size_t pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos;
}

}  // namespace

bool ParseNumber(std::u16string_view text, double& out) {
  size_t start = SkipBlanks(text, 0);
  size_t stop = 0;
  size_t end = ScanNumber(text, start, stop);
  if (end == std::u16string_view::npos || SkipBlanks(text, end) != text.size()) return false;
  std::string ascii = U16ToAscii(text.substr(start, end - start));
  const char* first = ascii.data();
  if (*first == '+') ++first;  // from_chars takes no plus sign
  auto [ptr, ec] = std::from_chars(first, ascii.data() + ascii.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // The magnitude decides, not the exponent's sign: 1E-400 underflows to 0, while
    // 99...9E-1 with hundreds of digits still overflows.
    const double value = StrtodClassic(ascii.c_str());
    if (std::isinf(value)) return false;
    out = value;
    return true;
  }
  return ec == std::errc() && ptr == ascii.data() + ascii.size();
}

bool StartsWithNumber(std::u16string_view text) {
  bool settled = false;
  return StartsWithNumber(text, settled);
}

bool StartsWithNumber(std::u16string_view text, bool& settled) {
  size_t start = SkipBlanks(text, 0);
  size_t stop = 0;
  size_t end = ScanNumber(text, start, stop);
  settled = stop < text.size();
  if (end == std::u16string_view::npos) return false;
  double ignored = 0;
  return ParseNumber(text.substr(start, end - start), ignored);
}

}  // namespace sheet::formula
