// The criterion test of COUNTIF and SUMIF: whether one cell matches a criterion value.
//
// A text cell matches a criterion whose text equals the cell's text exactly (case-sensitive;
// operators are not read). A numeric cell is compared with a criterion text read as an optional
// operator ("<>", ">=", "<=", ">", "<", else equality) and a number (0 when none can be read),
// or with the number of any other criterion. A cell without a value never matches.
#pragma once

#include <string>

#include "formula/formula_cell.h"
#include "formula/formula_value.h"
#include "formula/functions/text_reading_conventions.h"

namespace sheet::formula::functions {

class CriterionTest {
 public:
  // Reads the criterion once (a reference reads its single cell). The number of a criterion
  // text is read in the given conventions.
  CriterionTest(const FormulaValue& criterion, const TextReadingConventions& conventions);

  bool MatchesCriteria(IFormulaCell& cell) const;

  enum class Comparison { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual };
  Comparison GetComparison() const { return comparison_; }
  double GetNumber() const { return number_; }

 private:
  bool hasText_ = false;
  std::u16string text_;
  bool hasNumber_ = false;  // false: no numeric cell matches
  Comparison comparison_ = Comparison::Equal;
  double number_ = 0;
};

}  // namespace sheet::formula::functions
