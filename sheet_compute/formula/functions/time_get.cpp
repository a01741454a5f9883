/*
 * Reads times, dates, names and years by moving one cursor through the text and storing each field
 * in a std::tm. GetDate takes its first field by the date order or by a month name, and that
 * choice settles what the next two fields mean. GetTime looks at the day of the month already in
 * the fields, so they must be zeroed before the first read, and reading a date first changes which
 * hours pass. A failed read may leave the cursor moved and some fields set, so a caller that tries
 * another reading has to restore both.
 */
#include "formula/functions/time_get.h"

#include <cstdint>
#include <vector>

#include "formula/functions/text_case.h"

namespace sheet::formula::functions {

namespace {

bool IsTimeDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsSpaceOrLineBreak(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// An integer field: an optional sign and at least one digit, within [low, high].
bool GetInt(TextCursor& cursor, int64_t low, int64_t high, int& out) {
  bool negative = false;
  if (!cursor.AtEnd() && (cursor.Peek() == u'+' || cursor.Peek() == u'-')) {
    negative = cursor.Peek() == u'-';
    ++cursor.pos;
  }
  int64_t value = 0;
  bool digits = false;
  while (!cursor.AtEnd() && IsTimeDigit(cursor.Peek())) {
    // Digits stop counting once the value exceeds INT32_MAX, so a long run cannot overflow the
    // 64-bit value. It stays too large for every limit used here and is refused below, while the
    // cursor still passes the remaining digits.
    if (value <= INT32_MAX) value = value * 10 + (cursor.Peek() - u'0');
    digits = true;
    ++cursor.pos;
  }
  if (negative) value = -value;
  // The sign takes part in the range check: with a low bound of 0, "-0" passes and "-1" does not.
  // On failure `out` keeps its value.
  if (!digits || value < low || value > high) return false;
  out = static_cast<int>(value);
  return true;
}

bool StartsWithName(std::u16string_view text, std::u16string_view name) {
  // An empty name would match any text, so it is never a match.
  if (name.empty() || text.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (ToLowerUnit(text[i]) != ToLowerUnit(name[i])) return false;
  }
  return true;
}

// The longest name of the list that the text continues with (letters compared without case);
// the cursor moves past it. Answers its index, -1 when none matches.
int MatchName(TextCursor& cursor, const std::vector<std::u16string>& names) {
  const std::u16string_view rest = cursor.text.substr(cursor.pos);
  int best = -1;
  size_t bestLength = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    // Only a strictly longer name replaces the best one. "January" thus wins over "Jan", which
    // would leave "uary" unread, and between equal lengths the earlier entry stays.
    if (names[i].size() > bestLength && StartsWithName(rest, names[i])) {
      best = static_cast<int>(i);
      bestLength = names[i].size();
    }
  }
  cursor.pos += bestLength;
  return best;
}

}  // namespace

void TextCursor::SkipBlanks() {
  while (!AtEnd() && IsSpaceOrLineBreak(Peek())) ++pos;
}

bool TextCursor::AtEndAfterBlanks() {
  SkipBlanks();
  return AtEnd();
}

DateOrder CTimeGet::GetDateOrder() const {
  return conventions_.dateOrder == DateOrder::NoOrder ? DateOrder::MonthDayYear
                                                      : conventions_.dateOrder;
}

bool CTimeGet::GetTime(TextCursor& cursor, std::tm& fields) const {
  // A day of 0 means no date has been read. So 36:00:00 passes alone, but 25:00:00 after 1/2/2020
  // fails.
  const int64_t hourLimit = fields.tm_mday != 0 ? 23 : INT32_MAX;
  int hours = 0, minutes = 0, seconds = 0;
  if (!GetInt(cursor, 0, hourLimit, hours)) return false;
  if (cursor.AtEnd() || cursor.Peek() != u':') return false;
  ++cursor.pos;
  if (!GetInt(cursor, 0, 59, minutes)) return false;
  if (cursor.AtEnd()) {
    if (hours > 23) return false;
    fields.tm_hour = hours;
    fields.tm_min = minutes;
    fields.tm_sec = 0;
    return true;
  }
  // "5:30.25" arrives here with hours 5 and minutes 30, which are really minutes and seconds. The
  // cursor stays on the point so that the caller can read .25.
  if (cursor.Peek() == conventions_.decimalPoint) {
    fields.tm_hour = 0;
    fields.tm_min = hours;
    fields.tm_sec = minutes;
    return true;
  }
  // Anything else after the minutes is refused, even a blank, so "12:30 PM" fails while "12:30:00
  // PM" reads on.
  if (cursor.Peek() != u':') return false;
  ++cursor.pos;
  if (!GetInt(cursor, 0, 59, seconds)) return false;
  fields.tm_hour = hours;
  fields.tm_min = minutes;
  fields.tm_sec = seconds;
  return true;
}

bool CTimeGet::GetMonthField(TextCursor& cursor, std::tm& fields) const {
  // At the end of the text this falls through to GetInt, which fails for want of a digit.
  if (!cursor.AtEnd() && !IsTimeDigit(cursor.Peek())) return GetMonthName(cursor, fields);
  int month = 0;
  if (!GetInt(cursor, 1, 12, month)) return false;
  fields.tm_mon = month - 1;
  return true;
}

void CTimeGet::SkipSeparator(TextCursor& cursor) const {
  cursor.SkipBlanks();
  if (!cursor.AtEnd()) {
    const char16_t c = cursor.Peek();
    // One mark at most is skipped: in "1//2" the second slash remains and the next field fails on
    // it.
    if (c == u':' || c == u',' || c == u'/' || c == conventions_.dateSeparator) ++cursor.pos;
  }
  cursor.SkipBlanks();
}

bool CTimeGet::GetDate(TextCursor& cursor, std::tm& fields) const {
  DateOrder order = GetDateOrder();
  auto getDay = [&] { return GetInt(cursor, 1, 31, fields.tm_mday); };
  auto getYear = [&] { return GetYear(cursor, fields); };

  cursor.SkipBlanks();
  if (cursor.AtEnd()) return false;
  bool ok = false;
  if (!IsTimeDigit(cursor.Peek())) {
    ok = GetMonthName(cursor, fields);
    // A leading month name overrides the conventions, so "Jan 2, 2020" reads the same under every
    // order.
    order = DateOrder::MonthDayYear;
  } else if (order == DateOrder::MonthDayYear) {
    ok = GetMonthField(cursor, fields);
  } else if (order == DateOrder::DayMonthYear) {
    ok = getDay();
  } else {
    ok = getYear();
  }
  if (!ok) return false;

  SkipSeparator(cursor);
  if (cursor.AtEnd()) return false;
  if (!IsTimeDigit(cursor.Peek())) {
    // Covers a month read as a number too: "1 -1/2" stops here at the '-'.
    if (order == DateOrder::MonthDayYear) return false;  // the month came first
    if (!GetMonthName(cursor, fields)) return false;
    // In "2020 Jan 2" the month is now used up, so the last field must be read as the day.
    if (order == DateOrder::YearDayMonth) order = DateOrder::YearMonthDay;
  } else if (order == DateOrder::MonthDayYear || order == DateOrder::YearDayMonth) {
    if (!getDay()) return false;
  } else if (!GetMonthField(cursor, fields)) {
    return false;
  }

  SkipSeparator(cursor);
  if (cursor.AtEnd()) return false;
  if (!IsTimeDigit(cursor.Peek())) {
    // Only year and day have been read in this order, so a name can still supply the month, as in
    // "2020 2 Jan".
    return order == DateOrder::YearDayMonth && GetMonthName(cursor, fields);
  }
  if (order == DateOrder::YearMonthDay) return getDay();
  if (order == DateOrder::YearDayMonth) return GetMonthField(cursor, fields);
  return getYear();
}

bool CTimeGet::GetWeekday(TextCursor& cursor, std::tm& fields) const {
  const int index = MatchName(cursor, conventions_.dayNames);
  if (index < 0) return false;
  // The list holds two names for each day, so entries 0 and 1 both give day 0. Month names are
  // paired the same way.
  fields.tm_wday = index / 2;
  return true;
}

bool CTimeGet::GetMonthName(TextCursor& cursor, std::tm& fields) const {
  const int index = MatchName(cursor, conventions_.monthNames);
  if (index < 0) return false;
  fields.tm_mon = index / 2;
  return true;
}

bool CTimeGet::GetYear(TextCursor& cursor, std::tm& fields) const {
  int year = 0;
  if (!GetInt(cursor, 0, 2035, year)) return false;
  if (year >= 1900) {
    fields.tm_year = year - 1900;
  } else if (year < 35) {
    // tm_year counts from 1900: 20 becomes 120, the year 2020. From 35 on the number is already
    // such a count.
    fields.tm_year = year + 100;
  } else if (year <= 135) {
    fields.tm_year = year;
  } else {
    return false;
  }
  return true;
}

}  // namespace sheet::formula::functions
