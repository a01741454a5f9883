// The aggregate functions AND, AVERAGE, COUNT, COUNTA, MAX, MIN, OR, PRODUCT, STDEV, STDEVP,
// SUM, SUMSQ, VAR and VARP: every argument, a plain value or every cell of a reference, is
// folded into one result within one call.
#pragma once

#include "formula/function_families.h"

namespace sheet::formula::functions {

// The shared walk: a plain argument goes to Accumulate as one fake cell, a reference cell by
// cell until Accumulate answers anything but InProgress (NoError: decided; an error ends that
// argument's walk only). The result is GetAggregateResult after the last argument. The running
// values live in the object for one call; Evaluate starts from the reset state.
class CAggregateFunctionPlugin : public CSingleRangeIteratorFunctionPlugin {
 public:
  using CSingleRangeIteratorFunctionPlugin::CSingleRangeIteratorFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) final;
  void ResetState() final;

 protected:
  // Sets the running values back to their starting values.
  virtual void ResetAccumulators() = 0;
  // An address of a reference without a cell object: skipped unless a function says otherwise.
  virtual EErrorValue AccumulateMissingCell() { return EErrorValue::InProgress; }
  // True while the cell handed to Accumulate comes from a reference (a stored cell).
  bool ReadingReference() const { return readingReference_; }

  int64_t count_ = 0;  // values taken

 private:
  EErrorValue AccumulateArgument(IFormulaContext* context, const CellAddress& formulaCell,
                                 const FormulaValue& argument);

  Ptr<IFormulaRangeIterator> iterator_;
  bool readingReference_ = false;
};

// A new plug-in for one of these functions; null for any other identifier.
Ptr<IFunctionPlugin> CreateAggregateFunctionPlugin(CAFId id);

}  // namespace sheet::formula::functions
