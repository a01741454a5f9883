/*
 * Feeds the cells of a formula range to a visitor, reading stored records in batches instead of
 * one at a time. CreateStoredRangeWalk turns a range set into a walk, and VisitStoredRange drives
 * that walk, handing over at each position a null cell, a run of blanks, an array of values or a
 * reused cell object. The walk's position is what lets a stopped visit resume, so each branch
 * moves it by exactly the cells the visitor accepted.
 */
#include "data_handler/recalculation/stored_range_walk.h"

#include <algorithm>
#include <span>
#include <vector>

#include "data_handler/recalculation/formula_display_text.h"
#include "storage/cell_data.h"
#include "storage/cells/cell_record_values.h"

namespace sheet::data_handler {

namespace {

using base::CellAddress;
using base::EErrorValue;
using storage::CellRecord;

// One stored cell answered from a copy of its record; the reads that need more than the record
// (texts, the formula's display text, logical truth) go to the store for the same address.
class CRecordFormulaCell final : public base::CReferenceCountImpl<formula::IFormulaCell> {
 public:
  CRecordFormulaCell(storage::CMemoryHandler& memory, formula::CCalculationEngine* engine)
      : memory_(memory), engine_(engine) {}

  // Address and record must change together: texts, error codes and IsFalse are looked up by
  // address, the other reads use the record. One object is re-pointed for cell after cell, so a
  // visitor that keeps the pointer later reads a different cell.
  void Point(const CellAddress& cell, const CellRecord& record) {
    cell_ = cell;
    record_ = record;
  }

  // Without a value the answer is 0 whatever kind the record holds, so IsText and IsNumeric are
  // false as well.
  int32_t GetValueType() override {
    return storage::RecordHasValue(record_) ? static_cast<int32_t>(record_.Kind()) : 0;
  }
  int32_t ReadValue(double& number, int64_t& integer) override {
    return static_cast<int32_t>(storage::RecordReadValue(record_, number, integer));
  }
  double GetNumber() override { return storage::RecordNumber(record_); }
  int64_t GetInteger() override { return storage::RecordInteger(record_); }
  std::u16string GetText() override { return memory_.GetText(cell_); }
  bool HasValue() override { return storage::RecordHasValue(record_); }
  bool HasFormula() override { return storage::RecordHasFormula(record_); }
  std::u16string GetFormulaText() override { return FormulaDisplayText(memory_, *engine_, cell_); }
  bool IsError() override { return storage::RecordIsError(record_); }
  EErrorValue GetErrorCode() override {
    return IsError() ? memory_.GetErrorCode(cell_) : base::NoError;
  }
  bool NeedsCalculation() override { return storage::RecordNeedsCalculation(record_); }
  bool IsText() override { return GetValueType() == 1; }
  bool IsNumeric() override {
    const int32_t kind = GetValueType();
    return kind == 2 || kind == 3;
  }
  bool IsFalse() override { return storage::StoredCellIsFalse(memory_.Values(), cell_); }

 private:
  storage::CMemoryHandler& memory_;
  formula::CCalculationEngine* engine_;
  CellAddress cell_{};
  CellRecord record_{};
};

// Records read per store call: a column of a default row band and more fit in a few calls.
constexpr int32_t kRunRecords = 256;

}  // namespace

formula::Ptr<CStoredRangeWalk> CreateStoredRangeWalk(storage::CMemoryHandler* memory,
                                                     formula::IFormulaRangeSet& rangeSet,
                                                     const CellAddress& base) {
  std::vector<storage::CellReference> references;
  // A negative count is clamped first, since cast to size_t it would ask for an enormous
  // reservation.
  references.reserve(static_cast<size_t>(std::max(rangeSet.GetCount(), 0)));
  for (int32_t i = 0; i < rangeSet.GetCount(); ++i) {
    if (const storage::CellReference* reference = rangeSet.GetReference(i))
      references.push_back(*reference);
  }
  return base::MakeRef<CStoredRangeWalk>(storage::CreateReferenceWalk(
      memory != nullptr ? &memory->Values() : nullptr, references, base));
}

void VisitStoredRange(storage::CMemoryHandler& memory, formula::CCalculationEngine* engine,
                      storage::CRangeSetIterator& walk, formula::IFormulaCellVisitor& visitor) {
  storage::CMemoryHandlerCellStore& store = memory.CellStore();
  const int32_t sheets = memory.GetSheetCount();
  auto cell = base::MakeRef<CRecordFormulaCell>(memory, engine);
  const bool takesValues = visitor.TakesValues();
  CellRecord records[kRunRecords];
  formula::CellValueRead values[kRunRecords];
  while (!walk.IsDone()) {
    const CellAddress start = walk.GetAddress();
    // Relative references can resolve above the sheet: row offset -8 from base row 3 gives row -5,
    // visited as null.
    if (start.sheet < 0 || start.sheet >= sheets || start.column < 0 || start.row < 0) {
      // An address without a cell (as the one-cell objects see it).
      if (!visitor.Visit(nullptr)) return;
      walk.Next();
      continue;
    }
    if (const int64_t blanks = walk.BlankCellsAhead(); blanks > 0) {
      // Cells never written: one blank cell object stands for them all.
      cell->Point(start, CellRecord{});
      // The one object stays pointed at the run's first cell. If the visitor takes 12 of 5000
      // blanks, the walk stops on the thirteenth.
      const int64_t taken = visitor.VisitBlanks(*cell, blanks);
      walk.Advance(taken);
      if (taken < blanks) return;
      continue;
    }
    // A run never leaves its column or overfills the buffers: 600 rows without blank runs go as
    // 256, 256 and 88.
    const auto run = static_cast<int32_t>(std::min<int64_t>(walk.RowsLeftInColumn(), kRunRecords));
    if (!store.Blocks().ReadColumnRecords(start, run, records)) {
      // Without this the buffer could still hold an earlier run's records; default records make
      // the cells read as empty.
      std::fill(records, records + run, CellRecord{});
    }
    if (takesValues) {
      for (int32_t i = 0; i < run; ++i) {
        formula::CellValueRead& v = values[i];
        // The array is reused between runs, so both fields are cleared before the read, which may
        // set only one of them.
        v.number = 0;
        v.integer = 0;
        v.kind = static_cast<int32_t>(storage::RecordReadValue(records[i], v.number, v.integer));
        v.hasValue = storage::RecordHasValue(records[i]);
      }
      const size_t taken =
          visitor.VisitValues(std::span<const formula::CellValueRead>(values, run));
      if (taken < static_cast<size_t>(run)) {
        walk.Advance(static_cast<int64_t>(taken));
        return;
      }
      walk.Advance(run);
      continue;
    }
    CellAddress at = start;
    for (int32_t i = 0; i < run; ++i) {
      at.row = start.row + i;
      cell->Point(at, records[i]);
      if (!visitor.Visit(cell.get())) {
        // The walk has stood at the run's start all along, so moving i cells puts it on the
        // refusing cell.
        walk.Advance(i);
        return;
      }
    }
    walk.Advance(run);
  }
}

}  // namespace sheet::data_handler
