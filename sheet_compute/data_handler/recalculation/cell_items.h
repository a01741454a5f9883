// CCellItems: a map from cells to 32-bit numbers (the formula order's items), for lookups by the
// million: a check looks up every formula cell that a new formula reads and every formula that
// reads it.
//
// Numbers are kept in runs of 16 rows of one column (one cache line). Within the usual bounds
// (sheet, column and row below kDenseSheets, kDenseColumns and kDenseRows) a run is found through
// a plain array by sheet, column and row / 16, with no hashing, so the lookups of a rectangle's
// cells stay within a few lines; cells outside them (negative or far away) go to a hashed map.
// Runs are kept until Clear. Not thread-safe; owned by one thread.
#pragma once

#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <vector>

#include "base/cell_address.h"
#include "data_handler/recalculation/cell_address_hash.h"

namespace sheet::data_handler {

class CCellItems {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The cell's number, or kNone.
  uint32_t Get(const base::CellAddress& cell) const {
    if (!IsDense(cell)) {
      const auto it = far_.find(cell);
      return it == far_.end() ? kNone : it->second;
    }
    if (static_cast<size_t>(cell.sheet) >= sheets_.size()) return kNone;
    const std::vector<Column>& columns = sheets_[static_cast<size_t>(cell.sheet)];
    if (static_cast<size_t>(cell.column) >= columns.size()) return kNone;
    const Column& runs = columns[static_cast<size_t>(cell.column)];
    const size_t at = static_cast<size_t>(cell.row) / kRunRows;
    if (at >= runs.size() || runs[at] == 0) return kNone;
    return runs_[runs[at] - 1][static_cast<size_t>(cell.row) % kRunRows];
  }
  // Gives the cell `item` (not kNone), in place of any number it had.
  void Set(const base::CellAddress& cell, uint32_t item);
  // Takes the cell's number away, if it has one.
  void Erase(const base::CellAddress& cell);
  size_t Size() const { return size_; }
  void Clear();

 private:
  static constexpr int32_t kRunRows = 16;
  static constexpr int32_t kDenseSheets = 1 << 16;
  static constexpr int32_t kDenseColumns = 1 << 10;
  static constexpr int32_t kDenseRows = 1 << 16;
  using Run = std::array<uint32_t, kRunRows>;
  using Column = std::vector<uint32_t>;  // per 16 rows: 1 + the run's index, 0 for none

  static bool IsDense(const base::CellAddress& cell) {
    return static_cast<uint32_t>(cell.sheet) < kDenseSheets &&
           static_cast<uint32_t>(cell.column) < kDenseColumns &&
           static_cast<uint32_t>(cell.row) < kDenseRows;
  }
  // The cell's slot, made when asked for.
  uint32_t& DenseSlot(const base::CellAddress& cell);

  std::vector<std::vector<Column>> sheets_;
  std::vector<Run> runs_;
  boost::unordered_flat_map<base::CellAddress, uint32_t, CellAddressHash> far_;
  size_t size_ = 0;
};

}  // namespace sheet::data_handler
