/*
 * Resolves a reference argument against the formula's own cell and reads its first address, as a
 * value, a text or the cell itself; the text reading builds on the value reading.
 */
#include "formula/functions/argument_values.h"

namespace sheet::formula::functions {

FormulaValue ReadArgumentValue(IFormulaContext* context, const CellAddress& formulaCell,
                               const FormulaValue& argument) {
  if (!argument.Is(FormulaValueType::Range)) return argument;
  Ptr<IFormulaCell> cell;
  if (argument.rangeSet && context != nullptr) {
    cell = context->GetCellData(argument.rangeSet->GetFirstAddress(formulaCell));
  }
  // Reached for a null context or a range without a range set too, not just for an address without
  // a cell.
  if (!cell) return FormulaValue::MakeLogical(false);
  FormulaValue value;
  value.SetFromCell(*cell, false);
  return value;
}

std::u16string ReadArgumentText(IFormulaContext* context, const CellAddress& formulaCell,
                                const FormulaValue& argument) {
  std::u16string text;
  if (!ReadArgumentValue(context, formulaCell, argument).ToText(text)) text.clear();
  return text;
}

EErrorValue ReadSingleCell(IFormulaContext* context, const CellAddress& formulaCell,
                           const FormulaValue& argument, Ptr<IFormulaCell>& cell) {
  // Cleared first, so a cell from an earlier read does not outlive an error return or a null
  // context.
  cell.reset();
  if (!argument.Is(FormulaValueType::Range)) return EErrorValue::ErrorForm;
  if (!argument.rangeSet || !argument.rangeSet->IsSingleCell()) return EErrorValue::ErrorRef;
  if (context != nullptr) {
    cell = context->GetCellData(argument.rangeSet->GetFirstAddress(formulaCell));
  }
  return EErrorValue::NoError;
}

}  // namespace sheet::formula::functions
