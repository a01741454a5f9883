// StringToNumberParser: reads a text as a number for VALUE: a percentage, a fraction, a decimal
// number, or a text that reads as a time, a date, a date with a time, a weekday, a month name or
// a year (as a date serial). Uses a snapshot of the conventions it was made with; stateless
// otherwise, so one parser may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "formula/formula_status.h"
#include "formula/functions/text_reading_conventions.h"

namespace sheet::formula::functions {

class StringToNumberParser {
 public:
  // With the active conventions.
  StringToNumberParser();
  explicit StringToNumberParser(std::shared_ptr<const TextReadingConventions> conventions);

  // NoError with the number, or InvalidArgument when the text is no number. An empty text is 0.
  EErrorValue Parse(std::u16string_view text, double& out) const;
  // InvalidArgument for an empty text; else Parse, truncated toward zero; InvalidArgument when
  // that is outside the 32-bit range.
  EErrorValue ParseInteger(std::u16string_view text, int32_t& out) const;

  // A fraction "n/d" or "w n/d" (digits only, an optional leading sign, blanks around): false
  // for any other text. The value is w + n / d in real division, negated for a leading '-';
  // a zero denominator gives 0.
  static bool ParseFraction(std::u16string_view text, double& out);
  // One number read as stream input reads it (leading white space skipped), followed by at
  // most one unread character.
  bool ParseDecimal(std::u16string_view text, double& out) const;

 private:
  std::shared_ptr<const TextReadingConventions> conventions_;
};

}  // namespace sheet::formula::functions
