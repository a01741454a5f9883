// FormulaValue: the one value type of formula evaluation.
//
// A plain tagged value with value semantics. Only the field named by valueType is meaningful.
// A Range value holds one reference on its range set (copies share it) and may carry a
// reference context: the borrowed IFormulaContext through which it reads its cell and the
// formula's own cell, against which relative references resolve. Values are not shared between
// threads.
#pragma once

#include <cstdint>
#include <string>

#include "formula/counted.h"
#include "formula/formula_context.h"
#include "formula/formula_status.h"
#include "formula/formula_types.h"

namespace sheet::formula {

// The longest text a formula builds, in UTF-16 units (the text functions and the & operator); a
// longer result is "#VALUE!".
inline constexpr size_t kMaxTextLength = size_t{1} << 20;

class FormulaValue {
 public:
  FormulaValue() = default;  // Empty

  static FormulaValue MakeEmpty() { return FormulaValue(); }
  static FormulaValue MakeText(std::u16string text);
  static FormulaValue MakeFormulaText(std::u16string text);
  static FormulaValue MakeInteger(int64_t value);
  // kind: Real or one of the date and time kinds.
  static FormulaValue MakeReal(double value, FormulaValueType kind = FormulaValueType::Real);
  static FormulaValue MakeLogical(bool value);
  static FormulaValue MakeError(EErrorValue code);
  static FormulaValue MakeArgumentMarker();
  // A Range over the set, without reference context.
  static FormulaValue FromRangeSet(Ptr<IFormulaRangeSet> rangeSet);
  // The value of a cell (SetFromCell with the formula flag set).
  static FormulaValue FromCellData(IFormulaCell& cell);

  FormulaValueType Type() const { return valueType; }
  bool Is(FormulaValueType t) const { return valueType == t; }

  // Make the value what MakeInteger, MakeReal or MakeLogical would make (every other field back
  // to its default), in place: the evaluator writes an operator's result over its left operand.
  void AssignInteger(int64_t value);
  void AssignReal(double value, FormulaValueType kind = FormulaValueType::Real);
  void AssignLogical(bool value);

  // Fills the value from the cell; leaves the reference context alone. withFormula: a formula
  // cell whose value is of a number kind reads as its formula text (FormulaText).
  void SetFromCell(IFormulaCell& cell, bool withFormula);
  void SetReferenceContext(IFormulaContext* context, const CellAddress& base);
  // A Range over exactly one cell becomes that cell's value (Empty, Text, Integer or the
  // number kind) and takes the given context; answers true. Anything else: false, unchanged.
  bool ResolveRange(IFormulaContext* context, const CellAddress& base);

  // Conversions; false when there is no such conversion (the out-value is then unspecified).
  // A single-cell Range with a reference context converts its cell's value; a text never
  // converts to a number.
  bool GetScalarType(FormulaValueType& type) const;
  bool ToDouble(double& out) const;
  bool ToInt64(int64_t& out) const;
  bool ToInt32(int32_t& out) const;
  bool ToText(std::u16string& out) const;

  // Fields, in the order of the value's layout. Only the one named by valueType is meaningful.
  FormulaValueType valueType = FormulaValueType::Empty;
  std::u16string textValue;
  double realValue = 0.0;
  int64_t integerValue = 0;
  bool logicalValue = false;
  Ptr<IFormulaRangeSet> rangeSet;
  EErrorValue errorCode = EErrorValue::NoError;
  IFormulaContext* context = nullptr;  // borrowed
  CellAddress baseCell{0, 0, 0};

 private:
  // The referenced cell of a single-cell Range with a context; null otherwise.
  Ptr<IFormulaCell> ReferencedCell() const;
  // Every field but the type back to its default.
  void ClearFields();
};

// Whether truncating the value toward zero gives a 64-bit integer: false for NaN and for values
// outside [-2^63, 2^63).
bool FitsInt64(double value);
// Truncation toward zero as the conversions do it: NaN and values outside the 64-bit range give
// the smallest 64-bit integer.
int64_t TruncateToInt64(double value);

}  // namespace sheet::formula
