/*
 * Moves, clears and cuts the raw record bytes of a sheet's blocks, one row band at a time.
 * ReadLane and WriteLane clip the asked rows to each band and turn them into byte offsets with
 * LaneBytesPerRow. Writes reach a block through WritableBlock, which stamps the structure and
 * swaps a pinned block for a copy, while splitting and trimming cut blocks into new ones with
 * PartOf. A block's memory must be made present before its bytes are touched, since a stored block
 * not read yet has none. Splits and trims carry damaged blocks along as damaged instead of turning
 * them into zeros.
 */
#include "storage/cells/block_rows.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "storage/cells/cell_record.h"
#include "storage/common/cell_block.h"
#include "storage/common/internal_error.h"

namespace sheet::storage {
namespace {

constexpr int64_t kRecordBytes = sizeof(CellRecord);

// Calls f with the band's slot of the lane (a RefPtr of the lane's block type); with `create`
// the slot list grows to reach it, else f is not called when the list is too short.
template <class F>
void VisitSlot(RowBandRecord& band, bool property, int32_t index, bool create, F&& f) {
  // The two lists hold different block types, so f has to accept either; the callers pass generic
  // lambdas.
  if (property) {
    if (static_cast<int32_t>(band.propertyBlocks.size()) <= index) {
      if (!create) return;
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

}  // namespace

// The copied length is the smallest of what is asked, what the source holds after `offset` and
// what the new block can take. With bytes 400, 300 left in the source and total 500, 300 bytes are
// copied and the last 200 stay zero.
template <class Block>
RefPtr<Block> CBlockRows::NewBlockFrom(Block* source, int64_t offset, int64_t bytes,
                                       int64_t total) {
  auto block = base::MakeRef<Block>();
  // The size parameter is 32-bit, so a larger total is capped rather than wrapped to a negative or
  // small size.
  memory_.MakeMemoryPresent(
      *block, static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max())));
  // A source without memory is not read here: the new block would stay all zero. Callers whose
  // source may be stored make its memory present first.
  if (source != nullptr && bytes > 0 && source->Memory().IsPresent()) {
    const int64_t available = static_cast<int64_t>(source->Memory().Size()) - offset;
    const int64_t n = std::min({bytes, available, total});
    // An offset at or past the end of the source makes n zero or negative, and nothing is copied.
    if (n > 0) {
      std::memcpy(block->Memory().Query(), source->Memory().Query() + offset,
                  static_cast<size_t>(n));
      block->Memory().Notify();
      source->Memory().Notify();
    }
  }
  return block;
}

// The returned pointer is owned by the slot and is good only until the slot is given another
// block.
template <class Block>
Block* CBlockRows::WritableBlock(RefPtr<Block>& slot, int64_t bytes) {
  stamps_.StampStructure();
  if (!slot) {
    slot = NewBlockFrom<Block>(nullptr, 0, 0, bytes);
    return slot.get();
  }
  // This comes before the pin check because NewBlockFrom copies only from present memory; a pinned
  // block not read yet would otherwise be replaced by zeros.
  memory_.MakeMemoryPresent(*slot, static_cast<int32_t>(bytes));
  if (slot->ReadCount().GetReadCount() != 0) {
    // Readers that pinned the block keep its old contents.
    slot = NewBlockFrom<Block>(slot.get(), 0, bytes, bytes);
  }
  return slot.get();
}

// For a column band of columns 4 to 7 a row takes 4 records, so 4 * kRecordBytes. The 64-bit
// product keeps later row offsets from overflowing, and the result 0 makes the lane methods return
// without doing anything.
int64_t CBlockRows::LaneBytesPerRow(const SheetRecord& s, Lane lane) const {
  if (lane.property) {
    if (lane.index < 0 || lane.index >= static_cast<int32_t>(s.rowPropertySizes.size())) return 0;
    return s.rowPropertySizes[lane.index];
  }
  if (lane.index < 0 || lane.index >= static_cast<int32_t>(s.columnBands.size())) return 0;
  const ColumnBand& c = s.columnBands[lane.index];
  return (int64_t{c.lastColumn} - c.firstColumn + 1) * kRecordBytes;
}

// With bands 10..19 and 20..29 and rows 12..25 asked, the first band gives 8 rows from its row
// offset 2 to the start of the buffer, and the second gives 6 rows from its offset 0 to buffer row
// 8.
std::vector<unsigned char> CBlockRows::ReadLane(SheetRecord& s, Lane lane, int32_t r0, int32_t r1) {
  const int64_t bpr = LaneBytesPerRow(s, lane);
  std::vector<unsigned char> rows;
  if (r1 < r0 || bpr <= 0) return rows;
  rows.assign(static_cast<size_t>((int64_t{r1} - r0 + 1) * bpr), 0);
  int32_t b = RowBandHolding(s, r0);
  for (; b >= 0 && b < static_cast<int32_t>(s.rowBands.size()); ++b) {
    RowBandRecord& band = *s.rowBands[b];
    if (band.firstRow > r1) break;
    const int64_t lo = std::max(r0, band.firstRow);
    const int64_t hi = std::min(r1, band.lastRow);
    VisitSlot(band, lane.property, lane.index, false, [&](auto& slot) {
      if (!slot) return;
      // The size is that of the whole block, not of the rows wanted, because a stored block is
      // checked against it. A block that cannot be taken in throws here, so its rows are not
      // mistaken for zeros.
      memory_.MakeMemoryPresent(*slot, static_cast<int32_t>(BandRows(band) * bpr));
      const unsigned char* data = slot->Memory().Query();
      std::memcpy(rows.data() + (lo - r0) * bpr, data + (lo - band.firstRow) * bpr,
                  static_cast<size_t>((hi - lo + 1) * bpr));
      slot->Memory().Notify();
    });
  }
  return rows;
}

// The last row follows from the buffer length: 6 rows' worth of bytes written from row 12 end at
// row 17. The buffer has to use this lane's bytes per row, as ReadLane returns it.
void CBlockRows::WriteLane(SheetRecord& s, Lane lane, int32_t r0,
                           const std::vector<unsigned char>& rows) {
  const int64_t bpr = LaneBytesPerRow(s, lane);
  if (rows.empty() || bpr <= 0) return;
  const int64_t r1 = r0 + static_cast<int64_t>(rows.size()) / bpr - 1;
  int32_t b = RowBandHolding(s, r0);
  for (; b >= 0 && b < static_cast<int32_t>(s.rowBands.size()); ++b) {
    RowBandRecord& band = *s.rowBands[b];
    if (band.firstRow > r1) break;
    const int64_t lo = std::max<int64_t>(r0, band.firstRow);
    const int64_t hi = std::min<int64_t>(r1, band.lastRow);
    const unsigned char* from = rows.data() + (lo - r0) * bpr;
    const int64_t n = (hi - lo + 1) * bpr;
    const bool zeros = AllZeroBytes(from, n);
    // An all-zero part neither grows the slot list nor makes a block, but it still overwrites a
    // block that exists; otherwise the old records would remain under it.
    VisitSlot(band, lane.property, lane.index, !zeros, [&](auto& slot) {
      if (!slot && zeros) return;  // blocks appear only where data lands
      auto* block = WritableBlock(slot, BandRows(band) * bpr);
      std::memcpy(block->Memory().Query() + (lo - band.firstRow) * bpr, from,
                  static_cast<size_t>(n));
      block->Memory().Notify();
    });
  }
}

// Blocks stay in their slots with the rows cleared. A pinned block is copied by WritableBlock
// before the clearing, so its readers still see the old rows.
void CBlockRows::ZeroLane(SheetRecord& s, Lane lane, int32_t r0, int32_t r1) {
  const int64_t bpr = LaneBytesPerRow(s, lane);
  if (r1 < r0 || bpr <= 0) return;
  // When no band holds r0 the walk starts at the first band, and bands that end before r0 are
  // skipped below.
  for (int32_t b = std::max(RowBandHolding(s, r0), 0); b < static_cast<int32_t>(s.rowBands.size());
       ++b) {
    RowBandRecord& band = *s.rowBands[b];
    if (band.firstRow > r1) break;
    if (band.lastRow < r0) continue;
    const int64_t lo = std::max(r0, band.firstRow);
    const int64_t hi = std::min(r1, band.lastRow);
    VisitSlot(band, lane.property, lane.index, false, [&](auto& slot) {
      if (!slot) return;
      auto* block = WritableBlock(slot, BandRows(band) * bpr);
      std::memset(block->Memory().Query() + (lo - band.firstRow) * bpr, 0,
                  static_cast<size_t>((hi - lo + 1) * bpr));
      block->Memory().Notify();
    });
  }
}

// Tells the two kinds of failed read apart: a damaged block is left for PartOf to handle, while a
// read that may succeed later throws, before the caller has cut anything.
void CBlockRows::ReadBandBlocks(SheetRecord& s, RowBandRecord& band) {
  const auto read = [&](auto& slot, int64_t bpr) {
    if (!slot || bpr <= 0) return;
    if (!memory_.TryMakeMemoryPresent(*slot, static_cast<int32_t>(BandRows(band) * bpr)) &&
        !CBlockMemorySource::IsUnreadable(*slot))
      ThrowInternalError(u"Failed to load cell block into memory");
  };
  for (size_t cb = 0; cb < band.cellBlocks.size(); ++cb)
    read(band.cellBlocks[cb], LaneBytesPerRow(s, {false, static_cast<int32_t>(cb)}));
  for (size_t k = 0; k < band.propertyBlocks.size(); ++k)
    read(band.propertyBlocks[k], LaneBytesPerRow(s, {true, static_cast<int32_t>(k)}));
}

// Looks at the cell blocks of all columns first, then at the property blocks. A read that fails
// only for the moment does not count as damage, so the answer can be true with a block still
// without memory.
bool CBlockRows::Joinable(SheetRecord& s, RowBandRecord& band) {
  if (HoldsDamagedBlock(s, band, 0, std::numeric_limits<int32_t>::max())) return false;
  for (size_t k = 0; k < band.propertyBlocks.size(); ++k) {
    RefPtr<CRowPropertyBlock>& slot = band.propertyBlocks[k];
    const int64_t bpr = LaneBytesPerRow(s, {true, static_cast<int32_t>(k)});
    if (!slot || bpr <= 0) continue;
    if (!memory_.TryMakeMemoryPresent(*slot, static_cast<int32_t>(BandRows(band) * bpr)) &&
        CBlockMemorySource::IsUnreadable(*slot))
      return false;
  }
  return true;
}

bool CBlockRows::HoldsDamagedBlock(SheetRecord& s, RowBandRecord& band, int64_t firstColumn,
                                   int64_t lastColumn) {
  for (size_t cb = 0; cb < band.cellBlocks.size() && cb < s.columnBands.size(); ++cb) {
    RefPtr<CCellBlock>& slot = band.cellBlocks[cb];
    const ColumnBand& columns = s.columnBands[cb];
    if (!slot || columns.lastColumn < firstColumn || columns.firstColumn > lastColumn) continue;
    const int64_t bpr = LaneBytesPerRow(s, {false, static_cast<int32_t>(cb)});
    // The read has to come before the question, because damage in a stored block is found only by
    // reading it.
    if (!memory_.TryMakeMemoryPresent(*slot, static_cast<int32_t>(BandRows(band) * bpr)) &&
        CBlockMemorySource::IsUnreadable(*slot))
      return true;
  }
  return false;
}

// A null source gives a zero-filled block. A damaged source gives a block that is itself damaged,
// so its rows go on failing their readers instead of appearing empty.
template <class Block>
RefPtr<Block> CBlockRows::PartOf(Block* source, int64_t offset, int64_t bytes) {
  if (source == nullptr || !CBlockMemorySource::IsUnreadable(*source))
    return NewBlockFrom(source, offset, bytes, bytes);
  auto part = base::MakeRef<Block>();
  part->LoseDamagedBytes();
  return part;
}

// Splitting rows 0..99 at row 40 leaves upperRows 40 and lowerRows 60; the lower part of each
// block starts at byte 40 * bpr.
void CBlockRows::SplitRowBand(SheetRecord& s, int32_t b, int32_t row) {
  RowBandRecord& upper = *s.rowBands[b];
  // Runs while the band still has its old last row, since the block sizes are worked out from it.
  ReadBandBlocks(s, upper);
  auto lower = std::make_unique<RowBandRecord>();
  lower->firstRow = row;
  lower->lastRow = upper.lastRow;
  const int64_t upperRows = int64_t{row} - upper.firstRow;
  const int64_t lowerRows = BandRows(*lower);
  // At least as long as the upper band's list, so that the loops below can use the same index in
  // both bands.
  lower->cellBlocks.resize(std::max(upper.cellBlocks.size(), s.columnBands.size()));
  lower->propertyBlocks.resize(std::max(upper.propertyBlocks.size(), s.rowPropertySizes.size()));
  for (size_t cb = 0; cb < upper.cellBlocks.size(); ++cb) {
    RefPtr<CCellBlock>& slot = upper.cellBlocks[cb];
    if (!slot) continue;
    const int64_t bpr = LaneBytesPerRow(s, {false, static_cast<int32_t>(cb)});
    // The lower part is cut first: the next assignment replaces the block in the slot, and the
    // bytes of both parts come from the old one.
    lower->cellBlocks[cb] = PartOf(slot.get(), upperRows * bpr, lowerRows * bpr);
    slot = PartOf(slot.get(), 0, upperRows * bpr);
  }
  for (size_t k = 0; k < upper.propertyBlocks.size(); ++k) {
    RefPtr<CRowPropertyBlock>& slot = upper.propertyBlocks[k];
    const int64_t bpr = LaneBytesPerRow(s, {true, static_cast<int32_t>(k)});
    if (!slot || bpr <= 0) continue;
    lower->propertyBlocks[k] = PartOf(slot.get(), upperRows * bpr, lowerRows * bpr);
    slot = PartOf(slot.get(), 0, upperRows * bpr);
  }
  // The upper band is shortened only after its blocks are cut, and the new band goes in right
  // behind it, which keeps the bands in row order.
  upper.lastRow = row - 1;
  s.rowBands.insert(s.rowBands.begin() + b + 1, std::move(lower));
}

// Ending band 10..29 at row 19 keeps 10 rows, the first 10 * bpr bytes of each block. `lastRow`
// has to lie inside the band.
void CBlockRows::TrimRowBand(SheetRecord& s, int32_t b, int32_t lastRow) {
  RowBandRecord& band = *s.rowBands[b];
  ReadBandBlocks(s, band);
  const int64_t rows = int64_t{lastRow} - band.firstRow + 1;
  for (size_t cb = 0; cb < band.cellBlocks.size(); ++cb) {
    RefPtr<CCellBlock>& slot = band.cellBlocks[cb];
    if (!slot) continue;
    const int64_t bpr = LaneBytesPerRow(s, {false, static_cast<int32_t>(cb)});
    slot = PartOf(slot.get(), 0, rows * bpr);
  }
  for (size_t k = 0; k < band.propertyBlocks.size(); ++k) {
    RefPtr<CRowPropertyBlock>& slot = band.propertyBlocks[k];
    const int64_t bpr = LaneBytesPerRow(s, {true, static_cast<int32_t>(k)});
    if (!slot || bpr <= 0) continue;
    slot = PartOf(slot.get(), 0, rows * bpr);
  }
  // Set last, because ReadBandBlocks needs the old height to size the blocks.
  band.lastRow = lastRow;
}

// The template bodies are in this source file, so other sources can link only to the
// instantiations named here. PartOf needs none, being private and used only above.
template RefPtr<CCellBlock> CBlockRows::NewBlockFrom(CCellBlock*, int64_t, int64_t, int64_t);
template RefPtr<CRowPropertyBlock> CBlockRows::NewBlockFrom(CRowPropertyBlock*, int64_t, int64_t,
                                                            int64_t);
template CCellBlock* CBlockRows::WritableBlock(RefPtr<CCellBlock>&, int64_t);
template CRowPropertyBlock* CBlockRows::WritableBlock(RefPtr<CRowPropertyBlock>&, int64_t);

}  // namespace sheet::storage
