// CValueCell: one formula value seen as a cell, so that code written for cells (the aggregates,
// the logical tests) also takes the plain values of arguments and conditions. It holds a full
// copy of the value and answers every read from it: the kind is the value's scalar type (a
// single-cell Range takes its cell's kind, while the reads return the Range's own empty fields)
// and it never has a formula. Short-lived: made for one argument or test and released at once.
#pragma once

#include "formula/formula_cell.h"
#include "formula/formula_value.h"

namespace sheet::formula {

class CValueCell final : public CReferenceCountImpl<IFormulaCell> {
 public:
  explicit CValueCell(FormulaValue value);

  int32_t GetValueType() override;
  double GetNumber() override;
  int64_t GetInteger() override;
  std::u16string GetText() override;
  bool HasValue() override;
  bool HasFormula() override { return false; }
  std::u16string GetFormulaText() override { return {}; }
  bool IsError() override;
  EErrorValue GetErrorCode() override;
  bool NeedsCalculation() override { return false; }
  bool IsText() override;
  bool IsNumeric() override;
  bool IsFalse() override;

  const FormulaValue& Value() const { return value_; }

 private:
  FormulaValue value_;
};

}  // namespace sheet::formula
