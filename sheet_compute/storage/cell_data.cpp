/*
 * Offers stored cells one at a time. A cell view keeps just an address and the set table, and its
 * getters and setters go to the tables anew, so a view shows changes made after it was created.
 * The iterator walks a range column by column and builds such a view on request. Its construction
 * fixes the sheet size and the last column, while the last row of an open range is looked up as
 * each column starts. Loops should end on IsDone.
 */
#include "storage/cell_data.h"

#include <string>

#include "storage/cells/cell_iterators.h"
#include "storage/cells/cell_record.h"
#include "storage/cells/cell_record_values.h"
#include "storage/strings/string_heap.h"

namespace sheet::storage {

double CCellData::GetNumber() { return sets_->Cells().GetNumber(address_); }

void CCellData::SetNumber(double value, int32_t kind, bool unlink) {
  sets_->Cells().SetNumber(address_, value, static_cast<uint32_t>(kind), unlink);
}

int64_t CCellData::GetInteger() { return sets_->Cells().GetInteger(address_); }

void CCellData::SetInteger(int64_t value, bool unlink) {
  sets_->Cells().SetInteger(address_, value, unlink);
}

std::u16string CCellData::GetText() { return sets_->Cells().GetText(address_); }

void CCellData::SetText(std::u16string_view text, bool unlink) {
  sets_->Cells().SetText(address_, text, unlink);
}

void CCellData::SetFormula(std::u16string_view text) {
  sets_->Cells().SetFormula(address_, text, CStringHeap::TextHash(text));
}

RefPtr<IFormula> CCellData::GetFormula() { return sets_->Cells().GetFormula(address_); }

RefPtr<IRangeSet> CCellData::GetAttributes() { return sets_->GetAttributes(address_); }

void CCellData::AddAttribute(CellReference reference) { sets_->AddAttribute(address_, reference); }

void CCellData::RemoveAttribute(CellReference reference) {
  sets_->RemoveAttribute(address_, reference);
}

int32_t CCellData::GetValueType() {
  return static_cast<int32_t>(sets_->Cells().ReadRecord(address_).Kind());
}

bool CCellData::HasFormula() { return RecordHasFormula(sets_->Cells().ReadRecord(address_)); }
bool CCellData::HasAttributes() { return sets_->HasAttributes(address_); }
bool CCellData::HasValue() { return RecordHasValue(sets_->Cells().ReadRecord(address_)); }
bool CCellData::IsError() { return RecordIsError(sets_->Cells().ReadRecord(address_)); }
base::EErrorValue CCellData::GetErrorCode() { return sets_->Cells().GetErrorCode(address_); }
bool CCellData::NeedsCalculation() {
  return RecordNeedsCalculation(sets_->Cells().ReadRecord(address_));
}

bool CCellData::IsFalse() { return StoredCellIsFalse(sets_->Cells(), address_); }

bool StoredCellIsFalse(CCellValues& cells, const CellAddress& cell) {
  const CellRecord record = cells.ReadRecord(cell);
  // A record without a value counts as kind 0 whatever kind it carries, so a formula cell still
  // waiting for its first result is false.
  const int32_t kind = RecordHasValue(record) ? static_cast<int32_t>(record.Kind()) : 0;
  switch (kind) {
    case 0:
      return true;
    case 1: {
      const std::u16string text = cells.GetText(cell);
      // The comparison is exact: "FALSE" is false, while "False" is true.
      return text.empty() || text == u"FALSE";
    }
    case 2:
      return cells.GetInteger(cell) == 0;
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
      return cells.GetNumber(cell) == 0.0;
    default:
      return false;
  }
}

// ------------------------------------------------------------------------ CCellDataIterator

CCellDataIterator::CCellDataIterator(CRangeSetTable& sets, const CellRange& range)
    : sets_(&sets), range_(range), column_(range.column), row_(range.row) {
  CMemoryHandlerCellStore& store = sets.Cells().Store();
  size_ = store.GetSheetSize(range.sheet);
  lastColumn_ = range.columnCount == -1
                    ? int64_t{store.GetLastUsedColumn(range.sheet, range.row, -1)}
                    : ClippedLast(range.column, range.columnCount, size_.columns);
  lastRow_ = LastRowOf(column_);
}

int64_t CCellDataIterator::LastRowOf(int64_t column) const {
  // A given row count ends every column at the same row; an open one asks the store about this
  // column alone, so columns can end at different rows.
  if (range_.rowCount != -1) return ClippedLast(range_.row, range_.rowCount, size_.rows);
  const auto c = static_cast<int32_t>(column);
  return sets_->Cells().Store().GetLastUsedRow(range_.sheet, c, c);
}

RefPtr<ICellData> CCellDataIterator::GetCellData() const {
  if (IsDone()) return nullptr;
  return base::MakeRef<CCellData>(*sets_, GetAddress());
}

CellAddress CCellDataIterator::GetAddress() const {
  return {range_.sheet, static_cast<int32_t>(column_), static_cast<int32_t>(row_)};
}

// The end of a column is tested after the step, so a column yields its first row even when its
// last used row lies above it. With rows 2 to 4, row 4 steps to 5, past the last, and the walk
// goes on at row 2 of the next column. The step that ends the walk also returns true; a call after
// it returns false.
bool CCellDataIterator::Next() {
  if (IsDone()) return false;
  if (++row_ <= lastRow_) return true;
  row_ = range_.row;
  ++column_;
  if (!IsDone() && range_.rowCount == -1) lastRow_ = LastRowOf(column_);
  return true;
}

}  // namespace sheet::storage
