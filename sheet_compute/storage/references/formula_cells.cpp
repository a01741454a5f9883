#include "storage/references/formula_cells.h"

#include <algorithm>

namespace sheet::storage {

RangeList CFormulaCells::Snapshot() const {
  if (index_) return index_->Ranges();
  RangeList list;
  list.reserve(live_);
  for (const Entry& e : entries_) {
    if (e.alive) list.push_back(e.range);
  }
  return list;
}

CFormulaCells::SheetPositions& CFormulaCells::PositionsOf(int32_t sheet) {
  if (!bySheet_.empty() && bySheet_.rbegin()->first <= sheet) {
    if (bySheet_.rbegin()->first == sheet) return bySheet_.rbegin()->second;
    return bySheet_.emplace_hint(bySheet_.end(), sheet, SheetPositions())->second;
  }
  return bySheet_[sheet];
}

void CFormulaCells::Append(const CellRange& range) {
  PositionsOf(range.sheet).push_back(static_cast<uint32_t>(entries_.size()));
  entries_.push_back({range, true});
  ++live_;
}

void CFormulaCells::Kill(uint32_t position) {
  entries_[position].alive = false;
  --live_;
}

void CFormulaCells::CompactIfSparse() {
  if (entries_.size() <= 2 * live_ + 64) return;
  std::vector<Entry> live;
  live.reserve(live_);
  for (const Entry& e : entries_) {
    if (e.alive) live.push_back(e);
  }
  entries_.clear();
  bySheet_.clear();
  live_ = 0;
  for (const Entry& e : live) Append(e.range);
}

bool CFormulaCells::IndexIfCrowded(const SheetPositions& sheetRanges) {
  if (unindexable_ || sheetRanges.size() <= kMaxSheetRanges) return false;
  index_ = CAreaSetIndex::Build(Snapshot());
  if (!index_) {
    unindexable_ = true;
    return false;
  }
  entries_ = std::vector<Entry>();
  bySheet_.clear();
  live_ = 0;
  return true;
}

void CFormulaCells::LeaveIndex() {
  const RangeList ranges = index_->Ranges();
  index_.reset();
  unindexable_ = true;
  for (const CellRange& r : ranges) Append(r);
}

void CFormulaCells::LoadRanges(const RangeList& ranges) {
  entries_.clear();
  bySheet_.clear();
  live_ = 0;
  index_.reset();
  unindexable_ = false;
  for (const CellRange& r : ranges) Append(r);
  for (const auto& [sheet, positions] : bySheet_) {
    if (IndexIfCrowded(positions)) break;
  }
}

bool CFormulaCells::Add(const CellAddress& cell) {
  CellRange range = CellRange::OfCell(cell);
  if (index_) {
    if (CAreaSetIndex::Qualifies(range)) {
      if (index_->Covers(range)) return false;
      index_->Merge(range);
      return true;
    }
    LeaveIndex();
  }
  SheetPositions& mine = PositionsOf(cell.sheet);
  for (const uint32_t p : mine) {
    if (entries_[p].range.Contains(cell)) return false;
  }
  // MergeRangeIntoList: passes over the list absorb every range that the growing range meets
  // edge to edge; only ranges of the cell's sheet can. The result goes to the end of the list.
  bool absorbed = true;
  while (absorbed && !mine.empty()) {
    absorbed = false;
    for (size_t i = 0; i < mine.size();) {
      if (range.MergeAdjacent(entries_[mine[i]].range)) {
        Kill(mine[i]);
        mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(i));
        absorbed = true;
      } else {
        ++i;
      }
    }
  }
  // Holes at the end are in no sheet's positions: the new last range takes their place (a range
  // growing down its column stays put instead of leaving a hole behind at every cell).
  while (!entries_.empty() && !entries_.back().alive) entries_.pop_back();
  mine.push_back(static_cast<uint32_t>(entries_.size()));
  entries_.push_back({range, true});
  ++live_;
  if (!IndexIfCrowded(mine)) CompactIfSparse();
  return true;
}

bool CFormulaCells::Remove(const CellAddress& cell) {
  const CellRange cut = CellRange::OfCell(cell);
  if (index_) {
    if (CAreaSetIndex::Qualifies(cut)) {
      if (index_->Count() == 0) return false;
      if (index_->Meets(cut)) index_->Subtract(cut);
      return true;
    }
    LeaveIndex();
  }
  if (live_ == 0) return false;
  const auto it = bySheet_.find(cell.sheet);
  if (it == bySheet_.end()) return true;
  // SubtractRangeFromList: the ranges that hold the cell leave the list, and their pieces around
  // it are appended at the end, in order.
  SheetPositions& mine = it->second;
  RangeList pieces;
  for (size_t i = 0; i < mine.size();) {
    CellRange overlap;
    const size_t before = pieces.size();
    if (cut.Subtract(entries_[mine[i]].range, overlap, pieces)) {
      Kill(mine[i]);
      mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      pieces.resize(before);
      ++i;
    }
  }
  for (const CellRange& piece : pieces) Append(piece);
  if (mine.empty()) bySheet_.erase(cell.sheet);
  CompactIfSparse();
  return true;
}

}  // namespace sheet::storage
