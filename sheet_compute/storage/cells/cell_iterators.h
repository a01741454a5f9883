// The store's iterators: over the cells of a range (CCellDataIterator), of a range list
// (CAreaSetIterator) and of a range set's disjoint pieces (CRangeSetIterator); over the cell
// blocks and row bands that meet a range list; and over the attribute, formula-entry and
// selection tables.
//
// Cells past a sheet's allocated bands hold nothing. The cell and area-set walks stop at those
// bands; the range-set walk yields every cell of its pieces, and tells a caller how many of the
// cells ahead lie past the bands (BlankCellsAhead), so that a huge or open range costs no more
// than the sheet it lies on for a caller that passes over such cells at once. Positions and cell
// counts are 64-bit. Iterators point into the memory handler without keeping it alive and read its
// tables without a lock: they are made and used by the worker or under the consistency guard and
// never kept across changes.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/cells/cell_store.h"
#include "storage/cells/cell_values.h"
#include "storage/cells/formula_table.h"
#include "storage/interfaces/set_interfaces.h"

namespace sheet::storage {

// The last index of a finite extent, cut to the sheet's allocated size but never before `first`
// (so a range on an unwritten area still yields its first cell).
int64_t ClippedLast(int32_t first, int32_t count, int32_t sheetSize);

// One range after the other, each resolved against the sheet size (a -1 count runs to it) and
// walked column by column. A range that resolves to no cell yields its first cell once.
class CAreaSetIterator final : public base::CReferenceCountImpl<IAreaSetIterator> {
 public:
  // `cells` may be null: the ranges are then taken as they are (their counts must be positive).
  CAreaSetIterator(CCellValues* cells, RangeList ranges);

  CellAddress GetAddress() const override;
  bool Next() override;
  bool IsDone() const override { return index_ >= ranges_.size(); }

 private:
  void Enter();

  CCellValues* cells_;
  RangeList ranges_;
  size_t index_ = 0;
  CellRange current_;
  uint64_t position_ = 0;
};

// The cells of disjoint, concrete pieces, each column by column.
class CRangeSetIterator final : public base::CReferenceCountImpl<IRangeSetIterator> {
 public:
  // `total`: the cell count reported by GetCount. `cells` (borrowed, may be null) is asked for
  // the sheets' allocated extents by BlankCellsAhead.
  CRangeSetIterator(RangeList pieces, int64_t total, CCellValues* cells = nullptr);

  CellAddress GetAddress() const override;
  int64_t GetCount() const override { return total_; }
  bool Next() override;
  bool IsDone() const override { return index_ >= pieces_.size(); }

  // Column runs, for walks that read a column's cells together: the cells from the current one
  // to the end of its column in the current piece (0 when done), and a move `cells` cells on in
  // walk order (within the current piece: moving all the cells left in it lands on the next
  // piece's first cell).
  int64_t RowsLeftInColumn() const;
  bool Advance(int64_t cells);
  // The cells from the current one on, in walk order and within the current piece, that lie past
  // their sheet's allocated bands: cells never written, which all read alike as cells without a
  // value. 0 when the current cell lies inside the bands, when done, or without the cells.
  // Cells found inside are remembered for the walk (writes only widen the bands; a structural
  // edit ends every walk that is kept), so that a caller may ask at every cell.
  int64_t BlankCellsAhead() const;

 private:
  void SkipEmpty();

  CCellValues* cells_;
  RangeList pieces_;
  size_t index_ = 0;
  uint64_t position_ = 0;
  // position_ split into the piece's column and row (column-major), kept step by step rather
  // than divided out for every cell of a range walk.
  uint64_t columnOffset_ = 0;
  uint64_t rowOffset_ = 0;
  // Positions of the current piece below this one lie inside the sheet's bands.
  mutable uint64_t insideUntil_ = 0;
  int64_t total_;
};

// The blocks (row band x column band) that meet the ranges, sheet by sheet from the lowest to the
// highest sheet of the list, each sheet row band by row band, left to right.
class CCellBlockIterator final : public base::CReferenceCountImpl<ICellBlockIterator> {
 public:
  CCellBlockIterator(CCellValues& cells, RangeList ranges);

  CellAddress GetOrigin() const override;
  Size GetSize() const override;
  bool Next() override;
  bool IsDone() const override { return sheet_ > lastSheet_; }

 private:
  void EnterSheet(int32_t sheet);
  bool Step();
  bool Meets() const;

  CCellValues* cells_;
  RangeList ranges_;
  RangeList sheetRanges_;
  int32_t sheet_ = 0;
  int32_t lastSheet_ = -1;
  int32_t lowColumn_ = kMaxIndex;
  int32_t highColumn_ = -1;
  int32_t lowRow_ = kMaxIndex;
  int32_t highRow_ = -1;
  int32_t columnBand_ = 0;
  int32_t rowBand_ = 0;
};

// The row bands that meet the ranges, sheet by sheet.
class CRowPropBlockIterator final : public base::CReferenceCountImpl<IRowPropBlockIterator> {
 public:
  CRowPropBlockIterator(CCellValues& cells, RangeList ranges);

  CellAddress GetOrigin() const override;
  ICellBlockIterator::Size GetSize() const override;
  bool Next() override;
  bool IsDone() const override { return sheet_ > lastSheet_; }

 private:
  void EnterSheet(int32_t sheet);
  bool Step();
  bool Meets() const;

  CCellValues* cells_;
  RangeList ranges_;
  RangeList sheetRanges_;
  int32_t sheet_ = 0;
  int32_t lastSheet_ = -1;
  int32_t lowRow_ = kMaxIndex;
  int32_t highRow_ = -1;
  int32_t rowBand_ = 0;
};

// The formula entries present when the iterator was made (by id; an entry released since reads
// as null).
class CFormulaIterator final : public base::CReferenceCountImpl<IFormulaIterator> {
 public:
  explicit CFormulaIterator(CFormulaTable& formulas);

  RefPtr<IFormula> GetFormula() const override;
  bool Next() override;
  bool IsDone() const override { return index_ >= ids_.size(); }

 private:
  CFormulaTable* formulas_;
  std::vector<int32_t> ids_;
  size_t index_ = 0;
};

// The walk over the cells of `references` resolved against `base`: every cell once (disjoint
// pieces in order, each column by column). When `cells` are given, the parts that name no cell
// (left of the first column, above the first row, on a sheet that does not exist) are left out,
// and the cells past a sheet's allocated bands are walked like any other (BlankCellsAhead counts
// them). GetCount counts every named cell. What IRangeSet::CreateIterator gives; usable for a
// reference list that is not registered.
RefPtr<IRangeSetIterator> CreateReferenceIterator(CCellValues* cells,
                                                  const std::vector<CellReference>& references,
                                                  const CellAddress& base);
// The same walk as its own type, for callers that read it column run by column run.
RefPtr<CRangeSetIterator> CreateReferenceWalk(CCellValues* cells,
                                              const std::vector<CellReference>& references,
                                              const CellAddress& base);

// The memory handler's cell walk over a range list (each range resolved against the sheet size).
RefPtr<IAreaSetIterator> CreateAreaSetIterator(CCellValues& cells, const RangeList& ranges);
// The walk over an area set's cells, every cell once.
RefPtr<IAreaSetIterator> CreateAreaSetIterator(CCellValues& cells, const IAreaSet& area);

}  // namespace sheet::storage
