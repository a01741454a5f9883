/*
 * Walks the tested range of COUNTIF and SUMIF one stored cell per Evaluate call. The first call
 * builds the iterator and the criterion, clears the totals and lets Begin prepare the function;
 * each call then hands at most one cell to Take and answers InProgress until the iterator is done,
 * when WriteResult gives the total. This state lives in the plug-in between calls, so ResetState
 * must come before a new calculation.
 */
#include "formula/functions/conditional_functions.h"

namespace sheet::formula::functions {

EErrorValue CConditionalFunctionPlugin::Evaluate(IFormulaContext* context,
                                                 const CellAddress& formulaCell,
                                                 FormulaValue& result, ArgumentList& arguments) {
  if (arguments.size() < 2) return EErrorValue::ErrorForm;
  if (!arguments[0].Is(FormulaValueType::Range)) return EErrorValue::ErrorRef;
  if (EErrorValue code = CheckFurtherArguments(arguments); code != EErrorValue::NoError) {
    return code;
  }
  // A null iterator marks the first call; the argument checks above run again on every call.
  if (!iterator_) {
    if (arguments[0].rangeSet && context != nullptr) {
      iterator_ = context->CreateRangeIterator(*arguments[0].rangeSet, formulaCell);
    }
    if (!iterator_) return EErrorValue::ErrorForm;
    criterion_.emplace(arguments[1], *ActiveConventions());
    ResetTotals();
    // Must follow ResetTotals, which would wipe what Begin sets, and precede SkipBlanks: SUMIF
    // measures its offset from the first address of the range, not from its first filled cell.
    Begin(context, formulaCell, arguments, *iterator_);
    // A cell without a value matches no criterion (and is no text SUMIF fails on): the runs
    // of cells the store holds nothing for are passed over at once, here and after each cell.
    iterator_->SkipBlanks();
  }
  if (!iterator_->IsDone()) {
    const CellAddress address = iterator_->GetAddress();
    if (Ptr<IFormulaCell> cell = context->GetCellData(address)) {
      if (EErrorValue code = Take(context, address, *cell); code != EErrorValue::NoError) {
        return code;
      }
    }
    iterator_->Next();
    iterator_->SkipBlanks();
    if (!iterator_->IsDone()) return EErrorValue::InProgress;
  }
  return WriteResult(result);
}

// Dropping the iterator is what makes the next Evaluate start over; a finished one would lead
// straight to WriteResult and the old total.
void CConditionalFunctionPlugin::ResetState() {
  iterator_.reset();
  criterion_.reset();
  ResetTotals();
}

EErrorValue CCountIfFunctionPlugin::Take(IFormulaContext*, const CellAddress&, IFormulaCell& cell) {
  if (MatchesCriteria(cell)) ++count_;
  return EErrorValue::NoError;
}

EErrorValue CSumIfFunctionPlugin::CheckFurtherArguments(const ArgumentList& arguments) {
  if (arguments.size() >= 3 && !arguments[2].Is(FormulaValueType::Range)) {
    return EErrorValue::ErrorRef;
  }
  return EErrorValue::NoError;
}

// Keeps the distance between the first cells of the two ranges. With A1:A3 tested and C2 as the
// start of the sum range, offset_ is {0, 2, 1}, so a match in A3 adds C4. The size of the sum
// range plays no part.
void CSumIfFunctionPlugin::Begin(IFormulaContext* context, const CellAddress& formulaCell,
                                 const ArgumentList& arguments, IFormulaRangeIterator& cells) {
  sumRange_ = arguments.size() >= 3;
  if (!sumRange_ || cells.IsDone()) return;
  Ptr<IFormulaRangeIterator> sums;
  if (arguments[2].rangeSet) {
    sums = context->CreateRangeIterator(*arguments[2].rangeSet, formulaCell);
  }
  if (!sums || sums->IsDone()) {
    sumRangeEmpty_ = true;
    return;
  }
  const CellAddress from = cells.GetAddress();
  const CellAddress to = sums->GetAddress();
  offset_ = {static_cast<int64_t>(to.sheet) - from.sheet,
             static_cast<int64_t>(to.column) - from.column,
             static_cast<int64_t>(to.row) - from.row};
}

EErrorValue CSumIfFunctionPlugin::Take(IFormulaContext* context, const CellAddress& address,
                                       IFormulaCell& cell) {
  // Tested before the criterion, so a text cell ends the call even if it would not match; a text
  // in the sum range is merely passed over by Fold.
  if (CellValueKind(cell) == 1) return EErrorValue::ErrorForm;
  if (!MatchesCriteria(cell)) return EErrorValue::NoError;
  if (!sumRange_) {
    Fold(cell);
  } else if (sumRangeEmpty_) {
    return EErrorValue::NoError;
  } else if (Ptr<IFormulaCell> target = CellAtOffset(context, address)) {
    Fold(*target);
  }
  return EErrorValue::NoError;
}

EErrorValue CSumIfFunctionPlugin::WriteResult(FormulaValue& result) {
  // Kind 2 means no other number kind came; the sum is held in a double, so it is not labelled
  // with that integer kind.
  if (kind_ == 2) return Real(result, integerSum_);
  result = FormulaValue::MakeReal(integerSum_ + realSum_, static_cast<FormulaValueType>(kind_));
  return EErrorValue::NoError;
}

void CSumIfFunctionPlugin::ResetTotals() {
  sumRange_ = false;
  sumRangeEmpty_ = false;
  kind_ = 2;
  realSum_ = 0;
  integerSum_ = 0;
  offset_ = {0, 0, 0};
}

// Adds in 64 bits, so a shifted coordinate cannot overflow before the check. One that falls below
// 0 or above INT32_MAX gives null, and the match adds nothing.
Ptr<IFormulaCell> CSumIfFunctionPlugin::CellAtOffset(IFormulaContext* context,
                                                     const CellAddress& address) const {
  const int64_t sheet = address.sheet + offset_[0];
  const int64_t column = address.column + offset_[1];
  const int64_t row = address.row + offset_[2];
  auto fits = [](int64_t v) { return v >= 0 && v <= INT32_MAX; };
  if (!fits(sheet) || !fits(column) || !fits(row)) return nullptr;
  return context->GetCellData(
      {static_cast<int32_t>(sheet), static_cast<int32_t>(column), static_cast<int32_t>(row)});
}

// The result kind only moves up, from integer to real to the first date-time kind met. Integer 1,
// a kind 4 value of 43831 and the number 2 give integerSum_ 1, realSum_ 43833 and kind_ 4, hence
// 43834 of kind 4.
void CSumIfFunctionPlugin::Fold(IFormulaCell& cell) {
  const int32_t kind = CellValueKind(cell);
  if (kind == 2) {
    integerSum_ += static_cast<double>(cell.GetInteger());
  } else if (kind == 3) {
    realSum_ += cell.GetNumber();
    if (kind_ == 2) kind_ = 3;
  } else if (kind >= 4 && kind <= 7) {
    realSum_ += cell.GetNumber();
    if (kind_ == 2 || kind_ == 3) kind_ = kind;
  }
}

}  // namespace sheet::formula::functions
