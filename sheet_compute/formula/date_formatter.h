// CDateFormatter: display texts of date serials (days since 1899-12-30, the time of day in the
// fraction) under a format code and the value kind they come from. The codes are:
//   "General"           by kind: 4 short date and time with fractional seconds, 5 elapsed time
//                       [h]:mm:ss with fractional seconds, 6 time with fractional seconds,
//                       7 short date, other kinds an empty text;
//   U+0001 " DateShort", " DateLong", " TimeFrac", " DateTimeFrac"  the built-in names;
//   a custom pattern    (date_pattern.h), shown as it says.
// Dates and times are drawn by the regional renderers (platform/date_time_pictures.h) in the
// given settings; elapsed counts and fractional seconds are added here. Dates before serial 0
// show as " #N/A "; a time of a negative serial gets a '-' in front.
//
// One format at a time: SetFormat of the current code and kind costs nothing, and after a
// refusal the formatter is not used until a code is accepted. Not safe for concurrent use; its
// owner serialises every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "formula/date_pattern.h"
#include "platform/regional_settings.h"
#include "storage/cells/cell_formatters.h"

namespace sheet::formula {

class CDateFormatter final : public base::CReferenceCountImpl<storage::IDateFormatter> {
 public:
  // Without settings (they could not be read) every date and time shows as an empty text.
  explicit CDateFormatter(std::optional<platform::RegionalSettings> settings);

  int32_t SetFormat(std::u16string_view code, int32_t kind) override;
  std::u16string Format(double serial) override;
  storage::DateFormatResult FormatWith(std::u16string_view code, double number,
                                       double serial) override;

 private:
  enum class Mode {
    Empty = 0,        // "General" for kinds other than 4 to 7
    Elapsed = 1,      // "General" for kind 5
    ShortDate = 2,    // U+0001 " DateShort", "General" for kind 7
    LongDate = 3,     // U+0001 " DateLong"
    Time = 4,         // U+0001 " TimeFrac", "General" for kind 6
    DateAndTime = 5,  // U+0001 " DateTimeFrac", "General" for kind 4
    Custom = 6,
  };

  void Reset();
  void PrepareMode();
  // `decimals`: the second's places the serial is rounded to; beside a time part, the time
  // part's, so that a time rounded up to midnight shows with the day it rounds into.
  std::u16string FormatDatePart(double serial, int decimals = 6) const;
  std::u16string FormatTimePart(double serial) const;
  int TimeDecimals() const;
  char16_t DecimalCharacter() const;
  bool HasPmDesignator() const;

  std::optional<platform::RegionalSettings> settings_;
  Mode mode_ = Mode::Time;
  int32_t kind_ = 0;
  std::u16string format_;
  std::u16string datePicture_;
  TimePicture time_;
  bool hasTime_ = false;
  bool hasDate_ = false;
  bool dateFirst_ = false;
};

// A new formatter in the user's regional settings, with no format, one reference held by the
// result.
base::RefPtr<storage::IDateFormatter> CreateDateFormatter();

}  // namespace sheet::formula
