/*
 * Passes the value of a parenthesised expression through, and makes plug-in objects by looking up
 * the identifier in the function table and calling the creator stored in its row. A reference is
 * resolved to its one cell first, and that cell's kind then decides the result.
 */
#include "formula/function_plugins.h"

#include "formula/function_table.h"

namespace sheet::formula {

EErrorValue CParenthesisFunctionPlugin::Evaluate(IFormulaContext* context,
                                                 const CellAddress& formulaCell,
                                                 FormulaValue& result, ArgumentList& arguments) {
  if (arguments.empty()) return EErrorValue::ErrorForm;
  const FormulaValue& x = arguments.front();
  // The result is rebuilt as a plain real, so a computed date 3 comes out as Real 3 without its
  // date type.
  if (IsNumberKind(x.valueType)) {
    result = FormulaValue::MakeReal(x.realValue);
    return EErrorValue::NoError;
  }
  if (x.Is(FormulaValueType::Integer)) {
    result = FormulaValue::MakeInteger(x.integerValue);
    return EErrorValue::NoError;
  }
  if (x.Is(FormulaValueType::Logical)) {
    result = FormulaValue::MakeLogical(x.logicalValue);
    return EErrorValue::NoError;
  }
  if (!x.Is(FormulaValueType::Range)) return EErrorValue::ErrorForm;
  Ptr<IFormulaCell> cell;
  if (EErrorValue code = ReadReferencedCell(context, formulaCell, x, cell);
      code != EErrorValue::NoError) {
    return code;
  }
  const int32_t kind = CellValueKind(*cell);
  switch (kind) {
    case 0:
      result = FormulaValue::MakeInteger(0);
      return EErrorValue::NoError;
    case 1:
      result = FormulaValue::MakeText(cell->GetText());
      return EErrorValue::NoError;
    case 2:
      result = FormulaValue::MakeInteger(cell->GetInteger());
      return EErrorValue::NoError;
    case 3:
      result = FormulaValue::MakeReal(cell->GetNumber());
      return EErrorValue::NoError;
    // A date cell ends here and is refused, although a computed date passes above.
    default:
      return EErrorValue::ErrorForm;
  }
}

Ptr<IFunctionPlugin> CreateFunctionPlugin(CAFId id) {
  const FunctionInfo* row = FindFunctionInfo(id);
  return row != nullptr ? row->create(*row) : nullptr;
}

}  // namespace sheet::formula
