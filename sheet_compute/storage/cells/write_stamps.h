// CWriteStamps: the cell store's write clock. Every record write advances it and stamps its
// (sheet, column); every structural change (bands, sheets, names, restores, whole blocks) stamps
// the whole store. Readers on the writer's thread keep results derived from cells with the clock
// they read, and use them only while UnwrittenSince holds.
//
// Threads: writer thread only, like the writes.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/references/cell_range.h"

namespace sheet::storage {

class CWriteStamps {
 public:
  CWriteStamps();
  CWriteStamps(const CWriteStamps&) = delete;
  CWriteStamps& operator=(const CWriteStamps&) = delete;

  uint64_t WriteClock() const { return clock_; }
  // True when no record of the columns of `range` (on its sheet, every row) was written and the
  // structure did not change after the clock read `since`.
  bool UnwrittenSince(const CellRange& range, uint64_t since) const;
  // Process-unique number of this store (a copy has its own): a kept clock value is meaningful
  // only for the store it was read from.
  uint64_t Serial() const { return serial_; }

  // A record of (sheet, column) is about to be written.
  void StampColumn(int32_t sheet, int32_t column);
  // The structure changes: every column stamp is older now.
  void StampStructure();

 private:
  const uint64_t serial_;
  uint64_t clock_ = 1;
  uint64_t structureStamp_ = 1;
  // columnStamps_[sheet][column] is 0 (before structureStamp_) for a column not written since the
  // last structural change.
  std::vector<std::vector<uint64_t>> columnStamps_;
};

}  // namespace sheet::storage
