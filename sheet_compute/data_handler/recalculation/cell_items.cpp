#include "data_handler/recalculation/cell_items.h"

namespace sheet::data_handler {

uint32_t& CCellItems::DenseSlot(const base::CellAddress& cell) {
  const auto sheet = static_cast<size_t>(cell.sheet);
  const auto column = static_cast<size_t>(cell.column);
  const size_t at = static_cast<size_t>(cell.row) / kRunRows;
  if (sheet >= sheets_.size()) sheets_.resize(sheet + 1);
  std::vector<Column>& columns = sheets_[sheet];
  if (column >= columns.size()) columns.resize(column + 1);
  Column& runs = columns[column];
  if (at >= runs.size()) runs.resize(at + 1, 0);
  if (runs[at] == 0) {
    Run empty;
    empty.fill(kNone);
    runs_.push_back(empty);
    runs[at] = static_cast<uint32_t>(runs_.size());
  }
  return runs_[runs[at] - 1][static_cast<size_t>(cell.row) % kRunRows];
}

void CCellItems::Set(const base::CellAddress& cell, uint32_t item) {
  if (!IsDense(cell)) {
    if (far_.insert_or_assign(cell, item).second) ++size_;
    return;
  }
  uint32_t& slot = DenseSlot(cell);
  if (slot == kNone) ++size_;
  slot = item;
}

void CCellItems::Erase(const base::CellAddress& cell) {
  if (!IsDense(cell)) {
    size_ -= far_.erase(cell);
    return;
  }
  if (Get(cell) == kNone) return;
  DenseSlot(cell) = kNone;
  --size_;
}

void CCellItems::Clear() {
  sheets_.clear();
  runs_.clear();
  far_.clear();
  size_ = 0;
}

}  // namespace sheet::data_handler
