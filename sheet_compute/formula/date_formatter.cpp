/*
 * Turns date serials into display text in two stages. SetFormat resolves a code and kind into a
 * mode with prepared pictures, and Format draws serials from that stored state, so a code must be
 * accepted first. FormatDatePart and FormatTimePart break the serial into calendar fields, hand a
 * picture to the regional renderer and add what it does not draw. When both parts show, they round
 * the serial to the same decimals, so the day and the clock agree.
 */
#include "formula/date_formatter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/date_serial.h"
#include "platform/date_time_pictures.h"

namespace sheet::formula {

namespace {

constexpr std::u16string_view kGeneral = u"General";
constexpr std::u16string_view kNotAvailable = u" #N/A ";
constexpr std::u16string_view kElapsedPicture = u"[h]:mm:ss";
// What a date part or a time part may hold, as the buffers of the national-language calls.
constexpr std::size_t kDateCapacity = 512;
constexpr std::size_t kTimeCapacity = 256;

std::u16string Widen(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// The floor drops the fraction of a second, which FormatTimePart writes itself. Rounding must
// already be done by DateSerialToParts: 1.5 seconds at 0 decimals arrives here as 2.
platform::SystemTime ToSystemTime(const base::DateParts& parts) {
  return {parts.year, parts.month,  parts.day,
          parts.hour, parts.minute, static_cast<int32_t>(std::floor(parts.second))};
}

}  // namespace

CDateFormatter::CDateFormatter(std::optional<platform::RegionalSettings> settings)
    : settings_(std::move(settings)) {}

// PrepareMode only turns flags on, so one left over from an earlier format would still show its
// part. The settings belong to the formatter and stay.
void CDateFormatter::Reset() {
  mode_ = Mode::Time;
  kind_ = 0;
  format_.clear();
  datePicture_.clear();
  time_ = TimePicture{};
  hasTime_ = false;
  hasDate_ = false;
  dateFirst_ = false;
}

char16_t CDateFormatter::DecimalCharacter() const {
  return settings_ && !settings_->decimalSeparator.empty() ? settings_->decimalSeparator[0] : u'.';
}

bool CDateFormatter::HasPmDesignator() const {
  return settings_ && !settings_->pmDesignator.empty();
}

int32_t CDateFormatter::SetFormat(std::u16string_view code, int32_t kind) {
  if (code.empty()) return 1;
  // The kind is part of the key because "General" means a different mode for each kind from 4 to
  // 7.
  if (code == format_ && kind == kind_) return 0;
  Reset();
  format_ = std::u16string(code);
  kind_ = kind;
  // Emptying format_ keeps the shortcut above from accepting the same refused code on the next
  // call.
  const auto refuse = [this] {
    format_.clear();
    kind_ = 0;
    return 1;
  };
  if (code.front() == u'\u0001') {
    const std::u16string_view name = code.substr(1);
    if (name == u" TimeFrac") {
      mode_ = Mode::Time;
    } else if (name == u" DateTimeFrac") {
      mode_ = Mode::DateAndTime;
    } else if (name == u" DateShort") {
      mode_ = Mode::ShortDate;
    } else if (name == u" DateLong") {
      mode_ = Mode::LongDate;
    } else {
      return refuse();
    }
  } else if (code == kGeneral) {
    switch (kind) {
      case 4:
        mode_ = Mode::DateAndTime;
        break;
      case 5:
        mode_ = Mode::Elapsed;
        break;
      case 6:
        mode_ = Mode::Time;
        break;
      case 7:
        mode_ = Mode::ShortDate;
        break;
      default:
        mode_ = Mode::Empty;
        break;
    }
  } else {
    DateTimePattern pattern;
    // The order matters: ScanDateTimePattern expects a pattern that the first check accepted. A
    // local takes its output, so a refused pattern leaves nothing in the members.
    if (!ScanDateTimeSections(code) || !ScanDateTimePattern(code, HasPmDesignator(), pattern)) {
      return refuse();
    }
    mode_ = Mode::Custom;
    datePicture_ = std::move(pattern.datePicture);
    time_ = std::move(pattern.time);
    hasTime_ = pattern.hasTime;
    hasDate_ = pattern.hasDate;
    dateFirst_ = pattern.dateFirst;
  }
  PrepareMode();
  return 0;
}

void CDateFormatter::PrepareMode() {
  switch (mode_) {
    case Mode::Elapsed:
      BuildTimePicture(kElapsedPicture, DecimalCharacter(), true, time_);
      hasTime_ = true;
      break;
    case Mode::Time:
    case Mode::DateAndTime:
      // The fraction goes after the last 's' of the user's format: "h:mm:ss tt" is cut into
      // "h:mm:ss" and " tt", with up to 6 digits between.
      BuildTimePicture(settings_ ? std::u16string_view(settings_->timeFormat) : u"",
                       DecimalCharacter(), true, time_);
      hasTime_ = true;
      if (mode_ == Mode::DateAndTime) hasDate_ = dateFirst_ = true;
      break;
    case Mode::ShortDate:
    case Mode::LongDate:
      hasDate_ = dateFirst_ = true;
      break;
    case Mode::Empty:
    case Mode::Custom:
      break;
  }
}

std::u16string CDateFormatter::Format(double serial) {
  if (std::isnan(serial)) return u"#NUM!";
  if (std::isinf(serial)) return u"#DIV/0!";
  switch (mode_) {
    case Mode::ShortDate:
    case Mode::LongDate:
      return FormatDatePart(serial);
    case Mode::Elapsed:
    case Mode::Time:
      return FormatTimePart(serial);
    default:
      break;
  }
  // Only the built-in date and time form shows a date without a picture, and it needs a space put
  // in. Custom patterns carry their own separators: "dd/mm/yyyy hh:mm" splits into "dd/MM/yyyy "
  // and "hh:mm".
  const std::u16string_view gap = datePicture_.empty() ? u" " : u"";
  if (dateFirst_) {
    if (!hasTime_) return FormatDatePart(serial);
    return FormatDatePart(serial, TimeDecimals()) + std::u16string(gap) + FormatTimePart(serial);
  }
  std::u16string text = FormatTimePart(serial);
  if (hasDate_) text += std::u16string(gap) + FormatDatePart(serial, TimeDecimals());
  return text;
}

int CDateFormatter::TimeDecimals() const { return time_.hasFraction ? time_.maxFractionDigits : 0; }

std::u16string CDateFormatter::FormatDatePart(double serial, int decimals) const {
  // Tested before the settings, so a negative serial shows this text even when they could not be
  // read.
  if (serial < 0) return std::u16string(kNotAvailable);
  if (!settings_) return {};
  base::DateParts parts;
  base::DateSerialToParts(serial, &parts, decimals);
  std::optional<std::u16string> text;
  if (datePicture_.empty()) {
    const uint32_t flags =
        mode_ == Mode::LongDate ? platform::kDateLongDate : platform::kDateShortDate;
    text = platform::FormatDatePicture(*settings_, flags, ToSystemTime(parts), std::nullopt);
  } else {
    text = platform::FormatDatePicture(*settings_, 0, ToSystemTime(parts), datePicture_);
  }
  if (!text || text->size() >= kDateCapacity) return {};
  return *text;
}

std::u16string CDateFormatter::FormatTimePart(double serial) const {
  base::DateParts parts;
  // The absolute value makes -0.5 show as 12:00 with a '-' in front. The returned seconds cover
  // the whole serial, which the elapsed count needs: 1.5 days are 129600 seconds, or 36 hours.
  const double seconds = base::DateSerialToParts(std::fabs(serial), &parts, TimeDecimals());

  std::u16string prefix = time_.prefix;
  std::u16string suffix = time_.suffix;
  uint32_t flags = HasPmDesignator() ? 0 : platform::kTimeNoTimeMarker;
  if (time_.elapsedUnit != ElapsedUnit::None) {
    const double unit = time_.elapsedUnit == ElapsedUnit::Hours     ? 3600
                        : time_.elapsedUnit == ElapsedUnit::Minutes ? 60
                                                                    : 1;
    const std::u16string count = Widen(fmt::format("{:.0f}", std::trunc(seconds / unit)));
    std::u16string& part = time_.elapsedInSuffix ? suffix : prefix;
    // The offset counts within its own part, so the swap must come before the parts are joined. It
    // changes copies; time_ keeps its token for the next serial.
    part.replace(time_.elapsedOffset, time_.elapsedLength, count);
    flags |= platform::kTimeNoTimeMarker;
  }

  std::u16string picture = std::move(prefix);
  if (time_.hasFraction) {
    const double fraction =
        std::clamp(parts.second - std::floor(parts.second), 0.0, 0.999999999999999);
    std::string digits = fmt::format("{:#.{}f}", fraction, time_.maxFractionDigits);
    if (time_.minFractionDigits < time_.maxFractionDigits) {
      // The 2 stands for "0." and the floor of 3 keeps at least one digit: with 0 to 6 digits,
      // "0.250000" becomes "0.25" and "0.000000" becomes "0.0".
      const std::size_t keep =
          std::max<std::size_t>(static_cast<std::size_t>(time_.minFractionDigits) + 2, 3);
      while (digits.size() > keep && digits.back() == '0') digits.pop_back();
    }
    const std::size_t point = digits.find('.');
    if (point != std::string::npos) {
      picture.push_back(DecimalCharacter());
      picture += Widen(std::string_view(digits).substr(point + 1));
    }
  }
  picture += suffix;

  std::u16string text;
  if (settings_) {
    const std::optional<std::u16string> drawn =
        platform::FormatTimePicture(*settings_, flags, ToSystemTime(parts), picture);
    if (drawn && drawn->size() < kTimeCapacity) text = *drawn;
  }
  if (serial < 0) text.insert(0, 1, u'-');
  return text;
}

storage::DateFormatResult CDateFormatter::FormatWith(std::u16string_view code, double number,
                                                     double serial) {
  // Kind 4 makes "General" a date and time. The code stays set, so a later Format call uses it.
  SetFormat(code, 4);
  std::u16string display = Format(serial);
  if (mode_ != Mode::Custom) display.insert(0, 1, u'*');
  return {std::u16string(code), std::move(display), number, 1};
}

base::RefPtr<storage::IDateFormatter> CreateDateFormatter() {
  return base::MakeRef<CDateFormatter>(platform::ReadUserRegionalSettings());
}

}  // namespace sheet::formula
