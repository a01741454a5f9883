// The user's regional conventions as the calculator reads them: separators, AM/PM designators,
// date and time pictures, calendar names and digit grouping. The defaults are US English; the
// process locale is never consulted. Tests install another source; production uses the defaults.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sheet::platform {

struct RegionalSettings {
  std::u16string decimalSeparator = u".";
  std::u16string thousandsSeparator = u",";
  std::u16string timeSeparator = u":";
  std::u16string dateSeparator = u"/";
  std::u16string listSeparator = u",";
  std::u16string amDesignator = u"AM";
  std::u16string pmDesignator = u"PM";
  std::u16string timeFormat = u"h:mm:ss tt";
  std::u16string shortDateFormat = u"M/d/yyyy";
  std::u16string longDateFormat = u"dddd, MMMM d, yyyy";
  std::int32_t timeClock = 0;         // 1: 24-hour clock
  std::int32_t timeMarkPosition = 0;  // not 0: AM/PM before the time
  std::uint16_t oemCodePage = 437;
  std::string grouping = "\3";  // group sizes, one byte each, as a numpunct grouping
  // Calendar names of the date pictures, days from Sunday, months from January.
  std::array<std::u16string, 7> dayNames = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                            u"Thursday", u"Friday", u"Saturday"};
  std::array<std::u16string, 7> abbreviatedDayNames = {u"Sun", u"Mon", u"Tue", u"Wed",
                                                       u"Thu", u"Fri", u"Sat"};
  std::array<std::u16string, 12> monthNames = {u"January",   u"February", u"March",    u"April",
                                               u"May",       u"June",     u"July",     u"August",
                                               u"September", u"October",  u"November", u"December"};
  std::array<std::u16string, 12> abbreviatedMonthNames = {u"Jan", u"Feb", u"Mar", u"Apr",
                                                          u"May", u"Jun", u"Jul", u"Aug",
                                                          u"Sep", u"Oct", u"Nov", u"Dec"};
  std::u16string eraName = u"A.D.";
};

// Reads the user's settings; nullopt when they cannot be read.
using RegionalSettingsSource = std::function<std::optional<RegionalSettings>()>;

// The settings from the installed source (US English by default).
std::optional<RegionalSettings> ReadUserRegionalSettings();

// Installs a source for tests; an empty function restores the default. Call before the
// formatting singletons are made, or reset them afterwards.
void SetRegionalSettingsSourceForTesting(RegionalSettingsSource source);

}  // namespace sheet::platform
