// Small enumerations shared by the formula engine: value kinds, token classes and subtypes,
// operator codes and function identifiers.
#pragma once

#include <cstdint>

namespace sheet::formula {

// The kind held by a FormulaValue. 1 to 8 are the cell value kinds, so a cell's kind copies
// into a value unchanged; 4 to 7 are the date and time kinds (a date serial tagged by kind).
enum class FormulaValueType : int32_t {
  Text = 1,
  Integer = 2,
  Real = 3,
  Date = 4,
  TimeSpan = 5,
  Time = 6,
  DateTime = 7,
  FormulaText = 8,
  Logical = 9,
  Range = 10,
  Empty = 11,
  ArgumentMarker = 12,
  Error = 13,
};

// Real or one of the date and time kinds 4 to 7.
constexpr bool IsNumberKind(FormulaValueType t) {
  return t >= FormulaValueType::Real && t <= FormulaValueType::DateTime;
}
constexpr bool IsDateKind(FormulaValueType t) {
  return t >= FormulaValueType::Date && t <= FormulaValueType::DateTime;
}

enum class TokenClass : int32_t {
  Operand = 0,
  Function = 1,
  ArgumentSeparator = 3,
  PrefixOperator = 4,
  BinaryOperator = 5,
  PostfixOperator = 6,
};

enum class TokenSubtype : int32_t {
  None = 0,  // argument separator; "derive from the text" for operator construction
  Open = 1,
  Close = 2,
  Text = 3,
  Number = 4,
  Logical = 5,
  Comparison = 5,
  Error = 6,
  Range = 7,
  Arithmetic = 8,
  Concatenation = 9,
};

enum class OperatorCode : int32_t {
  Add = 0,
  Negate = 1,
  Subtract = 2,
  Multiply = 3,
  Divide = 4,
  Power = 5,
  Concatenate = 6,
  Equal = 7,
  Greater = 8,
  Less = 9,
  Percent = 10,
  GreaterEqual = 11,
  LessEqual = 12,
  NotEqual = 13,
};

// Function identifier. Stored formula texts carry it in unsigned decimal, so the values never
// change.
using CAFId = uint32_t;
inline constexpr CAFId kNoFunctionId = 0x80211000u;
inline constexpr CAFId kFirstFunctionId = 0x80211001u;
inline constexpr CAFId kLastFunctionId = 0x8021105Du;
inline constexpr CAFId kParenthesisId = 0x8021105Au;

enum class FunctionCategory : int32_t {
  DateTime = 1,
  Information = 2,
  Logical = 3,
  Reference = 4,
  Mathematical = 5,
  Statistical = 6,
  Text = 7,
  Internal = 8,
};

}  // namespace sheet::formula
