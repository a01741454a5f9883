/*
 * Gives the formula engine cells, range walks and fold results read from the memory handler.
 * Single reads go through GetCellData, ReadCellValue or ReadValueOf, which turn away addresses
 * that HasCell rejects. ForEachCell passes walks made here to VisitStoredRange and others to
 * VisitCells. FoldRange looks for a kept result before it runs a fold, and keeps a new one only if
 * the store's write clock stood still meanwhile.
 */
#include "data_handler/recalculation/store_formula_context.h"

#include <algorithm>
#include <vector>

#include "data_handler/recalculation/formula_display_text.h"
#include "data_handler/recalculation/stored_range_walk.h"
#include "storage/cell_data.h"
#include "storage/references/reference_algebra.h"

namespace sheet::data_handler {

namespace {

using formula::CFormulaRangeIterator;
using formula::CFormulaRangeSet;
using formula::Ptr;

// One stored cell as the formula engine reads it. Reads go to the store on every call; the
// object lives for one read, or for one walk that moves it from cell to cell.
class CStoredFormulaCell final : public base::CReferenceCountImpl<formula::IFormulaCell> {
 public:
  CStoredFormulaCell(storage::CMemoryHandler* memory, formula::CCalculationEngine* engine,
                     const CellAddress& cell)
      : memory_(memory), engine_(engine), cell_(cell) {}

  void MoveTo(const CellAddress& cell) { cell_ = cell; }

  int32_t GetValueType() override {
    // A cell without a value reports kind 0, so IsText and IsNumeric, which build on this, are
    // both false for it.
    return memory_->HasValue(cell_) ? static_cast<int32_t>(memory_->GetValueType(cell_)) : 0;
  }
  int32_t ReadValue(double& number, int64_t& integer) override {
    return static_cast<int32_t>(memory_->Values().ReadValue(cell_, number, integer));
  }
  double GetNumber() override { return memory_->GetNumber(cell_); }
  int64_t GetInteger() override { return memory_->GetInteger(cell_); }
  std::u16string GetText() override { return memory_->GetText(cell_); }
  bool HasValue() override { return memory_->HasValue(cell_); }
  bool HasFormula() override { return memory_->HasFormula(cell_); }
  std::u16string GetFormulaText() override { return FormulaDisplayText(*memory_, *engine_, cell_); }
  bool IsError() override { return memory_->IsError(cell_); }
  EErrorValue GetErrorCode() override {
    return memory_->IsError(cell_) ? memory_->GetErrorCode(cell_) : base::NoError;
  }
  bool NeedsCalculation() override { return memory_->NeedsCalculation(cell_); }
  bool IsText() override { return GetValueType() == 1; }
  bool IsNumeric() override {
    const int32_t kind = GetValueType();
    // Kind 2 is the integer and kind 3 a double, as ReadCellValue sorts them; kinds 4 to 7 also
    // carry a double there but do not count as numeric here.
    return kind == 2 || kind == 3;
  }
  bool IsFalse() override { return storage::StoredCellIsFalse(memory_->Values(), cell_); }

