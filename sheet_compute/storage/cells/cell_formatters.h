// The number and date formatters behind formatted cell texts, as the memory handler holds them
// (the formula library makes them), and the record formatter that picks one for a value kind.
//
// A formatter keeps the last format set in it; SetFormat of the current format costs nothing.
// After a refused SetFormat it must not format until a format is accepted again. Formatters are
// not safe for concurrent use: their owner serialises every call.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/reference_count.h"
#include "storage/cells/cell_record.h"

namespace sheet::storage {

class INumberFormatter : public base::IReferenceCount {
 public:
  // 0 when the format code is accepted (or is the current one), 1 when it is refused.
  virtual std::int32_t SetFormat(std::u16string_view code) = 0;
  virtual std::u16string Format(double value) = 0;
  // What the numeric pattern asks for: -1 or false without one (General, a switch code).
  virtual std::int32_t GetMinDecimals() = 0;
  virtual std::int32_t GetAmpersandPlaces() = 0;
  virtual bool HasThousandsSeparator() = 0;
  virtual bool IsPercent() = 0;
  virtual bool IsExponential() = 0;
  virtual bool IsFraction() = 0;
  virtual std::int32_t GetMaxDecimals() = 0;
  // The numeric pattern's text ("General" for the pattern that shows numbers as General does),
  // else the switch code, else empty.
  virtual std::u16string GetFormat() = 0;
};

// What IDateFormatter::FormatWith gives back.
struct DateFormatResult {
  std::u16string format;
  std::u16string display;
  double number = 0;
  std::int32_t formatted = 1;
};

class IDateFormatter : public base::IReferenceCount {
 public:
  // `kind` is the value kind the serial comes from (4 to 7 for dates and times); it picks what
  // "General" shows. 0 when accepted (or unchanged), 1 when refused.
  virtual std::int32_t SetFormat(std::u16string_view code, std::int32_t kind) = 0;
  virtual std::u16string Format(double serial) = 0;
  // SetFormat (code, 4), then Format (serial) with a '*' in front unless the code is a pattern of
  // the user's own; `number` is handed back as given.
  virtual DateFormatResult FormatWith(std::u16string_view code, double number, double serial) = 0;
};

struct CellFormatters {
  base::RefPtr<INumberFormatter> numberFormatter;
  base::RefPtr<IDateFormatter> dateFormatter;
};
using FormatterFactory = std::function<CellFormatters()>;

// The display text of an integer, number, date or time record under the format code: an integer
// by the number formatter; a number by the number formatter, else by the date formatter; a date
// or time by the date formatter, else by the number formatter. Empty for other kinds, when no
// formatter accepts the code and when a formatter is missing. The caller serialises the use of
// `formatters`.
std::u16string FormatCellValue(const CellRecord& record, std::u16string_view code,
                               const CellFormatters& formatters);

// The memory handler's formatters behind a mutex that serialises every use of them; the mutex is
// taken while no other lock is held.
class CSharedFormatters {
 public:
  void Set(CellFormatters formatters) { formatters_ = std::move(formatters); }
  const CellFormatters& Get() const { return formatters_; }
  // FormatCellValue under the mutex.
  std::u16string Format(const CellRecord& record, std::u16string_view code);

 private:
  std::mutex mutex_;
  CellFormatters formatters_;  // used under mutex_
};

}  // namespace sheet::storage
