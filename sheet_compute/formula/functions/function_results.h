// Writing a function's result: each helper sets the result value and answers NoError, so that an
// Evaluate can `return Real(result, x);`.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "formula/formula_status.h"
#include "formula/formula_value.h"

namespace sheet::formula::functions {

inline EErrorValue Real(FormulaValue& result, double value) {
  result = FormulaValue::MakeReal(value);
  return EErrorValue::NoError;
}

inline EErrorValue Integer(FormulaValue& result, int64_t value) {
  result = FormulaValue::MakeInteger(value);
  return EErrorValue::NoError;
}

inline EErrorValue Logical(FormulaValue& result, bool value) {
  result = FormulaValue::MakeLogical(value);
  return EErrorValue::NoError;
}

inline EErrorValue Text(FormulaValue& result, std::u16string text) {
  result = FormulaValue::MakeText(std::move(text));
  return EErrorValue::NoError;
}

// A date serial of the date-time kind 4.
inline EErrorValue DateTime(FormulaValue& result, double serial) {
  result = FormulaValue::MakeReal(serial, FormulaValueType::Date);
  return EErrorValue::NoError;
}

// Two's-complement integer arithmetic without undefined overflow: the result wraps around.
inline int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t WrapMultiply(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

}  // namespace sheet::formula::functions