 private:
  storage::CMemoryHandler* memory_;
  formula::CCalculationEngine* engine_;
  CellAddress cell_;
};

}  // namespace

Ptr<formula::IFormulaRangeSet> CStoreFormulaContext::ParseRangeSet(std::u16string_view text,
                                                                   const CellAddress& base,
                                                                   bool storedForm) {
  std::vector<storage::CellReference> references;
  if (!formula::ParseReferenceText(text, base, storedForm, memory_->SheetLookup(), references)) {
    // Null tells the caller that the text is not a reference; whatever was parsed up to then is
    // dropped.
    return nullptr;
  }
  return base::MakeRef<CFormulaRangeSet>(std::move(references));
}

Ptr<formula::IFormulaCell> CStoreFormulaContext::GetCellData(const CellAddress& a) {
  // Only the address is tested: an empty cell on an existing sheet still gets an object, while a
  // negative coordinate or a sheet past the last gives null.
  if (!HasCell(a)) return nullptr;
  return base::MakeRef<CStoredFormulaCell>(memory_, engine_, a);
}

bool CStoreFormulaContext::ReadCellValue(const CellAddress& a, formula::FormulaValue& value) {
  if (!HasCell(a)) return false;
  // The store answers kind 0 for a cell without a value, so one read decides what SetFromCell
  // decides with its has-value test.
  double number = 0;
  int64_t integer = 0;
  const uint32_t kind = memory_->Values().ReadValue(a, number, integer);
  if (kind == 2) {
    value.valueType = formula::FormulaValueType::Integer;
    value.integerValue = integer;
  } else if (kind == 1) {
    value.valueType = formula::FormulaValueType::Text;
    value.textValue = memory_->GetText(a);
  } else if (kind >= 3 && kind <= 7) {
    // The kind's number is taken over unchanged as the value type, so the enumerators for 3 to 7
    // must keep the same numbers as the store's kinds.
    value.valueType = static_cast<formula::FormulaValueType>(kind);
    value.realValue = number;
  } else {
    value.valueType = formula::FormulaValueType::Empty;
  }
  return true;
}

bool CStoreFormulaContext::ReadValueOf(const CellAddress& a, formula::CellValueRead& out) {
  if (!HasCell(a)) return false;
  const storage::CellRecord record = memory_->Values().ReadRecord(a);
  // Starts from defaults so that nothing from an earlier read stays in a reused result. Value and
  // has-value flag then come from the same record.
  out = formula::CellValueRead{};
  out.kind = static_cast<int32_t>(storage::RecordReadValue(record, out.number, out.integer));
  out.hasValue = storage::RecordHasValue(record);
  return true;
}

// Visits the walk's cells until it ends or the visitor returns false. An address off the sheets is
// passed as null and the walk goes on. The one cell object is moved along, so a visitor that kept
// the pointer would later read a different cell through it.
template <class Walk>
void CStoreFormulaContext::VisitCells(Walk& walk, formula::IFormulaCellVisitor& visitor) {
  Ptr<CStoredFormulaCell> cell;
  for (; !walk.IsDone(); walk.Next()) {
    const CellAddress a = walk.GetAddress();
    if (!HasCell(a)) {
      if (!visitor.Visit(nullptr)) return;
      continue;
    }
    if (cell) {
      cell->MoveTo(a);
    } else {
      cell = base::MakeRef<CStoredFormulaCell>(memory_, engine_, a);
    }
    if (!visitor.Visit(cell.get())) return;
  }
}

void CStoreFormulaContext::ForEachCell(formula::IFormulaRangeIterator& walk,
                                       formula::IFormulaCellVisitor& visitor) {
  // A walk made here is read column run by column run.
  if (auto* own = dynamic_cast<CStoredRangeWalk*>(&walk)) {
    VisitStoredRange(*memory_, engine_, own->Walk(), visitor);
  } else {
    VisitCells(walk, visitor);
  }
}

namespace {

// The number of cells of the range, counting an open extent ("to the end") as the most.
int64_t CellsOf(const storage::CellRange& range) {
  // A negative count marks an open extent, so such a range always passes the size threshold in
  // FoldRange.
  if (range.columnCount < 0 || range.rowCount < 0) return INT64_MAX;
  // Widened before multiplying, since 100000 columns by 100000 rows would overflow 32 bits.
  return int64_t{range.columnCount} * range.rowCount;
}

}  // namespace

EErrorValue CStoreFormulaContext::FoldRange(int32_t function, formula::IFormulaRangeSet& rangeSet,
                                            const CellAddress& base, formula::FormulaValue& result,
                                            formula::IRangeFold& fold) {
  // Only a single reference can be described by the cache key, so a set of several is always
  // folded directly.
  if (!sharesRangeResults_ || rangeSet.GetCount() != 1) return fold.Run(result);
  const storage::CellReference* reference = rangeSet.GetReference(0);
  if (reference == nullptr) return fold.Run(result);
  storage::CMemoryHandlerCellStore& store = memory_->CellStore();
  // Resolving against the formula's cell lets formulas with different relative references share a
  // result when they land on the same range.
  const storage::CellRange range = storage::ReferenceRange(*reference, base);
  // Only ranges wholly on an existing sheet: an address without a cell is never kept.
  if (range.column < 0 || range.row < 0 || store.GetSheetData(range.sheet) == nullptr ||
      CellsOf(range) < kSharedRangeCells) {
    // A range of 4 columns by 8 rows has 32 cells and goes on to the cache; one of 31 rows in a
    // single column is folded here.
    return fold.Run(result);
  }
  const CRangeResultCache::Key key{store.Stamps().Serial(), function, range};
  EErrorValue code = base::NoError;
  // A hit returns the kept error code as well as the value, so a fold that ended in an error is
  // shared too.
  if (rangeResults_.Find(key, store, code, result)) return code;
  // Taken before the fold runs, so that a write during it shows as a difference afterwards.
  const uint64_t clock = store.Stamps().WriteClock();
  code = fold.Run(result);
  // A fold writes nothing; should the store have moved on anyway, its result is not kept.
  if (store.Stamps().WriteClock() == clock) rangeResults_.Keep(key, clock, code, result);
  return code;
}

void CStoreFormulaContext::SetSharesRangeResults(bool shares) {
  sharesRangeResults_ = shares;
  // Cleared in both directions, so turning sharing back on starts without results from before.
  rangeResults_.Clear();
}

Ptr<formula::IFormulaRangeIterator> CStoreFormulaContext::CreateRangeIterator(
    formula::IFormulaRangeSet& rangeSet, const CellAddress& base) {
  // ForEachCell recognises the walk made here by its type.
  return CreateStoredRangeWalk(memory_, rangeSet, base);
}

}  // namespace sheet::data_handler
