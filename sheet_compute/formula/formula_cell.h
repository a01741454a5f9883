// IFormulaCell: the read side of one cell as the formula engine sees it.
//
// The store's one-cell object implements it over a stored cell; CValueCell implements it over a
// plain FormulaValue, so code written for cells also takes values. Objects are counted and
// handed out with one reference; they are short-lived (made for one read, released at once)
// and must not be kept across changes of the store.
#pragma once

#include <cstdint>
#include <string>

#include "formula/counted.h"
#include "formula/formula_status.h"

namespace sheet::formula {

class IFormulaCell : public IReferenceCount {
 public:
  // The 4-bit value kind: 0 none, 1 text (also the text of an error value), 2 integer,
  // 3 number, 4 to 7 date and time kinds.
  virtual int32_t GetValueType() = 0;
  // GetValueType together with the cell's number: the integer of kind 2 or the number of kinds 3
  // to 7 (the other out-value is left alone). Evaluation reads referenced cells through it. The
  // default asks the single reads in turn; a store can answer it with one read of the cell.
  virtual int32_t ReadValue(double& number, int64_t& integer) {
    const int32_t kind = GetValueType();
    if (kind == 2) {
      integer = GetInteger();
    } else if (kind >= 3 && kind <= 7) {
      number = GetNumber();
    }
    return kind;
  }
  virtual double GetNumber() = 0;
  virtual int64_t GetInteger() = 0;
  virtual std::u16string GetText() = 0;
  virtual bool HasValue() = 0;
  virtual bool HasFormula() = 0;
  // The text of the cell's formula entry as the store keeps it (the stored form, functions as
  // FUNC[id] and references in bracket form); empty when the cell has no formula.
  virtual std::u16string GetFormulaText() = 0;
  virtual bool IsError() = 0;
  virtual EErrorValue GetErrorCode() = 0;
  virtual bool NeedsCalculation() = 0;
  virtual bool IsText() = 0;
  virtual bool IsNumeric() = 0;
  // Truth of the cell as the logical functions take it.
  virtual bool IsFalse() = 0;

 protected:
  virtual ~IFormulaCell() = default;
};

}  // namespace sheet::formula
