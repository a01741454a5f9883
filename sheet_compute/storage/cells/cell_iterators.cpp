/*
 * Walks the store's cells, cell blocks, row bands and formula entries. The two cell walks count a
 * position inside the current range or piece, column by column, and go to the next one when it
 * reaches CellCount. The two block walks share EnterFirstSheet: it offers a sheet, the iterator
 * takes over the bounds, and Step moves from band to band until Meets finds a range there.
 * Constructors already stand on the first item, so callers read before calling Next. The factories
 * at the end prepare the range lists the cell walks run over.
 */
#include "storage/cells/cell_iterators.h"

#include <algorithm>

#include "storage/cells/range_resolution.h"
#include "storage/common/formula_data.h"
#include "storage/references/reference_algebra.h"

namespace sheet::storage {
namespace {

// A count cut so that the extent ends inside the sheet; 0 when it starts beyond it.
int32_t ClippedCount(int32_t first, int32_t count, int32_t sheetSize) {
  // A count of 0 or less passes through unchanged. With a sheet size of 10, first 8 and count 5
  // give 2, while first 12 gives -2, which clamps to 0.
  if (count <= 0) return count;
  return static_cast<int32_t>(
      std::clamp<int64_t>(int64_t{sheetSize} - first, 0, static_cast<int64_t>(count)));
}

CellAddress Cell(int32_t sheet, int64_t column, int64_t row) {
  return {sheet, static_cast<int32_t>(column), static_cast<int32_t>(row)};
}

// An empty list gives 0 and -1, so an iterator that takes these as sheet_ and lastSheet_ is done
// from the start.
void SheetSpan(const RangeList& ranges, int32_t& first, int32_t& last) {
  first = 0;
  last = -1;
  if (ranges.empty()) return;
  first = kMaxIndex;
  last = -kMaxIndex - 1;
  for (const CellRange& r : ranges) {
    first = std::min(first, r.sheet);
    last = std::max(last, r.sheet);
  }
}

// The ranges of the list that lie on the sheet, in list order.
void RangesOnSheet(const RangeList& ranges, int32_t sheet, RangeList& out) {
  out.clear();
  for (const CellRange& r : ranges)
    if (r.sheet == sheet) out.push_back(r);
}

// Where a walk along one dimension ends: the range's own end, cut to the sheet's extent but never
// before the walk's start.
int32_t WalkEnd(int64_t rangeLast, int32_t start, int32_t extent) {
  // With an extent of 10, a range ending at 99 that starts at 3 ends at 9; one that starts at 20
  // ends at 20, so its first index is still covered.
  return static_cast<int32_t>(
      std::min<int64_t>(rangeLast, std::max<int64_t>(int64_t{extent} - 1, start)));
}

// The columns and rows a block walk covers on one sheet: from the lowest start of its ranges to
// the highest end (each cut by WalkEnd).
struct WalkBounds {
  int32_t lowColumn = kMaxIndex;
  int32_t highColumn = -1;
  int32_t lowRow = kMaxIndex;
  int32_t highRow = -1;
};

// The bounds form one box around all ranges of the sheet, with negative starts raised to 0. The
// box can hold blocks that touch none of the ranges, which is why the iterators still test each
// block with Meets.
WalkBounds BoundsOf(const RangeList& sheetRanges, const SheetSize& size) {
  WalkBounds b;
  for (const CellRange& r : sheetRanges) {
    const int32_t c0 = std::max(r.column, 0);
    const int32_t r0 = std::max(r.row, 0);
    b.lowColumn = std::min(b.lowColumn, c0);
    b.lowRow = std::min(b.lowRow, r0);
    b.highColumn = std::max(b.highColumn, WalkEnd(r.LastColumn(), c0, size.columns));
    b.highRow = std::max(b.highRow, WalkEnd(r.LastRow(), r0, size.rows));
  }
  return b;
}

// The sheet walk of the block iterators: from `sheet` to `lastSheet`, each sheet some of `ranges`
// lie on (those kept in `sheetRanges`) is offered to `enter` with its walk bounds, until `enter`
// finds a block there. The sheet entered, else `lastSheet` + 1.
template <class Enter>
int32_t EnterFirstSheet(CMemoryHandlerCellStore& store, const RangeList& ranges, int32_t sheet,
                        int32_t lastSheet, RangeList& sheetRanges, Enter enter) {
  for (int64_t s = sheet; s <= lastSheet; ++s) {
    const auto current = static_cast<int32_t>(s);
    // Refilled before `enter` runs, because the iterators pass their own sheetRanges_ here and
    // Meets reads it from inside `enter`.
    RangesOnSheet(ranges, current, sheetRanges);
    if (sheetRanges.empty()) continue;
    if (enter(current, BoundsOf(sheetRanges, store.GetSheetSize(current)))) return current;
  }
  return lastSheet + 1;
}

}  // namespace

int64_t ClippedLast(int32_t first, int32_t count, int32_t sheetSize) {
  // With first 2, count 5 and size 4 the last index is 3 instead of 6; with first 10 it stays 10,
  // a single cell.
  return std::min<int64_t>(int64_t{first} + count - 1,
                           std::max<int64_t>(int64_t{sheetSize} - 1, first));
}

// ------------------------------------------------------------------------- CAreaSetIterator

CAreaSetIterator::CAreaSetIterator(CCellValues* cells, RangeList ranges)
    : cells_(cells), ranges_(std::move(ranges)) {
  Enter();
}

// Loads the range at index_ and starts it at its first cell; past the last range it only resets
// the position. Without cells_ there is no sheet size to resolve or cut against, so the range
// stays as given.
void CAreaSetIterator::Enter() {
  position_ = 0;
  if (IsDone()) return;
  current_ = ranges_[index_];
  if (cells_ == nullptr) return;
  // Resolving comes before the cut: ClippedCount lets a negative count through, so an open extent
  // has to be made concrete first.
  current_ = ResolveRange(cells_->Store(), current_, false, false);
  const SheetSize size = cells_->Store().GetSheetSize(current_.sheet);
  current_.columnCount = ClippedCount(current_.column, current_.columnCount, size.columns);
  current_.rowCount = ClippedCount(current_.row, current_.rowCount, size.rows);
}

CellAddress CAreaSetIterator::GetAddress() const {
  if (IsDone()) return {-1, -1, -1};
  // A range without rows counts as one row, which avoids a division by zero and gives its first
  // cell at position 0. With 3 rows, position 4 is the second column's second row.
  const uint64_t rows = current_.rowCount <= 0 ? 1 : static_cast<uint64_t>(current_.rowCount);
  return Cell(current_.sheet, current_.column + static_cast<int64_t>(position_ / rows),
              current_.row + static_cast<int64_t>(position_ % rows));
}

bool CAreaSetIterator::Next() {
  if (IsDone()) return false;
  ++position_;
  // The test runs after the step, so a range with a cell count of 0 has already yielded its first
  // cell once when the walk leaves it.
  if (static_cast<int64_t>(position_) >= CellCount(current_)) {
    ++index_;
    Enter();
  }
  return !IsDone();
}

// ------------------------------------------------------------------------ CRangeSetIterator

CRangeSetIterator::CRangeSetIterator(RangeList pieces, int64_t total, CCellValues* cells)
    : cells_(cells), pieces_(std::move(pieces)), total_(total) {
  SkipEmpty();
}

// Moves index_ to the next piece that has cells, so GetAddress and Next can rely on a positive
// rowCount until the walk is done. insideUntil_ counts positions of one piece and must be dropped
// whenever the piece changes.
void CRangeSetIterator::SkipEmpty() {
  insideUntil_ = 0;
  while (index_ < pieces_.size() && CellCount(pieces_[index_]) == 0) ++index_;
}

CellAddress CRangeSetIterator::GetAddress() const {
  if (IsDone()) return {-1, -1, -1};
  const CellRange& p = pieces_[index_];
  return Cell(p.sheet, p.column + static_cast<int64_t>(columnOffset_),
              p.row + static_cast<int64_t>(rowOffset_));
}

// Keeps position_ equal to columnOffset_ * rowCount + rowOffset_. In a piece of 2 columns by 3
// rows, the step from position 2 to 3 brings rowOffset_ to 3, which wraps to row 0 of the next
// column.
bool CRangeSetIterator::Next() {
  if (IsDone()) return false;
  const CellRange& p = pieces_[index_];
  if (static_cast<int64_t>(++position_) >= CellCount(p)) {
    position_ = 0;
    columnOffset_ = 0;
    rowOffset_ = 0;
    ++index_;
    SkipEmpty();
  } else if (++rowOffset_ == static_cast<uint64_t>(p.rowCount)) {
    rowOffset_ = 0;
    ++columnOffset_;
  }
  return !IsDone();
}

int64_t CRangeSetIterator::RowsLeftInColumn() const {
  if (IsDone()) return 0;
  return pieces_[index_].rowCount - static_cast<int64_t>(rowOffset_);
}

// A count of 0 or less moves nothing and only reports whether a current cell exists. A count
// beyond the cells left in the piece still lands on the next piece's first cell; the excess is not
// carried over.
bool CRangeSetIterator::Advance(int64_t cells) {
  if (cells <= 0 || IsDone()) return !IsDone();
  if (cells <= RowsLeftInColumn()) {
    // All but the last step stay inside the column; the last one may leave it (or the piece).
    const auto inside = static_cast<uint64_t>(cells - 1);
    rowOffset_ += inside;
    position_ += inside;
    // Next does the last step so that the wrap to a new column or piece is handled in one place.
    // With 3 rows, at row 1 and `cells` 2, the offset first goes to row 2 and Next then moves to
    // the next column's top.
    return Next();
  }
  // Past the end of the column: count on from the piece's first cell.
  const CellRange& p = pieces_[index_];
  position_ += static_cast<uint64_t>(cells);
  if (static_cast<int64_t>(position_) >= CellCount(p)) {
    position_ = 0;
    columnOffset_ = 0;
    rowOffset_ = 0;
    ++index_;
    SkipEmpty();
    return !IsDone();
  }
  // The jump may cross several columns, so the offsets are divided out anew. In a piece of 2
  // columns by 3 rows, 4 cells on from position 1 is position 5: column offset 1, row offset 2.
  const auto rows = static_cast<uint64_t>(p.rowCount);
  columnOffset_ = position_ / rows;
  rowOffset_ = position_ % rows;
  return true;
}

int64_t CRangeSetIterator::BlankCellsAhead() const {
  // The first test is the quick way out for a caller that asks at every cell: below insideUntil_
  // the sheet size is not looked up.
  if (position_ < insideUntil_ || cells_ == nullptr || IsDone()) return 0;
  const CellRange& p = pieces_[index_];
  const SheetSize size = cells_->Store().GetSheetSize(p.sheet);
  const int64_t column = p.column + static_cast<int64_t>(columnOffset_);
  const int64_t row = p.row + static_cast<int64_t>(rowOffset_);
  // Columns only grow along the piece, and every column starts on the piece's first row.
  if (column >= size.columns || p.row >= size.rows) {
    return CellCount(p) - static_cast<int64_t>(position_);
  }
  // Only the rest of this column is blank, because the next column starts again at the piece's
  // first row, which lies inside the bands.
  if (row >= size.rows) return RowsLeftInColumn();
  if (p.LastRow() < size.rows) {
    // Whole columns inside: every column of the piece up to the sheet's last.
    const int64_t columns = std::min<int64_t>(size.columns, int64_t{p.column} + p.columnCount);
    // For a piece of 5 columns by 10 rows starting at column 2 on a sheet of 4 columns, two
    // columns lie inside, so positions below 20 are known to be inside.
    insideUntil_ = static_cast<uint64_t>((columns - p.column) * p.rowCount);
  } else {
    // The piece runs below the sheet's last row, so only the rest of this column's inside part can
    // be remembered. At row 3 of a sheet with 5 rows that is two positions, the current one
    // included.
    insideUntil_ = position_ + static_cast<uint64_t>(size.rows - row);
  }
  return 0;
}

// ----------------------------------------------------------------------- CCellBlockIterator

CCellBlockIterator::CCellBlockIterator(CCellValues& cells, RangeList ranges)
    : cells_(&cells), ranges_(std::move(ranges)) {
  SheetSpan(ranges_, sheet_, lastSheet_);
  // If no block meets a range on any sheet, EnterSheet leaves sheet_ at lastSheet_ + 1 and the new
  // iterator is already done.
  if (!IsDone()) EnterSheet(sheet_);
}

// Stands on the first matching block at or after `sheet`. The lambda sets sheet_ itself because
// the band lookups, Meets and Step all read it before EnterFirstSheet returns its result.
void CCellBlockIterator::EnterSheet(int32_t sheet) {
  CMemoryHandlerCellStore& store = cells_->Store();
  sheet_ = EnterFirstSheet(store, ranges_, sheet, lastSheet_, sheetRanges_,
                           [&](int32_t current, const WalkBounds& bounds) {
                             sheet_ = current;
                             lowColumn_ = bounds.lowColumn;
                             highColumn_ = bounds.highColumn;
                             lowRow_ = bounds.lowRow;
                             highRow_ = bounds.highRow;
                             columnBand_ = store.ColumnBandIndex(sheet_, lowColumn_);
                             rowBand_ = store.RowBandIndex(sheet_, lowRow_);
                             // The band at the low corner is tested before any step, since Step
                             // moves on first and would pass over it.
                             return Meets() || Step();
                           });
}

// Goes right along the row band, then back to the lowest column band of the next row band. A
// negative start, like one past the high bound, ends that direction. False means this sheet has no
// further block, and the caller must then enter another sheet.
bool CCellBlockIterator::Step() {
  CMemoryHandlerCellStore& store = cells_->Store();
  for (;;) {
    ++columnBand_;
    const int32_t start = store.ColumnBandStart(sheet_, columnBand_);
    if (start < 0 || start > highColumn_) {
      ++rowBand_;
      columnBand_ = store.ColumnBandIndex(sheet_, lowColumn_);
      const int32_t rowStart = store.RowBandStart(sheet_, rowBand_);
      if (rowStart < 0 || rowStart > highRow_) return false;
    }
    if (Meets()) return true;
  }
}

// Asks whether any range touches the current block. A block touched by several ranges is still
// yielded once, because the walk goes over blocks and not over ranges.
bool CCellBlockIterator::Meets() const {
  CMemoryHandlerCellStore& store = cells_->Store();
  const CellRange block{
      sheet_, store.ColumnBandStart(sheet_, columnBand_), store.RowBandStart(sheet_, rowBand_),
      store.ColumnBandWidth(sheet_, columnBand_), store.RowBandHeight(sheet_, rowBand_)};
  return std::any_of(sheetRanges_.begin(), sheetRanges_.end(),
                     [&](const CellRange& r) { return r.Intersects(block); });
}

// Meaningful only while the walk is not done, as the bands are looked up on sheet_; the same holds
// for GetSize.
CellAddress CCellBlockIterator::GetOrigin() const {
  CMemoryHandlerCellStore& store = cells_->Store();
  return {sheet_, store.ColumnBandStart(sheet_, columnBand_), store.RowBandStart(sheet_, rowBand_)};
}

ICellBlockIterator::Size CCellBlockIterator::GetSize() const {
  CMemoryHandlerCellStore& store = cells_->Store();
  return {store.ColumnBandWidth(sheet_, columnBand_), store.RowBandHeight(sheet_, rowBand_)};
}

bool CCellBlockIterator::Next() {
  if (IsDone()) return false;
  // On the last sheet this asks for lastSheet_ + 1, where EnterFirstSheet tries nothing and
  // returns that number, which makes IsDone true.
  if (!Step()) EnterSheet(sheet_ + 1);
  return !IsDone();
}

// -------------------------------------------------------------------- CRowPropBlockIterator

CRowPropBlockIterator::CRowPropBlockIterator(CCellValues& cells, RangeList ranges)
    : cells_(&cells), ranges_(std::move(ranges)) {
  SheetSpan(ranges_, sheet_, lastSheet_);
  if (!IsDone()) EnterSheet(sheet_);
}

// Works as in the block walk above, but along rows only, so the column bounds are not taken over.
void CRowPropBlockIterator::EnterSheet(int32_t sheet) {
  CMemoryHandlerCellStore& store = cells_->Store();
  sheet_ = EnterFirstSheet(store, ranges_, sheet, lastSheet_, sheetRanges_,
                           [&](int32_t current, const WalkBounds& bounds) {
                             sheet_ = current;
                             lowRow_ = bounds.lowRow;
                             highRow_ = bounds.highRow;
                             rowBand_ = store.RowBandIndex(sheet_, lowRow_);
                             return Meets() || Step();
                           });
}

// With a single dimension there is nothing to wrap: the first row band past the high bound, or a
// negative start, ends the sheet.
bool CRowPropBlockIterator::Step() {
  CMemoryHandlerCellStore& store = cells_->Store();
  for (;;) {
    ++rowBand_;
    const int32_t start = store.RowBandStart(sheet_, rowBand_);
    if (start < 0 || start > highRow_) return false;
    if (Meets()) return true;
  }
}

// Compares rows only, so a range meets a band wherever its columns lie.
bool CRowPropBlockIterator::Meets() const {
  CMemoryHandlerCellStore& store = cells_->Store();
  const int32_t first = store.RowBandStart(sheet_, rowBand_);
  const int64_t last = int64_t{first} + store.RowBandHeight(sheet_, rowBand_) - 1;
  return std::any_of(sheetRanges_.begin(), sheetRanges_.end(),
                     [&](const CellRange& r) { return r.row <= last && r.LastRow() >= first; });
}

CellAddress CRowPropBlockIterator::GetOrigin() const {
  // A row band has no column position of its own: the origin is at column 0, and GetSize gives a
  // width of 1.
  return {sheet_, 0, cells_->Store().RowBandStart(sheet_, rowBand_)};
}

ICellBlockIterator::Size CRowPropBlockIterator::GetSize() const {
  return {1, cells_->Store().RowBandHeight(sheet_, rowBand_)};
}

bool CRowPropBlockIterator::Next() {
  if (IsDone()) return false;
  if (!Step()) EnterSheet(sheet_ + 1);
  return !IsDone();
}

// ------------------------------------------------------------------- CFormulaIterator

CFormulaIterator::CFormulaIterator(CFormulaTable& formulas) : formulas_(&formulas) {
  // Ids run from 1 to the table size inclusive. Only the ids are kept, not the entries, so the
  // walk does not hold a formula alive and GetFormula looks the entry up again at each call.
  const int32_t size = formulas.GetFormulaTableSize();
  for (int32_t id = 1; id <= size; ++id)
    if (formulas.GetFormulaEntry(id)) ids_.push_back(id);
}

RefPtr<IFormula> CFormulaIterator::GetFormula() const {
  return IsDone() ? nullptr : formulas_->GetFormulaEntry(ids_[index_]);
}

bool CFormulaIterator::Next() {
  if (IsDone()) return false;
  ++index_;
  return true;
}

// ------------------------------------------------------------------------------ factories

RefPtr<IRangeSetIterator> CreateReferenceIterator(CCellValues* cells,
                                                  const std::vector<CellReference>& references,
                                                  const CellAddress& base) {
  return CreateReferenceWalk(cells, references, base);
}

RefPtr<CRangeSetIterator> CreateReferenceWalk(CCellValues* cells,
                                              const std::vector<CellReference>& references,
                                              const CellAddress& base) {
  RangeList resolved;
  resolved.reserve(references.size());
  for (const CellReference& r : references) resolved.push_back(ReferenceRange(r, base));
  // References may overlap; splitting them into disjoint pieces is what makes each cell come once.
  RangeList pieces = DisjointPieces(resolved);
  // Summed before the pieces are clipped below, so GetCount can be larger than the number of cells
  // the walk yields.
  int64_t total = 0;
  for (const CellRange& p : pieces) total += CellCount(p);
  if (cells != nullptr) {
    // Only addresses that are cells are walked; the cells past a sheet's allocated bands are
    // walked too (they hold nothing, but a function may count them or pair them with others).
    const int32_t sheets = cells->Store().GetSheetCount();
    // This list hides the `cells` parameter until the block ends; the iterator made after it gets
    // the parameter again.
    RangeList cells;
    for (const CellRange& p : pieces) {
      CellRange clipped;
      // The clip limit is kMaxIndex and not the sheet's allocated size, which keeps the cells past
      // the bands in the walk. The sheet is checked first, so pieces on a sheet outside 0 to
      // `sheets` - 1 are dropped.
      if (p.sheet >= 0 && p.sheet < sheets && ClipRange(p, kMaxIndex, kMaxIndex, clipped)) {
        cells.push_back(clipped);
      }
    }
    pieces.swap(cells);
  }
  return base::MakeRef<CRangeSetIterator>(std::move(pieces), total, cells);
}

RefPtr<IAreaSetIterator> CreateAreaSetIterator(CCellValues& cells, const RangeList& ranges) {
  return base::MakeRef<CAreaSetIterator>(&cells, ranges);
}

// Overlaps are removed here, whereas the range list overload above keeps them, so there a cell
// lying in two ranges is visited twice.
RefPtr<IAreaSetIterator> CreateAreaSetIterator(CCellValues& cells, const IAreaSet& area) {
  return base::MakeRef<CAreaSetIterator>(&cells, DisjointPieces(area.GetRanges()));
}

}  // namespace sheet::storage
