#include "data_handler/paste/paste_sources.h"

#include <algorithm>

#include "base/xovm.h"
#include "data_handler/changes/change_manager.h"

namespace sheet::data_handler {
namespace {

storage::CMemoryHandler& StoreOf(storage::IMemoryHandler& memory) {
  auto* store = dynamic_cast<storage::CMemoryHandler*>(&memory);
  if (store == nullptr) throw base::XOVM(u"Cells can only be pasted into an engine's own store");
  return *store;
}

// The range moved by the offset; false when a part of it would leave the sheet's indexes.
bool Moved(const CellRange& range, const CellAddress& offset, CellRange& out) {
  const int64_t sheet = int64_t{range.sheet} + offset.sheet;
  const int64_t column = int64_t{range.column} + offset.column;
  const int64_t row = int64_t{range.row} + offset.row;
  if (sheet < 0 || column < 0 || row < 0 || sheet > storage::kMaxIndex) return false;
  if (column + std::max(range.columnCount, 1) - 1 > storage::kMaxIndex) return false;
  if (row + std::max(range.rowCount, 1) - 1 > storage::kMaxIndex) return false;
  out = {static_cast<int32_t>(sheet), static_cast<int32_t>(column), static_cast<int32_t>(row),
         range.columnCount, range.rowCount};
  return true;
}

}  // namespace

// ------------------------------------------------------------------------------- CBackupPaste

void CBackupPaste::Paste(RangeList& ranges, const CellAddress& target,
                         storage::IMemoryHandler& memory, IFormulaHost& host) {
  if (&StoreOf(memory) != &backup_->Memory())
    throw base::XOVM(u"Cells copied in one engine are pasted into another as copied cells");
  backup_->Paste(ranges, target, nullptr, &host, nullptr);
}

RangeList CBackupPaste::TargetRanges(const CellAddress& target) {
  return backup_->TargetRanges(target);
}

// ------------------------------------------------------------------------------- CCopiedCells

RefPtr<CCopiedCells> CCopiedCells::Copy(storage::CMemoryHandler& source, const RangeList& ranges) {
  auto copy = base::MakeRef<CCopiedCells>();
  for (const CellRange& given : ranges) {
    if (given.sheet < 0 || given.column < 0 || given.row < 0) continue;
    const CellRange range = source.ResolveRange(given, false, false);
    if (range.columnCount <= 0 || range.rowCount <= 0) continue;
    const auto index = static_cast<int32_t>(copy->ranges_.size());
    copy->ranges_.push_back(range);
    // Only the blocks that exist can hold anything.
    for (RefPtr<storage::ICellBlockIterator> blocks = source.CreateCellBlockIterator({range});
         blocks && !blocks->IsDone(); blocks->Next()) {
      const CellAddress origin = blocks->GetOrigin();
      const auto size = blocks->GetSize();
      if (origin.sheet != range.sheet) continue;
      const int64_t r0 = std::max<int64_t>(origin.row, range.row);
      const int64_t r1 = std::min<int64_t>(int64_t{origin.row} + size.rows - 1, range.LastRow());
      const int64_t c0 = std::max<int64_t>(origin.column, range.column);
      const int64_t c1 =
          std::min<int64_t>(int64_t{origin.column} + size.columns - 1, range.LastColumn());
      for (int64_t row = r0; row <= r1; ++row) {
        for (int64_t column = c0; column <= c1; ++column) {
          const CellAddress at{range.sheet, static_cast<int32_t>(column),
                               static_cast<int32_t>(row)};
          const storage::CellRecord r = source.Values().ReadRecord(at);
          const bool hasValue = (r.Flags() & storage::kFlagHasValue) != 0;
          if (!hasValue && r.FormulaId() == 0) continue;
          Cell cell;
          cell.range = index;
          cell.column = static_cast<int32_t>(column - range.column);
          cell.row = static_cast<int32_t>(row - range.row);
          cell.record = r;
          if (hasValue && r.Kind() == storage::KindText)
            cell.text = source.Strings().ReadString(static_cast<int32_t>(r.StringId()));
          if (r.FormulaId() != 0) {
            if (auto entry = source.Formulas().GetFormulaEntry(static_cast<int32_t>(r.FormulaId())))
              cell.formula = entry->GetText();
          }
          copy->cells_.push_back(std::move(cell));
        }
      }
    }
  }
  if (!copy->ranges_.empty()) copy->attributes_ = source.QueryAttribute(copy->ranges_, u"");
  return copy;
}

RangeList CCopiedCells::TargetRanges(const CellAddress& target) {
  RangeList out;
  if (ranges_.empty()) return out;
  const CellAddress corner = storage::RangeListMinCorner(ranges_);
  const CellAddress offset{target.sheet - corner.sheet, target.column - corner.column,
                           target.row - corner.row};
  for (const CellRange& range : ranges_) {
    CellRange moved;
    if (Moved(range, offset, moved)) out.push_back(moved);
  }
  return out;
}

void CCopiedCells::Paste(RangeList& ranges, const CellAddress& target,
                         storage::IMemoryHandler& memory, IFormulaHost& host) {
  storage::CMemoryHandler& to = StoreOf(memory);
  if (ranges_.empty() || target.sheet < 0 || target.column < 0 || target.row < 0) return;
  const CellAddress corner = storage::RangeListMinCorner(ranges_);
  const CellAddress offset{target.sheet - corner.sheet, target.column - corner.column,
                           target.row - corner.row};
  std::vector<CellRange> moved(ranges_.size());
  std::vector<bool> placed(ranges_.size());
  for (size_t i = 0; i < ranges_.size(); ++i) {
    placed[i] = Moved(ranges_[i], offset, moved[i]);
    // The targets' per-cell attribute sets stay: they belong to the places.
    if (placed[i]) to.Edits().ClearRange(moved[i], true, &host);
  }
  for (const Cell& cell : cells_) {
    if (!placed[cell.range]) continue;
    const CellRange& range = moved[cell.range];
    const CellAddress at{range.sheet, range.column + cell.column, range.row + cell.row};
    const storage::CellRecord& r = cell.record;
    const uint32_t flags = r.Flags();
    if ((flags & storage::kFlagHasValue) != 0) {
      const uint32_t kind = r.Kind();
      if (kind == storage::KindText) {
        to.SetText(at, cell.text, true, true);
        if ((flags & storage::kFlagError) != 0)
          to.Values().WriteFlags(at, to.Values().ReadRecord(at).Flags() | storage::kFlagError);
      } else if (kind == storage::KindInteger) {
        to.SetInteger(at, r.Integer(), true);
      } else if (kind >= storage::KindNumber && kind <= storage::KindDate7) {
        to.SetNumber(at, r.Number(), kind, true);
      }
    }
    if (!cell.formula.empty()) {
      RangeList changed;
      host.SetStoredFormulaText(changed, at, cell.formula);
    }
  }
  RangeList written;
  for (size_t i = 0; i < ranges_.size(); ++i) {
    if (placed[i]) written.push_back(moved[i]);
  }
  if (!written.empty() && !attributes_.empty()) {
    // The targets' named attributes give way to the copied ones.
    to.ReplaceAttributeOnRanges(written, u"", {offset.sheet, offset.column, offset.row},
                                attributes_);
  }
  ranges.insert(ranges.end(), written.begin(), written.end());
}

}  // namespace sheet::data_handler
