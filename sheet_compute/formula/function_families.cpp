/*
 * Carries the argument handling that families of formula functions share, so that a concrete
 * function supplies only its calculation. The Evaluate methods check the arguments, fetch
 * referenced cells through the context, and pass plain numbers or text to the function's hook;
 * failures come back as error codes. The aggregates instead feed every argument into running
 * values kept in the object, which must be reset before each fold and are turned into a result at
 * the end. The free routines at the bottom read an argument as a value or text without reporting
 * an error code.
 */
#include "formula/function_families.h"

#include "formula/formula_error.h"
#include "formula/value_cell.h"

namespace sheet::formula {

namespace {
// The constructor keeps a reference to the row found here, so an id without a row has to stop
// construction; the dereference relies on the throw not returning.
const FunctionInfo& InfoOf(CAFId id) {
  const FunctionInfo* info = FindFunctionInfo(id);
  if (info == nullptr) ThrowFormulaError(u"Function plugin without table row");
  return *info;
}
}  // namespace

CFunctionPlugin::CFunctionPlugin(CAFId id) : info_(InfoOf(id)) {}

EErrorValue ReadReferencedCell(IFormulaContext* context, const CellAddress& formulaCell,
                               const FormulaValue& argument, Ptr<IFormulaCell>& cell,
                               bool firstOfSeveral) {
  // Cleared first so that a caller's earlier cell cannot survive a failed read. A missing or
  // multi-cell range set is reported before the context is looked at, so it gives ErrorRef even
  // when the context is null.
  cell.reset();
  if (!argument.rangeSet) return EErrorValue::ErrorRef;
  if (!firstOfSeveral && !argument.rangeSet->IsSingleCell()) return EErrorValue::ErrorRef;
  if (context != nullptr) {
    cell = context->GetCellData(argument.rangeSet->GetFirstAddress(formulaCell));
  }
  return cell ? EErrorValue::NoError : EErrorValue::ErrorForm;
}

namespace {
// ReadReferencedCell with the cell's value read at once (no cell object): its kind as
// `cell->HasValue() ? cell->ReadValue(number, integer) : 0` gives it.
EErrorValue ReadReferencedValue(IFormulaContext* context, const CellAddress& formulaCell,
                                const FormulaValue& argument, int32_t& kind, double& number,
                                int64_t& integer) {
  if (!argument.rangeSet || !argument.rangeSet->IsSingleCell()) return EErrorValue::ErrorRef;
  CellValueRead read;
  if (context == nullptr ||
      !context->ReadValueOf(argument.rangeSet->GetFirstAddress(formulaCell), read)) {
    return EErrorValue::ErrorForm;
  }
  // A cell without a value is reported as kind 0 whatever kind the read carries. The number and
  // integer are copied regardless, so callers must choose between them by kind.
  kind = read.hasValue ? read.kind : 0;
  number = read.number;
  integer = read.integer;
  return EErrorValue::NoError;
}
}  // namespace

// ---------------------------------------------------------------- single number

EErrorValue CSingleNumberFunctionPlugin::Evaluate(IFormulaContext* context,
                                                  const CellAddress& formulaCell,
                                                  FormulaValue& result, ArgumentList& arguments) {
  if (arguments.empty()) return EErrorValue::ErrorForm;
  const FormulaValue& argument = arguments.front();
  // Date and time values passed directly are accepted here, but a referenced cell must be of kind
  // 2, 3 or 0 further down: a direct DateTime of 43831.5 is evaluated, while a reference to a date
  // cell of kind 4 gives ErrorForm.
  if (IsNumberKind(argument.valueType)) return EvaluateReal(result, argument.realValue);
  if (argument.Is(FormulaValueType::Integer)) return EvaluateInteger(result, argument.integerValue);
  if (!argument.Is(FormulaValueType::Range)) return EErrorValue::ErrorForm;
  int32_t kind = 0;
  double number = 0;
  int64_t integer = 0;
  if (EErrorValue code = ReadReferencedValue(context, formulaCell, argument, kind, number, integer);
      code != EErrorValue::NoError) {
    return code;
  }
  if (kind == 2) return EvaluateInteger(result, integer);
  if (kind == 3) return EvaluateReal(result, number);
  // An empty cell takes the integer path, so a function that overrides EvaluateInteger sees it
  // there as 0.
  if (kind == 0) return EvaluateInteger(result, 0);
  return EErrorValue::ErrorForm;
}

EErrorValue CSingleNumberFunctionPlugin::EvaluateInteger(FormulaValue& result, int64_t value) {
  // A double holds integers exactly only up to 2^53 in magnitude; a function that needs larger
  // values exact has to override this method.
  return EvaluateReal(result, static_cast<double>(value));
}

// ---------------------------------------------------------------- two numbers

namespace {
// Turns one argument into a double and records whether it was an integer, which the caller needs
// for its truncation rule. On an error code the content of out is not to be used.
EErrorValue NumberArgument(IFormulaContext* context, const CellAddress& formulaCell,
                           const FormulaValue& argument, double& out, bool& fromInteger) {
  fromInteger = false;
  if (IsNumberKind(argument.valueType)) {
    out = argument.realValue;
    return EErrorValue::NoError;
  }
  if (argument.Is(FormulaValueType::Integer)) {
    out = static_cast<double>(argument.integerValue);
    fromInteger = true;
    return EErrorValue::NoError;
  }
  if (!argument.Is(FormulaValueType::Range)) return EErrorValue::ErrorForm;
  int32_t kind = 0;
  double number = 0;
  int64_t integer = 0;
  if (EErrorValue code = ReadReferencedValue(context, formulaCell, argument, kind, number, integer);
      code != EErrorValue::NoError) {
    return code;
  }
  if (kind == 2) {
    out = static_cast<double>(integer);
    fromInteger = true;
    return EErrorValue::NoError;
  }
  // Unlike the single-number family, an empty cell is an error here and does not count as 0.
  if (kind == 0 || kind == 1) return EErrorValue::ErrorValue;
  if (kind <= 7) {
    out = number;
    return EErrorValue::NoError;
  }
  // Kinds beyond the date and time kinds carry no number of ReadValue: read it on its own.
  Ptr<IFormulaCell> cell;
  if (EErrorValue code = ReadReferencedCell(context, formulaCell, argument, cell);
      code != EErrorValue::NoError) {
    return code;
  }
  out = cell->GetNumber();
  return EErrorValue::NoError;
}
}  // namespace

// Argument 0 is converted completely before argument 1, so when both are bad the code of the first
// is returned. Arguments after the second are ignored.
EErrorValue CTwoNumberFunctionPlugin::Evaluate(IFormulaContext* context,
                                               const CellAddress& formulaCell, FormulaValue& result,
                                               ArgumentList& arguments) {
  if (arguments.size() < 2) return EErrorValue::ErrorForm;
  double x = 0, y = 0;
  bool xInteger = false, yInteger = false;
  if (EErrorValue code = NumberArgument(context, formulaCell, arguments[0], x, xInteger);
      code != EErrorValue::NoError) {
    return code;
  }
  if (EErrorValue code = NumberArgument(context, formulaCell, arguments[1], y, yInteger);
      code != EErrorValue::NoError) {
    return code;
  }
  const EErrorValue code = Compute(result, x, y);
  // Two integers give an integer: if Compute writes 3.5 for the pair 7 and 2, the result becomes
  // Integer 3. With 7.0 as a Real it stays 3.5. A result that has no integer conversion, such as
  // an error value, is left as Compute wrote it, and the code from Compute is returned either way.
  if (xInteger && yInteger && TruncatesIntegerPairs()) {
    int64_t truncated = 0;
    if (result.ToInt64(truncated)) result = FormulaValue::MakeInteger(truncated);
  }
  return code;
}

// ---------------------------------------------------------------- aggregates

EErrorValue CSingleRangeIteratorFunctionPlugin::Evaluate(IFormulaContext* context,
                                                         const CellAddress& formulaCell,
                                                         FormulaValue& result,
                                                         ArgumentList& arguments) {
  // Comparing row addresses, not just ids, keeps out a plug-in built on a row of its own whose id
  // also occurs in the table; sharing by id would otherwise mix up two different folds. Such a
  // plug-in takes the ordinary path below.
  if (arguments.size() == 1 && context != nullptr && FoldsValues() &&
      arguments.front().Is(FormulaValueType::Range) && arguments.front().rangeSet &&
      FindFunctionInfo(GetId()) == &Info()) {
    // One range and nothing else, folded by a function of the table (its id names the fold): a
    // fold of the range's values alone, which the context may share between formulas that fold
    // the same cells.
    struct Fold final : IRangeFold {
      // Keeps references to the arguments and the formula cell of the running Evaluate call, so
      // the object must not be used after that call returns.
      Fold(CSingleRangeIteratorFunctionPlugin& plugin, IFormulaContext* context,
           const CellAddress& formulaCell, const FormulaValue& argument)
          : plugin(plugin), context(context), formulaCell(formulaCell), argument(argument) {}
      EErrorValue Run(FormulaValue& result) override {
        // The reset belongs inside Run because this branch skips the one below; each run therefore
        // starts from clean running values.
        plugin.ResetState();
        // The code is dropped on purpose, here and in the loop below: an error ends only the walk
        // of its own argument, and GetAggregateResult decides the outcome from the running values.
        plugin.AccumulateArgument(context, formulaCell, argument);
        plugin.iterator_.reset();
        plugin.readingReference_ = false;
        return plugin.GetAggregateResult(result);
      }
      CSingleRangeIteratorFunctionPlugin& plugin;
      IFormulaContext* context;
      const CellAddress& formulaCell;
      const FormulaValue& argument;
    } fold(*this, context, formulaCell, arguments.front());
    return context->FoldRange(static_cast<int32_t>(GetId()), *arguments.front().rangeSet,
                              formulaCell, result, fold);
  }
  ResetState();
  if (arguments.empty()) return EErrorValue::ErrorForm;
  for (const FormulaValue& argument : arguments) {
    AccumulateArgument(context, formulaCell, argument);
    // AccumulateArgument creates an iterator only when none is set, so one left over would make
    // the next Range argument walk the previous reference. Clearing the flag lets a following
    // plain argument be recognised as not coming from a reference.
    iterator_.reset();
    readingReference_ = false;
  }
  return GetAggregateResult(result);
}

void CSingleRangeIteratorFunctionPlugin::ResetState() {
  iterator_.reset();
  readingReference_ = false;
  count_ = 0;
  ResetAccumulators();
}

// Wraps a plain argument in a value cell so that Accumulate has one input type, and walks a
// reference cell by cell. A Range without a range set, context or iterator gives ErrorForm and
// folds nothing.
EErrorValue CSingleRangeIteratorFunctionPlugin::AccumulateArgument(IFormulaContext* context,
                                                                   const CellAddress& formulaCell,
                                                                   const FormulaValue& argument) {
  if (!argument.Is(FormulaValueType::Range)) {
    Ptr<CValueCell> cell = MakeRef<CValueCell>(argument);
    return Accumulate(*cell);
  }
  if (!iterator_ && argument.rangeSet && context != nullptr) {
    iterator_ = context->CreateRangeIterator(*argument.rangeSet, formulaCell);
  }
  if (!iterator_) return EErrorValue::ErrorForm;
  readingReference_ = true;
  // Folds each cell in until one answers other than InProgress.
  struct Folder final : IFormulaCellVisitor {
    explicit Folder(CSingleRangeIteratorFunctionPlugin& plugin) : plugin(plugin) {}
    bool Visit(IFormulaCell* cell) override {
      code = cell != nullptr ? plugin.Accumulate(*cell) : plugin.AccumulateNoCell();
      return code == EErrorValue::InProgress;
    }
    bool TakesValues() const override { return plugin.FoldsValues(); }
    // Answers how many values were taken before the fold ended. The value that ended it has been
    // accumulated but is not counted: if the third of five ends the walk, the answer is 2. Only a
    // full count means that the walk goes on.
    size_t VisitValues(std::span<const CellValueRead> values) override {
      for (size_t i = 0; i < values.size(); ++i) {
        code = plugin.AccumulateValue(values[i]);
        if (code != EErrorValue::InProgress) return i;
      }
      return values.size();
    }
    int64_t VisitBlanks(IFormulaCell& blank, int64_t count) override {
      return plugin.AccumulateBlanks(blank, count, code);
    }
    CSingleRangeIteratorFunctionPlugin& plugin;
    // Starts as NoError so that a walk that visits nothing counts as having run through.
    EErrorValue code = EErrorValue::NoError;
  } folder(*this);
  context->ForEachCell(*iterator_, folder);
  return folder.code == EErrorValue::InProgress ? EErrorValue::NoError : folder.code;
}

// Folds a run of blanks without visiting each one. The first goes through Accumulate, and its
// effect on count_ is multiplied for the rest: with five blanks, a fold that counts blanks adds 1
// and then 1 * 4, and one that skips them adds 0. If the first blank ends the walk, the answer is
// 0 and code says why.
int64_t CSingleRangeIteratorFunctionPlugin::AccumulateBlanks(IFormulaCell& blank, int64_t count,
                                                             EErrorValue& code) {
  if (count <= 0) return 0;
  const int64_t before = count_;
  code = Accumulate(blank);
  if (code != EErrorValue::InProgress) return 0;
  count_ += (count_ - before) * (count - 1);
  return count;
}

// ---------------------------------------------------------------- single string

EErrorValue CSingleStringFunctionPlugin::Evaluate(IFormulaContext* context,
                                                  const CellAddress& formulaCell,
                                                  FormulaValue& result, ArgumentList& arguments) {
  if (arguments.empty()) return EErrorValue::ErrorForm;
  const FormulaValue& argument = arguments.front();
  // Only text is accepted directly. A plain Integer argument gives ErrorForm, although a reference
  // to a cell holding the same integer is converted to text below.
  if (argument.Is(FormulaValueType::Text)) return Compute(result, argument.textValue, true);
  if (!argument.Is(FormulaValueType::Range)) return EErrorValue::ErrorForm;
  // A text argument naming several cells reads the first of them.
  Ptr<IFormulaCell> cell;
  if (EErrorValue code =
          ReadReferencedCell(context, formulaCell, argument, cell, /*firstOfSeveral=*/true);
      code != EErrorValue::NoError) {
    return code;
  }
  const int32_t kind = CellValueKind(*cell);
  std::u16string text;
  switch (kind) {
    case 0:
      // The false flag lets a function tell an empty cell from a cell that holds an empty text,
      // since both arrive as an empty string.
      return Compute(result, std::u16string(), false);
    case 1:
      return Compute(result, cell->GetText(), true);
    case 2:
      FormulaValue::MakeInteger(cell->GetInteger()).ToText(text);
      return Compute(result, text, true);
    case 3:
      // Uses the value type's own number text, so a cell holding the real 100000000 arrives as
      // "1e+08". Date and time kinds fall to the default and give ErrorForm.
      FormulaValue::MakeReal(cell->GetNumber()).ToText(text);
      return Compute(result, text, true);
    default:
      return EErrorValue::ErrorForm;
  }
}

// ---------------------------------------------------------------- shared argument routines

FormulaValue ReadCellAsValue(IFormulaContext* context, const CellAddress& formulaCell,
                             const FormulaValue& argument) {
  if (!argument.Is(FormulaValueType::Range)) return argument;
  Ptr<IFormulaCell> cell;
  if (argument.rangeSet && context != nullptr) {
    cell = context->GetCellData(argument.rangeSet->GetFirstAddress(formulaCell));
  }
  // Covers a Range without a range set, a null context and an address without a cell object alike,
  // so callers cannot tell these apart from a real FALSE.
  if (!cell) return FormulaValue::MakeLogical(false);
  FormulaValue value;
  // With the flag false, a cell with the formula =1+2 reads as 3, not as its formula text.
  value.SetFromCell(*cell, false);
  return value;
}

std::u16string GetTextArgument(IFormulaContext* context, const CellAddress& formulaCell,
                               const FormulaValue& argument) {
  std::u16string text;
  // A failed ToText leaves its output unspecified, so the text is cleared explicitly. An address
  // without a cell object does not end up here as empty: it reads as logical FALSE, whose text is
  // "FALSE".
  if (!ReadCellAsValue(context, formulaCell, argument).ToText(text)) text.clear();
  return text;
}

// The comparison is exact, so "A" and "a" differ; a function that ignores case must fold both
// texts beforehand.
bool TextEquals(std::u16string_view a, std::u16string_view b) { return a == b; }

}  // namespace sheet::formula
