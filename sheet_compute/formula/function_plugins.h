// The registry's creation path for the plug-ins of the function table, and PARENTHESIS, the one
// plug-in that belongs to the formula language itself. Every other function's class lives in
// formula/functions/; the table's rows name the classes.
#pragma once

#include "formula/function_families.h"

namespace sheet::formula {

// PARENTHESIS, the call that the parser makes for a parenthesised expression. It displays
// without a name, so the call reads as a bare parenthesised expression.
class CParenthesisFunctionPlugin final : public CExpressionFunctionPlugin {
 public:
  using CExpressionFunctionPlugin::CExpressionFunctionPlugin;
  CParenthesisFunctionPlugin() : CExpressionFunctionPlugin(kParenthesisId) {}
  std::u16string_view GetDisplayName() override { return {}; }
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
};

// A new plug-in object for a function of the table, made by its row's creator (one reference
// held by the result); null for an identifier outside the table.
Ptr<IFunctionPlugin> CreateFunctionPlugin(CAFId id);

}  // namespace sheet::formula
