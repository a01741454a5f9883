// CCellItems: a map from cells to 32-bit numbers (the formula order's items), for lookups by the
// million: a check looks up every formula cell that a new formula reads and every formula that
// reads it.
//
// Numbers are kept in runs of 16 rows of one column (one cache line), found through a hashed map
// by the run's first cell, so the lookups of a rectangle's cells stay within a few lines and a
// formula costs its run, wherever on the sheet it stands. Runs are kept until Clear. Not
// thread-safe; owned by one thread.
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
    const auto it = runOf_.find(RunKey(cell));
    return it == runOf_.end() ? kNone : runs_[it->second][Slot(cell)];
  }
  // Gives the cell `item` (not kNone), in place of any number it had.
  void Set(const base::CellAddress& cell, uint32_t item);
  // Takes the cell's number away, if it has one.
  void Erase(const base::CellAddress& cell);
  size_t Size() const { return size_; }
  void Clear();

 private:
  static constexpr int32_t kRunRows = 16;
  using Run = std::array<uint32_t, kRunRows>;

  static base::CellAddress RunKey(const base::CellAddress& cell) {
    return {cell.sheet, cell.column, cell.row & ~(kRunRows - 1)};
  }
  static size_t Slot(const base::CellAddress& cell) {
    return static_cast<size_t>(cell.row & (kRunRows - 1));
  }

  std::vector<Run> runs_;
  boost::unordered_flat_map<base::CellAddress, uint32_t, CellAddressHash> runOf_;  // -> runs_
  size_t size_ = 0;
};

}  // namespace sheet::data_handler
