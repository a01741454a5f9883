// The aggregate functions AND, AVERAGE, COUNT, COUNTA, MAX, MIN, OR, PRODUCT, STDEV, STDEVP,
// SUM, SUMSQ, VAR and VARP: every argument, a plain value or every cell of a reference, is
// folded into one result within one call by the family's shared walk
// (CSingleRangeIteratorFunctionPlugin). Each plug-in is built from its row of the function table.
#pragma once

#include <cfloat>
#include <cmath>
#include <vector>

#include "formula/function_families.h"
#include "formula/functions/function_results.h"

namespace sheet::formula::functions {

// ---------------------------------------------------------------- AND, OR

// AND and OR: the Logical result starts at `Start` and flips once a deciding value arrives; no
// value taken is "#VALUE!", a referenced address without a cell object "#FORM!".
template <bool Start>
class CLogicalFoldFunctionPlugin : public CSingleRangeIteratorFunctionPlugin {
 public:
  using CSingleRangeIteratorFunctionPlugin::CSingleRangeIteratorFunctionPlugin;

  EErrorValue GetAggregateResult(FormulaValue& result) final {
    if (count_ == 0) return EErrorValue::ErrorValue;
    result = FormulaValue::MakeLogical(result_);
    return EErrorValue::NoError;
  }

 protected:
  void ResetAccumulators() final { result_ = Start; }
  EErrorValue AccumulateNoCell() final { return EErrorValue::ErrorForm; }
  // Records the deciding value: the result is settled.
  EErrorValue Decide() {
    result_ = !Start;
    return EErrorValue::NoError;
  }

 private:
  bool result_ = Start;
};

class CAndFunctionPlugin final : public CLogicalFoldFunctionPlugin<true> {
 public:
  using CLogicalFoldFunctionPlugin::CLogicalFoldFunctionPlugin;

  EErrorValue Accumulate(IFormulaCell& cell) override;
};

class COrFunctionPlugin final : public CLogicalFoldFunctionPlugin<false> {
 public:
  using CLogicalFoldFunctionPlugin::CLogicalFoldFunctionPlugin;

  EErrorValue Accumulate(IFormulaCell& cell) override;
};

// ---------------------------------------------------------------- numeric folds

enum class Fold { Sum, SumSq, Average, Product, Max, Min };

// SUM, SUMSQ, AVERAGE, PRODUCT, MAX, MIN: integers fold exactly in int64 (wrapping), every other
// number in a double; the result is an Integer while only integers came, else a Real or the
// date-time kind that came. AVERAGE always answers a real quotient.
template <Fold F>
class CNumericFoldFunctionPlugin final : public CSingleRangeIteratorFunctionPlugin {
 public:
  using CSingleRangeIteratorFunctionPlugin::CSingleRangeIteratorFunctionPlugin;

  EErrorValue Accumulate(IFormulaCell& cell) override {
    double x = 0;
    int64_t v = 0;
    const int32_t kind = cell.ReadValue(x, v);
    return Take(kind, x, v);
  }
  bool FoldsValues() const override { return true; }
  EErrorValue AccumulateValue(const CellValueRead& value) override {
    return Take(value.kind, value.number, value.integer);
  }

  EErrorValue GetAggregateResult(FormulaValue& result) override {
    if (count_ == 0) {
      if (F == Fold::Average) return EErrorValue::ErrorDivZero;
      result = FormulaValue::MakeInteger(0);
      return EErrorValue::NoError;
    }
    const double integers = static_cast<double>(integerPart_);
    if (F == Fold::Average) {
      const FormulaValueType type =
          kind_ == 2 ? FormulaValueType::Real : static_cast<FormulaValueType>(kind_);
      result = FormulaValue::MakeReal((integers + realPart_) / static_cast<double>(count_), type);
      return EErrorValue::NoError;
    }
    if (kind_ == 2) {
      result = FormulaValue::MakeInteger(integerPart_);
      return EErrorValue::NoError;
    }
    double value = 0;
    switch (F) {
      case Fold::Sum:
      case Fold::SumSq:
      case Fold::Average:
        value = integers + realPart_;
        break;
      case Fold::Product:
        value = integers * realPart_;
        break;
      case Fold::Max:
        value = integers_ == 0 || realPart_ > integers ? realPart_ : integers;
        break;
      case Fold::Min:
        value = integers_ == 0 || realPart_ < integers ? realPart_ : integers;
        break;
    }
    result = FormulaValue::MakeReal(value, static_cast<FormulaValueType>(kind_));
    return EErrorValue::NoError;
  }

 protected:
  void ResetAccumulators() override {
    kind_ = 2;
    realPart_ = InitialReal();
    integerPart_ = InitialInteger();
    integers_ = 0;
  }

 private:
  // Folds in one value read: ReadValue's kind with its number or integer.
  EErrorValue Take(int32_t kind, double x, int64_t v) {
    if (kind < 2 || kind > 7) return EErrorValue::InProgress;
    ++count_;
    if (kind == 2) {
      ++integers_;
      switch (F) {
        case Fold::Sum:
        case Fold::Average:
          integerPart_ = WrapAdd(integerPart_, v);
          break;
        case Fold::SumSq:
          integerPart_ = WrapAdd(integerPart_, WrapMultiply(v, v));
          break;
        case Fold::Product:
          integerPart_ = WrapMultiply(integerPart_, v);
          break;
        case Fold::Max:
          if (v > integerPart_) integerPart_ = v;
          break;
        case Fold::Min:
          if (v < integerPart_) integerPart_ = v;
          break;
      }
      return EErrorValue::InProgress;
    }
    switch (F) {
      case Fold::Sum:
      case Fold::Average:
        realPart_ += x;
        break;
      case Fold::SumSq:
        realPart_ += x * x;
        break;
      case Fold::Product:
        realPart_ *= x;
        break;
      case Fold::Max:
        if (x > realPart_) realPart_ = x;
        break;
      case Fold::Min:
        if (x < realPart_) realPart_ = x;
        break;
    }
    if (kind == 3) {
      if (kind_ == 2) kind_ = 3;
    } else if (kind_ == 2 || kind_ == 3) {
      kind_ = kind;
    }
    return EErrorValue::InProgress;
  }

