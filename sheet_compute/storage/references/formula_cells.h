// CFormulaCells: the cells that hold one formula entry, as a list of absolute ranges.
//
// The list changes in place, one cell at a time, with exactly the results (contents and order)
// of the area-set union and difference with that cell: a covered cell adds nothing, a new cell
// is merged into the list, a removed cell is cut out of it. Keeping it in the entry rather than
// as an interned area set spares every formula written the creation of a new set and the release
// of the old one.
//
// A cell only ever merges with, or is cut out of, ranges on its own sheet, so the list keeps the
// positions of each sheet's ranges: a change looks at that sheet's few ranges, however many
// sheets the formula is written on. Removed ranges leave holes in the list until it is compacted.
// Should one sheet gather many ranges (cells written in scattered order), the whole list moves
// into a CAreaSetIndex, which finds the ranges near a cell by tile and by edge.
//
// Written by the change manager's worker only; readers (Snapshot) run while it is held back.
#pragma once

#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/references/area_set_index.h"
#include "storage/references/cell_range.h"

namespace sheet::storage {

class CFormulaCells {
 public:
  // Adds the cell unless a range holds it already; true when the list changed.
  bool Add(const CellAddress& cell);
  // Cuts the cell out of the list; false when the list was empty.
  bool Remove(const CellAddress& cell);
  bool IsEmpty() const { return index_ ? index_->Count() == 0 : live_ == 0; }
  // Replaces the list by stored ranges (a snapshot of a list, so in list order and apart).
  void LoadRanges(const RangeList& ranges);
  // The ranges in list order.
  RangeList Snapshot() const;

 private:
  // A sheet with more ranges than this moves the list into an index.
  static constexpr size_t kMaxSheetRanges = 32;

  struct Entry {
    CellRange range;
    bool alive = false;
  };
  void Append(const CellRange& range);
  void Kill(uint32_t position);
  void CompactIfSparse();
  // The positions of one sheet's live entries, ascending; usually one (a column's range).
  using SheetPositions = boost::container::small_vector<uint32_t, 2>;
  // Moves the list into an index when a sheet holds too many ranges; false when it cannot.
  bool IndexIfCrowded(const SheetPositions& sheetRanges);
  // The positions of the sheet's entries, made empty when it has none; a sheet after every
  // listed one (sheets loaded in order) is found or put at the end without a search.
  SheetPositions& PositionsOf(int32_t sheet);
  // Gives up the index for the plain list (a cell beyond the index's limits).
  void LeaveIndex();

  std::vector<Entry> entries_;  // list order, with holes
  size_t live_ = 0;
  // Per sheet: the positions of its live entries. A sorted vector: most entries hold cells of
  // one sheet (a formula whose text names the sheet before it), and a hash map would cost each
  // of them a table of 15 slots.
  boost::container::flat_map<int32_t, SheetPositions> bySheet_;
  std::unique_ptr<CAreaSetIndex> index_;  // once set: the list (entries_ unused)
  bool unindexable_ = false;              // the list cannot be indexed; don't retry
};

}  // namespace sheet::storage
