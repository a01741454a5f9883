// The base classes of the function plug-ins: the table-driven common part and the families
// whose members share their argument checks and conversions. A function class derives from
// one of them and supplies its family's hook (or its own Evaluate).
#pragma once

#include <string>

#include "formula/function_plugin.h"
#include "formula/function_table.h"

namespace sheet::formula {

class CFunctionPlugin : public CReferenceCountImpl<IFunctionPlugin> {
 public:
  // Answers the given row, which must outlive the object: a row of the function table (its
  // creator builds the plug-in so) or a function outside it (tests, host extensions).
  explicit CFunctionPlugin(const FunctionInfo& info) : info_(info) {}
  // id must be a row of the function table.
  explicit CFunctionPlugin(CAFId id);

  CAFId GetId() override { return info_.id; }
  std::u16string_view GetName() override { return info_.name; }
  std::u16string_view GetDisplayName() override { return info_.name; }
  int32_t GetArgumentCount() override { return info_.count; }
  int32_t GetMinArguments() override { return info_.min; }
  int32_t GetMaxArguments() override { return info_.max; }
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
  virtual EErrorValue EvaluateReal(FormulaValue& result, double value) = 0;
};

// Two numbers: arguments 0 and 1 each become a double (a referenced text or empty cell is
// "#VALUE!"); when both came from integers the result becomes an Integer (truncated), unless
// the function keeps its real result.
class CTwoNumberFunctionPlugin : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) final;
  virtual EErrorValue Compute(FormulaValue& result, double x, double y) = 0;

 protected:
  // False for a function whose result of two integers must stay as Compute wrote it.
  virtual bool TruncatesIntegerPairs() const { return true; }
};

// COLUMN, COLUMNS, ISBLANK, ROW, ROWS: each has its own Evaluate.
class CSingleRangeFunctionPlugin : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
};

// The aggregates: every argument, a plain value or every cell of a reference, is folded into one
// result within one call. Accumulate answers InProgress for "next cell please", NoError when the
// result is decided (the rest of that argument is not read), else an error, which ends only the
// walk of its own argument. The running values live in the object for one call.
class CSingleRangeIteratorFunctionPlugin : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  bool IsAggregate() override { return true; }
  // Starts from the reset state. No argument: "#FORM!". Otherwise every argument is folded in
  // and the result is GetAggregateResult after the last one.
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) final;
  // Releases the iterator, clears the count and calls ResetAccumulators. A function that
  // overrides it calls this too.
  void ResetState() override;
  // Takes one cell: a plain argument comes as a value cell, a reference's cells as stored cells.
  virtual EErrorValue Accumulate(IFormulaCell& cell) = 0;
  // True for a fold whose Accumulate reads nothing of a cell but ReadValue and HasValue: it then
  // takes a referenced cell's read through AccumulateValue as well, which answers exactly what
  // Accumulate answers for a cell with that read.
  virtual bool FoldsValues() const { return false; }
  virtual EErrorValue AccumulateValue(const CellValueRead& value) {
    (void)value;
    return EErrorValue::ErrorForm;
  }
  // Writes the result from the running values without changing them.
  virtual EErrorValue GetAggregateResult(FormulaValue& result) = 0;
  // Takes `count` stored cells in a row that hold nothing, each read as `blank`; answers how
  // many it took (all of them unless one ended the walk, whose code is then in `code`). The
  // default takes the first through Accumulate and lets each further one add to the count of
  // values what the first added: a fold whose Accumulate changes more than that count for a
  // cell without a value overrides it.
  virtual int64_t AccumulateBlanks(IFormulaCell& blank, int64_t count, EErrorValue& code);

 protected:
  // Sets the function's running values back to their starting values.
  virtual void ResetAccumulators() {}
  // A referenced address without a cell object; skipped unless a function says otherwise.
  virtual EErrorValue AccumulateNoCell() { return EErrorValue::InProgress; }
  // True while the cell handed to Accumulate comes from a reference (a stored cell).
  bool ReadingReference() const { return readingReference_; }

  int64_t count_ = 0;  // values taken

 private:
  // Folds in one argument; answers the code that ended its walk (NoError when it ran through).
  EErrorValue AccumulateArgument(IFormulaContext* context, const CellAddress& formulaCell,
                                 const FormulaValue& argument);

  Ptr<IFormulaRangeIterator> iterator_;  // the reference being walked; null between arguments
  bool readingReference_ = false;
};

// One text: a Text argument, or one referenced cell read as text (numbers of cells as their
// text, an empty cell as an absent text); anything else, numbers included, is "#FORM!".
class CSingleStringFunctionPlugin : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
  virtual EErrorValue Compute(FormulaValue& result, const std::u16string& text, bool present) = 0;
};

// ISERR ... T and PARENTHESIS: each has its own Evaluate.
class CExpressionFunctionPlugin : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
};

// The value kind of a cell (0 no value, 1 text, 2 integer, 3 number, 4 to 7 date and time).
inline int32_t CellValueKind(IFormulaCell& cell) {
  return cell.HasValue() ? cell.GetValueType() : 0;
}

// Reads the one cell that a Range argument names: "#REF!" when the range set is not a single
// cell (unless `firstOfSeveral` lets a range of several cells stand for its first cell),
// "#FORM!" when the context gives no cell object. On NoError `cell` holds the cell.
EErrorValue ReadReferencedCell(IFormulaContext* context, const CellAddress& formulaCell,
                               const FormulaValue& argument, Ptr<IFormulaCell>& cell,
                               bool firstOfSeveral = false);

// For a Range argument (of any size), the value of its first cell: Empty, Text, Integer or the
// number kind. A formula cell gives its computed value, never its formula text. Logical FALSE
// when the address has no cell object. Any other argument is returned as it is.
FormulaValue ReadCellAsValue(IFormulaContext* context, const CellAddress& formulaCell,
                             const FormulaValue& argument);
// ToText of ReadCellAsValue; the empty text when there is no such conversion.
std::u16string GetTextArgument(IFormulaContext* context, const CellAddress& formulaCell,
                               const FormulaValue& argument);
// Same length and same UTF-16 units.
bool TextEquals(std::u16string_view a, std::u16string_view b);

}  // namespace sheet::formula
