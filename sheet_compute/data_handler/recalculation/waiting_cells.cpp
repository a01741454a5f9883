/*
 * Keeps the marks, the per-sheet counts and the total in step as cells begin and cease to wait;
 * the marks decide membership. Removing a cell leaves its entry in the list of added cells, so
 * compaction and TakeAll filter that list through the marks. Sheet readers are held apart: taking
 * them leaves the marks alone, so a cell taken there goes on waiting until it is removed.
 */
#include "data_handler/recalculation/waiting_cells.h"

namespace sheet::data_handler {

bool CWaitingCells::AnyIn(std::span<const CellSpan> spans) {
  for (const CellSpan& span : spans) {
    if (!HasOnSheet(span.sheet) || span.IsEmpty()) continue;
    if (span.CellCount() > kMostCellsLookedAt) return true;
    for (int64_t column = span.firstColumn; column <= span.lastColumn; ++column) {
      for (int64_t row = span.firstRow; row <= span.lastRow; ++row) {
        if (marks_.Contains(
                {span.sheet, static_cast<int32_t>(column), static_cast<int32_t>(row)})) {
          return true;
        }
      }
    }
  }
  return false;
}

void CWaitingCells::Add(const CellAddress& cell) {
  if (!marks_.Insert(cell)) return;
  const auto sheet = static_cast<size_t>(cell.sheet);
  // A cell with a negative sheet is marked and counted in the total only, so HasOnSheet never
  // reports it.
  if (cell.sheet >= 0) {
    if (sheet >= perSheet_.size()) perSheet_.resize(sheet + 1, 0);
    ++perSheet_[sheet];
  }
  count_.fetch_add(1, std::memory_order_relaxed);
  // With 10 cells waiting, the list is compacted once it holds more than 1044 entries, so its
  // length stays bounded by the set's size.
  if (added_.size() > 2 * Count() + 1024) {
    std::vector<CellAddress> kept;
    kept.reserve(Count());
    CCellMarks seen;
    for (const CellAddress& c : added_) {
      if (marks_.Contains(c) && seen.Insert(c)) kept.push_back(c);
    }
    added_.swap(kept);
  }
  added_.push_back(cell);
}

bool CWaitingCells::Remove(const CellAddress& cell) {
  if (!marks_.Erase(cell)) return false;
  if (cell.sheet >= 0 && static_cast<size_t>(cell.sheet) < perSheet_.size()) {
    --perSheet_[static_cast<size_t>(cell.sheet)];
  }
  count_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

std::vector<CellAddress> CWaitingCells::TakeSheetReadersBefore(int32_t firstSheetToCome) {
  std::vector<CellAddress> cells;
  while (!sheetReaders_.empty() && sheetReaders_.begin()->first < firstSheetToCome) {
    // A reference into the map's node: the cells must be copied out before the erase.
    const std::vector<CellAddress>& readers = sheetReaders_.begin()->second;
    cells.insert(cells.end(), readers.begin(), readers.end());
    sheetReaders_.erase(sheetReaders_.begin());
  }
  return cells;
}

std::vector<CellAddress> CWaitingCells::TakeAll() {
  std::vector<CellAddress> cells;
  cells.reserve(Count());
  // Each cell once, at its first entry in the list.
  for (const CellAddress& cell : added_) {
    // Erase succeeds once per cell, which passes over repeats and cells removed earlier.
    if (marks_.Erase(cell)) cells.push_back(cell);
  }
  marks_.Clear();
  perSheet_.clear();
  count_.store(0, std::memory_order_relaxed);
  added_.clear();
  sheetReaders_.clear();
  return cells;
}

}  // namespace sheet::data_handler
