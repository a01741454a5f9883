// CWaitingCells: the pending formula cells that wait for inputs still to come.
//
// While a load queues sheets one after the other, a formula that reads a sheet not loaded yet
// (or a cell that waits) would be computed now and again once that sheet arrives. It waits
// instead: it stays pending, outside the order of calculation, until what it reads is there.
// This set knows which cells wait, how many per sheet (so that a formula reading a sheet with
// none is cleared without looking at its cells), and, for the cells that read a sheet still to
// come themselves, the highest sheet they read: they are the ones to look at again once that
// sheet has come.
//
// Threads: the thread that applies requests (the worker, or the inline caller) only, but for
// Count; no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "data_handler/recalculation/back_references.h"
#include "data_handler/recalculation/cell_marks.h"

namespace sheet::data_handler {

class CWaitingCells {
 public:
  bool Empty() const { return Count() == 0; }
  // Any thread (a count that the owner's thread changes).
  size_t Count() const { return count_.load(std::memory_order_relaxed); }
  bool Contains(const CellAddress& cell) { return marks_.Contains(cell); }
  // For walks that pass over the waiting cells (CDependencyGraph::CollectDependentsInto).
  CCellMarks& Marks() { return marks_; }
  // Whether any waiting cell lies on the sheet.
  bool HasOnSheet(int32_t sheet) const {
    return sheet >= 0 && static_cast<size_t>(sheet) < perSheet_.size() &&
           perSheet_[static_cast<size_t>(sheet)] > 0;
  }
  // Whether a cell of the spans waits. A span too large to look at cell by cell counts as
  // holding one when its sheet has any (the caller then waits longer, never computes early).
  bool AnyIn(std::span<const CellSpan> spans);

  // Adds the cell (again: nothing changes).
  void Add(const CellAddress& cell);
  // Removes the cell; true when it waited.
  bool Remove(const CellAddress& cell);
  // A waiting cell that reads sheet `sheet` (the highest it reads), which has not come yet.
  void AddSheetReader(int32_t sheet, const CellAddress& cell) {
    sheetReaders_[sheet].push_back(cell);
  }
  // Whether some cell was added with AddSheetReader for a sheet below `firstSheetToCome`.
  bool HasSheetReadersBefore(int32_t firstSheetToCome) const {
    return !sheetReaders_.empty() && sheetReaders_.begin()->first < firstSheetToCome;
  }
  // Takes those cells (in the order they were added, sheet by sheet), waiting or not by now.
  std::vector<CellAddress> TakeSheetReadersBefore(int32_t firstSheetToCome);
  // Removes every cell; answers them in the order they began to wait.
  std::vector<CellAddress> TakeAll();

 private:
  static constexpr int64_t kMostCellsLookedAt = int64_t{1} << 16;

  CCellMarks marks_;
  std::vector<size_t> perSheet_;
  std::atomic<size_t> count_{0};
  // Every cell added, in order; cells removed since stay until the list is compacted.
  std::vector<CellAddress> added_;
  std::map<int32_t, std::vector<CellAddress>> sheetReaders_;
};

}  // namespace sheet::data_handler
