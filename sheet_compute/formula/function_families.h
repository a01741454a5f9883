// The base classes of the function plug-ins: the table-driven common part and the families
// whose members share their argument checks and conversions.
//
// A function whose own computation is not built yet answers kNotBuiltStatus from the family
// hook (or from Evaluate); its identity, counts, hint and category already answer as the
// function table says.
#pragma once

#include <string>

#include "formula/function_plugin.h"
#include "formula/function_table.h"

namespace sheet::formula {

// The status of a function whose computation is not built: "#FUNC!".
inline constexpr EErrorValue kNotBuiltStatus = EErrorValue::ErrorFunc;

class CFunctionPlugin : public CReferenceCountImpl<IFunctionPlugin> {
 public:
  // id must be a row of the function table.
  explicit CFunctionPlugin(CAFId id);
  // A function outside the table (tests, host extensions); the row must outlive the object.
  explicit CFunctionPlugin(const FunctionInfo& info) : info_(info) {}

  CAFId GetId() override { return info_.id; }
  std::u16string_view GetName() override { return info_.name; }
  std::u16string_view GetDisplayName() override { return info_.name; }
  int32_t GetArgumentCount() override { return info_.count; }
  int32_t GetMinArguments() override { return info_.min; }
  int32_t GetMaxArguments() override { return info_.max; }
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
  void ResetState() override {}
  std::u16string_view GetArgumentHint() override { return info_.hint; }
  int32_t GetCategory() override { return static_cast<int32_t>(info_.category); }
  bool IsAggregate() override { return false; }

  const FunctionInfo& Info() const { return info_; }

 private:
  const FunctionInfo& info_;
};

// FALSE, TRUE, PI, RAND: Evaluate ignores the arguments and writes the constant.
class CNoParameterFunctionPlugin : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
};

// One number: argument 0 as a Real, date-time or Integer value, or one referenced cell of
// kind 2, 3 or none (read as the integer 0); anything else is "#FORM!", a reference to several
// cells "#REF!".
class CSingleNumberFunctionPlugin : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
  // Converts to double and calls EvaluateReal unless a function has an integer form.
  virtual EErrorValue EvaluateInteger(FormulaValue& result, int64_t value);
  virtual EErrorValue EvaluateReal(FormulaValue& result, double value);
};

// Two numbers: arguments 0 and 1 each become a double (a referenced text or empty cell is
// "#VALUE!"); when both came from integers the result becomes an Integer (truncated).
class CTwoNumberFunctionPlugin : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
  virtual EErrorValue Compute(FormulaValue& result, double x, double y);
};

// COLUMN, COLUMNS, ISBLANK, ROW, ROWS: each has its own Evaluate.
class CSingleRangeFunctionPlugin : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
};

// The aggregates: every argument is folded in, a scalar as one fake cell and a reference cell
// by cell; Accumulate answers InProgress for "next cell please", NoError when the result is
// decided, else an error.
class CSingleRangeIteratorFunctionPlugin : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  bool IsAggregate() override { return true; }
  // No argument: "#FORM!". Every argument is folded in (an error ends only the walk of its own
  // argument); the result is GetAggregateResult after the last one.
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
  // Releases the iterator; functions with accumulators reset them and call this too.
  void ResetState() override;
  // One argument: a plain value as one fake cell, a reference cell by cell.
  EErrorValue AccumulateArgument(IFormulaContext* context, const CellAddress& formulaCell,
                                 FormulaValue& result, const FormulaValue& argument);
  virtual EErrorValue Accumulate(IFormulaCell& cell);
  // A referenced address without a cell object; skipped unless a function says otherwise.
  virtual EErrorValue AccumulateNoCell() { return EErrorValue::InProgress; }
  // Writes the result from the running values without changing them.
  virtual EErrorValue GetAggregateResult(FormulaValue& result);

 protected:
  Ptr<IFormulaRangeIterator> iterator_;  // the reference being walked; null between calls
};

// One text: a Text argument, or one referenced cell read as text (numbers of cells as their
// text, an empty cell as an absent text); anything else, numbers included, is "#FORM!".
class CSingleStringFunctionPlugin : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
  virtual EErrorValue Compute(FormulaValue& result, const std::u16string& text, bool present);
};

// ISERR ... T and PARENTHESIS: each has its own Evaluate.
class CExpressionFunctionPlugin : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
};

// Reads the one cell that a Range argument names: "#REF!" when the range set is not a single
// cell, "#FORM!" when the context gives no cell object. On NoError `cell` holds the cell.
EErrorValue ReadReferencedCell(IFormulaContext* context, const CellAddress& formulaCell,
                               const FormulaValue& argument, Ptr<IFormulaCell>& cell);

// The first cell of a Range argument (any size) as a value (SetFromCell with the formula
// flag); Logical FALSE when there is no cell object. Any other argument is returned as is.
FormulaValue ReadCellAsValue(IFormulaContext* context, const CellAddress& formulaCell,
                             const FormulaValue& argument);
// ToText of ReadCellAsValue; empty when the conversion fails.
std::u16string GetTextArgument(IFormulaContext* context, const CellAddress& formulaCell,
                               const FormulaValue& argument);
// Same length and same UTF-16 units.
bool TextEquals(std::u16string_view a, std::u16string_view b);

}  // namespace sheet::formula
