/*
 * Evaluates functions that choose by a condition, compare two values, classify one value, or
 * reduce it to a number or a text. Arguments arrive already evaluated: a literal is judged by its
 * own kind, while a Range is first resolved to a cell or to that cell's value. A failure is the
 * returned code, whereas an answer is written to the result together with NoError. The IS
 * functions share one Evaluate, which sorts the argument and leaves the verdict to virtual hooks.
 * Nothing is kept between calls.
 */
#include "formula/functions/logical_functions.h"

#include "formula/functions/text_case.h"
#include "formula/value_cell.h"

namespace sheet::formula::functions {

namespace {

// Wraps the value in a temporary cell so that literals follow the truth rule of value cells: 0 and
// empty text are false, but the literal text FALSE is not.
bool ValueIsFalse(const FormulaValue& value) { return MakeRef<CValueCell>(value)->IsFalse(); }

}  // namespace

// Both branches are values by now, so this only selects one of them. An error in the branch not
// taken has no effect.
EErrorValue CIfFunctionPlugin::Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                                        FormulaValue& result, ArgumentList& arguments) {
  if (arguments.size() < 3) return EErrorValue::ErrorForm;
  const FormulaValue& condition = arguments[0];
  bool isTrue = false;
  if (condition.Is(FormulaValueType::Range)) {
    Ptr<IFormulaCell> cell;
    // A reference to several cells ends here with #REF!. The cell pointer is used only after
    // NoError.
    if (EErrorValue code = ReadReferencedCell(context, formulaCell, condition, cell);
        code != EErrorValue::NoError) {
      return code;
    }
    // The referenced cell applies its own rule: an empty cell, a 0 and the text FALSE all select
    // the third argument.
    isTrue = !cell->IsFalse();
  } else if (condition.Is(FormulaValueType::Logical)) {
    isTrue = condition.logicalValue;
  } else {
    isTrue = !ValueIsFalse(condition);
  }
  // The chosen value is copied with its kind, an Error included: IF(FALSE,1,#N/A) returns NoError
  // with #N/A as its result.
  result = arguments[isTrue ? 1 : 2];
  return EErrorValue::NoError;
}

EErrorValue CNotFunctionPlugin::Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                                         FormulaValue& result, ArgumentList& arguments) {
  if (arguments.empty()) return EErrorValue::ErrorForm;
  const FormulaValue& value = arguments[0];
  if (value.Is(FormulaValueType::Logical)) return Logical(result, !value.logicalValue);
  if (!value.Is(FormulaValueType::Range)) return Logical(result, ValueIsFalse(value));
  Ptr<IFormulaCell> cell;
  if (EErrorValue code = ReadReferencedCell(context, formulaCell, value, cell);
      code != EErrorValue::NoError) {
    return code;
  }
  // Kinds 1, 2 and 3 are read as text, integer and number. Text is judged by emptiness alone, so a
  // cell with the text FALSE gives FALSE here, although IF takes that cell as false.
  switch (CellValueKind(*cell)) {
    case 1:
      return Logical(result, cell->GetText().empty());
    case 2:
      return Logical(result, cell->GetInteger() == 0);
    case 3:
      return Logical(result, cell->GetNumber() == 0.0);
    default:
      return Logical(result, true);
  }
}

// The order of the checks is the rule: errors first, then logicals, then text, and only then does
// the kind of the left value choose a numeric comparison.
EErrorValue CExactFunctionPlugin::Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                                           FormulaValue& result, ArgumentList& arguments) {
  if (arguments.size() < 2) return EErrorValue::ErrorForm;
  // A reference to several cells is no error here: A5:A6 compares by the value of A5.
  const FormulaValue a = ReadCellAsValue(context, formulaCell, arguments[0]);
  const FormulaValue b = ReadCellAsValue(context, formulaCell, arguments[1]);
  // An error on either side becomes the function's own error; when both sides hold one, the left
  // wins.
  if (a.Is(FormulaValueType::Error)) return a.errorCode;
  if (b.Is(FormulaValueType::Error)) return b.errorCode;
  const bool aLogical = a.Is(FormulaValueType::Logical);
  const bool bLogical = b.Is(FormulaValueType::Logical);
  if (aLogical && bLogical) return Logical(result, a.logicalValue == b.logicalValue);
  // A logical is never converted, so EXACT(TRUE,1) is FALSE.
  if (aLogical || bLogical) return Logical(result, false);
  // One text is enough to compare both sides as text: EXACT(1,"1") turns the number into "1" and
  // is TRUE. Case counts, so "abc" and "ABC" differ.
  if (a.Is(FormulaValueType::Text) || b.Is(FormulaValueType::Text)) {
    std::u16string aText, bText;
    if (!a.ToText(aText) || !b.ToText(bText)) return EErrorValue::ErrorForm;
    return Logical(result, TextEquals(aText, bText));
  }
  // The right side is converted to the left's kind; an empty cell converts to 0, so EXACT(0,A1) is
  // TRUE when A1 is empty.
  if (a.Is(FormulaValueType::Real)) {
    double y = 0;
    if (!b.ToDouble(y)) return EErrorValue::ErrorValue;
    return Logical(result, a.realValue == y);
  }
  if (a.Is(FormulaValueType::Integer)) {
    int64_t y = 0;
    if (!b.ToInt64(y)) return EErrorValue::ErrorForm;
    return Logical(result, a.integerValue == y);
  }
  if (a.Is(FormulaValueType::Empty)) return Logical(result, b.Is(FormulaValueType::Empty));
  // A left value of another kind, such as a date, has no comparison: date 1 against 1 gives
  // #FORM!.
  return EErrorValue::ErrorForm;
}

