// ReferenceCursor: the cells a compiled formula reads, in order: its range tokens in token
// order, each token's references in order, each reference's cells row by row with columns
// inner, resolved against the formula's cell. Cells with a negative coordinate are skipped.
//
// A reference of more than kMaxCells cells (more than any sheet of this engine holds) is not
// walked cell by cell. Given the memory handler, the cursor yields instead the formula cells
// inside it, found through the formula table, in the same row-by-row order: a search along
// formula references (the cycle checks) sees every cell that matters to it. Without one, the
// reference is passed over and its extent kept in WideSpans() (the back-reference links record
// it as a whole).
//
// A cursor given the memory handler can be told to yield only the formula cells of every
// reference (YieldFormulaCellsOnly), still in the same order: they are then found by reading the
// reference's records column run by column run, a band of rows at a time (cells past the sheet's
// allocated extent hold none), and CellsPassed() keeps counting the cells passed over.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/reference_count.h"
#include "data_handler/recalculation/back_references.h"
#include "formula/formula_rep.h"

namespace sheet::storage {
class CMemoryHandler;
}

namespace sheet::data_handler {

// The rectangles a formula reads, resolved for `base` and clipped as the cursor clips them
// (references that fall wholly outside the sheet are left out), appended to `spans` in the
// cursor's order. A cell is among the cells the cursor yields exactly when a span contains it
// (for a reference wider than kMaxCells: when it is a formula cell inside).
void ReadSpans(const formula::CFormulaRep& formula, const base::CellAddress& base,
               std::vector<CellSpan>& spans);

// The reference's cells for `base`: `range` as resolved, `span` clipped to coordinates of 0 or
// more; false when no cell is left.
bool ClipReference(const storage::CellReference& reference, const base::CellAddress& base,
                   storage::CellRange& range, CellSpan& span);

// Calls f(reference, range, span) for each reference the formula reads, in the cursor's order
// (range tokens in token order, each token's references in order), with ClipReference's range
// and span; references that fall wholly outside the sheet are left out.
template <class F>
void ForEachReadReference(const formula::CFormulaRep& formula, const base::CellAddress& base,
                          F&& f) {
  size_t position = 0;
  while (const formula::CRangeToken* token = formula.NextRangeToken(position)) {
    if (!token->RangeSet()) continue;
    for (int32_t i = 0; i < token->RangeSet()->GetCount(); ++i) {
      const storage::CellReference* reference = token->RangeSet()->GetReference(i);
      storage::CellRange range;
      CellSpan span;
      if (reference != nullptr && ClipReference(*reference, base, range, span)) {
        f(*reference, range, span);
      }
    }
  }
}

// The flags of the back-reference entries that a reference gives the cells it reads (see
// BackReference): a column or row flag for an absolute part or a span of several, the sheet flag
// for an absolute sheet.
inline uint8_t BackReferenceFlags(const storage::CellReference& reference,
                                  const storage::CellRange& range) {
  uint8_t absolute = 0;
  if (reference.columns.absolute || range.columnCount != 1) absolute |= BackReference::kColumn;
  if (reference.rows.absolute || range.rowCount != 1) absolute |= BackReference::kRow;
  if (reference.sheetAbsolute) absolute |= BackReference::kSheet;
  return absolute;
}

// ReadSpans, with each span's BackReferenceFlags appended to `flags` alongside (any containers
// with push_back). It reads the formula and `base` only, never the store, so any thread that
// holds the formula alone may work it out.
template <class Spans, class Flags>
void ReadSpansAndFlags(const formula::CFormulaRep& formula, const base::CellAddress& base,
                       Spans& spans, Flags& flags) {
  ForEachReadReference(formula, base,
                       [&](const storage::CellReference& reference, const storage::CellRange& range,
                           const CellSpan& span) {
                         spans.push_back(span);
                         flags.push_back(BackReferenceFlags(reference, range));
                       });
}

class ReferenceCursor {
 public:
  static constexpr int64_t kMaxCells = int64_t{1} << 24;

  // `formulaCells` (may be null) must outlive the cursor.
  ReferenceCursor(base::RefPtr<formula::CFormulaRep> formula, const base::CellAddress& base,
                  storage::CMemoryHandler* formulaCells = nullptr)
      : formula_(std::move(formula)), base_(base), formulaCells_(formulaCells) {}
  // The same cells, in the same order, from the formula's ReadSpans for its cell (which must
  // outlive the cursor): the formula's tokens are not read again. Reference() and Range() are
  // not available in this form.
  explicit ReferenceCursor(std::span<const CellSpan> readSpans,
                           storage::CMemoryHandler* formulaCells = nullptr)
      : formulaCells_(formulaCells), readSpans_(readSpans), fromSpans_(true) {}

  // Before the first Next, with the memory handler given: the cursor yields the formula cells
  // only. The store must not change while it is in use.
  void YieldFormulaCellsOnly() { formulasOnly_ = formulaCells_ != nullptr; }
  // The next cell read; false when the formula has no more.
  bool Next(base::CellAddress& cell);
  // How many cells the cursor would have yielded up to the last cell it yielded (after the end:
  // all of them) had it not been told to yield formula cells only: a measure of a search's work
  // that does not depend on that.
  uint64_t CellsPassed() const { return passed_; }
  // The reference that the last cell came from.
  const storage::CellReference& Reference() const { return *reference_; }
  const storage::CellRange& Range() const { return range_; }
  // The references passed over so far (only without the memory handler).
  const std::vector<CellSpan>& WideSpans() const { return wide_; }

 private:
  bool NextReference();
  bool NextSpan();
  // Starts the walk of one clipped reference; false when it is passed over (a wide one, kept
  // in wide_).
  bool StartSpan(const CellSpan& span);
  void CollectFormulaCells(const CellSpan& span);
  // The formula cells of the next rows of the span being scanned (at most 64), row by row.
  void ScanFormulaRows();

  base::RefPtr<formula::CFormulaRep> formula_;
  base::CellAddress base_;
  storage::CMemoryHandler* formulaCells_;
  size_t tokenPosition_ = 0;
  const formula::CRangeToken* token_ = nullptr;  // owned by formula_
  int32_t referenceIndex_ = 0;
  const storage::CellReference* reference_ = nullptr;
  storage::CellRange range_;
  int32_t sheet_ = 0;
  int64_t row_ = 0;
  int64_t column_ = 0;
  int64_t firstColumn_ = 0;
  int64_t lastRow_ = -1;
  int64_t lastColumn_ = -1;
  std::vector<CellSpan> wide_;
  std::vector<base::CellAddress> formulaCellsInside_;
  size_t insideIndex_ = 0;
  int64_t scanRow_ = 0;  // the next row to scan of the span (formula cells only)
  int64_t scanLastRow_ = -1;
  std::vector<uint64_t> scanMasks_;  // per column of the span: formula rows of the scanned band
  bool formulasOnly_ = false;
  bool scanning_ = false;  // the current span yields its formula cells by scanning
  int64_t spanFirstRow_ = 0;
  int64_t spanWidth_ = 0;  // before the cut to the sheet's extent, as is spanCells_
  uint64_t spanCells_ = 0;
  uint64_t spanBase_ = 0;  // passed_ when the current span started
  uint64_t passed_ = 0;
  std::span<const CellSpan> readSpans_;
  size_t spanIndex_ = 0;
  bool fromSpans_ = false;
};

}  // namespace sheet::data_handler
