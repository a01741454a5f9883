#include "formula/functions/reference_functions.h"

#include "formula/function_families.h"

namespace sheet::formula::functions {

// COLUMN and ROW: the 1-based column or row of a reference's first cell; a reference over
// several cells must stay within one column, respectively one row.
template <CAFId Id, bool Column>
class CPositionFunctionPlugin final : public CSingleRangeFunctionPlugin {
 public:
  CPositionFunctionPlugin() : CSingleRangeFunctionPlugin(Id) {}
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

using CColumnFunctionPlugin = CPositionFunctionPlugin<0x80211021u, true>;
using CRowFunctionPlugin = CPositionFunctionPlugin<0x80211024u, false>;

// COLUMNS and ROWS: the extent of the first reference.
template <CAFId Id, bool Columns>
class CExtentFunctionPlugin final : public CSingleRangeFunctionPlugin {
 public:
  CExtentFunctionPlugin() : CSingleRangeFunctionPlugin(Id) {}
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

using CColumnsFunctionPlugin = CExtentFunctionPlugin<0x80211022u, true>;
using CRowsFunctionPlugin = CExtentFunctionPlugin<0x80211025u, false>;

class CIsBlankFunctionPlugin final : public CSingleRangeFunctionPlugin {
 public:
  CIsBlankFunctionPlugin() : CSingleRangeFunctionPlugin(0x80211023u) {}
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (arguments.empty() || !arguments[0].Is(FormulaValueType::Range) || !arguments[0].rangeSet ||
        !arguments[0].rangeSet->IsSingleCell() || context == nullptr) {
      return EErrorValue::ErrorForm;
    }
    Ptr<IFormulaCell> cell =
        context->GetCellData(arguments[0].rangeSet->GetFirstAddress(formulaCell));
    if (!cell) return EErrorValue::ErrorForm;
    result = FormulaValue::MakeLogical(!cell->HasValue());
    return EErrorValue::NoError;
  }
};

Ptr<IFunctionPlugin> CreateReferenceFunctionPlugin(CAFId id) {
  switch (id) {
    case 0x80211021u:
      return MakeRef<CColumnFunctionPlugin>();
    case 0x80211022u:
      return MakeRef<CColumnsFunctionPlugin>();
    case 0x80211023u:
      return MakeRef<CIsBlankFunctionPlugin>();
    case 0x80211024u:
      return MakeRef<CRowFunctionPlugin>();
    case 0x80211025u:
      return MakeRef<CRowsFunctionPlugin>();
    default:
      return nullptr;
  }
}

}  // namespace sheet::formula::functions
