// The regional conventions that reading number and date texts needs: decimal point, date
// separator, AM/PM designators and their place, date order, day and month names.
//
// The active conventions come from the calculator's regional settings (LocaleInfo, US English by
// default), never from the process locale; tests may install others. Install them before
// formulas are evaluated: readers take a snapshot of the active conventions when they start,
// so an installation never changes a reading in progress. Any thread may read them.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace sheet::base {
class LocaleInfo;
}

namespace sheet::formula::functions {

// The order of the three numeric fields of a short date.
enum class DateOrder { NoOrder, DayMonthYear, MonthDayYear, YearMonthDay, YearDayMonth };

struct TextReadingConventions {
  char16_t decimalPoint = u'.';
  // The first unit of the user's date separator; ':', ',' and '/' are always accepted too.
  char16_t dateSeparator = u'/';
  std::u16string amDesignator = u"AM";
  std::u16string pmDesignator = u"PM";
  bool amPmBeforeTime = false;
  DateOrder dateOrder = DateOrder::MonthDayYear;
  // Short and long name of each weekday from Sunday: {"Sun", "Sunday", "Mon", ...}.
  std::vector<std::u16string> dayNames;
  // Short and long name of each month from January: {"Jan", "January", ...}.
  std::vector<std::u16string> monthNames;
};

// US English: '.', '/', "AM"/"PM" after the time, month-day-year, English names.
TextReadingConventions UsEnglishConventions();

// The user's conventions: separators, designators and their place from the regional settings,
// the date order from the short date picture (the order of its first d, M and y), English day
// and month names. Settings that could not be read (no decimal separator) give US English.
TextReadingConventions ConventionsFromLocale(const base::LocaleInfo& info);

// The conventions readers use now (never null); ConventionsFromLocale of LocaleInfo::Instance
// until others are installed.
std::shared_ptr<const TextReadingConventions> ActiveConventions();
// Replaces the active conventions; the previous snapshot stays valid for readers holding it.
void InstallConventions(TextReadingConventions conventions);
// Back to the conventions of LocaleInfo::Instance (tests).
void ResetConventions();

}  // namespace sheet::formula::functions
