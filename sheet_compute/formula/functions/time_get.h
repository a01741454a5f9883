// CTimeGet: the calculator's own date-reading facet. It reads times, dates, weekday and month
// names and years from a text in given conventions, field by field, as the classic time_get
// facet does, with the calculator's rules for elapsed hours, minute-second times, date
// separators and two-digit years. Stateless apart from the conventions it was made with.
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

#include "formula/functions/text_reading_conventions.h"

namespace sheet::formula::functions {

// A reading position in a text.
struct TextCursor {
  std::u16string_view text;
  size_t pos = 0;

  bool AtEnd() const { return pos >= text.size(); }
  char16_t Peek() const { return text[pos]; }
  // Skips tab, line feed, carriage return and space.
  void SkipBlanks();
  // Skips blanks; true when nothing is left.
  bool AtEndAfterBlanks();
};

class CTimeGet {
 public:
  // The conventions must outlive the facet.
  explicit CTimeGet(const TextReadingConventions& conventions) : conventions_(conventions) {}

  // Month-day-year when the conventions name no order.
  DateOrder GetDateOrder() const;

  // hours ':' minutes [':' seconds]. Hours are limited to 0..23 only once a day of the month is
  // set in `fields` (elapsed times such as 36:00:00 read otherwise); hours and minutes alone
  // must end the text and keep the hour below 24. Minutes followed by the decimal point are
  // minutes and seconds; the fraction is left for the caller.
  bool GetTime(TextCursor& cursor, std::tm& fields) const;
  // Three fields in the date order (a month name may stand for the month number; a month name
  // first means month-day-year), separated by blanks and at most one of ':', ',', '/' or the
  // date separator.
  bool GetDate(TextCursor& cursor, std::tm& fields) const;
  bool GetWeekday(TextCursor& cursor, std::tm& fields) const;
  bool GetMonthName(TextCursor& cursor, std::tm& fields) const;
  // 1900..2035 as is, 0..34 as 2000..2034, 35..135 as years since 1900; others fail.
  bool GetYear(TextCursor& cursor, std::tm& fields) const;

 private:
  bool GetMonthField(TextCursor& cursor, std::tm& fields) const;
  void SkipSeparator(TextCursor& cursor) const;

  const TextReadingConventions& conventions_;
};

}  // namespace sheet::formula::functions
