/*
 * One rising clock feeds both kinds of stamp, so comparing a stamp with a kept clock value tells
 * whether a result still holds. The column table grows only when a column is written, and a
 * missing entry counts as unwritten since the last structural change.
 */
#include "storage/cells/write_stamps.h"

#include <algorithm>
#include <atomic>

namespace sheet::storage {
namespace {

// Relaxed order is enough: the number only has to be unique, and no other data is published
// through it.
uint64_t NextSerial() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

CWriteStamps::CWriteStamps() : serial_(NextSerial()) {}

void CWriteStamps::StampColumn(int32_t sheet, int32_t column) {
  if (sheet < 0 || column < 0) return;
  if (static_cast<size_t>(sheet) >= columnStamps_.size())
    columnStamps_.resize(static_cast<size_t>(sheet) + 1);
  std::vector<uint64_t>& columns = columnStamps_[static_cast<size_t>(sheet)];
  if (static_cast<size_t>(column) >= columns.size())
    columns.resize(static_cast<size_t>(column) + 1);
  columns[static_cast<size_t>(column)] = ++clock_;
}

void CWriteStamps::StampStructure() {
  structureStamp_ = ++clock_;
  // Sheet and column indexes may have moved.
  columnStamps_.clear();
}

bool CWriteStamps::UnwrittenSince(const CellRange& range, uint64_t since) const {
  if (structureStamp_ > since) return false;
  if (range.sheet < 0 || range.column < 0) return false;
  if (static_cast<size_t>(range.sheet) >= columnStamps_.size()) return true;
  const std::vector<uint64_t>& columns = columnStamps_[static_cast<size_t>(range.sheet)];
  const int64_t last = std::min<int64_t>(range.LastColumn(), int64_t(columns.size()) - 1);
  for (int64_t c = range.column; c <= last; ++c) {
    // With `since` 5, the next write stamps its column 6 and fails here; a stamp of 5 was already
    // in place at the read and passes.
    if (columns[static_cast<size_t>(c)] > since) return false;
  }
  return true;
}

}  // namespace sheet::storage
