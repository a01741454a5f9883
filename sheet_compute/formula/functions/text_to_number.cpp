/*
 * Reads a text as a number by trying one form after another: percentage, fraction, decimal, then
 * date or time. The order decides texts that fit several forms, so "3/4" is 0.75 and not a date.
 * Each parser keeps the conventions it got when built, so one parser reads by the same rules
 * throughout.
 */
#include "formula/functions/text_to_number.h"

#include <cmath>
#include <string>

#include "base/date_serial.h"
#include "formula/functions/date_text_reader.h"
#include "formula/functions/number_field.h"
#include "formula/number_text.h"

namespace sheet::formula::functions {

namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// A run of digits at pos, read as a double; false when there is none.
bool ReadDigits(std::u16string_view text, size_t& pos, double& out) {
  const size_t start = pos;
  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  // Without a digit ParseNumber is not called, and pos stays where it was.
  return pos > start && ParseNumber(text.substr(start, pos - start), out);
}

void SkipBlanks(std::u16string_view text, size_t& pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
}

// The blanks that the date reading skips at the end of a text.
bool IsTrailingBlank(char16_t c) { return IsBlank(c) || c == u'\n' || c == u'\r'; }

}  // namespace

StringToNumberParser::StringToNumberParser() : conventions_(ActiveConventions()) {}

// A null pointer means the active conventions, so conventions_ can be used without a check.
StringToNumberParser::StringToNumberParser(
    std::shared_ptr<const TextReadingConventions> conventions)
    : conventions_(conventions ? std::move(conventions) : ActiveConventions()) {}

// Accepts an optional sign, an optional whole part and a numerator over a denominator; out is
// written only on success.
bool StringToNumberParser::ParseFraction(std::u16string_view text, double& out) {
  size_t pos = 0;
  SkipBlanks(text, pos);
  bool negative = false;
  if (pos < text.size() && (text[pos] == u'-' || text[pos] == u'+')) {
    negative = text[pos] == u'-';
    ++pos;
  }
  double whole = 0, numerator = 0, denominator = 0;
  if (!ReadDigits(text, pos, numerator)) return false;
  if (pos < text.size() && IsBlank(text[pos])) {
    SkipBlanks(text, pos);
    // The first number turns out to be the whole part: "1 3/4" reads 1, then 3 and 4, giving 1.75.
    whole = numerator;
    if (!ReadDigits(text, pos, numerator)) return false;
  }
  if (pos >= text.size() || text[pos] != u'/') return false;
  ++pos;
  if (!ReadDigits(text, pos, denominator)) return false;
  SkipBlanks(text, pos);
  if (pos != text.size()) return false;
  // A zero denominator counts as read, with value 0, so no later form is tried.
  if (denominator == 0) {
    out = 0;
    return true;
  }
  const double value = whole + numerator / denominator;
  // The sign covers the whole sum: "-1 1/2" gives -1.5.
  out = negative ? -value : value;
  return true;
}

bool StringToNumberParser::ParseDecimal(std::u16string_view text, double& out) const {
  size_t pos = 0;
  while (pos < text.size() && IsStreamSpace(text[pos])) ++pos;
  if (ReadNumberField(text, pos, conventions_->decimalPoint, out) != NumberField::Number) {
    return false;
  }
  // At most one unit may be left after the number.
  return pos + 1 >= text.size();
}

EErrorValue StringToNumberParser::Parse(std::u16string_view text, double& out) const {
  if (text.empty()) {
    out = 0;
    return EErrorValue::NoError;
  }
  // Blanks after the text are no part of it. Left in, a number followed by two blanks would fail
  // the decimal reading (one trailing character at most) and reach the date reading, whose
  // year-only form reads "12  " as the year 2012 and answers 0.
  size_t end = text.size();
  while (end > 0 && IsTrailingBlank(text[end - 1])) --end;
  // A text of blanks alone is kept whole, so back() below never meets an empty view.
  if (end > 0) text = text.substr(0, end);
  // "12%" is read as 12 and divided to 0.12. If the rest is no decimal, the full text goes on to
  // the other forms.
  if (text.back() == u'%' && ParseDecimal(text.substr(0, text.size() - 1), out)) {
    out /= 100;
    return EErrorValue::NoError;
  }
  if (ParseFraction(text, out) || ParseDecimal(text, out)) return EErrorValue::NoError;

  DateTimeParts parts;
  std::u16string formatName;
  DateTimeTextKind kind = DateTimeTextKind::Date;
  if (!ParseDateTimeText(text, *conventions_, parts, formatName, kind)) {
    return EErrorValue::InvalidArgument;
  }
  const std::tm& t = parts.fields;
  double value = 0;
  if (kind == DateTimeTextKind::Time) {
    // A time is a fraction of a day: 6:30:00 is 23400 / 86400, about 0.2708.
    value = (t.tm_sec + 60.0 * t.tm_min + 3600.0 * t.tm_hour + parts.fraction) / 86400;
  } else {
    value = base::DateSerialFromTm(t, parts.fraction);
  }
  out = (parts.sign & kNegativeTimeSign) != 0 ? -value : value;
  return EErrorValue::NoError;
}

// Unlike Parse, this refuses an empty text. Fractions are cut towards zero, so "-2.9" gives -2.
EErrorValue StringToNumberParser::ParseInteger(std::u16string_view text, int32_t& out) const {
  if (text.empty()) return EErrorValue::InvalidArgument;
  double value = 0;
  if (EErrorValue code = Parse(text, value); code != EErrorValue::NoError) return code;
  const double truncated = std::trunc(value);
  // Checked before the cast, which is undefined outside the range. The negated form also refuses
  // NaN, for which both comparisons are false.
  if (!(truncated >= INT32_MIN && truncated <= INT32_MAX)) return EErrorValue::InvalidArgument;
  out = static_cast<int32_t>(truncated);
  return EErrorValue::NoError;
}

}  // namespace sheet::formula::functions
