// Band restructuring of the cell store: whole rows and columns inserted and deleted, cells of
// partial ranges shifted, and records written into place for moves and copies.
//
// Records move as raw bytes, a run of rows of one block at a time. Rows are read out of a lane
// (a column band's blocks, or a row-property kind's blocks) into a buffer and written back at
// their new rows, so a move never reads bytes it has already overwritten.
#include <algorithm>
#include <cstring>
#include <limits>

#include "storage/cells/cell_store.h"
#include "storage/common/internal_error.h"

namespace sheet::storage {
namespace {

// Blocks are addressed in bytes, so a cell's place in its block is its record index times this
// size.
constexpr int64_t kRecordBytes = sizeof(CellRecord);

// Both bounds are inclusive, so band 0 to 999 has height 1000. The subtraction runs in 64 bits to
// keep rows near the index limit from overflowing.
int64_t Height(const RowBandRecord& band) { return int64_t{band.lastRow} - band.firstRow + 1; }

// Index of the band holding `row`, -1 when none does.
int32_t RowBandOf(const SheetRecord& s, int64_t row) {
  // Finds the first band that ends at or after the row, which needs the bands sorted and free of
  // overlap. With bands 0 to 999 and 1000 to 1999, row 1000 passes over the first, whose end 999
  // is smaller, and gives index 1.
  auto it = std::lower_bound(s.rowBands.begin(), s.rowBands.end(), row,
                             [](const auto& band, int64_t r) { return band->lastRow < r; });
  // The band found ends late enough but may still start below the row; then the row lies in a gap
  // and belongs to no band.
  if (it == s.rowBands.end() || (*it)->firstRow > row) return -1;
  return static_cast<int32_t>(it - s.rowBands.begin());
}

// Same search as RowBandOf, over the inclusive column bounds. The index returned is also the slot
// index into every row band's cellBlocks, so the two lists have to be edited in step.
int32_t ColumnBandOf(const SheetRecord& s, int64_t column) {
  auto it = std::lower_bound(s.columnBands.begin(), s.columnBands.end(), column,
                             [](const ColumnBand& band, int64_t c) { return band.lastColumn < c; });
  if (it == s.columnBands.end() || it->firstColumn > column) return -1;
  return static_cast<int32_t>(it - s.columnBands.begin());
}

// Calls f with the band's slot of the lane (a RefPtr of the lane's block type); with `create`
// the slot list grows to reach it, else f is not called when the list is too short.
template <class F>
void VisitSlot(RowBandRecord& band, bool property, int32_t index, bool create, F&& f) {
  // The two slot lists hold different block types, so f has to be a generic callable that compiles
  // for both.
  if (property) {
    if (static_cast<int32_t>(band.propertyBlocks.size()) <= index) {
      if (!create) return;
      // Slots added by the resize are null. The callback therefore still has to test the slot,
      // even when create is set.
      band.propertyBlocks.resize(static_cast<size_t>(index) + 1);
    }
    f(band.propertyBlocks[index]);
  } else {
    if (static_cast<int32_t>(band.cellBlocks.size()) <= index) {
      if (!create) return;
      band.cellBlocks.resize(static_cast<size_t>(index) + 1);
    }
    f(band.cellBlocks[index]);
  }
}

// An all-zero record stands for an empty cell here, so a run of zero bytes means there is nothing
// to keep. A length of 0 also counts as all zero.
bool AllZero(const unsigned char* p, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

// ------------------------------------------------------------------------------ block helpers

template <class Block>
RefPtr<Block> CMemoryHandlerCellStore::NewBlockFrom(Block* source, int64_t offset, int64_t bytes,
                                                    int64_t total) {
  // Builds a block of `total` bytes and copies up to `bytes` from the source, starting at
  // `offset`. The source is left as it was, so a reader that holds it sees no change.
  auto block = base::MakeRef<Block>();
  // The size parameter is 32 bits wide, so a larger total is clamped instead of wrapping to a
  // negative number.
  MakeMemoryPresent(
      *block, static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max())));
  // A null source is how callers ask for a block without contents; WritableBlock and MergeRowBands
  // both do so.
  if (source != nullptr && bytes > 0 && source->Memory().IsPresent()) {
    const int64_t available = static_cast<int64_t>(source->Memory().Size()) - offset;
    // The copy is bounded by the request, by what the source holds past the offset and by the new
    // block. `available` turns negative when the offset lies past the source's end, and the check
    // below then skips the copy.
    const int64_t n = std::min({bytes, available, total});
    if (n > 0) {
      std::memcpy(block->Memory().Query(), source->Memory().Query() + offset,
                  static_cast<size_t>(n));
      block->Memory().Notify();
      source->Memory().Notify();
    }
  }
  return block;
}

// Gives the block that may be written for a slot, creating it if the slot is empty. The slot can
// end up pointing to another block, so callers must write through the returned pointer and not
// through one obtained earlier.
template <class Block>
Block* CMemoryHandlerCellStore::WritableBlock(RefPtr<Block>& slot, int64_t bytes) {
  StampStructure();
  if (!slot) {
    slot = NewBlockFrom<Block>(nullptr, 0, 0, bytes);
    return slot.get();
  }
  // Has to come before the copy below, because NewBlockFrom takes nothing from a source whose
  // memory is not present.
  MakeMemoryPresent(*slot, static_cast<int32_t>(bytes));
  if (slot->ReadCount().GetReadCount() != 0) {
    // Readers that pinned the block keep its old contents.
    slot = NewBlockFrom<Block>(slot.get(), 0, bytes, bytes);
  }
  return slot.get();
}

// Gives the stride between two rows of a lane. A result of 0 means that the lane does not exist or
// has no size, and the lane functions then do nothing. A column band three columns wide has a
// stride of three records.
int64_t CMemoryHandlerCellStore::LaneBytesPerRow(const SheetRecord& s, Lane lane) const {
  if (lane.property) {
    if (lane.index < 0 || lane.index >= static_cast<int32_t>(s.rowPropertySizes.size())) return 0;
    return s.rowPropertySizes[lane.index];
  }
  if (lane.index < 0 || lane.index >= static_cast<int32_t>(s.columnBands.size())) return 0;
  const ColumnBand& c = s.columnBands[lane.index];
  return (int64_t{c.lastColumn} - c.firstColumn + 1) * kRecordBytes;
}

// Returns rows r0 to r1 as one continuous buffer, whatever bands they cross. Reading 998 to 1001
// over bands 0 to 999 and 1000 to 1999 copies two rows to the start of the buffer and two more
// from buffer row 2. The result is empty for an inverted range or a lane without a stride.
std::vector<unsigned char> CMemoryHandlerCellStore::ReadLane(SheetRecord& s, Lane lane, int32_t r0,
                                                             int32_t r1) {
  const int64_t bpr = LaneBytesPerRow(s, lane);
  std::vector<unsigned char> rows;
  if (r1 < r0 || bpr <= 0) return rows;
  // The zero fill is what callers see for rows without a block and for rows past the last band,
  // since the loop skips those.
  rows.assign(static_cast<size_t>((int64_t{r1} - r0 + 1) * bpr), 0);
  int32_t b = RowBandOf(s, r0);
  for (; b >= 0 && b < static_cast<int32_t>(s.rowBands.size()); ++b) {
    RowBandRecord& band = *s.rowBands[b];
    if (band.firstRow > r1) break;
    const int64_t lo = std::max(r0, band.firstRow);
    const int64_t hi = std::min(r1, band.lastRow);
    VisitSlot(band, lane.property, lane.index, false, [&](auto& slot) {
      if (!slot) return;
      // The size passed is that of the whole band, not of the rows wanted, because the block
      // covers the whole band.
      MakeMemoryPresent(*slot, static_cast<int32_t>(Height(band) * bpr));
      const unsigned char* data = slot->Memory().Query();
      std::memcpy(rows.data() + (lo - r0) * bpr, data + (lo - band.firstRow) * bpr,
                  static_cast<size_t>((hi - lo + 1) * bpr));
      slot->Memory().Notify();
    });
  }
  return rows;
}

// Writes the buffer back from row r0 on, cut at band edges. No row bands are added here: rows past
// the last band are dropped, so a caller that moves data downward must call EnsureRowBandsTo
// first.
void CMemoryHandlerCellStore::WriteLane(SheetRecord& s, Lane lane, int32_t r0,
                                        const std::vector<unsigned char>& rows) {
  const int64_t bpr = LaneBytesPerRow(s, lane);
  if (rows.empty() || bpr <= 0) return;
  // The row count comes from the buffer size, so the buffer must have been made with the same
  // stride as this lane.
  const int64_t r1 = r0 + static_cast<int64_t>(rows.size()) / bpr - 1;
  int32_t b = RowBandOf(s, r0);
  for (; b >= 0 && b < static_cast<int32_t>(s.rowBands.size()); ++b) {
    RowBandRecord& band = *s.rowBands[b];
    if (band.firstRow > r1) break;
    const int64_t lo = std::max<int64_t>(r0, band.firstRow);
    const int64_t hi = std::min<int64_t>(r1, band.lastRow);
    const unsigned char* from = rows.data() + (lo - r0) * bpr;
    const int64_t n = (hi - lo + 1) * bpr;
    // Decided separately for each band. An all-zero piece creates no slot and no block, but it
    // still overwrites a block that exists, since the old records there have to go.
    const bool zeros = AllZero(from, n);
    VisitSlot(band, lane.property, lane.index, !zeros, [&](auto& slot) {
      if (!slot && zeros) return;  // blocks appear only where data lands
      auto* block = WritableBlock(slot, Height(band) * bpr);
      std::memcpy(block->Memory().Query() + (lo - band.firstRow) * bpr, from,
                  static_cast<size_t>(n));
      block->Memory().Notify();
    });
  }
}

// Clears rows in blocks that exist; a missing block already reads as zero. The cleared block stays
// in its slot, so LastStoredColumn goes on counting it even when no record is left in it.
void CMemoryHandlerCellStore::ZeroLane(SheetRecord& s, Lane lane, int32_t r0, int32_t r1) {
  const int64_t bpr = LaneBytesPerRow(s, lane);
  if (r1 < r0 || bpr <= 0) return;
  // When no band holds r0 the scan starts at band 0, and the lastRow test below passes over the
  // bands that end above the range.
  for (int32_t b = std::max(RowBandOf(s, r0), 0); b < static_cast<int32_t>(s.rowBands.size());
       ++b) {
    RowBandRecord& band = *s.rowBands[b];
    if (band.firstRow > r1) break;
    if (band.lastRow < r0) continue;
    const int64_t lo = std::max(r0, band.firstRow);
    const int64_t hi = std::min(r1, band.lastRow);
    VisitSlot(band, lane.property, lane.index, false, [&](auto& slot) {
      if (!slot) return;
      auto* block = WritableBlock(slot, Height(band) * bpr);
      std::memset(block->Memory().Query() + (lo - band.firstRow) * bpr, 0,
                  static_cast<size_t>((hi - lo + 1) * bpr));
      block->Memory().Notify();
    });
  }
}

// Must run before WriteLane whenever the target may lie below the last band. A row past kMaxIndex
// is ignored without an error, so callers check that limit themselves.
void CMemoryHandlerCellStore::EnsureRowBandsTo(int32_t sheet, int64_t row) {
  const SheetRecord* s = GetSheetData(sheet);
  if (s == nullptr || row > kMaxIndex) return;
  // Bands follow each other without gaps, so the end of the last one tells whether the row is
  // covered.
  if (!s->rowBands.empty() && s->rowBands.back()->lastRow >= row) return;
  AppendRowBands(sheet, static_cast<int32_t>(row), rowBandHeight_);
}

// Appends column bands up to the given column and leaves the row bands' slot lists alone;
// VisitSlot grows those once data lands. With one-column bands ending at column 3, a request for 5
// adds bands 4 and 5.
void CMemoryHandlerCellStore::EnsureColumnBandsTo(SheetRecord& s, int64_t column) {
  // Starting from -1 makes the first band of an empty sheet begin at column 0.
  int64_t c = s.columnBands.empty() ? -1 : s.columnBands.back().lastColumn;
  while (c < column && c < kMaxIndex) {
    const int64_t first = c + 1;
    const int64_t last = std::min<int64_t>(first + columnBandWidth_ - 1, kMaxIndex);
    s.columnBands.push_back({static_cast<int32_t>(first), static_cast<int32_t>(last)});
    c = last;
  }
}

// Tells the owner about cells that are going to vanish. It has to run before their records are
// erased or overwritten, because the ids that decide which cells matter are read from the stored
// records.
void CMemoryHandlerCellStore::PrepareAreaForDelete(int32_t sheet, int64_t r0, int64_t r1,
                                                   int64_t c0, int64_t c1) {
  SheetRecord* s = GetSheetData(sheet);
  if (owner_ == nullptr || s == nullptr) return;
  // Addresses are gathered first and reported after the walk, so that no raw block pointer or band
  // reference is in use while the owner runs.
  std::vector<CellAddress> cells;
  for (int32_t b = std::max(RowBandOf(*s, r0), 0); b < static_cast<int32_t>(s->rowBands.size());
       ++b) {
    RowBandRecord& band = *s->rowBands[b];
    if (band.firstRow > r1) break;
    if (band.lastRow < r0) continue;
    for (size_t cb = 0; cb < band.cellBlocks.size() && cb < s->columnBands.size(); ++cb) {
      const ColumnBand& columns = s->columnBands[cb];
      if (columns.lastColumn < c0 || columns.firstColumn > c1) continue;
      const RefPtr<CCellBlock>& block = band.cellBlocks[cb];
      if (!block) continue;
      const int64_t width = int64_t{columns.lastColumn} - columns.firstColumn + 1;
      MakeMemoryPresent(*block, static_cast<int32_t>(Height(band) * width * kRecordBytes));
      const unsigned char* data = block->Memory().Query();
      for (int64_t r = std::max<int64_t>(r0, band.firstRow);
           r <= std::min<int64_t>(r1, band.lastRow); ++r) {
        for (int64_t c = std::max<int64_t>(c0, columns.firstColumn);
             c <= std::min<int64_t>(c1, columns.lastColumn); ++c) {
          // Records lie row by row within a block. In a band that starts at row 1000 and spans
          // columns 4 and 5, the cell at row 1002, column 5 is record 2 * 2 + 1 = 5.
          const CellRecord record = LoadRecord(
              data + ((r - band.firstRow) * width + (c - columns.firstColumn)) * kRecordBytes);
          // A record with none of these three ids, such as a plain number without attributes, is
          // not reported.
          if (record.FormulaId() != 0 || record.StringId() != 0 || record.AttributeSetId() != 0)
            cells.push_back({sheet, static_cast<int32_t>(c), static_cast<int32_t>(r)});
        }
      }
      block->Memory().Notify();
    }
  }
  for (const CellAddress& cell : cells) owner_->PrepareCellForDelete(cell);
}

// ------------------------------------------------------------------------- band splits

void CMemoryHandlerCellStore::SplitRowBand(SheetRecord& s, int32_t b, int32_t row) {
  // Cuts band b so that `row` begins a new band at b + 1. The row must lie inside the band but not
  // be its first, or the upper part would have no rows. Splitting 0 to 999 at 10 leaves 10 rows
  // above and 990 below.
  RowBandRecord& upper = *s.rowBands[b];
  auto lower = std::make_unique<RowBandRecord>();
  lower->firstRow = row;
  lower->lastRow = upper.lastRow;
  const int64_t upperRows = int64_t{row} - upper.firstRow;
  const int64_t lowerRows = Height(*lower);
  // The lists are made at least as long as the upper band's, so the loops below can index them
  // without a further check.
  lower->cellBlocks.resize(std::max(upper.cellBlocks.size(), s.columnBands.size()));
  lower->propertyBlocks.resize(std::max(upper.propertyBlocks.size(), s.rowPropertySizes.size()));
  for (size_t cb = 0; cb < upper.cellBlocks.size(); ++cb) {
    RefPtr<CCellBlock>& slot = upper.cellBlocks[cb];
    if (!slot) continue;
    const int64_t bpr = LaneBytesPerRow(s, {false, static_cast<int32_t>(cb)});
    MakeMemoryPresent(*slot, static_cast<int32_t>(Height(upper) * bpr));
    // The lower part is copied first, because the next statement replaces the slot with a block
    // that holds the upper rows only. Both parts are new blocks, which leaves the old one intact
    // for whoever pinned it.
    lower->cellBlocks[cb] =
        NewBlockFrom(slot.get(), upperRows * bpr, lowerRows * bpr, lowerRows * bpr);
    slot = NewBlockFrom(slot.get(), 0, upperRows * bpr, upperRows * bpr);
  }
  for (size_t k = 0; k < upper.propertyBlocks.size(); ++k) {
    RefPtr<CRowPropertyBlock>& slot = upper.propertyBlocks[k];
    const int64_t bpr = LaneBytesPerRow(s, {true, static_cast<int32_t>(k)});
    if (!slot || bpr <= 0) continue;
    MakeMemoryPresent(*slot, static_cast<int32_t>(Height(upper) * bpr));
    lower->propertyBlocks[k] =
        NewBlockFrom(slot.get(), upperRows * bpr, lowerRows * bpr, lowerRows * bpr);
    slot = NewBlockFrom(slot.get(), 0, upperRows * bpr, upperRows * bpr);
  }
  // Set only after the copies, since Height(upper) above must still give the size of the uncut
  // blocks.
  upper.lastRow = row - 1;
  s.rowBands.insert(s.rowBands.begin() + b + 1, std::move(lower));
}

void CMemoryHandlerCellStore::TrimRowBand(SheetRecord& s, int32_t b, int32_t lastRow) {
  // Drops the band's rows below lastRow by copying the kept ones into smaller blocks. At least one
  // row must remain; DeleteRows ensures this by trimming only a band that starts above the deleted
  // rows.
  RowBandRecord& band = *s.rowBands[b];
  const int64_t rows = int64_t{lastRow} - band.firstRow + 1;
  for (size_t cb = 0; cb < band.cellBlocks.size(); ++cb) {
    RefPtr<CCellBlock>& slot = band.cellBlocks[cb];
    if (!slot) continue;
    const int64_t bpr = LaneBytesPerRow(s, {false, static_cast<int32_t>(cb)});
    MakeMemoryPresent(*slot, static_cast<int32_t>(Height(band) * bpr));
    slot = NewBlockFrom(slot.get(), 0, rows * bpr, rows * bpr);
  }
  for (size_t k = 0; k < band.propertyBlocks.size(); ++k) {
    RefPtr<CRowPropertyBlock>& slot = band.propertyBlocks[k];
    const int64_t bpr = LaneBytesPerRow(s, {true, static_cast<int32_t>(k)});
    if (!slot || bpr <= 0) continue;
    MakeMemoryPresent(*slot, static_cast<int32_t>(Height(band) * bpr));
    slot = NewBlockFrom(slot.get(), 0, rows * bpr, rows * bpr);
  }
  // The old end is needed until here, as the blocks were made present at their full former height.
  band.lastRow = lastRow;
}

// Joins short bands around band b so that repeated inserts do not leave ever more slivers. It
// first finds the run of neighbours below the standard height, then packs that run from the top. A
// joined band always stays below the standard height, and the return value is 0 on each normal
// path.
int32_t CMemoryHandlerCellStore::MergeRowBands(int32_t sheet, int32_t b) {
  StampStructure();
  // RowBandOf gives -1 for a row without a band, so its result can be passed in unchecked.
  if (b == -1) return 0;
  SheetRecord* s = GetSheetData(sheet);
  if (s == nullptr) ThrowInternalError(u"Invalid sheet requested");
  const int64_t h = rowBandHeight_;
  auto& bands = s->rowBands;
  if (b < 0 || b >= static_cast<int32_t>(bands.size())) return 0;
  // Only the neighbours are tested for being short, so band b itself may be full. That does no
  // harm: a full band's total already reaches the height and nothing can be added to it.
  int32_t start = b;
  while (start > 0 && Height(*bands[start - 1]) < h) --start;
  int32_t end = start;
  while (end + 1 < static_cast<int32_t>(bands.size()) && Height(*bands[end + 1]) < h) ++end;
  if (start >= end) return 0;
  for (int32_t c = start; c < end; ++c) {
    // Takes in following bands while the sum stays under the height. With height 1000 and bands of
    // 10, 3 and 990 rows, the first two join to 13, and 13 + 990 = 1003 leaves the third on its
    // own.
    int64_t total = Height(*bands[c]);
    int32_t j = c;
    while (j + 1 <= end && total + Height(*bands[j + 1]) < h) total += Height(*bands[++j]);
    if (j == c) continue;
    RowBandRecord& into = *bands[c];
    size_t cellSlots = 0;
    size_t propertySlots = 0;
    for (int32_t g = c; g <= j; ++g) {
      cellSlots = std::max(cellSlots, bands[g]->cellBlocks.size());
      propertySlots = std::max(propertySlots, bands[g]->propertyBlocks.size());
    }
    // Each lane's parts go one after another into one new block; parts without a block leave
    // their zeros.
    auto mergeLane = [&](Lane lane, auto slotOf) {
      // A slotOf callback returns null both for a list too short to reach the lane and for an
      // empty slot, so the parts may have lists of different lengths.
      const int64_t bpr = LaneBytesPerRow(*s, lane);
      bool any = false;
      for (int32_t g = c; g <= j; ++g) any = any || slotOf(*bands[g]) != nullptr;
      using Block = std::remove_reference_t<decltype(**slotOf(into))>;
      // A lane that no part has stored gets no block, which keeps empty lanes free of memory after
      // a merge.
      if (!any || bpr <= 0) return RefPtr<Block>();
      RefPtr<Block> merged = NewBlockFrom<Block>(nullptr, 0, 0, total * bpr);
      int64_t at = 0;
      for (int32_t g = c; g <= j; ++g) {
        const int64_t n = Height(*bands[g]) * bpr;
        if (auto* part = slotOf(*bands[g]); part != nullptr) {
          MakeMemoryPresent(**part, static_cast<int32_t>(n));
          std::memcpy(merged->Memory().Query() + at, (*part)->Memory().Query(),
                      static_cast<size_t>(std::min<int64_t>(n, (*part)->Memory().Size())));
          (*part)->Memory().Notify();
          merged->Memory().Notify();
        }
        // Advances past parts without a block as well; otherwise the rows of later parts would
        // slide up.
        at += n;
      }
      return merged;
    };
    into.cellBlocks.resize(cellSlots);
    into.propertyBlocks.resize(propertySlots);
    for (size_t cb = 0; cb < cellSlots; ++cb) {
      RefPtr<CCellBlock> merged =
          mergeLane({false, static_cast<int32_t>(cb)}, [cb](RowBandRecord& band) {
            return cb < band.cellBlocks.size() && band.cellBlocks[cb] ? &band.cellBlocks[cb]
                                                                      : nullptr;
          });
      if (merged) into.cellBlocks[cb] = std::move(merged);
    }
    for (size_t k = 0; k < propertySlots; ++k) {
      RefPtr<CRowPropertyBlock> merged =
          mergeLane({true, static_cast<int32_t>(k)}, [k](RowBandRecord& band) {
            return k < band.propertyBlocks.size() && band.propertyBlocks[k]
                       ? &band.propertyBlocks[k]
                       : nullptr;
          });
      if (merged) into.propertyBlocks[k] = std::move(merged);
    }
    // Follows the lane copies, because `into` is itself one of the parts and its old height sets
    // how many bytes come from it.
    into.lastRow = static_cast<int32_t>(into.firstRow + total - 1);
    bands.erase(bands.begin() + c + 1, bands.begin() + j + 1);
    // The run shrinks by the bands just erased. The next pass then starts at the first band that
    // did not fit.
    end -= j - c;
  }
  return 0;
}

// ------------------------------------------------------------------- whole rows and columns

void CMemoryHandlerCellStore::InsertRows(int32_t sheet, int32_t row, int32_t count) {
  // Makes room by renumbering bands: only a split or a merge copies records. The band holding the
  // row is cut there if needed, empty bands go in at the cut, later bands are renumbered, and the
  // seams are merged.
  StampStructure();
  SheetRecord* s = GetSheetData(sheet);
  if (s == nullptr || count <= 0 || row < 0) return;
  const int32_t e = RowBandOf(*s, row);
  // A row past the last band has nothing stored at or below it, so there is nothing to move.
  if (e < 0) return;
  // Checked before the first change, so a failed insert leaves the bands as they were.
  if (int64_t{s->rowBands.back()->lastRow} + count > kMaxIndex) ThrowPastEnd();
  // The new bands go in front of band e when the row is its first, else between the two halves of
  // the split.
  int32_t at = e;
  if (s->rowBands[e]->firstRow != row) {
    SplitRowBand(*s, e, row);
    at = e + 1;
  }
  std::vector<std::unique_ptr<RowBandRecord>> fresh;
  int64_t first = row;
  // The new rows are cut into bands of standard height with the rest last: 2500 rows at height
  // 1000 become 1000, 1000 and 500.
  for (int64_t left = count; left > 0;) {
    const int64_t height = std::min<int64_t>(left, rowBandHeight_);
    auto band = std::make_unique<RowBandRecord>();
    band->firstRow = static_cast<int32_t>(first);
    band->lastRow = static_cast<int32_t>(first + height - 1);
    fresh.push_back(std::move(band));
    first += height;
    left -= height;
  }
  // Renumbering comes before the new bands are put in, as those already carry their final row
  // numbers.
  for (size_t i = at; i < s->rowBands.size(); ++i) {
    s->rowBands[i]->firstRow += count;
    s->rowBands[i]->lastRow += count;
  }
  s->rowBands.insert(s->rowBands.begin() + at, std::make_move_iterator(fresh.begin()),
                     std::make_move_iterator(fresh.end()));
  ResetThreadCaches();
  MergeRowBands(sheet, e);
  // The second merge treats the lower end of the new rows. Its index is looked up anew because the
  // first merge may have removed bands and moved the rest.
  MergeRowBands(sheet, RowBandOf(*s, int64_t{row} + count - 1));
  ResetThreadCaches();
}

void CMemoryHandlerCellStore::InsertColumns(int32_t sheet, int32_t column, int32_t count) {
  // Works like InsertRows but without a split: bands are one column wide, so the band found begins
  // at the inserted column. No record is copied, as the blocks just change slots.
  StampStructure();
  SheetRecord* s = GetSheetData(sheet);
  if (s == nullptr || count <= 0 || column < 0) return;
  const int32_t i = ColumnBandOf(*s, column);
  if (i < 0) return;
  if (int64_t{s->columnBands.back().lastColumn} + count > kMaxIndex) ThrowPastEnd();
  std::vector<ColumnBand> fresh;
  int64_t first = s->columnBands[i].firstColumn;
  for (int64_t left = count; left > 0;) {
    const int64_t width = std::min<int64_t>(left, columnBandWidth_);
    fresh.push_back({static_cast<int32_t>(first), static_cast<int32_t>(first + width - 1)});
    first += width;
    left -= width;
  }
  for (size_t j = i; j < s->columnBands.size(); ++j) {
    s->columnBands[j].firstColumn += count;
    s->columnBands[j].lastColumn += count;
  }
  s->columnBands.insert(s->columnBands.begin() + i, fresh.begin(), fresh.end());
  // Keeps slot cb paired with column band cb. The new slots are null, and a list that ends before
  // slot i needs no change because its missing slots already read as empty.
  for (auto& band : s->rowBands) {
    if (static_cast<int32_t>(band->cellBlocks.size()) > i)
      band->cellBlocks.insert(band->cellBlocks.begin() + i, fresh.size(), nullptr);
  }
  ResetThreadCaches();
}

// Removes rows by dropping bands and renumbering those below. The band edges are first cut to fit
// the deleted rows, so that whole bands can go.
void CMemoryHandlerCellStore::DeleteRows(int32_t sheet, int32_t row, int32_t count) {
  StampStructure();
  SheetRecord* s = GetSheetData(sheet);
  if (s == nullptr || count <= 0 || row < 0) return;
  const int64_t last = LastRowWithRecords(sheet);
  // The count is cut at the last row with a record. With records down to row 20, deleting 11 rows
  // from 15 removes 6, rows 15 to 20; starting at 30 gives 0 and returns.
  const int64_t n = int64_t{row} + count - 1 > last ? std::max<int64_t>(last - row + 1, 0) : count;
  if (n <= 0) return;
  const int64_t end = row + n;
  // Comes before the cuts below, while the records of the deleted rows can still be read.
  PrepareAreaForDelete(sheet, row, end - 1, 0, kMaxIndex);
  // The cut at the end must come before the trim at the start. When both fall in band 0 to 999,
  // deleting 15 to 20 splits it into 0 to 20 and 21 to 999, then trims the first to 0 to 14.
  // Trimming first would throw away the rows from 21 on.
  if (const int32_t b = RowBandOf(*s, end); b >= 0 && s->rowBands[b]->firstRow != end)
    SplitRowBand(*s, b, static_cast<int32_t>(end));
  if (const int32_t b = RowBandOf(*s, row); b >= 0 && s->rowBands[b]->firstRow != row)
    TrimRowBand(*s, b, row - 1);
  auto& bands = s->rowBands;
  // After the split and the trim no band straddles either edge, so each one is wholly inside the
  // deleted rows or wholly outside.
  std::erase_if(bands,
                [&](const auto& band) { return band->firstRow >= row && band->lastRow < end; });
  // Closes the gap: in the example above, band 21 to 999 moves up by 6 and becomes 15 to 993,
  // right after row 14.
  for (auto& band : bands) {
    if (band->firstRow >= end) {
      band->firstRow = static_cast<int32_t>(band->firstRow - n);
      band->lastRow = static_cast<int32_t>(band->lastRow - n);
    }
  }
  ResetThreadCaches();
}

// Removes column bands i up to but not including k, along with their slots in every row band.
// Deleting two columns at 2 from six one-column bands gives i = 2 and k = 4, and old columns 4 and
// 5 become 2 and 3.
void CMemoryHandlerCellStore::DeleteColumnBands(int32_t sheet, int32_t column, int32_t count) {
  StampStructure();
  SheetRecord* s = GetSheetData(sheet);
  if (s == nullptr || count <= 0 || column < 0) return;
  const int64_t end = int64_t{column} + count;
  PrepareAreaForDelete(sheet, 0, kMaxIndex, column, end - 1);
  const int32_t i = ColumnBandOf(*s, column);
  if (i < 0) return;
  // When the first column after the deleted ones has no band, everything from i to the end goes.
  int32_t k = ColumnBandOf(*s, end);
  if (k < 0) k = static_cast<int32_t>(s->columnBands.size());
  s->columnBands.erase(s->columnBands.begin() + i, s->columnBands.begin() + k);
  for (auto& band : s->rowBands) {
    auto& slots = band->cellBlocks;
    // Slot lists may be shorter than the column band list. Clamping both ends makes the erase take
    // the slots that exist, or none.
    const size_t from = std::min<size_t>(i, slots.size());
    const size_t to = std::min<size_t>(k, slots.size());
    slots.erase(slots.begin() + from, slots.begin() + to);
  }
  for (size_t j = i; j < s->columnBands.size(); ++j) {
    s->columnBands[j].firstColumn -= count;
    s->columnBands[j].lastColumn -= count;
  }
  ResetThreadCaches();
}

// ---------------------------------------------------------------------------- partial ranges

int32_t CMemoryHandlerCellStore::LastRowWithRecords(int32_t sheet) {
  SheetRecord* s = GetSheetData(sheet);
  if (s == nullptr) return -1;
  // The index is unsigned, so the test runs before the decrement: band 0 is still visited and the
  // loop then ends without wrapping.
  for (size_t b = s->rowBands.size(); b-- > 0;) {
    RowBandRecord& band = *s->rowBands[b];
    int64_t best = -1;
    for (size_t cb = 0; cb < band.cellBlocks.size() && cb < s->columnBands.size(); ++cb) {
      const RefPtr<CCellBlock>& block = band.cellBlocks[cb];
      if (!block) continue;
      const int64_t bpr = LaneBytesPerRow(*s, {false, static_cast<int32_t>(cb)});
      MakeMemoryPresent(*block, static_cast<int32_t>(Height(band) * bpr));
      const unsigned char* data = block->Memory().Query();
      for (int64_t r = band.lastRow; r > best; --r) {
        if (!AllZero(data + (r - band.firstRow) * bpr, bpr)) {
          best = r;
          break;
        }
      }
      block->Memory().Notify();
    }
    if (best >= 0) return static_cast<int32_t>(best);
  }
  return -1;
}

// Goes by blocks, not by records. A column whose cells were all cleared still counts while its
// block exists, so the result is an upper limit for the last column with data, or -1 when no block
// is stored.
int32_t CMemoryHandlerCellStore::LastStoredColumn(int32_t sheet) const {
  const SheetRecord* s = GetSheetData(sheet);
  if (s == nullptr) return -1;
  size_t slots = 0;
  for (const auto& band : s->rowBands) {
    // Looks only at slots beyond the best found so far: once slot 2 is known to be filled, later
    // bands are searched from slot 3 on.
    for (size_t cb = band->cellBlocks.size(); cb-- > slots;) {
      if (band->cellBlocks[cb]) {
        slots = cb + 1;
        break;
      }
    }
  }
  if (slots == 0 || slots > s->columnBands.size()) return -1;
  return s->columnBands[slots - 1].lastColumn;
}

// Moves the range's rows of each column k columns to the right, starting with the rightmost. Row
// properties stay where they are, because the rows themselves do not move.
void CMemoryHandlerCellStore::ShiftCellsRight(const CellRange& range) {
  StampStructure();
  SheetRecord* s = GetSheetData(range.sheet);
  const int32_t k = range.columnCount;
  if (s == nullptr || k <= 0 || s->rowBands.empty()) return;
  const int32_t cb0 = ColumnBandOf(*s, range.column);
  if (cb0 < 0 || RowBandOf(*s, range.row) < 0) return;
  const int32_t r0 = range.row;
  const int32_t r1 = std::min(range.LastRow(), s->rowBands.back()->lastRow);
  const int32_t lastColumn = LastStoredColumn(range.sheet);
  if (lastColumn < range.column) return;
  // Tested before any column moves, so that a shift past the last column fails with the cells
  // unchanged.
  if (int64_t{lastColumn} + k > kMaxIndex) ThrowPastEnd();
  // A lane without a column band has no stride, and WriteLane would drop its data after the source
  // had already been cleared.
  EnsureColumnBandsTo(*s, int64_t{lastColumn} + k);
  // Column bands are one column wide: slot j + k lies k columns to the right of slot j.
  for (int32_t j = ColumnBandOf(*s, lastColumn); j >= cb0; --j) {
    // Working from right to left empties a target before it is filled. With k = 2 and columns 1 to
    // 3, the order is 3 to 5, 2 to 4, 1 to 3; the other way round, column 1 would overwrite column
    // 3 before it was read.
    std::vector<unsigned char> rows = ReadLane(*s, {false, j}, r0, r1);
    // Skipping an empty column is sound because a target within the stored columns was handled
    // earlier in this loop, so its rows are zero by now.
    if (rows.empty() || AllZero(rows.data(), static_cast<int64_t>(rows.size()))) continue;
    ZeroLane(*s, {false, j}, r0, r1);
    WriteLane(*s, {false, j + k}, r0, rows);
  }
  ResetThreadCaches();
}

// Moves the range's columns down by k rows, from the range's first row on. The first loop measures
// the lanes and may throw, and the second does the moving, so a lane without room stops the shift
// before another lane has changed.
void CMemoryHandlerCellStore::ShiftCellsDown(const CellRange& range) {
  StampStructure();
  SheetRecord* s = GetSheetData(range.sheet);
  const int32_t k = range.rowCount;
  if (s == nullptr || k <= 0) return;
  const int32_t rb = RowBandOf(*s, range.row);
  const int32_t cb0 = ColumnBandOf(*s, range.column);
  if (rb < 0 || cb0 < 0) return;
  int32_t cb1 = ColumnBandOf(*s, range.LastColumn());
  if (cb1 < 0) cb1 = static_cast<int32_t>(s->columnBands.size()) - 1;
  // The lowest stored row of each lane, checked for room before anything moves.
  std::vector<int32_t> lastRows;
  for (int32_t j = cb0; j <= cb1; ++j) {
    int32_t last = -1;
    // Searches from the bottom for the lowest band with a block in this lane. The result is that
    // band's last row, not the last record's, so empty rows at its end count toward the room
    // needed.
    for (int32_t b = static_cast<int32_t>(s->rowBands.size()) - 1; b >= rb && last < 0; --b) {
      const auto& slots = s->rowBands[b]->cellBlocks;
      if (j < static_cast<int32_t>(slots.size()) && slots[j]) last = s->rowBands[b]->lastRow;
    }
    if (last >= 0 && int64_t{last} + k > kMaxIndex) ThrowPastEnd();
    lastRows.push_back(last);
  }
  for (int32_t j = cb0; j <= cb1; ++j) {
    const int32_t last = lastRows[j - cb0];
    // Also catches lanes without a block, whose entry is -1.
    if (last < range.row) continue;
    EnsureRowBandsTo(range.sheet, int64_t{last} + k);
    // Source and target overlap in the same lane, so the order is read, clear, write. Clearing
    // after the write would wipe the moved rows that landed inside the old span.
    std::vector<unsigned char> rows = ReadLane(*s, {false, j}, range.row, last);
    ZeroLane(*s, {false, j}, range.row, last);
    WriteLane(*s, {false, j}, range.row + k, rows);
  }
  ResetThreadCaches();
}

// Closes up the range's rows over the deleted cells, going from left to right so that each source
// is read before it is overwritten. With n = 2 and columns 1 to 4, 3 goes to 1 and 4 to 2, then 3
// and 4 are cleared.
void CMemoryHandlerCellStore::ShiftCellsLeft(const CellRange& range) {
  StampStructure();
  SheetRecord* s = GetSheetData(range.sheet);
  const int32_t n = range.columnCount;
  if (s == nullptr || n <= 0 || s->rowBands.empty()) return;
  PrepareAreaForDelete(range.sheet, range.row, range.LastRow(), range.column, range.LastColumn());
  const int32_t cb0 = ColumnBandOf(*s, range.column);
  if (cb0 < 0) return;
  const int32_t r0 = range.row;
  const int32_t r1 = std::min(range.LastRow(), s->rowBands.back()->lastRow);
  const int32_t lastColumn = LastStoredColumn(range.sheet);
  if (lastColumn < range.column) return;
  const int32_t last = ColumnBandOf(*s, lastColumn);
  for (int32_t j = cb0; j <= last; ++j) {
    const int64_t from = int64_t{j} + n;
    std::vector<unsigned char> rows;
    if (from <= last) rows = ReadLane(*s, {false, static_cast<int32_t>(from)}, r0, r1);
    // An empty buffer means that no column lies n places to the right, so this one is cleared. An
    // empty source column, by contrast, gives a buffer of zeros, which must be written to remove
    // the old cells.
    if (rows.empty()) {
      ZeroLane(*s, {false, j}, r0, r1);
    } else {
      WriteLane(*s, {false, j}, r0, rows);
    }
  }
  ResetThreadCaches();
}

void CMemoryHandlerCellStore::ShiftCellsUp(const CellRange& range) {
  StampStructure();
  SheetRecord* s = GetSheetData(range.sheet);
  const int32_t n = range.rowCount;
  if (s == nullptr || n <= 0 || s->rowBands.empty()) return;
  PrepareAreaForDelete(range.sheet, range.row, range.LastRow(), range.column, range.LastColumn());
  const int32_t cb0 = ColumnBandOf(*s, range.column);
  if (cb0 < 0) return;
  int32_t cb1 = ColumnBandOf(*s, range.LastColumn());
  if (cb1 < 0) cb1 = static_cast<int32_t>(s->columnBands.size()) - 1;
  const int32_t last = s->rowBands.back()->lastRow;
  // First row that survives. For a range of 3 rows at row 5 with the last row at 999, rows 8 to
  // 999 move to 5 to 996, and 997 to 999 are then cleared.
  const int64_t below = int64_t{range.row} + n;
  auto shiftLane = [&](Lane lane) {
    if (below <= last) {
      std::vector<unsigned char> rows = ReadLane(*s, lane, static_cast<int32_t>(below), last);
      WriteLane(*s, lane, range.row, rows);
      // The write ends n rows short of the bottom, and those rows still hold copies of records
      // that have just moved up.
      ZeroLane(*s, lane, static_cast<int32_t>(last - n + 1), last);
    } else {
      ZeroLane(*s, lane, range.row, last);
    }
  };
  for (int32_t j = cb0; j <= cb1; ++j) shiftLane({false, j});
  // Row properties travel with their rows here.
  for (int32_t kind = 0; kind < static_cast<int32_t>(s->rowPropertySizes.size()); ++kind)
    shiftLane({true, kind});
  ResetThreadCaches();
}

// Writes one column of a moved or copied range, reading the source block as one record per row.
// The offset places the source's first cell relative to the target, and rows outside the target
// size are cut off.
void CMemoryHandlerCellStore::WriteBlockIntoRange(const CellAddress& target, const SheetSize& size,
                                                  const CellAddress& offset,
                                                  const CellRange& sourceRange,
                                                  CCellBlock* source) {
  StampStructure();
  EnsureSheet(target.sheet);
  SheetRecord* s = GetSheetData(target.sheet);
  if (s == nullptr || offset.column < 0 || offset.column >= size.columns) return;
  const int64_t column = int64_t{target.column} + offset.column;
  // With target row 10, 5 target rows, offset -2 and 6 source rows, first is 10 and stop is 10 +
  // min(5, 4) = 14, so rows 10 to 13 are written.
  const int64_t first = int64_t{target.row} + std::max(offset.row, 0);
  const int64_t stop = int64_t{target.row} +
                       std::min<int64_t>(size.rows, int64_t{offset.row} + sourceRange.rowCount);
  if (column > kMaxIndex || stop - 1 > kMaxIndex || stop <= first) return;
  EnsureRowBandsTo(target.sheet, stop - 1);
  EnsureColumnBandsTo(*s, column);
  const int32_t lane = ColumnBandOf(*s, column);
  // Rows that the source does not cover stay zero and are written too, so a null or absent source
  // clears the target cells. The buffer is filled before the first write, so the source may even
  // be the target's own block.
  std::vector<unsigned char> rows(static_cast<size_t>((stop - first) * kRecordBytes), 0);
  if (source != nullptr && source->Memory().IsPresent()) {
    // Source row that lands on `first`: in the example above, 10 - (10 - 2) = 2, as the first two
    // source rows fall above the target.
    const int64_t sourceRow0 = first - (int64_t{target.row} + offset.row);
    const int64_t available = static_cast<int64_t>(source->Memory().Size()) / kRecordBytes;
    const int64_t n = std::min<int64_t>(stop - first, available - sourceRow0);
    if (n > 0 && sourceRow0 >= 0) {
      std::memcpy(rows.data(), source->Memory().Query() + sourceRow0 * kRecordBytes,
                  static_cast<size_t>(n * kRecordBytes));
      source->Memory().Notify();
    }
  }
  WriteLane(*s, {false, lane}, static_cast<int32_t>(first), rows);
  ResetThreadCaches();
}

}  // namespace sheet::storage
