/*
 * Answers ISBLANK by fetching the one referenced cell from the context and negating whether it has
 * a value.
 */
#include "formula/functions/reference_functions.h"

namespace sheet::formula::functions {

EErrorValue CIsBlankFunctionPlugin::Evaluate(IFormulaContext* context,
                                             const CellAddress& formulaCell, FormulaValue& result,
                                             ArgumentList& arguments) {
  // The order counts: each test guards the dereferences after it.
  if (arguments.empty() || !arguments[0].Is(FormulaValueType::Range) || !arguments[0].rangeSet ||
      !arguments[0].rangeSet->IsSingleCell() || context == nullptr) {
    return EErrorValue::ErrorForm;
  }
  Ptr<IFormulaCell> cell =
      context->GetCellData(arguments[0].rangeSet->GetFirstAddress(formulaCell));
  // A null cell gives an error, not TRUE, and leaves result unwritten.
  if (!cell) return EErrorValue::ErrorForm;
  result = FormulaValue::MakeLogical(!cell->HasValue());
  return EErrorValue::NoError;
}

}  // namespace sheet::formula::functions