  static constexpr double InitialReal() {
    return F == Fold::Product ? 1.0 : F == Fold::Max ? -DBL_MAX : F == Fold::Min ? DBL_MAX : 0.0;
  }
  static constexpr int64_t InitialInteger() {
    return F == Fold::Product ? 1 : F == Fold::Max ? INT64_MIN : F == Fold::Min ? INT64_MAX : 0;
  }

  int32_t kind_ = 2;
  double realPart_ = InitialReal();
  int64_t integerPart_ = InitialInteger();
  int64_t integers_ = 0;  // integers taken
};

using CSumFunctionPlugin = CNumericFoldFunctionPlugin<Fold::Sum>;
using CSumSqFunctionPlugin = CNumericFoldFunctionPlugin<Fold::SumSq>;
using CAverageFunctionPlugin = CNumericFoldFunctionPlugin<Fold::Average>;
using CProductFunctionPlugin = CNumericFoldFunctionPlugin<Fold::Product>;
using CMaxFunctionPlugin = CNumericFoldFunctionPlugin<Fold::Max>;
using CMinFunctionPlugin = CNumericFoldFunctionPlugin<Fold::Min>;

// ---------------------------------------------------------------- COUNT, COUNTA

template <bool CountTexts>
class CCountingFunctionPlugin final : public CSingleRangeIteratorFunctionPlugin {
 public:
  using CSingleRangeIteratorFunctionPlugin::CSingleRangeIteratorFunctionPlugin;

  EErrorValue Accumulate(IFormulaCell& cell) override {
    if (cell.HasValue() && (CountTexts || cell.GetValueType() != 1)) ++count32_;
    return EErrorValue::InProgress;
  }
  // With a value, GetValueType is the kind that ReadValue answers.
  bool FoldsValues() const override { return true; }
  EErrorValue AccumulateValue(const CellValueRead& value) override {
    if (value.hasValue && (CountTexts || value.kind != 1)) ++count32_;
    return EErrorValue::InProgress;
  }

  EErrorValue GetAggregateResult(FormulaValue& result) override {
    result = FormulaValue::MakeReal(static_cast<double>(static_cast<uint32_t>(count32_)));
    return EErrorValue::NoError;
  }

 protected:
  void ResetAccumulators() override { count32_ = 0; }

 private:
  int32_t count32_ = 0;
};

using CCountFunctionPlugin = CCountingFunctionPlugin<false>;
using CCountAFunctionPlugin = CCountingFunctionPlugin<true>;

// ---------------------------------------------------------------- STDEV, STDEVP, VAR, VARP

// The values are kept and the spread is computed in two passes (mean first, then the squared
// deviations with a correction for the rounding of the mean), so that large offsets and small
// differences keep their precision.
template <bool Sample, bool Root>
class CSpreadFunctionPlugin final : public CSingleRangeIteratorFunctionPlugin {
 public:
  using CSingleRangeIteratorFunctionPlugin::CSingleRangeIteratorFunctionPlugin;

  EErrorValue Accumulate(IFormulaCell& cell) override {
    const int32_t kind = cell.GetValueType();
    if (kind == 2) {
      values_.push_back(static_cast<double>(cell.GetInteger()));
    } else if (kind >= 3 && kind <= 7) {
      values_.push_back(cell.GetNumber());
    } else {
      return EErrorValue::InProgress;
    }
    ++count_;
    return EErrorValue::InProgress;
  }
  // For a kind of 2 to 7 the cell has a value, and GetInteger / GetNumber give what ReadValue
  // gives.
  bool FoldsValues() const override { return true; }
  EErrorValue AccumulateValue(const CellValueRead& value) override {
    if (value.kind == 2) {
      values_.push_back(static_cast<double>(value.integer));
    } else if (value.kind >= 3 && value.kind <= 7) {
      values_.push_back(value.number);
    } else {
      return EErrorValue::InProgress;
    }
    ++count_;
    return EErrorValue::InProgress;
  }

  EErrorValue GetAggregateResult(FormulaValue& result) override {
    const size_t n = values_.size();
    if (n < 2) return EErrorValue::ErrorDivZero;
    double sum = 0;
    for (double x : values_) sum += x;
    const double mean = sum / static_cast<double>(n);
    double squares = 0, deviations = 0;
    for (double x : values_) {
      const double d = x - mean;
      squares += d * d;
      deviations += d;
    }
    double spread = squares - deviations * deviations / static_cast<double>(n);
    if (spread < 0) spread = 0;
    const double variance = spread / static_cast<double>(Sample ? n - 1 : n);
    result = FormulaValue::MakeReal(Root ? std::sqrt(variance) : variance);
    return EErrorValue::NoError;
  }

 protected:
  void ResetAccumulators() override { values_.clear(); }

 private:
  std::vector<double> values_;
};

using CStDevFunctionPlugin = CSpreadFunctionPlugin<true, true>;
using CStDevPFunctionPlugin = CSpreadFunctionPlugin<false, true>;
using CVarFunctionPlugin = CSpreadFunctionPlugin<true, false>;
using CVarPFunctionPlugin = CSpreadFunctionPlugin<false, false>;

}  // namespace sheet::formula::functions
