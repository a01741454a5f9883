// CNumberFormatter: display texts of numbers under a format code. The codes are "General"; a
// numeric pattern (number_pattern.h) that starts with '0', '#', '&' or '_'; and a switch code
// S(low;high;inner;outer) that shows |x| within [low, high] under the inner pattern and any other
// value under the outer one, which has an exponent. Every other code is refused, among them the
// built-in date names that start with U+0001 (the date formatter's).
//
// One format at a time: SetFormat of the current code costs nothing, and after a refusal the
// formatter is not used until a code is accepted. Not safe for concurrent use; its owner
// serialises every call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "formula/number_pattern.h"
#include "storage/cells/cell_formatters.h"

namespace sheet::formula {

class CNumberFormatter final : public base::CReferenceCountImpl<storage::INumberFormatter> {
 public:
  // Without marks, numbers are put in the user's punctuation (UserNumberMarks), read when a
  // number is formatted.
  explicit CNumberFormatter(std::optional<NumberMarks> marks = std::nullopt);

  int32_t SetFormat(std::u16string_view code) override;
  // Infinities show as "#DIV/0!" and NaN as "#NUM!". General: 0 as "0", 1e-4 <= |x| < 1e10 with
  // 10 significant digits, other values in the exponent form with 4 decimals.
  std::u16string Format(double value) override;
  int32_t GetMinDecimals() override;
  int32_t GetAmpersandPlaces() override;
  bool HasThousandsSeparator() override;
  bool IsPercent() override;
  bool IsExponential() override;
  bool IsFraction() override;
  int32_t GetMaxDecimals() override;
  std::u16string GetFormat() override;

 private:
  struct SwitchPattern {
    double low = 0;
    double high = 0;
    std::u16string text;
    NumberPattern inner;
    NumberPattern outer;
  };
  static int32_t ParseSwitchPattern(std::u16string_view text, SwitchPattern& pattern);
  NumberMarks Marks() const;

  std::optional<NumberMarks> marks_;
  std::u16string format_;
  std::unique_ptr<NumberPattern> pattern_;
  std::unique_ptr<SwitchPattern> switch_;
};

// A new formatter with the user's punctuation and no format, one reference held by the result.
base::RefPtr<storage::INumberFormatter> CreateNumberFormatter();

}  // namespace sheet::formula
