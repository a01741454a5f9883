#include "formula/functions/conditional_functions.h"

#include <array>
#include <optional>

#include "formula/function_families.h"
#include "formula/functions/criterion.h"
#include "formula/functions/function_results.h"

namespace sheet::formula::functions {

// The shared step: the criteria range (argument 0) is walked one cell per Evaluate call against
// the criterion (argument 1); the result is written once the range is done.
class CConditionalFunctionPlugin : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;

  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) final {
    if (arguments.size() < 2) return EErrorValue::ErrorForm;
    if (!arguments[0].Is(FormulaValueType::Range)) return EErrorValue::ErrorRef;
    if (EErrorValue code = CheckFurtherArguments(arguments); code != EErrorValue::NoError) {
      return code;
    }
    if (!iterator_) {
      if (arguments[0].rangeSet && context != nullptr) {
        iterator_ = context->CreateRangeIterator(*arguments[0].rangeSet, formulaCell);
      }
      if (!iterator_) return EErrorValue::ErrorForm;
      criterion_.emplace(arguments[1], *ActiveConventions());
      ResetTotals();
      Begin(context, formulaCell, arguments, *iterator_);
    }
    if (!iterator_->IsDone()) {
      const CellAddress address = iterator_->GetAddress();
      if (Ptr<IFormulaCell> cell = context->GetCellData(address)) {
        if (EErrorValue code = Take(context, address, *cell); code != EErrorValue::NoError) {
          return code;
        }
      }
      iterator_->Next();
      if (!iterator_->IsDone()) return EErrorValue::InProgress;
    }
    return WriteResult(result);
  }

  void ResetState() final {
    iterator_.reset();
    criterion_.reset();
    ResetTotals();
  }

 protected:
  // The arguments beyond the first two; NoError when they are acceptable.
  virtual EErrorValue CheckFurtherArguments(const ArgumentList&) { return EErrorValue::NoError; }
  // The walk starts; `cells` stands on the first cell of the criteria range (or is done).
  virtual void Begin(IFormulaContext*, const CellAddress&, const ArgumentList&,
                     IFormulaRangeIterator&) {}
  // One cell of the criteria range at `address`; any code but NoError ends the call with it.
  virtual EErrorValue Take(IFormulaContext* context, const CellAddress& address,
                           IFormulaCell& cell) = 0;
  virtual EErrorValue WriteResult(FormulaValue& result) = 0;
  virtual void ResetTotals() = 0;

  bool Matches(IFormulaCell& cell) const { return criterion_->Matches(cell); }

 private:
  Ptr<IFormulaRangeIterator> iterator_;
  std::optional<CriterionTest> criterion_;
};

class CCountIfFunctionPlugin final : public CConditionalFunctionPlugin {
 public:
  CCountIfFunctionPlugin() : CConditionalFunctionPlugin(0x80211046u) {}

 protected:
  EErrorValue Take(IFormulaContext*, const CellAddress&, IFormulaCell& cell) override {
    if (Matches(cell)) ++count_;
    return EErrorValue::NoError;
  }
  EErrorValue WriteResult(FormulaValue& result) override {
    return Real(result, static_cast<double>(static_cast<uint32_t>(count_)));
  }
  void ResetTotals() override { count_ = 0; }

 private:
  int32_t count_ = 0;
};

class CSumIfFunctionPlugin final : public CConditionalFunctionPlugin {
 public:
  CSumIfFunctionPlugin() : CConditionalFunctionPlugin(0x80211047u) {}

 protected:
  EErrorValue CheckFurtherArguments(const ArgumentList& arguments) override {
    if (arguments.size() >= 3 && !arguments[2].Is(FormulaValueType::Range)) {
      return EErrorValue::ErrorRef;
    }
    return EErrorValue::NoError;
  }

  // With a sum range, each matching cell's partner lies at the offset between the first cells
  // of the two ranges.
  void Begin(IFormulaContext* context, const CellAddress& formulaCell,
             const ArgumentList& arguments, IFormulaRangeIterator& cells) override {
    sumRange_ = arguments.size() >= 3;
    if (!sumRange_ || !arguments[2].rangeSet || cells.IsDone()) return;
    Ptr<IFormulaRangeIterator> sums =
        context->CreateRangeIterator(*arguments[2].rangeSet, formulaCell);
    if (!sums || sums->IsDone()) return;
    const CellAddress from = cells.GetAddress();
    const CellAddress to = sums->GetAddress();
    offset_ = {static_cast<int64_t>(to.sheet) - from.sheet,
               static_cast<int64_t>(to.column) - from.column,
               static_cast<int64_t>(to.row) - from.row};
  }

  EErrorValue Take(IFormulaContext* context, const CellAddress& address,
                   IFormulaCell& cell) override {
    if (CellValueKind(cell) == 1) return EErrorValue::ErrorForm;
    if (!Matches(cell)) return EErrorValue::NoError;
    if (!sumRange_) {
      Fold(cell);
    } else if (Ptr<IFormulaCell> target = CellAtOffset(context, address)) {
      Fold(*target);
    }
    return EErrorValue::NoError;
  }

  EErrorValue WriteResult(FormulaValue& result) override {
    if (kind_ == 2) return Real(result, integerSum_);
    result = FormulaValue::MakeReal(integerSum_ + realSum_, static_cast<FormulaValueType>(kind_));
    return EErrorValue::NoError;
  }

  void ResetTotals() override {
    sumRange_ = false;
    kind_ = 2;
    realSum_ = 0;
    integerSum_ = 0;
    offset_ = {0, 0, 0};
  }

 private:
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

  bool sumRange_ = false;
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
