// COUNTIF and SUMIF: they walk their range one cell per Evaluate call, answering InProgress
// until the range is done, so that a long range can yield to waiting changes; the object keeps
// the walk between the calls of one evaluation until ResetState. Each plug-in is built from its
// row of the function table.
#pragma once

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
                       FormulaValue& result, ArgumentList& arguments) final;
  void ResetState() final;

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

  bool MatchesCriteria(IFormulaCell& cell) const { return criterion_->MatchesCriteria(cell); }

 private:
  Ptr<IFormulaRangeIterator> iterator_;
  std::optional<CriterionTest> criterion_;
};

class CCountIfFunctionPlugin final : public CConditionalFunctionPlugin {
 public:
  using CConditionalFunctionPlugin::CConditionalFunctionPlugin;

 protected:
  EErrorValue Take(IFormulaContext*, const CellAddress&, IFormulaCell& cell) override;
  EErrorValue WriteResult(FormulaValue& result) override {
    return Real(result, static_cast<double>(static_cast<uint32_t>(count_)));
  }
  void ResetTotals() override { count_ = 0; }

 private:
  int32_t count_ = 0;
};

class CSumIfFunctionPlugin final : public CConditionalFunctionPlugin {
 public:
  using CConditionalFunctionPlugin::CConditionalFunctionPlugin;

 protected:
  EErrorValue CheckFurtherArguments(const ArgumentList& arguments) override;
  // With a sum range, each matching cell's partner lies at the offset between the first cells
  // of the two ranges. A sum range that names no cell (a sheet that does not exist) adds
  // nothing: the criteria cells are never summed in its place.
  void Begin(IFormulaContext* context, const CellAddress& formulaCell,
             const ArgumentList& arguments, IFormulaRangeIterator& cells) override;

  EErrorValue Take(IFormulaContext* context, const CellAddress& address,
                   IFormulaCell& cell) override;
  EErrorValue WriteResult(FormulaValue& result) override;
  void ResetTotals() override;

 private:
  // The sum range's cell for a criteria cell; null when the address falls outside the sheets.
  Ptr<IFormulaCell> CellAtOffset(IFormulaContext* context, const CellAddress& address) const;
  void Fold(IFormulaCell& cell);

  bool sumRange_ = false;
  // The sum range was given but names no cell.
  bool sumRangeEmpty_ = false;
  int32_t kind_ = 2;
  double realSum_ = 0;
  double integerSum_ = 0;
  std::array<int64_t, 3> offset_{0, 0, 0};
};

}  // namespace sheet::formula::functions
