/*
 * Answers the cell interface from one held FormulaValue. The kind and the truth test go through
 * GetScalarType, while the other reads look straight at the value's own fields, so the two can
 * differ for a value that wraps another.
 */
#include "formula/value_cell.h"

namespace sheet::formula {

CValueCell::CValueCell(FormulaValue value) : value_(std::move(value)) {}

double CValueCell::GetNumber() { return value_.realValue; }

int64_t CValueCell::GetInteger() { return value_.integerValue; }

std::u16string CValueCell::GetText() {
  if (value_.Is(FormulaValueType::Logical)) return value_.logicalValue ? u"TRUE" : u"FALSE";
  return value_.textValue;
}

// A logical is reported as text, matching GetText, which spells it TRUE or FALSE; IsNumeric still
// counts it as a number. A value without a scalar type gives 0.
int32_t CValueCell::GetValueType() {
  FormulaValueType type;
  if (!value_.GetScalarType(type)) return 0;
  switch (type) {
    case FormulaValueType::Text:
    case FormulaValueType::Logical:
      return 1;
    case FormulaValueType::Integer:
      return 2;
    case FormulaValueType::Real:
      return 3;
    default:
      return 0;
  }
}

bool CValueCell::HasValue() { return IsNumeric(); }

bool CValueCell::IsError() { return value_.Is(FormulaValueType::Error); }

EErrorValue CValueCell::GetErrorCode() { return value_.errorCode; }

bool CValueCell::IsText() { return !value_.textValue.empty(); }

bool CValueCell::IsNumeric() {
  // Depends on the order of FormulaValueType: an enumerator placed between Integer and DateTime
  // counts as numeric.
  const auto t = value_.valueType;
  return (t >= FormulaValueType::Integer && t <= FormulaValueType::DateTime) ||
         t == FormulaValueType::Logical;
}

bool CValueCell::IsFalse() {
  FormulaValueType type;
  if (!value_.GetScalarType(type)) return false;
  switch (type) {
    case FormulaValueType::Text:
      return value_.textValue.empty();
    case FormulaValueType::Integer:
      return value_.integerValue == 0;
    case FormulaValueType::Real:
      return value_.realValue == 0.0;
    case FormulaValueType::Logical:
      return !value_.logicalValue;
    default:
      return false;
  }
}

}  // namespace sheet::formula
