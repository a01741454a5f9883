/*
 * Restructures a sheet's row and column bands and moves stored cell records within them. Whole-row
 * and whole-column edits add, drop and renumber bands; partial edits keep the existing bands, read
 * a lane of records into a buffer and write it back elsewhere. An edit typically stamps the
 * structure, finds its bands, checks for room if the sheet grows, changes the lists or lanes, then
 * resets the lookup caches. Deletions pass the dropped cells to the owner first, while their
 * records are still stored. Row insertion ends by joining short bands, which keeps repeated splits
 * from piling up.
 */
#include "storage/cells/band_edits.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "storage/cells/cell_record.h"
#include "storage/common/internal_error.h"

namespace sheet::storage {
namespace {

// The stride of one cell inside a block. It is 64-bit so that products of rows, width and bytes
// are computed in 64 bits before any narrowing.
constexpr int64_t kMovedRecordBytes = sizeof(CellRecord);

}  // namespace

// Works in two passes: the first walks the bands meeting the area and only collects addresses, the
// second calls the owner. The owner therefore never runs while this method holds a block's data
// pointer or iterates over the band lists. Must run before the records are moved or zeroed.
void CBandEdits::PrepareAreaForDelete(int32_t sheet, int64_t r0, int64_t r1, int64_t c0,
                                      int64_t c1) {
  SheetRecord* s = sheets_.GetSheetData(sheet);
  if (owner_ == nullptr || s == nullptr) return;
  std::vector<CellAddress> cells;
  // When no band holds r0 the scan starts at band 0, and the lastRow test below skips bands that
  // end above the area.
  for (int32_t b = std::max(RowBandHolding(*s, r0), 0);
       b < static_cast<int32_t>(s->rowBands.size()); ++b) {
    RowBandRecord& band = *s->rowBands[b];
    if (band.firstRow > r1) break;
    if (band.lastRow < r0) continue;
    // A row band may have fewer block slots than the sheet has column bands, so both sizes bound
    // the loop.
    for (size_t cb = 0; cb < band.cellBlocks.size() && cb < s->columnBands.size(); ++cb) {
      const ColumnBand& columns = s->columnBands[cb];
      if (columns.lastColumn < c0 || columns.firstColumn > c1) continue;
      const RefPtr<CCellBlock>& block = band.cellBlocks[cb];
      if (!block) continue;
      const int64_t width = int64_t{columns.lastColumn} - columns.firstColumn + 1;
      memory_.MakeMemoryPresent(*block,
                                static_cast<int32_t>(BandRows(band) * width * kMovedRecordBytes));
      // Records lie row by row. In a band starting at row 10 with blocks one column wide, row 12
      // is record 2 and begins two strides into the data.
      const unsigned char* data = block->Memory().Query();
      for (int64_t r = std::max<int64_t>(r0, band.firstRow);
           r <= std::min<int64_t>(r1, band.lastRow); ++r) {
        for (int64_t c = std::max<int64_t>(c0, columns.firstColumn);
             c <= std::min<int64_t>(c1, columns.lastColumn); ++c) {
          const CellRecord record = LoadRecord(
              data + ((r - band.firstRow) * width + (c - columns.firstColumn)) * kMovedRecordBytes);
          // Only records carrying a formula, string or attribute-set id are handed on; a record
          // with none of the three is passed over, whatever else it holds.
          if (record.FormulaId() != 0 || record.StringId() != 0 || record.AttributeSetId() != 0)
            cells.push_back({sheet, static_cast<int32_t>(c), static_cast<int32_t>(r)});
        }
      }
      block->Memory().Notify();
    }
  }
  for (const CellAddress& cell : cells) owner_->PrepareCellForDelete(cell);
}

// Finds the run of short bands next to band b, then joins neighbours from the top down, copying
// the blocks of each group into new ones. Band b itself is not measured at first, so it may be a
// tall band that merely borders the run.
int32_t CBandEdits::MergeRowBands(int32_t sheet, int32_t b) {
  stamps_.StampStructure();
  if (b == -1) return 0;
  SheetRecord* s = sheets_.GetSheetData(sheet);
  if (s == nullptr) ThrowInternalError(u"Invalid sheet requested");
  const int64_t h = bands_.NewRowBandHeight();
  auto& bands = s->rowBands;
  if (b < 0 || b >= static_cast<int32_t>(bands.size())) return 0;
  // Walk up to the first short band of the run, then down from there. A tall band ends the walk in
  // either direction.
  int32_t start = b;
  while (start > 0 && BandRows(*bands[start - 1]) < h) --start;
  int32_t end = start;
  while (end + 1 < static_cast<int32_t>(bands.size()) && BandRows(*bands[end + 1]) < h) ++end;
  if (start >= end) return 0;
  for (int32_t c = start; c < end; ++c) {
    // A band holding a damaged block joins no group: its records cannot be read.
    if (!rows_.Joinable(*s, *bands[c])) continue;
    int64_t total = BandRows(*bands[c]);
    int32_t j = c;
    // The joined height must stay strictly below h. With h at 16 and heights 5, 6 and 7, the first
    // two join to 11; adding 7 would give 18, so the third band begins the next group.
    while (j + 1 <= end && total + BandRows(*bands[j + 1]) < h && rows_.Joinable(*s, *bands[j + 1]))
      total += BandRows(*bands[++j]);
    if (j == c) continue;
    RowBandRecord& into = *bands[c];
    size_t cellSlots = 0;
    size_t propertySlots = 0;
    for (int32_t g = c; g <= j; ++g) {
      // Bands in a group can have slot lists of different lengths; the longest decides how many
      // lanes are merged.
      cellSlots = std::max(cellSlots, bands[g]->cellBlocks.size());
      propertySlots = std::max(propertySlots, bands[g]->propertyBlocks.size());
    }
    // Each lane's parts go one after another into one new block; parts without a block leave
    // their zeros.
    auto mergeLane = [&](Lane lane, auto slotOf) {
      // Returns null when no band of the group has a block in this lane, so that an empty lane
      // stays without a block instead of gaining one full of zeros.
      const int64_t bpr = rows_.LaneBytesPerRow(*s, lane);
      bool any = false;
      for (int32_t g = c; g <= j; ++g) any = any || slotOf(*bands[g]) != nullptr;
      using Block = std::remove_reference_t<decltype(**slotOf(into))>;
      if (!any || bpr <= 0) return RefPtr<Block>();
      RefPtr<Block> merged = rows_.NewBlockFrom<Block>(nullptr, 0, 0, total * bpr);
      int64_t at = 0;
      for (int32_t g = c; g <= j; ++g) {
        const int64_t n = BandRows(*bands[g]) * bpr;
        if (auto* part = slotOf(*bands[g]); part != nullptr) {
          memory_.MakeMemoryPresent(**part, static_cast<int32_t>(n));
          // The copy is limited to what the part really holds; if it is shorter than its band, the
          // remaining rows keep the zeros of the new block.
          std::memcpy(merged->Memory().Query() + at, (*part)->Memory().Query(),
                      static_cast<size_t>(std::min<int64_t>(n, (*part)->Memory().Size())));
          (*part)->Memory().Notify();
          merged->Memory().Notify();
        }
        // Advances for parts without a block too, otherwise the rows of later bands would land too
        // high in the merged block.
        at += n;
      }
      return merged;
    };
    // The maximum includes this band's own slots, so the resize can only add empty ones and never
    // drops a block.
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
    // Set only after all lanes are merged: mergeLane takes the height of bands[c], which is this
    // same band, to place the parts that follow it.
    into.lastRow = static_cast<int32_t>(into.firstRow + total - 1);
    // The reference into stays valid, since the list holds pointers and the erase starts after c.
    bands.erase(bands.begin() + c + 1, bands.begin() + j + 1);
    // The run has shrunk by the bands just removed. The loop's next c is then the band that stood
    // at j + 1, the first one that did not fit.
    end -= j - c;
  }
  return 0;
}

// Cuts at most twice. For area rows 5 to 9 inside a damaged band 0 to 15, the cuts at 5 and 10
// leave bands 0 to 4, 5 to 9 and 10 to 15.
void CBandEdits::CutBandsAtDamage(const CellRange& area) {
  SheetRecord* s = sheets_.GetSheetData(area.sheet);
  if (s == nullptr || area.rowCount == 0 || area.columnCount == 0 || area.row < 0) return;
  const int64_t lastColumn = area.LastColumn();
  bool cut = false;
  for (const int64_t row : {int64_t{area.row}, int64_t{area.LastRow()} + 1}) {
    // An area reaching the last index has no row after it, so there is no lower edge to cut.
    if (row > kMaxIndex) continue;
    // Looked up for each edge separately, because the first split moves the second edge into a
    // band with a higher index.
    const int32_t b = RowBandHolding(*s, row);
    if (b < 0 || s->rowBands[b]->firstRow == row ||
        !rows_.HoldsDamagedBlock(*s, *s->rowBands[b], area.column, lastColumn))
      continue;
    // Stamped just before the first split, so a call that cuts nothing leaves the structure stamp
    // alone.
    if (!cut) stamps_.StampStructure();
    rows_.SplitRowBand(*s, b, static_cast<int32_t>(row));
    cut = true;
  }
  if (cut) caches_.ResetAll();
}

// ------------------------------------------------------------------- whole rows and columns

void CBandEdits::InsertRows(int32_t sheet, int32_t row, int32_t count) {
  // The new rows become bands of their own without blocks, so no record is copied to make room;
  // only a band that holds the row in its middle has to be split. The stamp comes before the
  // checks, so calls that return early are stamped as well.
  stamps_.StampStructure();
  SheetRecord* s = sheets_.GetSheetData(sheet);
  if (s == nullptr || count <= 0 || row < 0) return;
  const int32_t e = RowBandHolding(*s, row);
  if (e < 0) return;
  // Tested before the split, so a refused insert leaves the bands as they were.
  if (int64_t{s->rowBands.back()->lastRow} + count > kMaxIndex) ThrowPastEnd();
  int32_t at = e;
  if (s->rowBands[e]->firstRow != row) {
    rows_.SplitRowBand(*s, e, row);
    at = e + 1;
  }
  std::vector<std::unique_ptr<RowBandRecord>> fresh;
  int64_t first = row;
  // Cuts the count into bands no higher than the new-band height: 40 rows with a height of 16 give
  // bands of 16, 16 and 8.
  for (int64_t left = count; left > 0;) {
    const int64_t height = std::min<int64_t>(left, bands_.NewRowBandHeight());
    auto band = std::make_unique<RowBandRecord>();
    band->firstRow = static_cast<int32_t>(first);
    band->lastRow = static_cast<int32_t>(first + height - 1);
    fresh.push_back(std::move(band));
    first += height;
    left -= height;
  }
  // The bands from the insertion point on are renumbered before the new ones go in, so the new
  // ones keep the row numbers they were built with.
  for (size_t i = at; i < s->rowBands.size(); ++i) {
    s->rowBands[i]->firstRow += count;
    s->rowBands[i]->lastRow += count;
  }
  s->rowBands.insert(s->rowBands.begin() + at, std::make_move_iterator(fresh.begin()),
                     std::make_move_iterator(fresh.end()));
  caches_.ResetAll();
  // The first call tidies the upper edge of the insertion, the second the lower edge. The second
  // band is looked up by row because the first merge may have changed the indexes.
  MergeRowBands(sheet, e);
  MergeRowBands(sheet, RowBandHolding(*s, int64_t{row} + count - 1));
  // MergeRowBands changes the band list without resetting the caches, so they are reset again
  // here.
  caches_.ResetAll();
}

void CBandEdits::InsertColumns(int32_t sheet, int32_t column, int32_t count) {
  stamps_.StampStructure();
  SheetRecord* s = sheets_.GetSheetData(sheet);
  if (s == nullptr || count <= 0 || column < 0) return;
  const int32_t i = ColumnBandHolding(*s, column);
  if (i < 0) return;
  if (int64_t{s->columnBands.back().lastColumn} + count > kMaxIndex) ThrowPastEnd();
  std::vector<ColumnBand> fresh;
  // New bands start at the first column of the band found, so that band is never split but moves
  // right as a whole.
  int64_t first = s->columnBands[i].firstColumn;
  for (int64_t left = count; left > 0;) {
    const int64_t width = std::min<int64_t>(left, bands_.NewColumnBandWidth());
    fresh.push_back({static_cast<int32_t>(first), static_cast<int32_t>(first + width - 1)});
    first += width;
    left -= width;
  }
  for (size_t j = i; j < s->columnBands.size(); ++j) {
    s->columnBands[j].firstColumn += count;
    s->columnBands[j].lastColumn += count;
  }
  s->columnBands.insert(s->columnBands.begin() + i, fresh.begin(), fresh.end());
  for (auto& band : s->rowBands) {
    // Slots run parallel to the column bands, so the same number of empty ones goes in at the same
    // index. A list ending before i has nothing to move and is left short.
    if (static_cast<int32_t>(band->cellBlocks.size()) > i)
      band->cellBlocks.insert(band->cellBlocks.begin() + i, fresh.size(), nullptr);
  }
  caches_.ResetAll();
}

void CBandEdits::DeleteRows(int32_t sheet, int32_t row, int32_t count) {
  stamps_.StampStructure();
  SheetRecord* s = sheets_.GetSheetData(sheet);
  if (s == nullptr || count <= 0 || row < 0) return;
  const int64_t last = LastRowWithRecords(sheet);
  // Stops at the last row with a record: deleting 100 rows from row 5 when row 8 is the last used
  // gives n = 4. A deletion starting below that row gives 0 and changes nothing.
  const int64_t n = int64_t{row} + count - 1 > last ? std::max<int64_t>(last - row + 1, 0) : count;
  if (n <= 0) return;
  const int64_t end = row + n;
  PrepareAreaForDelete(sheet, row, end - 1, 0, kMaxIndex);
  // The lower edge is split before the upper one is trimmed. For band 0 to 9 with rows 3 to 6
  // deleted, this first gives 0 to 6 and 7 to 9, then trims the former to 0 to 2. Trimming first
  // would lose rows 7 to 9.
  if (const int32_t b = RowBandHolding(*s, end); b >= 0 && s->rowBands[b]->firstRow != end)
    rows_.SplitRowBand(*s, b, static_cast<int32_t>(end));
  if (const int32_t b = RowBandHolding(*s, row); b >= 0 && s->rowBands[b]->firstRow != row)
    rows_.TrimRowBand(*s, b, row - 1);
  auto& bands = s->rowBands;
  std::erase_if(bands,
                [&](const auto& band) { return band->firstRow >= row && band->lastRow < end; });
  for (auto& band : bands) {
    if (band->firstRow >= end) {
      band->firstRow = static_cast<int32_t>(band->firstRow - n);
      band->lastRow = static_cast<int32_t>(band->lastRow - n);
    }
  }
  caches_.ResetAll();
}

void CBandEdits::DeleteColumnBands(int32_t sheet, int32_t column, int32_t count) {
  stamps_.StampStructure();
  SheetRecord* s = sheets_.GetSheetData(sheet);
  if (s == nullptr || count <= 0 || column < 0) return;
  const int64_t end = int64_t{column} + count;
  // Runs while the column bands and slots are still in place, since the owner is given addresses
  // in the old numbering.
  PrepareAreaForDelete(sheet, 0, kMaxIndex, column, end - 1);
  const int32_t i = ColumnBandHolding(*s, column);
  if (i < 0) return;
  int32_t k = ColumnBandHolding(*s, end);
  // No band holds the column after the deleted ones, so everything from i on is dropped.
  if (k < 0) k = static_cast<int32_t>(s->columnBands.size());
  s->columnBands.erase(s->columnBands.begin() + i, s->columnBands.begin() + k);
  for (auto& band : s->rowBands) {
    auto& slots = band->cellBlocks;
    // Both ends are clamped because a band's slot list may stop before i or between i and k; then
    // only the slots it has are erased.
    const size_t from = std::min<size_t>(i, slots.size());
    const size_t to = std::min<size_t>(k, slots.size());
    slots.erase(slots.begin() + from, slots.begin() + to);
  }
  for (size_t j = i; j < s->columnBands.size(); ++j) {
    s->columnBands[j].firstColumn -= count;
    s->columnBands[j].lastColumn -= count;
  }
  caches_.ResetAll();
}

// ---------------------------------------------------------------------------- partial ranges

int32_t CBandEdits::LastRowWithRecords(int32_t sheet) {
  SheetRecord* s = sheets_.GetSheetData(sheet);
  if (s == nullptr) return -1;
  // Goes from the bottom band up, so the first band that yields a row gives the answer and the
  // bands above it are not loaded.
  for (size_t b = s->rowBands.size(); b-- > 0;) {
    RowBandRecord& band = *s->rowBands[b];
    int64_t best = -1;
    for (size_t cb = 0; cb < band.cellBlocks.size() && cb < s->columnBands.size(); ++cb) {
      const RefPtr<CCellBlock>& block = band.cellBlocks[cb];
      if (!block) continue;
      const int64_t bpr = rows_.LaneBytesPerRow(*s, {false, static_cast<int32_t>(cb)});
      // A block whose stored bytes are damaged may hold anything in any of its rows.
      if (!memory_.TryMakeMemoryPresent(*block, static_cast<int32_t>(BandRows(band) * bpr))) {
        // Only unreadable stored bytes count as used rows. Any other failure to load throws, since
        // guessing a last row could make a deletion stop too early.
        if (!CBlockMemorySource::IsUnreadable(*block))
          ThrowInternalError(u"Failed to load cell block into memory");
        // The band's last row is the highest possible result here, so its other blocks need not be
        // looked at.
        best = band.lastRow;
        break;
      }
      const unsigned char* data = block->Memory().Query();
      for (int64_t r = band.lastRow; r > best; --r) {
        if (!AllZeroBytes(data + (r - band.firstRow) * bpr, bpr)) {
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

int32_t CBandEdits::LastStoredColumn(int32_t sheet) const {
  const SheetRecord* s = sheets_.GetSheetData(sheet);
  if (s == nullptr) return -1;
  size_t slots = 0;
  for (const auto& band : s->rowBands) {
    // Only slots beyond the best found so far are tested. With slots at 2 and a list of 5, indexes
    // 4, 3 and 2 are checked.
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

void CBandEdits::ShiftCellsRight(const CellRange& range) {
  // Moves whole lanes, starting with the rightmost. A lane that is empty in these rows can be
  // skipped, because its target was already emptied when its own turn came, or held nothing.
  stamps_.StampStructure();
  SheetRecord* s = sheets_.GetSheetData(range.sheet);
  const int32_t k = range.columnCount;
  if (s == nullptr || k <= 0 || s->rowBands.empty()) return;
  const int32_t cb0 = ColumnBandHolding(*s, range.column);
  if (cb0 < 0 || RowBandHolding(*s, range.row) < 0) return;
  const int32_t r0 = range.row;
  // An open-ended or very tall range is cut to the rows that have bands.
  const int32_t r1 = std::min(range.LastRow(), s->rowBands.back()->lastRow);
  const int32_t lastColumn = LastStoredColumn(range.sheet);
  if (lastColumn < range.column) return;
  // The limit is tested against the last stored column of the whole sheet, not just of the
  // affected rows.
  if (int64_t{lastColumn} + k > kMaxIndex) ThrowPastEnd();
  bands_.EnsureColumnBandsTo(*s, int64_t{lastColumn} + k);
  // Column bands are one column wide: slot j + k lies k columns to the right of slot j.
  for (int32_t j = ColumnBandHolding(*s, lastColumn); j >= cb0; --j) {
    std::vector<unsigned char> rows = rows_.ReadLane(*s, {false, j}, r0, r1);
    if (rows.empty() || AllZeroBytes(rows.data(), static_cast<int64_t>(rows.size()))) continue;
    rows_.ZeroLane(*s, {false, j}, r0, r1);
    rows_.WriteLane(*s, {false, j + k}, r0, rows);
  }
  caches_.ResetAll();
}

void CBandEdits::ShiftCellsDown(const CellRange& range) {
  // Each lane is moved on its own, from the range's first row to the end of its lowest band that
  // has a block in it.
  stamps_.StampStructure();
  SheetRecord* s = sheets_.GetSheetData(range.sheet);
  const int32_t k = range.rowCount;
  if (s == nullptr || k <= 0) return;
  const int32_t rb = RowBandHolding(*s, range.row);
  const int32_t cb0 = ColumnBandHolding(*s, range.column);
  if (rb < 0 || cb0 < 0) return;
  int32_t cb1 = ColumnBandHolding(*s, range.LastColumn());
  if (cb1 < 0) cb1 = static_cast<int32_t>(s->columnBands.size()) - 1;
  // The lowest stored row of each lane, checked for room before anything moves.
  std::vector<int32_t> lastRows;
  for (int32_t j = cb0; j <= cb1; ++j) {
    int32_t last = -1;
    for (int32_t b = static_cast<int32_t>(s->rowBands.size()) - 1; b >= rb && last < 0; --b) {
      const auto& slots = s->rowBands[b]->cellBlocks;
      if (j < static_cast<int32_t>(slots.size()) && slots[j]) last = s->rowBands[b]->lastRow;
    }
    // All lanes are tested in this first loop; throwing from the moving loop would leave some
    // lanes shifted and others not.
    if (last >= 0 && int64_t{last} + k > kMaxIndex) ThrowPastEnd();
    lastRows.push_back(last);
  }
  for (int32_t j = cb0; j <= cb1; ++j) {
    const int32_t last = lastRows[j - cb0];
    if (last < range.row) continue;
    bands_.EnsureRowBandsTo(range.sheet, int64_t{last} + k);
    std::vector<unsigned char> rows = rows_.ReadLane(*s, {false, j}, range.row, last);
    // Source and target rows overlap, so the order matters. Shifting rows 5 to 9 down by 2 reads 5
    // to 9, zeroes them, then writes 7 to 11; zeroing last would wipe 7 to 9.
    rows_.ZeroLane(*s, {false, j}, range.row, last);
    rows_.WriteLane(*s, {false, j}, range.row + k, rows);
  }
  caches_.ResetAll();
}

void CBandEdits::ShiftCellsLeft(const CellRange& range) {
  stamps_.StampStructure();
  SheetRecord* s = sheets_.GetSheetData(range.sheet);
  const int32_t n = range.columnCount;
  if (s == nullptr || n <= 0 || s->rowBands.empty()) return;
  // The records in the deleted columns are overwritten below, so the owner must see them now.
  PrepareAreaForDelete(range.sheet, range.row, range.LastRow(), range.column, range.LastColumn());
  const int32_t cb0 = ColumnBandHolding(*s, range.column);
  if (cb0 < 0) return;
  const int32_t r0 = range.row;
  const int32_t r1 = std::min(range.LastRow(), s->rowBands.back()->lastRow);
  const int32_t lastColumn = LastStoredColumn(range.sheet);
  if (lastColumn < range.column) return;
  const int32_t last = ColumnBandHolding(*s, lastColumn);
  // Runs left to right, so each source lane is read before it is overwritten itself. With n = 2,
  // first lane 3 and last lane 6, lane 5 goes to 3 and 6 to 4, then 5 and 6 are zeroed.
  for (int32_t j = cb0; j <= last; ++j) {
    const int64_t from = int64_t{j} + n;
    std::vector<unsigned char> rows;
    if (from <= last) rows = rows_.ReadLane(*s, {false, static_cast<int32_t>(from)}, r0, r1);
    if (rows.empty()) {
      rows_.ZeroLane(*s, {false, j}, r0, r1);
    } else {
      rows_.WriteLane(*s, {false, j}, r0, rows);
    }
  }
  caches_.ResetAll();
}

void CBandEdits::ShiftCellsUp(const CellRange& range) {
  stamps_.StampStructure();
  SheetRecord* s = sheets_.GetSheetData(range.sheet);
  const int32_t n = range.rowCount;
  if (s == nullptr || n <= 0 || s->rowBands.empty()) return;
  PrepareAreaForDelete(range.sheet, range.row, range.LastRow(), range.column, range.LastColumn());
  const int32_t cb0 = ColumnBandHolding(*s, range.column);
  if (cb0 < 0) return;
  int32_t cb1 = ColumnBandHolding(*s, range.LastColumn());
  if (cb1 < 0) cb1 = static_cast<int32_t>(s->columnBands.size()) - 1;
  const int32_t last = s->rowBands.back()->lastRow;
  const int64_t below = int64_t{range.row} + n;
  auto shiftLane = [&](Lane lane) {
    if (below <= last) {
      std::vector<unsigned char> rows = rows_.ReadLane(*s, lane, static_cast<int32_t>(below), last);
      rows_.WriteLane(*s, lane, range.row, rows);
      // These are the bottom n rows, which have no rows below them to take over. With last at 9
      // and n at 3, rows 7 to 9 are cleared.
      rows_.ZeroLane(*s, lane, static_cast<int32_t>(last - n + 1), last);
    } else {
      rows_.ZeroLane(*s, lane, range.row, last);
    }
  };
  for (int32_t j = cb0; j <= cb1; ++j) shiftLane({false, j});
  // Row properties travel with their rows here.
  for (int32_t kind = 0; kind < static_cast<int32_t>(s->rowPropertySizes.size()); ++kind)
    shiftLane({true, kind});
  caches_.ResetAll();
}

void CBandEdits::WriteBlockIntoRange(const CellAddress& target, const SheetSize& size,
                                     const CellAddress& offset, const CellRange& sourceRange,
                                     CCellBlock* source) {
  stamps_.StampStructure();
  sheets_.EnsureSheet(target.sheet);
  SheetRecord* s = sheets_.GetSheetData(target.sheet);
  if (s == nullptr || offset.column < 0 || offset.column >= size.columns) return;
  const int64_t column = int64_t{target.column} + offset.column;
  // A negative row offset clips the top of the source. With target row 10, offset -2, five source
  // rows and enough height in size, first is 10 and stop is 13.
  const int64_t first = int64_t{target.row} + std::max(offset.row, 0);
  const int64_t stop = int64_t{target.row} +
                       std::min<int64_t>(size.rows, int64_t{offset.row} + sourceRange.rowCount);
  if (column > kMaxIndex || stop - 1 > kMaxIndex || stop <= first) return;
  bands_.EnsureRowBandsTo(target.sheet, stop - 1);
  bands_.EnsureColumnBandsTo(*s, column);
  const int32_t lane = ColumnBandHolding(*s, column);
  // Starts as zeros, so rows that the source does not supply overwrite the old target records with
  // empty ones.
  std::vector<unsigned char> rows(static_cast<size_t>((stop - first) * kMovedRecordBytes), 0);
  // A source kept unread (a backup's pinned block) is read now: its records are not zeros.
  if (source != nullptr && !source->Memory().IsPresent() &&
      (source->StoredOffset() >= 0 || source->IsDamaged()) && sourceRange.rowCount > 0)
    memory_.MakeMemoryPresent(*source, static_cast<int32_t>(std::min<int64_t>(
                                           int64_t{sourceRange.rowCount} * kMovedRecordBytes,
                                           std::numeric_limits<int32_t>::max())));
  if (source != nullptr && source->Memory().IsPresent()) {
    // The number of source rows clipped off the top: 0 for an offset of zero or more, 2 for an
    // offset of -2, where source rows 2 to 4 are then copied.
    const int64_t sourceRow0 = first - (int64_t{target.row} + offset.row);
    const int64_t available = static_cast<int64_t>(source->Memory().Size()) / kMovedRecordBytes;
    // The block may hold fewer records than the range claims; the copy ends with the block and the
    // rest stays zero.
    const int64_t n = std::min<int64_t>(stop - first, available - sourceRow0);
    if (n > 0 && sourceRow0 >= 0) {
      std::memcpy(rows.data(), source->Memory().Query() + sourceRow0 * kMovedRecordBytes,
                  static_cast<size_t>(n * kMovedRecordBytes));
      source->Memory().Notify();
    }
  }
  rows_.WriteLane(*s, {false, lane}, static_cast<int32_t>(first), rows);
  caches_.ResetAll();
}

}  // namespace sheet::storage
