// Custom date and time format patterns (dd/mm/yyyy, hh:mm:ss.00, [h]:mm, m/d/yy h:mm AM/PM, ...):
// their validation, and their split into the date picture and the time picture that the
// regional renderers draw (platform/date_time_pictures.h), with what those cannot draw kept
// apart: an elapsed-time token ([h], [m] or [s]) and fractional seconds. Text in single quotes
// is literal throughout. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sheet::formula {

enum class ElapsedUnit : int32_t { None = 0, Hours = 1, Minutes = 2, Seconds = 3 };

// A time picture cut around its fractional seconds: prefix, the fraction's digits, suffix.
struct TimePicture {
  std::u16string prefix;
  std::u16string suffix;
  // The elapsed token, when there is one: in the prefix or the suffix, at `elapsedOffset` there.
  ElapsedUnit elapsedUnit = ElapsedUnit::None;
  bool elapsedInSuffix = false;
  std::size_t elapsedOffset = 0;
  std::size_t elapsedLength = 0;
  bool hasFraction = false;
  int32_t minFractionDigits = 0;
  int32_t maxFractionDigits = 0;
};

// Cuts `picture` at the fraction that follows its seconds ("ss" then the decimal character and
// '0's then '#'s); without one, and with `defaultFraction`, a fraction of up to 6 digits goes
// after the last 's'. False when the fraction has a '0' after a '#' (the picture is still cut).
bool BuildTimePicture(std::u16string_view picture, char16_t decimal, bool defaultFraction,
                      TimePicture& out);

// True when `pattern` is a custom date and time pattern: letter runs yy yyyy, d to dddd, h hh,
// H HH, s ss, m to mmmm; "AM/PM"; [h], [m] or [s]; a fraction '.' 0...#... ; quoted text; other
// characters that are no letters and no digits. At least one run, marker or token is needed.
bool ScanDateTimeSections(std::u16string_view pattern);

struct DateTimePattern {
  std::u16string datePicture;  // empty: the date is not shown
  TimePicture time;
  bool hasTime = false;
  bool hasDate = false;
  bool dateFirst = false;
};

// Splits a pattern that ScanDateTimeSections accepted. "AM/PM" becomes the picture's marker "tt"
// (removed when the user's settings have no PM designator); the date part's 'm's become months.
// False when the pattern shows neither a date nor a time, or its time picture is refused.
bool ScanDateTimePattern(std::u16string_view pattern, bool hasPmDesignator, DateTimePattern& out);

}  // namespace sheet::formula
