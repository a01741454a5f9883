// The date and time pictures of the regional conventions, rendered by our own code (never the
// process locale), in the names and designators of the given settings:
//   date letters  d dd (day), ddd dddd (day name), M MM (month), MMM MMMM (month name),
//                 y (year of the century), yy (two digits), yyy and longer (the whole year),
//                 g gg (era);
//   time letters  h hh (12-hour clock), H HH (24-hour clock), m mm, s ss, t (first character of
//                 the AM/PM designator), tt (the designator).
// Longer runs of a letter act as the longest form. Text in single quotes is literal, and a doubled
// quote is a quote character; every other character is copied. A date picture treats time
// letters as literal text and a time picture date letters. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/regional_settings.h"

namespace sheet::platform {

// A calendar time as the pictures read it (the day of the week is worked out from the date).
struct SystemTime {
  std::int32_t year = 0;
  std::int32_t month = 0;  // 1 to 12
  std::int32_t day = 0;    // 1 to the days of the month
  std::int32_t hour = 0;
  std::int32_t minute = 0;
  std::int32_t second = 0;
};

// Flags of the renderers, with the values of the national-language functions they stand for.
inline constexpr std::uint32_t kDateShortDate = 0x1;     // the settings' short date picture
inline constexpr std::uint32_t kDateLongDate = 0x2;      // the settings' long date picture
inline constexpr std::uint32_t kTimeNoTimeMarker = 0x4;  // AM/PM designators (and the blanks
                                                         // that part them from the time) left out

// Years the calendar times cover, as the platform's system time does.
inline constexpr std::int32_t kFirstPictureYear = 1601;
inline constexpr std::int32_t kLastPictureYear = 30827;

// The date under `picture`, or with no picture under the settings' short date (kDateShortDate or
// no flag) or long date (kDateLongDate) picture. Nothing for a time outside the calendar (a year
// outside kFirstPictureYear..kLastPictureYear, no such day, an hour, minute or second out of
// range) or for a picture given together with kDateShortDate or kDateLongDate.
std::optional<std::u16string> FormatDatePicture(const RegionalSettings& settings,
                                                std::uint32_t flags, const SystemTime& time,
                                                std::optional<std::u16string_view> picture);

// The time of day under `picture`, or with no picture under the settings' time format. Only the
// hour, minute and second of `time` are read; nothing when one of them is out of range.
std::optional<std::u16string> FormatTimePicture(const RegionalSettings& settings,
                                                std::uint32_t flags, const SystemTime& time,
                                                std::optional<std::u16string_view> picture);

}  // namespace sheet::platform