EErrorValue CellError(IFormulaCell& cell) {
  if (cell.IsError()) return cell.GetErrorCode();
  // A plain text cell spelling #N/A thus counts as that error, while a numeric cell falls through
  // to NoError.
  if (cell.IsText()) return ErrorCodeFromText(cell.GetText());
  return EErrorValue::NoError;
}

EErrorValue CIsFunctionPlugin::Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                                        FormulaValue& result, ArgumentList& arguments) {
  if (arguments.empty()) return EErrorValue::ErrorForm;
  const FormulaValue& value = arguments[0];
  // Error values must be taken out first, because the OfValue overrides rely on not seeing them.
  if (value.Is(FormulaValueType::Error)) return Logical(result, OfError(value.errorCode));
  // A function that reads no cell gets the Range itself, so ISREF(A1:B2) is TRUE and not #REF!.
  if (!value.Is(FormulaValueType::Range) || !ReadsCell()) return Logical(result, OfValue(value));
  Ptr<IFormulaCell> cell;
  // A reference over several cells is "#REF!"; an address without a cell object is no value.
  if (ReadReferencedCell(context, formulaCell, value, cell) == EErrorValue::ErrorRef) {
    return EErrorValue::ErrorRef;
  }
  // The null check covers an address without a cell object, for which even ISNONTEXT answers
  // FALSE.
  return Logical(result, cell ? OfCell(*cell) : false);
}

EErrorValue CNFunctionPlugin::Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                                       FormulaValue& result, ArgumentList& arguments) {
  if (arguments.empty()) return EErrorValue::ErrorForm;
  const FormulaValue& value = arguments[0];
  if (value.Is(FormulaValueType::Real)) return Real(result, value.realValue);
  // An Integer literal keeps its kind, whereas an integer cell is widened to Real below.
  if (value.Is(FormulaValueType::Integer)) {
    result = FormulaValue::MakeInteger(value.integerValue);
    return EErrorValue::NoError;
  }
  // Literal texts, logicals and dates all give 0, so N("7") is 0.
  if (!value.Is(FormulaValueType::Range)) return Real(result, 0.0);
  Ptr<IFormulaCell> cell;
  if (EErrorValue code = ReadReferencedCell(context, formulaCell, value, cell);
      code != EErrorValue::NoError) {
    return code;
  }
  const int32_t kind = CellValueKind(*cell);
  // Upper-casing first lets a cell holding "true" count as 1; other text counts as 0.
  if (kind == 1) return Real(result, ToUpperText(cell->GetText()) == u"TRUE" ? 1.0 : 0.0);
  if (kind == 2) return Real(result, static_cast<double>(cell->GetInteger()));
  // The span includes dates of kind 4: a date cell yields its serial, such as 43831.
  if (kind >= 3 && kind <= 7) return Real(result, cell->GetNumber());
  return Real(result, 0.0);
}

EErrorValue CTFunctionPlugin::Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                                       FormulaValue& result, ArgumentList& arguments) {
  if (arguments.empty()) return EErrorValue::ErrorForm;
  const FormulaValue& value = arguments[0];
  // A literal of another kind gives Empty, but a referenced cell without text gives an empty text:
  // T(5) is Empty, T(A8) is "".
  if (!value.Is(FormulaValueType::Text) && !value.Is(FormulaValueType::Range)) {
    result = FormulaValue::MakeEmpty();
    return EErrorValue::NoError;
  }
  const FormulaValue read = ReadCellAsValue(context, formulaCell, value);
  result =
      FormulaValue::MakeText(read.Is(FormulaValueType::Text) ? read.textValue : std::u16string());
  return EErrorValue::NoError;
}

}  // namespace sheet::formula::functions
