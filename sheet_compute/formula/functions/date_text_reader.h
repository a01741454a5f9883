// Reading a text as a time, a date, a date with a time, a weekday, a month name or a year, in
// given conventions (US English unless others are installed; never the process locale).
// Pure functions of the text and the conventions.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "formula/functions/text_reading_conventions.h"
#include "formula/functions/time_get.h"

namespace sheet::formula::functions {

// The sign word's bit for a time written with a leading '-'.
inline constexpr uint32_t kNegativeTimeSign = 0x80000000u;

struct DateTimeParts {
  std::tm fields{};  // the C library's broken-down time (month from 0, years since 1900)
  uint32_t sign = 0;
  double fraction = 0;  // of a second
};

enum class DateTimeTextKind : uint16_t {
  Time = 3072,   // a time of day only
  Date = 3074,   // a date, or only a weekday, a month name or a year
  DateTime = 7,  // a date with a time
};

// Reads the whole text (trailing blanks allowed). On success fills the parts, the display
// format that suits the text ("General" for a time, "\x01 DateShort", "\x01 DateTimeFrac",
// "dddd", "MM" or "yyyy") and the kind.
bool ParseDateTimeText(std::u16string_view text, const TextReadingConventions& conventions,
                       DateTimeParts& parts, std::u16string& formatName, DateTimeTextKind& kind);

// A time at the cursor: blanks, an AM/PM designator where the conventions put it first, an
// optional '-', the time, a fraction of a second, the designator after the time.
bool ReadTimeText(TextCursor& cursor, const CTimeGet& facet,
                  const TextReadingConventions& conventions, DateTimeParts& parts);

enum class AmPm { None, Am, Pm };
// Compares the input with both designators unit by unit and takes the units that still match
// one of them. PM when the PM designator never mismatched (also when both are empty), else AM
// when the AM designator never mismatched, else None; None at the end of the input.
AmPm ReadAmPmDesignator(TextCursor& cursor, const TextReadingConventions& conventions);

// Day 1..31, month 1..12, year 1400..10000 and a day that exists in that month of the Gregorian
// calendar; fills in the weekday and the day of the year.
bool ValidateDate(std::tm& fields);

}  // namespace sheet::formula::functions
