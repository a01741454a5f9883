// The reference functions COLUMN, COLUMNS, ROW and ROWS, and ISBLANK. All are stateless. Each
// plug-in is built from its row of the function table.
#pragma once

#include "formula/function_families.h"

namespace sheet::formula::functions {

// COLUMN and ROW: the 1-based column or row of a reference's first cell; a reference over
// several cells must stay within one column, respectively one row.
template <bool Column>
class CPositionFunctionPlugin final : public CSingleRangeFunctionPlugin {
 public:
  using CSingleRangeFunctionPlugin::CSingleRangeFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext*, const CellAddress& formulaCell, FormulaValue& result,
                       ArgumentList& arguments) override {
    if (arguments.empty() || !arguments[0].Is(FormulaValueType::Range) || !arguments[0].rangeSet) {
      return EErrorValue::ErrorForm;
    }
    IFormulaRangeSet& references = *arguments[0].rangeSet;
    if (!references.IsSingleCell()) {
      const CellReference* first = references.GetReference(0);
      if (first == nullptr) return EErrorValue::ErrorForm;
      const ReferenceSpan& span = Column ? first->columns : first->rows;
      if (span.first != span.last) return EErrorValue::ErrorForm;
    }
    const CellAddress address = references.GetFirstAddress(formulaCell);
    result = FormulaValue::MakeReal(static_cast<double>(Column ? address.column : address.row) + 1);
    return EErrorValue::NoError;
  }

 private:
  using ReferenceSpan = storage::ReferenceSpan;
};

using CColumnFunctionPlugin = CPositionFunctionPlugin<true>;
using CRowFunctionPlugin = CPositionFunctionPlugin<false>;

// COLUMNS and ROWS: the extent of the first reference.
template <bool Columns>
class CExtentFunctionPlugin final : public CSingleRangeFunctionPlugin {
 public:
  using CSingleRangeFunctionPlugin::CSingleRangeFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext*, const CellAddress& formulaCell, FormulaValue& result,
                       ArgumentList& arguments) override {
    if (arguments.empty() || !arguments[0].Is(FormulaValueType::Range) || !arguments[0].rangeSet ||
        arguments[0].rangeSet->GetCount() <= 0) {
      return EErrorValue::ErrorForm;
    }
    const CellRange range = arguments[0].rangeSet->GetReference(0)->ToRange(formulaCell);
    result =
        FormulaValue::MakeReal(static_cast<double>(Columns ? range.columnCount : range.rowCount));
    return EErrorValue::NoError;
  }
};

using CColumnsFunctionPlugin = CExtentFunctionPlugin<true>;
using CRowsFunctionPlugin = CExtentFunctionPlugin<false>;

class CIsBlankFunctionPlugin final : public CSingleRangeFunctionPlugin {
 public:
  using CSingleRangeFunctionPlugin::CSingleRangeFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
};

}  // namespace sheet::formula::functions
