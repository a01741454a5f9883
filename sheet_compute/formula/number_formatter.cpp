/*
 * Turns a format code into at most one parsed form, a numeric pattern or a switch of two patterns,
 * and shows numbers with it. SetFormat clears both forms before it parses; when neither is set,
 * Format uses the General rules, which also serve a new formatter. The remembered code is kept
 * only after success, while a refused pattern stays attached for GetFormat.
 */
#include "formula/number_formatter.h"

#include <cmath>
#include <sstream>

#include "base/locale_info.h"

namespace sheet::formula {

namespace {

constexpr std::u16string_view kGeneral = u"General";
// The numeric pattern that shows numbers as General does; GetFormat names it so.
constexpr std::u16string_view kGeneralPattern = u"0.##########";

// A number from the start of `text`, read as a wide stream in the formatting locale reads it.
bool ReadBound(std::u16string_view text, double& value) {
  std::wistringstream in(std::wstring(text.begin(), text.end()));
  // The bounds of a switch code follow the formatting locale, not the marks given to the
  // formatter.
  in.imbue(base::LocaleInfo::Instance().Locale());
  in >> value;
  return !in.fail();
}

}  // namespace

CNumberFormatter::CNumberFormatter(std::optional<NumberMarks> marks) : marks_(marks) {}

NumberMarks CNumberFormatter::Marks() const { return marks_ ? *marks_ : UserNumberMarks(); }

int32_t CNumberFormatter::SetFormat(std::u16string_view code) {
  // Refused before anything is cleared, so the previous format stays in force.
  if (code.empty() || code.front() == u'\u0001') return 1;
  // After a refused pattern `format_` is empty, so the same bad code is parsed and refused again
  // instead of passing here as current.
  if (code == format_) return 0;
  pattern_.reset();
  switch_.reset();
  int32_t result = 1;
  if (code == kGeneral) {
    result = 0;
  } else if (const char16_t first = code.front();
             first == u'0' || first == u'#' || first == u'&' || first == u'_') {
    pattern_ = std::make_unique<NumberPattern>();
    result = ParseNumberPattern(code, *pattern_);
  } else if (first == u'S') {
    switch_ = std::make_unique<SwitchPattern>();
    result = ParseSwitchPattern(code, *switch_);
  }
  // A refused pattern stays attached (GetFormat shows it) until the next SetFormat.
  format_ = result == 0 ? std::u16string(code) : std::u16string();
  return result;
}

int32_t CNumberFormatter::ParseSwitchPattern(std::u16string_view text, SwitchPattern& pattern) {
  pattern.text = std::u16string(text);
  if (text.size() < 8 || !text.starts_with(u"S(") || !text.ends_with(u')')) return 1;
  // Drops "S(" and ")", three characters: "S(1;2;0;0E+0)" has 13 and leaves the 10 of
  // "1;2;0;0E+0".
  const std::u16string_view inside = text.substr(2, text.size() - 3);
  std::u16string_view parts[4];
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t semicolon = inside.find(u';', start);
    if (semicolon == std::u16string_view::npos) return 1;
    parts[i] = inside.substr(start, semicolon - start);
    start = semicolon + 1;
  }
  parts[3] = inside.substr(start);
  if (!ReadBound(parts[0], pattern.low) || !ReadBound(parts[1], pattern.high)) return 1;
  // Format compares magnitudes, so a negative bound such as -1000 has to become 1000.
  pattern.low = std::fabs(pattern.low);
  pattern.high = std::fabs(pattern.high);
  if (ParseNumberPattern(parts[2], pattern.inner) != 0) return 1;
  if (ParseNumberPattern(parts[3], pattern.outer) != 0) return 1;
  // The inner pattern must have no exponent and the outer one must have one.
  return pattern.inner.exponentDigits == 0 && pattern.outer.exponentDigits > 0 ? 0 : 1;
}

std::u16string CNumberFormatter::Format(double value) {
  // Non-finite values are handled before any pattern, so they look the same under every code.
  if (std::isnan(value)) return u"#NUM!";
  if (std::isinf(value)) return u"#DIV/0!";
  if (pattern_) return FormatNumberWithPattern(*pattern_, value, Marks());
  if (switch_) {
    const double magnitude = std::fabs(value);
    const bool inside = switch_->low <= magnitude && magnitude <= switch_->high;
    return FormatNumberWithPattern(inside ? switch_->inner : switch_->outer, value, Marks());
  }
  // Zero lies below 1e-4 and would otherwise get the exponent form.
  if (value == 0) return u"0";
  const double magnitude = std::fabs(value);
  const bool fixed = magnitude >= 1e-4 && magnitude < 1e10;
  // Five significant digits are one before the point and four after: 12345678901 gives 1.2346e+10.
  return FormatNumberGeneral(value, fixed ? 10 : 5, !fixed, Marks().decimalPoint);
}

// -1 tells that there is no numeric pattern, which holds for General and for switch codes.
int32_t CNumberFormatter::GetMinDecimals() { return pattern_ ? pattern_->minDecimals : -1; }
int32_t CNumberFormatter::GetAmpersandPlaces() { return pattern_ ? pattern_->ampersandPlaces : -1; }
bool CNumberFormatter::HasThousandsSeparator() { return pattern_ && pattern_->grouping; }
bool CNumberFormatter::IsPercent() { return pattern_ && pattern_->percent; }
bool CNumberFormatter::IsExponential() { return pattern_ && pattern_->exponentDigits > 0; }
bool CNumberFormatter::IsFraction() { return pattern_ && pattern_->fraction; }
int32_t CNumberFormatter::GetMaxDecimals() { return pattern_ ? pattern_->maxDecimals : -1; }

std::u16string CNumberFormatter::GetFormat() {
  if (pattern_) {
    // Setting "General" itself attaches no pattern, so GetFormat is then empty; only this
    // equivalent pattern reports the name.
    return pattern_->text == kGeneralPattern ? std::u16string(kGeneral) : pattern_->text;
  }
  if (switch_) return switch_->text;
  return {};
}

base::RefPtr<storage::INumberFormatter> CreateNumberFormatter() {
  return base::MakeRef<CNumberFormatter>();
}

}  // namespace sheet::formula
