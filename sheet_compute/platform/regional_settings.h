// The user's regional conventions as the calculator reads them: separators, AM/PM designators,
// date and time pictures and digit grouping. The defaults are US English; the process locale is
// never consulted. Tests install another source; production uses the defaults.
#pragma once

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
};

// Reads the user's settings; nullopt when they cannot be read.
using RegionalSettingsSource = std::function<std::optional<RegionalSettings>()>;

// The settings from the installed source (US English by default).
std::optional<RegionalSettings> ReadUserRegionalSettings();

// Installs a source for tests; an empty function restores the default. Call before the
// formatting singletons are made, or reset them afterwards.
void SetRegionalSettingsSourceForTesting(RegionalSettingsSource source);

}  // namespace sheet::platform
