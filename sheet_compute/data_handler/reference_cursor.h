// ReferenceCursor: the cells a compiled formula reads, in order: its range tokens in token
// order, each token's references in order, each reference's cells row by row with columns
// inner, resolved against the formula's cell. Cells with a negative coordinate are skipped, and
// so is a reference of more than kMaxCells cells (no sheet of this engine is that large).
#pragma once

#include <cstdint>

#include "formula/formula_rep.h"
#include "frame/reference_count.h"

namespace sheet::data_handler {

class ReferenceCursor {
 public:
  static constexpr int64_t kMaxCells = int64_t{1} << 24;

  ReferenceCursor(frame::RefPtr<formula::CFormulaRep> formula, const frame::CellAddress& base)
      : formula_(std::move(formula)), base_(base) {}

  // The next cell read; false when the formula has no more.
  bool Next(frame::CellAddress& cell);
  // The reference that the last cell came from.
  const storage::CellReference& Reference() const { return *reference_; }
  const storage::CellRange& Range() const { return range_; }

 private:
  bool NextReference();

  frame::RefPtr<formula::CFormulaRep> formula_;
  frame::CellAddress base_;
  size_t tokenPosition_ = 0;
  frame::RefPtr<formula::CRangeToken> token_;
  int32_t referenceIndex_ = 0;
  const storage::CellReference* reference_ = nullptr;
  storage::CellRange range_;
  int64_t row_ = 0;
  int64_t column_ = 0;
  int64_t firstColumn_ = 0;
  int64_t lastRow_ = -1;
  int64_t lastColumn_ = -1;
};

}  // namespace sheet::data_handler
