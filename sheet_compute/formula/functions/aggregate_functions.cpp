/*
 * Folds one value per call into AND or OR: InProgress asks for the next value, Decide settles the
 * result, and ErrorForm refuses the value.
 */
#include "formula/functions/aggregate_functions.h"

namespace sheet::formula::functions {

EErrorValue CAndFunctionPlugin::Accumulate(IFormulaCell& cell) {
  const int32_t kind = cell.GetValueType();
  // Counted before the text is checked, so AND over the text "maybe" alone has count_ 1 and
  // answers TRUE, not "#VALUE!".
  ++count_;
  bool isFalse = false;
  if (kind == 1) {
    const std::u16string text = cell.GetText();
    if (text == u"FALSE") {
      isFalse = true;
    } else if (text != u"TRUE") {
      return EErrorValue::ErrorForm;
    }
  } else if (kind == 2) {
    isFalse = cell.GetInteger() == 0;
  } else if (kind == 0 && ReadingReference()) {
    isFalse = false;  // a stored cell without a value reads as the largest number
  } else {
    isFalse = cell.GetNumber() == 0.0;
  }
  return isFalse ? Decide() : EErrorValue::InProgress;
}

EErrorValue COrFunctionPlugin::Accumulate(IFormulaCell& cell) {
  // Leaves before counting: OR over the number 1 alone keeps count_ at 0 and answers "#VALUE!".
  if (cell.GetValueType() != 1) return EErrorValue::ErrorForm;
  ++count_;
  const std::u16string text = cell.GetText();
  if (text == u"FALSE") return EErrorValue::InProgress;
  if (text != u"TRUE") return EErrorValue::ErrorForm;
  return Decide();
}

}  // namespace sheet::formula::functions
