/*
 * Set makes a run on first use and Erase only blanks slots, so the positions in runOf_ stay right
 * until Clear.
 */
#include "data_handler/recalculation/cell_items.h"

namespace sheet::data_handler {

void CCellItems::Set(const base::CellAddress& cell, uint32_t item) {
  const auto [it, added] = runOf_.try_emplace(RunKey(cell), static_cast<uint32_t>(runs_.size()));
  if (added) {
    runs_.emplace_back();
    // A new run's zeros would read as item 0, so unset slots must hold kNone.
    runs_.back().fill(kNone);
  }
  uint32_t& slot = runs_[it->second][Slot(cell)];
  if (slot == kNone) ++size_;
  slot = item;
}

void CCellItems::Erase(const base::CellAddress& cell) {
  const auto it = runOf_.find(RunKey(cell));
  if (it == runOf_.end()) return;
  uint32_t& slot = runs_[it->second][Slot(cell)];
  if (slot == kNone) return;
  slot = kNone;
  --size_;
}

void CCellItems::Clear() {
  runs_.clear();
  runOf_.clear();
  size_ = 0;
}

}  // namespace sheet::data_handler
