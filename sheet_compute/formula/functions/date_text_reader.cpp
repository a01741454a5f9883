/*
 * Tries to read a whole text as a time, a time with a date, a date, a date with a time, and last
 * as a weekday, month name or year; the first reading that uses up the text wins. Cursor and parts
 * are shared by the readings and reset before each new start. Within one start they carry over, so
 * a date and a time fill the same parts. Full dates must pass ValidateDate, which also completes
 * the broken-down time.
 */
#include "formula/functions/date_text_reader.h"

#include "formula/functions/number_field.h"
#include "base/date_serial.h"

namespace sheet::formula::functions {

namespace {

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table directly, so callers must have checked its range first.
int DaysInMonth(int month, int year) {  // month 1..12
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The common end for both orders of date and time. It sets kind and format only when the hour and
// the date are acceptable.
bool FinishDateAndTime(DateTimeParts& parts, std::u16string& formatName, DateTimeTextKind& kind) {
  if (parts.fields.tm_hour > 23 || !ValidateDate(parts.fields)) return false;
  kind = DateTimeTextKind::DateTime;
  // The blank after \x01 also ends the hex escape; without it the letters D and a would be read as
  // further hex digits.
  formatName = u"\x01 DateTimeFrac";
  return true;
}

}  // namespace

// With "AM" and "PM", the input "PM" rules out AM at its first unit and gives Pm. A lone "A" at
// the end of the input already gives Am, as the missing units are not counted as mismatches. Units
// taken before a mismatch are not given back.
AmPm ReadAmPmDesignator(TextCursor& cursor, const TextReadingConventions& conventions) {
  // Without this test both flags would still be true at the end of the input, and a plain "10:30"
  // would come out as PM.
  if (cursor.AtEnd()) return AmPm::None;
  const std::u16string& am = conventions.amDesignator;
  const std::u16string& pm = conventions.pmDesignator;
  bool amMatches = true, pmMatches = true;
  const size_t length = std::max(am.size(), pm.size());
  for (size_t i = 0; i < length && !cursor.AtEnd(); ++i) {
    const char16_t c = cursor.Peek();
    if (amMatches && i < am.size() && am[i] != c) amMatches = false;
    if (pmMatches && i < pm.size() && pm[i] != c) pmMatches = false;
    const bool taken = (amMatches && i < am.size()) || (pmMatches && i < pm.size());
    if (!taken) break;
    ++cursor.pos;
  }
  if (pmMatches) return AmPm::Pm;
  if (amMatches) return AmPm::Am;
  return AmPm::None;
}

bool ReadTimeText(TextCursor& cursor, const CTimeGet& facet,
                  const TextReadingConventions& conventions, DateTimeParts& parts) {
  cursor.SkipBlanks();
  AmPm designator = AmPm::None;
  if (conventions.amPmBeforeTime) {
    designator = ReadAmPmDesignator(cursor, conventions);
    cursor.SkipBlanks();
  }
  // Remembered so that a designator read before the time is not looked for again after it.
  const bool designatorFirst = designator != AmPm::None;
  if (!cursor.AtEnd() && cursor.Peek() == u'-') {
    ++cursor.pos;
    // The sign is kept apart from the fields, which hold the time without it.
    parts.sign |= kNegativeTimeSign;
  }
  if (!facet.GetTime(cursor, parts.fields)) return false;
  if (!cursor.AtEnd()) {
    double fraction = 0;
    const NumberField field =
        ReadNumberField(cursor.text, cursor.pos, conventions.decimalPoint, fraction);
    // A fraction out of range refuses the text, whereas a missing one counts as 0.
    if (field == NumberField::OutOfRange) return false;
    parts.fraction = field == NumberField::Number ? fraction : 0.0;
  }
  if (!designatorFirst && !cursor.AtEnd()) {
    cursor.SkipBlanks();
    designator = ReadAmPmDesignator(cursor, conventions);
  }
  int& hour = parts.fields.tm_hour;
  // On the 12-hour clock 12 AM is hour 0 and 12 PM stays 12, while 1 PM becomes 13. An hour above
  // 12 is left alone.
  if (designator == AmPm::Am && hour == 12) hour = 0;
  if (designator == AmPm::Pm && hour < 12) hour += 12;
  return true;
}

bool ValidateDate(std::tm& fields) {
  const int day = fields.tm_mday;
  const int month = fields.tm_mon + 1;
  const int64_t year = static_cast<int64_t>(fields.tm_year) + 1900;
  // The month must be known to be 1 to 12 before DaysInMonth uses it as an index.
  if (day < 1 || day > 31 || month < 1 || month > 12 || year < 1400 || year > 10000) {
    return false;
  }
  if (day > DaysInMonth(month, static_cast<int>(year))) return false;
  const uint32_t julianDay = base::JulianDayFromDate(
      static_cast<uint32_t>(month), static_cast<uint32_t>(day), static_cast<uint32_t>(year));
  // tm_wday counts from Sunday as 0: 2020-01-01 is Julian day 2458850, and 2458851 % 7 = 3, a
  // Wednesday.
  fields.tm_wday = static_cast<int>((julianDay + 1) % 7);
  // tm_yday counts from 0, so 1 March 2020 gives 0 + 31 + 29 = 60.
  int dayOfYear = day - 1;
  for (int m = 1; m < month; ++m) dayOfYear += DaysInMonth(m, static_cast<int>(year));
  fields.tm_yday = dayOfYear;
  return true;
}

bool ParseDateTimeText(std::u16string_view text, const TextReadingConventions& conventions,
                       DateTimeParts& parts, std::u16string& formatName, DateTimeTextKind& kind) {
  const CTimeGet facet(conventions);
  TextCursor cursor;
  // A failed reading may have moved the cursor and filled some parts, which must not leak into the
  // next one.
  auto restart = [&] {
    cursor = TextCursor{text, 0};
    parts = DateTimeParts{};
  };

  // A time, perhaps followed by a date.
  restart();
  if (ReadTimeText(cursor, facet, conventions, parts)) {
    if (cursor.AtEndAfterBlanks()) {
      kind = DateTimeTextKind::Time;
      formatName = u"General";
      return true;
    }
    // If no date follows, control falls through and the text is read again from its start as a
    // date.
    if (facet.GetDate(cursor, parts.fields) && cursor.AtEndAfterBlanks()) {
      return FinishDateAndTime(parts, formatName, kind);
    }
  }

  // A date, perhaps followed by a time.
  restart();
  if (facet.GetDate(cursor, parts.fields)) {
    if (cursor.AtEndAfterBlanks()) {
      // A text that reads as a date but names no existing day is refused at once; the later
      // readings are not tried.
      if (!ValidateDate(parts.fields)) return false;
      kind = DateTimeTextKind::Date;
      formatName = u"\x01 DateShort";
      return true;
    }
    // There is no restart here, so the time is added to the date already in the parts.
    if (ReadTimeText(cursor, facet, conventions, parts) && cursor.AtEndAfterBlanks()) {
      return FinishDateAndTime(parts, formatName, kind);
    }
  }

  struct NameReading {
    bool (CTimeGet::*get)(TextCursor&, std::tm&) const;
    const char16_t* format;
  };
  static constexpr NameReading kNameReadings[] = {
      {&CTimeGet::GetWeekday, u"dddd"},
      {&CTimeGet::GetMonthName, u"MM"},
      {&CTimeGet::GetYear, u"yyyy"},
  };
  // ValidateDate is not called for these readings, since a lone name or year supplies no complete
  // date to check.
  for (const NameReading& reading : kNameReadings) {
    restart();
    cursor.SkipBlanks();
    if ((facet.*reading.get)(cursor, parts.fields) && cursor.AtEndAfterBlanks()) {
      kind = DateTimeTextKind::Date;
      formatName = reading.format;
      return true;
    }
  }
  // Format and kind are untouched here, but the parts may hold remains of the last attempt.
  return false;
}

}  // namespace sheet::formula::functions
