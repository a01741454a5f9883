/*
 * Renders dates and times from picture strings, taking names and default pictures from the given
 * settings. Both formatters validate the time first, choose a pattern, and let WalkPicture split
 * it into literal text and runs of one letter. Literals and rendered fields are appended to the
 * same string in picture order, which the time formatter relies on when it removes blanks around
 * an omitted marker. A refused time gives nullopt, whereas an empty picture gives an empty text.
 */
#include "platform/date_time_pictures.h"

#include <string_view>

namespace sheet::platform {

namespace {

bool IsLeapYear(std::int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; IsValidDate tests it before calling here.
std::int32_t DaysInMonth(std::int32_t year, std::int32_t month) {
  static constexpr std::int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsValidTimeOfDay(const SystemTime& t) {
  return t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 &&
         t.second < 60;
}

bool IsValidDate(const SystemTime& t) {
  return t.year >= kFirstPictureYear && t.year <= kLastPictureYear && t.month >= 1 &&
         t.month <= 12 && t.day >= 1 && t.day <= DaysInMonth(t.year, t.month);
}

// 0 for Sunday (Sakamoto's method on the Gregorian calendar).
std::int32_t DayOfWeek(const SystemTime& t) {
  static constexpr std::int32_t kOffsets[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count with the year before, so that the leap day falls at the end of the
  // counted year. For 25 December 2024 the sum is 2024 + 506 - 20 + 5 + 4 + 25 = 2544, and 2544 %
  // 7 is 3, a Wednesday.
  const std::int32_t y = t.month < 3 ? t.year - 1 : t.year;
  return (y + y / 4 - y / 100 + y / 400 + kOffsets[t.month - 1] + t.day) % 7;
}

// Pads with zeros but never cuts: 5 with two digits gives 05, while 2009 with 0 gives 2009.
void AppendNumber(std::u16string& out, std::int32_t value, int minDigits) {
  const std::string digits = std::to_string(value);
  for (int i = static_cast<int>(digits.size()); i < minDigits; ++i) out.push_back(u'0');
  for (const char c : digits) out.push_back(static_cast<char16_t>(c));
}

// Walks a picture: literal text goes to `out`, every run of a letter that `isLetter` accepts goes
// to `render` with its length.
template <class IsLetter, class Render>
void WalkPicture(std::u16string_view picture, std::u16string& out, IsLetter isLetter,
                 Render render) {
  std::size_t i = 0;
  while (i < picture.size()) {
    const char16_t c = picture[i];
    if (c == u'\'') {
      ++i;
      if (i < picture.size() && picture[i] == u'\'') {  // '' outside quoted text
        out.push_back(u'\'');
        ++i;
        continue;
      }
      // Inside quotes a doubled quote gives one quote character and a single one ends the literal.
      // If no closing quote comes, the rest of the picture is literal.
      while (i < picture.size()) {
        if (picture[i] == u'\'') {
          if (i + 1 < picture.size() && picture[i + 1] == u'\'') {
            out.push_back(u'\'');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        out.push_back(picture[i++]);
      }
      continue;
    }
    if (!isLetter(c)) {
      out.push_back(c);
      ++i;
      continue;
    }
    // A run is one repeated letter, case included, so Hh makes two runs.
    std::size_t run = 1;
    while (i + run < picture.size() && picture[i + run] == c) ++run;
    render(c, run);
    i += run;
  }
}

bool IsDateLetter(char16_t c) { return c == u'd' || c == u'M' || c == u'y' || c == u'g'; }
bool IsTimeLetter(char16_t c) {
  return c == u'h' || c == u'H' || c == u'm' || c == u's' || c == u't';
}

// The no-break space counts too, so a marker parted from the time by one is removed together with
// it.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\u00A0'; }

}  // namespace

std::optional<std::u16string> FormatDatePicture(const RegionalSettings& settings,
                                                std::uint32_t flags, const SystemTime& time,
                                                std::optional<std::u16string_view> picture) {
  if (!IsValidDate(time) || !IsValidTimeOfDay(time)) return std::nullopt;
  // The two flags choose a picture from the settings, so they conflict with an explicit one. An
  // empty picture still counts as given.
  if (picture && (flags & (kDateShortDate | kDateLongDate)) != 0) return std::nullopt;
  const std::u16string_view pattern =
      picture ? *picture
              : ((flags & kDateLongDate) != 0 ? std::u16string_view(settings.longDateFormat)
                                              : std::u16string_view(settings.shortDateFormat));
  // Comes after the validity check, because DayOfWeek indexes its offsets by month.
  const std::int32_t weekday = DayOfWeek(time);
  std::u16string out;
  WalkPicture(pattern, out, IsDateLetter, [&](char16_t letter, std::size_t run) {
    switch (letter) {
      case u'd':
        if (run <= 2) {
          AppendNumber(out, time.day, static_cast<int>(run));
        } else {
          out += run == 3 ? settings.abbreviatedDayNames[weekday] : settings.dayNames[weekday];
        }
        break;
      case u'M':
        if (run <= 2) {
          AppendNumber(out, time.month, static_cast<int>(run));
        } else {
          out += run == 3 ? settings.abbreviatedMonthNames[time.month - 1]
                          : settings.monthNames[time.month - 1];
        }
        break;
      case u'y':
        if (run <= 2) {
          // 2009 % 100 is 9, which y writes as 9 and yy as 09.
          AppendNumber(out, time.year % 100, static_cast<int>(run));
        } else {
          AppendNumber(out, time.year, 0);
        }
        break;
      default:  // g
        out += settings.eraName;
        break;
    }
  });
  return out;
}

std::optional<std::u16string> FormatTimePicture(const RegionalSettings& settings,
                                                std::uint32_t flags, const SystemTime& time,
                                                std::optional<std::u16string_view> picture) {
  if (!IsValidTimeOfDay(time)) return std::nullopt;
  const std::u16string_view pattern = picture ? *picture : std::u16string_view(settings.timeFormat);
  const bool noMarker = (flags & kTimeNoTimeMarker) != 0;
  const std::u16string& designator = time.hour < 12 ? settings.amDesignator : settings.pmDesignator;
  std::u16string out;
  // Set when a marker is omitted while nothing precedes it. The blanks that follow are not written
  // yet at that point, so they are trimmed after the walk.
  bool leadingMarkerLeftOut = false;
  WalkPicture(pattern, out, IsTimeLetter, [&](char16_t letter, std::size_t run) {
    const int digits = run >= 2 ? 2 : 1;
    switch (letter) {
      case u'h':
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        AppendNumber(out, time.hour % 12 == 0 ? 12 : time.hour % 12, digits);
        break;
      case u'H':
        AppendNumber(out, time.hour, digits);
        break;
      case u'm':
        AppendNumber(out, time.minute, digits);
        break;
      case u's':
        AppendNumber(out, time.second, digits);
        break;
      default:  // t
        // With "h:mm:ss tt" the output so far is "1:05:09 ", and dropping the blank leaves
        // "1:05:09".
        if (noMarker) {
          // The marker goes with the blanks that part it from the time: those before it, or
          // those after it when it leads.
          while (!out.empty() && IsBlank(out.back())) out.pop_back();
          leadingMarkerLeftOut = leadingMarkerLeftOut || out.empty();
        } else if (!designator.empty()) {
          out += run == 1 ? designator.substr(0, 1) : designator;
        }
        return;
    }
  });
  // For "tt  h:mm" the walk leaves "  1:05", which becomes "1:05" here.
  if (leadingMarkerLeftOut) {
    std::size_t lead = 0;
    while (lead < out.size() && IsBlank(out[lead])) ++lead;
    out.erase(0, lead);
  }
  return out;
}

}  // namespace sheet::platform
