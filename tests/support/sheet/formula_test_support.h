// Helpers shared by the formula engine's tests: readable descriptions of values and texts.
#pragma once

#include <fmt/format.h>

#include <string>

#include "formula/formula_value.h"
#include "formula/number_text.h"

namespace sheet::formula::testing {

inline std::string Ascii(std::u16string_view text) { return U16ToAscii(text); }
inline std::u16string U16(std::string_view text) { return AsciiToU16(text); }

// "Real 3", "Integer -1", "Text a1", "Logical TRUE", "Empty", "Error #DIV/0!", "Date 43832"...
inline std::string Describe(const FormulaValue& v) {
  // The date and time kinds share realValue with Real, so the label is all that separates them:
  // 43832 reads "Date 43832" or "Real 43832". An expected string thus checks the type as well as
  // the value.
  switch (v.valueType) {
    case FormulaValueType::Text:
      return "Text " + Ascii(v.textValue);
    case FormulaValueType::FormulaText:
      return "FormulaText " + Ascii(v.textValue);
    case FormulaValueType::Integer:
      return fmt::format("Integer {}", v.integerValue);
    case FormulaValueType::Real:
      return fmt::format("Real {}", v.realValue);
    case FormulaValueType::Date:
      return fmt::format("Date {}", v.realValue);
    case FormulaValueType::TimeSpan:
      return fmt::format("TimeSpan {}", v.realValue);
    case FormulaValueType::Time:
      return fmt::format("Time {}", v.realValue);
    case FormulaValueType::DateTime:
      return fmt::format("DateTime {}", v.realValue);
    case FormulaValueType::Logical:
      return v.logicalValue ? "Logical TRUE" : "Logical FALSE";
    case FormulaValueType::Range:
      return "Range";
    case FormulaValueType::Empty:
      return "Empty";
    case FormulaValueType::ArgumentMarker:
      return "ArgumentMarker";
    case FormulaValueType::Error:
      return "Error " + Ascii(ErrorTextFromCode(v.errorCode));
  }
  // Reached only when valueType holds none of the listed enumerators, as the switch has no
  // default.
  return "?";
}

// A status as the value a formula would hold.
inline std::string DescribeStatus(EErrorValue code, const FormulaValue& value) {
  // On any other code the value is ignored, so whatever a function left in its result does not
  // show in the description.
  if (code == EErrorValue::NoError) return Describe(value);
  std::u16string_view text = ErrorTextFromCode(code);
  // A code without an error text is shown as its 32-bit pattern in hexadecimal: 26 becomes "Status
  // 0x1a". The cast keeps a negative code from printing with a minus sign.
  return text.empty() ? fmt::format("Status {:#x}", static_cast<uint32_t>(code))
                      : "Error " + Ascii(text);
}

}  // namespace sheet::formula::testing
