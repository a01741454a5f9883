#include "formula/functions/conditional_functions.h"

#include <array>
#include <optional>

#include "formula/function_families.h"
#include "formula/functions/criterion.h"

namespace sheet::formula::functions {

class CCountIfFunctionPlugin final : public CFunctionPlugin {
 public:
  CCountIfFunctionPlugin() : CFunctionPlugin(0x80211046u) {}

  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (arguments.size() < 2) return EErrorValue::ErrorForm;
    if (!arguments[0].Is(FormulaValueType::Range)) return EErrorValue::ErrorRef;
    if (!iterator_) {
      if (arguments[0].rangeSet && context != nullptr) {
        iterator_ = context->CreateRangeIterator(*arguments[0].rangeSet, formulaCell);
      }
      if (!iterator_) return EErrorValue::ErrorForm;
      count_ = 0;
      criterion_.emplace(arguments[1], *ActiveConventions());
    }
    if (!iterator_->IsDone()) {
      Ptr<IFormulaCell> cell = context->GetCellData(iterator_->GetAddress());
      if (cell && criterion_->Matches(*cell)) ++count_;
      iterator_->Next();
      if (!iterator_->IsDone()) return EErrorValue::InProgress;
    }
    result = FormulaValue::MakeReal(static_cast<double>(static_cast<uint32_t>(count_)));
    return EErrorValue::NoError;
  }

  void ResetState() override {
    iterator_.reset();
    criterion_.reset();
    count_ = 0;
  }

 private:
  Ptr<IFormulaRangeIterator> iterator_;
  std::optional<CriterionTest> criterion_;
  int32_t count_ = 0;
};

class CSumIfFunctionPlugin final : public CFunctionPlugin {
 public:
  CSumIfFunctionPlugin() : CFunctionPlugin(0x80211047u) {}

  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (arguments.size() < 2) return EErrorValue::ErrorForm;
    if (!arguments[0].Is(FormulaValueType::Range)) return EErrorValue::ErrorRef;
    const bool sumRange = arguments.size() >= 3;
    if (sumRange && !arguments[2].Is(FormulaValueType::Range)) return EErrorValue::ErrorRef;
    if (!iterator_) {
      if (EErrorValue code = Start(context, formulaCell, arguments, sumRange);
          code != EErrorValue::NoError) {
        return code;
      }
    }
    if (!iterator_->IsDone()) {
      const CellAddress address = iterator_->GetAddress();
      Ptr<IFormulaCell> cell = context->GetCellData(address);
      if (cell) {
        if (cell->HasValue() && cell->GetValueType() == 1) return EErrorValue::ErrorForm;
        if (criterion_->Matches(*cell)) {
          if (!sumRange) {
            Fold(*cell);
          } else if (Ptr<IFormulaCell> target = CellAtOffset(context, address)) {
            Fold(*target);
          }
        }
      }
      iterator_->Next();
      if (!iterator_->IsDone()) return EErrorValue::InProgress;
    }
    if (kind_ == 2) {
      result = FormulaValue::MakeReal(integerSum_);
    } else {
      result = FormulaValue::MakeReal(integerSum_ + realSum_, static_cast<FormulaValueType>(kind_));
    }
    return EErrorValue::NoError;
  }

  void ResetState() override {
    iterator_.reset();
    criterion_.reset();
    kind_ = 2;
    realSum_ = 0;
    integerSum_ = 0;
    offset_ = {0, 0, 0};
  }

 private:
  EErrorValue Start(IFormulaContext* context, const CellAddress& formulaCell,
                    const ArgumentList& arguments, bool sumRange) {
    if (arguments[0].rangeSet && context != nullptr) {
      iterator_ = context->CreateRangeIterator(*arguments[0].rangeSet, formulaCell);
    }
    if (!iterator_) return EErrorValue::ErrorForm;
    criterion_.emplace(arguments[1], *ActiveConventions());
    offset_ = {0, 0, 0};
    if (sumRange && arguments[2].rangeSet && !iterator_->IsDone()) {
      Ptr<IFormulaRangeIterator> sums =
          context->CreateRangeIterator(*arguments[2].rangeSet, formulaCell);
      if (sums && !sums->IsDone()) {
        const CellAddress from = iterator_->GetAddress();
        const CellAddress to = sums->GetAddress();
        offset_ = {static_cast<int64_t>(to.sheet) - from.sheet,
                   static_cast<int64_t>(to.column) - from.column,
                   static_cast<int64_t>(to.row) - from.row};
      }
    }
    return EErrorValue::NoError;
  }

  // The sum range's cell for a criteria cell; null when the address falls outside the sheets.
  Ptr<IFormulaCell> CellAtOffset(IFormulaContext* context, const CellAddress& address) const {
    const int64_t sheet = address.sheet + offset_[0];
    const int64_t column = address.column + offset_[1];
    const int64_t row = address.row + offset_[2];
    auto fits = [](int64_t v) { return v >= 0 && v <= INT32_MAX; };
    if (!fits(sheet) || !fits(column) || !fits(row)) return nullptr;
    return context->GetCellData(
        {static_cast<int32_t>(sheet), static_cast<int32_t>(column), static_cast<int32_t>(row)});
  }

  void Fold(IFormulaCell& cell) {
    const int32_t kind = cell.HasValue() ? cell.GetValueType() : 0;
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

  Ptr<IFormulaRangeIterator> iterator_;
  std::optional<CriterionTest> criterion_;
  int32_t kind_ = 2;
  double realSum_ = 0;
  double integerSum_ = 0;
  std::array<int64_t, 3> offset_{0, 0, 0};
};

Ptr<IFunctionPlugin> CreateConditionalFunctionPlugin(CAFId id) {
  switch (id) {
    case 0x80211046u:
      return MakeRef<CCountIfFunctionPlugin>();
    case 0x80211047u:
      return MakeRef<CSumIfFunctionPlugin>();
    default:
      return nullptr;
  }
}

}  // namespace sheet::formula::functions
