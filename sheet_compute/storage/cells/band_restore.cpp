/*
 * Saves row bands for undo by pinning their blocks, and later edits the sheet's band list directly
 * to bring them back. Inserting, deleting, splitting and shifting bands stamp the structure first
 * and reset the lookup caches after the change, since cached indices and bounds no longer match. A
 * restored block goes back as the same object when it fits its band; otherwise its records are
 * written through the edit path. Inserting a band does not move the later ones, so the caller
 * pairs it with a shift.
 */
#include "storage/cells/band_restore.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <unordered_set>
#include <utility>

#include "storage/common/internal_error.h"

namespace sheet::storage {

// Each slot gets a pin, even an empty one, so a position in the pin lists equals the slot's index
// in the band.
std::vector<PinnedRowBand> CBandRestore::PinRowBands(int32_t sheet, int32_t first, int32_t last) {
  std::vector<PinnedRowBand> pinned;
  const SheetRecord* s = sheets_.GetSheetData(sheet);
  if (s == nullptr) return pinned;
  first = std::max(first, 0);
  // For a sheet without bands this becomes -1 and the result stays empty. With 7 bands, a request
  // for 5 to 9 pins bands 5 and 6.
  last = std::min<int32_t>(last, static_cast<int32_t>(s->rowBands.size()) - 1);
  for (int32_t b = first; b <= last; ++b) {
    const RowBandRecord& band = *s->rowBands[b];
    PinnedRowBand p;
    p.firstRow = band.firstRow;
    p.lastRow = band.lastRow;
    for (const auto& block : band.cellBlocks)
      p.cells.push_back(base::MakeRef<CReadOnlyLock<CCellBlock>>(block));
    for (const auto& block : band.propertyBlocks)
      p.properties.push_back(base::MakeRef<CReadOnlyLock<CRowPropertyBlock>>(block));
    pinned.push_back(std::move(p));
  }
  return pinned;
}

// Blocks are compared by object address, not by content. The pinned ones are gathered first, so
// one pass over the sheets is enough.
std::unordered_set<const void*> CBandRestore::BlocksHeldNow(
    const std::vector<PinnedRowBand>& pinned) const {
  std::unordered_set<const void*> wanted;
  for (const PinnedRowBand& band : pinned) {
    for (const auto& pin : band.cells)
      if (pin->GetBlock() != nullptr) wanted.insert(pin->GetBlock());
    for (const auto& pin : band.properties)
      if (pin->GetBlock() != nullptr) wanted.insert(pin->GetBlock());
  }
  std::unordered_set<const void*> held;
  if (wanted.empty()) return held;
  for (int32_t sheet = 0; sheet < sheets_.GetSheetCount(); ++sheet) {
    const SheetRecord* s = sheets_.GetSheetData(sheet);
    if (s == nullptr) continue;
    for (const auto& band : s->rowBands) {
      for (const auto& block : band->cellBlocks)
        if (block && wanted.contains(block.get())) held.insert(block.get());
      for (const auto& block : band->propertyBlocks)
        if (block && wanted.contains(block.get())) held.insert(block.get());
    }
  }
  return held;
}

// The position alone decides the band's place; its row order is not checked. Inserting rows 10-14
// at position 1 into 0-9 and 10-19 leaves two bands starting at row 10. Shifting from band 2 by 5
// then gives 15-24 and makes the list sorted again, which row searches rely on.
void CBandRestore::InsertRowBandWithBlock(int32_t position, const CellAddress& address,
                                          const SheetSize& size, RefPtr<CCellBlock> block) {
  stamps_.StampStructure();
  if (address.sheet < 0 || address.row < 0 || address.column < 0 || size.rows <= 0) return;
  if (int64_t{address.row} + size.rows - 1 > kMaxIndex) ThrowPastEnd();
  sheets_.EnsureSheet(address.sheet);
  SheetRecord* s = sheets_.GetSheetData(address.sheet);
  if (s == nullptr) return;
  const auto at = static_cast<size_t>(
      std::clamp<int64_t>(position, 0, static_cast<int64_t>(s->rowBands.size())));
  auto band = std::make_unique<RowBandRecord>();
  band->firstRow = address.row;
  band->lastRow = static_cast<int32_t>(int64_t{address.row} + size.rows - 1);
  if (block) {
    // The column bands must reach the address first, or there would be no slot index for the
    // block.
    bands_.EnsureColumnBandsTo(*s, address.column);
    const int32_t slot = ColumnBandHolding(*s, address.column);
    band->cellBlocks.resize(static_cast<size_t>(slot) + 1);
    band->cellBlocks[slot] = std::move(block);
  }
  s->rowBands.insert(s->rowBands.begin() + static_cast<std::ptrdiff_t>(at), std::move(band));
  caches_.ResetAll();
}

// The search runs on the record itself, not through a cache. After growing the list it searches
// again; the index stays -1 if the row lies in a gap before the last band, because growth only
// adds at the end.
std::pair<SheetRecord*, int32_t> CBandRestore::SheetAndBandForRestore(const CellAddress& address) {
  sheets_.EnsureSheet(address.sheet);
  SheetRecord* s = sheets_.GetSheetData(address.sheet);
  if (s == nullptr) return {nullptr, -1};
  int32_t b = RowBandHolding(*s, address.row);
  if (b < 0) {
    bands_.EnsureRowBandsTo(address.sheet, address.row);
    b = RowBandHolding(*s, address.row);
  }
  return {s, b};
}

// Restore the block of column 0 before the others of its band: once another slot holds a block,
// the band keeps its height, and a block with a different row count is copied instead of put back.
void CBandRestore::RestoreBlock(const CellAddress& address, const SheetSize& size,
                                RefPtr<CCellBlock> block) {
  stamps_.StampStructure();
  if (address.sheet < 0 || address.row < 0 || address.column < 0 || size.rows <= 0) return;
  if (int64_t{address.row} + size.rows - 1 > kMaxIndex) ThrowPastEnd();
  auto [s, b] = SheetAndBandForRestore(address);
  if (s == nullptr || b < 0) return;
  if (address.column == 0 && s->rowBands[b]->firstRow == address.row) {
    RowBandRecord& band = *s->rowBands[b];
    // A band 0-999 that gets a block of 10 rows has a difference of -990: it becomes 0-9, and a
    // following 1000-1999 becomes 10-1009.
    const int64_t difference = int64_t{size.rows} - BandRows(band);
    // Only a band without other blocks is resized: theirs are sized for its present height.
    const bool alone = std::all_of(band.cellBlocks.begin() + (band.cellBlocks.empty() ? 0 : 1),
                                   band.cellBlocks.end(), [](const auto& x) { return !x; }) &&
                       std::all_of(band.propertyBlocks.begin(), band.propertyBlocks.end(),
                                   [](const auto& x) { return !x; });
    if (difference != 0 && alone) {
      // The last band ends furthest down, so checking it before the first change covers the later
      // bands too.
      if (int64_t{s->rowBands.back()->lastRow} + difference > kMaxIndex) ThrowPastEnd();
      band.lastRow = static_cast<int32_t>(band.lastRow + difference);
      for (size_t i = static_cast<size_t>(b) + 1; i < s->rowBands.size(); ++i) {
        s->rowBands[i]->firstRow = static_cast<int32_t>(s->rowBands[i]->firstRow + difference);
        s->rowBands[i]->lastRow = static_cast<int32_t>(s->rowBands[i]->lastRow + difference);
      }
      // The block in slot 0 was sized for the old height and must not stay in the resized band.
      if (!band.cellBlocks.empty()) band.cellBlocks[0] = nullptr;
    }
  }
  bands_.EnsureColumnBandsTo(*s, address.column);
  const int32_t slot = ColumnBandHolding(*s, address.column);
  if (slot < 0) return;
  RowBandRecord& band = *s->rowBands[b];
  // A null block, or one whose memory is not loaded, is judged by its rows alone, as there are no
  // bytes to measure.
  const bool fits =
      band.firstRow == address.row && BandRows(band) == size.rows &&
      (!block || !block->Memory().IsPresent() ||
       block->Memory().Size() ==
           static_cast<size_t>(size.rows) * 16u * static_cast<size_t>(bands_.NewColumnBandWidth()));
  if (!fits) {
    const CellRange source{address.sheet, address.column, address.row, 1, size.rows};
    // The bands may have been resized above, so stale cache entries must be gone before the write
    // starts.
    caches_.ResetAll();
    edits_.WriteBlockIntoRange(address, {1, size.rows}, {address.sheet, 0, 0}, source, block.get());
    return;
  }
  if (static_cast<int32_t>(band.cellBlocks.size()) <= slot)
    band.cellBlocks.resize(static_cast<size_t>(slot) + 1);
  band.cellBlocks[slot] = std::move(block);
  caches_.ResetAll();
}

// A call adds at most one slot, so kinds have to come back in ascending order: a band with 2 slots
// takes kinds 0 to 2 and ignores 3. The band needs its final height beforehand, because the
// block's size is checked against it.
void CBandRestore::RestoreRowPropertyBlock(const CellAddress& address,
                                           RefPtr<CRowPropertyBlock> block) {
  if (address.sheet < 0 || address.row < 0 || address.column < 0) return;
  const auto [s, b] = SheetAndBandForRestore(address);
  if (s == nullptr || b < 0) return;
  RowBandRecord& band = *s->rowBands[b];
  const int32_t kind = address.column;
  const int32_t slots = static_cast<int32_t>(band.propertyBlocks.size());
  if (kind > slots) return;
  if (block && block->Memory().IsPresent()) {
    const int64_t perRow = RowPropertySizeOf(*s, kind);
    if (perRow <= 0 || static_cast<int64_t>(block->Memory().Size()) != perRow * BandRows(band))
      return;
  }
  if (kind == slots) band.propertyBlocks.emplace_back();
  band.propertyBlocks[kind] = std::move(block);
  caches_.ResetAll();
}

void CBandRestore::DeleteRowBands(int32_t sheet, int32_t first, int32_t count) {
  stamps_.StampStructure();
  SheetRecord* s = sheets_.GetSheetData(sheet);
  if (s == nullptr || first < 0 || count <= 0) return;
  const int64_t bands = static_cast<int64_t>(s->rowBands.size());
  if (first >= bands) return;
  const int64_t end = std::min<int64_t>(int64_t{first} + count, bands);
  int64_t total = 0;
  // The heights are summed before the erase, while the records still exist. Deleting 10-29 from
  // 0-9, 10-29 and 30-39 gives 20, which moves the last band to 10-19.
  for (int64_t i = first; i < end; ++i) total += BandRows(*s->rowBands[i]);
  s->rowBands.erase(s->rowBands.begin() + first, s->rowBands.begin() + end);
  for (size_t i = static_cast<size_t>(first); i < s->rowBands.size(); ++i) {
    s->rowBands[i]->firstRow = static_cast<int32_t>(s->rowBands[i]->firstRow - total);
    s->rowBands[i]->lastRow = static_cast<int32_t>(s->rowBands[i]->lastRow - total);
  }
  caches_.ResetAll();
}

void CBandRestore::StartRowBandAt(int32_t sheet, int64_t row) {
  stamps_.StampStructure();
  SheetRecord* s = sheets_.GetSheetData(sheet);
  if (s == nullptr) return;
  const int32_t b = RowBandHolding(*s, row);
  // A row that already starts a band needs no split, so its blocks stay the same objects.
  if (b < 0 || s->rowBands[b]->firstRow == row) return;
  rows_.SplitRowBand(*s, b, static_cast<int32_t>(row));
  caches_.ResetAll();
}

// An upward shift is not compared with the band before `first`, so the caller must have left
// enough free rows there.
void CBandRestore::ShiftRowBands(int32_t sheet, int32_t first, int32_t rows) {
  stamps_.StampStructure();
  SheetRecord* s = sheets_.GetSheetData(sheet);
  if (s == nullptr || first < 0 || rows == 0) return;
  if (static_cast<size_t>(first) >= s->rowBands.size()) return;
  // In a sorted list these two ends are the extremes, so no band in between can leave the valid
  // range once both pass.
  if (int64_t{s->rowBands.back()->lastRow} + rows > kMaxIndex ||
      int64_t{s->rowBands[first]->firstRow} + rows < 0)
    ThrowPastEnd();
  for (size_t i = static_cast<size_t>(first); i < s->rowBands.size(); ++i) {
    s->rowBands[i]->firstRow += rows;
    s->rowBands[i]->lastRow += rows;
  }
  caches_.ResetAll();
}

}  // namespace sheet::storage
