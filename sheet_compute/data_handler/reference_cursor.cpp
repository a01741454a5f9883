/*
 * Walks a formula's cells through three nested positions: the token, the reference within it and
 * the cell within that reference. Next hands out the current cell and then steps on; when the rows
 * are used up, NextReference loads the next usable range, fetching further tokens as needed.
 */
#include "data_handler/reference_cursor.h"

#include <algorithm>

namespace sheet::data_handler {

bool ReferenceCursor::NextReference() {
  for (;;) {
    if (token_ && referenceIndex_ < token_->RangeSet()->GetCount()) {
      reference_ = token_->RangeSet()->GetReference(referenceIndex_++);
      if (reference_ == nullptr) continue;
      range_ = reference_->ToRange(base_);
      if (range_.sheet < 0) continue;
      firstColumn_ = std::max<int64_t>(range_.column, 0);
      row_ = std::max<int64_t>(range_.row, 0);
      lastColumn_ = range_.LastColumn();
      lastRow_ = range_.LastRow();
      if (lastColumn_ < firstColumn_ || lastRow_ < row_) continue;
      if ((lastColumn_ - firstColumn_ + 1) * (lastRow_ - row_ + 1) > kMaxCells) continue;
      column_ = firstColumn_;
      return true;
    }
    if (!formula_ || !formula_->GetNextRangeToken(token_, tokenPosition_)) return false;
    referenceIndex_ = 0;
    // A token without a range set is dropped, so the test at the loop's head does not go through a
    // null set.
    if (!token_ || !token_->RangeSet()) token_.reset();
  }
}

bool ReferenceCursor::Next(frame::CellAddress& cell) {
  if (reference_ == nullptr || row_ > lastRow_) {
    if (!NextReference()) return false;
  }
  cell = {range_.sheet, static_cast<int32_t>(column_), static_cast<int32_t>(row_)};
  // A range of two columns and two rows at A1 gives A1, B1, A2, B2.
  if (++column_ > lastColumn_) {
    column_ = firstColumn_;
    ++row_;
  }
  return true;
}

}  // namespace sheet::data_handler
