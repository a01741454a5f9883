/*
 * Finds, creates and copies cell blocks by address, and reads and writes the records inside them.
 * Lookups go through the calling thread's cache, which remembers the sheet record, the bands and
 * the range they cover; LocateBlock fills it and RecordIn turns an address into a byte position
 * from it. A record position is therefore valid only while the cache still covers the address
 * whose block was looked up. Writes go through GetBlockForWrite, which stamps the column, makes
 * what is missing and replaces a pinned block, so a block's bytes are queried only after that
 * step.
 */
#include "storage/cells/cell_blocks.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace sheet::storage {
namespace {

constexpr int64_t kRecordSize = sizeof(CellRecord);

// A size beyond 32 bits gives 0, which the memory source refuses with an exception, so no block is
// made with a truncated size.
int32_t BlockBytes(const RowBandRecord& rows, const ColumnBand& columns) {
  const int64_t n = (int64_t{rows.lastRow} - rows.firstRow + 1) *
                    (int64_t{columns.lastColumn} - columns.firstColumn + 1) * kRecordSize;
  return n > std::numeric_limits<int32_t>::max() ? 0 : static_cast<int32_t>(n);
}

}  // namespace

// Uses the cached band indexes when the cache covers the address, else searches the row band and
// then the column band. The cache must already be set to the address's sheet, as its sheet record
// is used without a check.
CCellBlock* CCellBlocks::LocateBlock(CLastBlockStore& cache, const CellAddress& a) {
  int32_t rb = cache.rowBand;
  int32_t cb = cache.columnBand;
  if (rb < 0 || cb < 0 || !cache.Covers(a)) {
    rb = bands_.FindRowBandIn(cache, a.row);
    if (rb < 0) return nullptr;
    cb = bands_.FindColumnBandIn(cache, a.column);
    if (cb < 0) return nullptr;
  }
  RowBandRecord& band = *cache.sheetRecord->rowBands[rb];
  // A row band's slot list can be shorter than the sheet's list of column bands; a column band
  // beyond its end has no block here.
  if (cb >= static_cast<int32_t>(band.cellBlocks.size())) return nullptr;
  CCellBlock* block = band.cellBlocks[cb].get();
  if (block == nullptr) return nullptr;
  // A stored block that cannot be read fails its reader, who must not take its cells as empty.
  if (!block->Memory().IsPresent())
    memory_.MakeMemoryPresent(*block, BlockBytes(band, cache.sheetRecord->columnBands[cb]));
  return block;
}

// Records lie row by row. In a block starting at row 10 with columns 4 to 7, the address row 12,
// column 5 has width 4 and index 4 * 2 + 1 = 9.
unsigned char* CCellBlocks::RecordIn(const CLastBlockStore& cache, const CellAddress& a,
                                     unsigned char* data) {
  const int64_t width = int64_t{cache.lastColumn} - cache.firstColumn + 1;
  const int64_t index = width * (a.row - cache.firstRow) + (a.column - cache.firstColumn);
  return data + index * kRecordSize;
}

// Returns the existing block, or makes the row band, the column band and the block in that order,
// each only if missing. Null means that the sheet does not exist or a band could not be made.
RefPtr<CCellBlock> CCellBlocks::LookupOrCreateBlock(const CellAddress& a) {
  CLastBlockStore* cache = bands_.CacheForSheet(a.sheet);
  if (cache == nullptr) return nullptr;
  if (CCellBlock* existing = LocateBlock(*cache, a)) return RefPtr<CCellBlock>(existing);
  int32_t rb = bands_.FindRowBandIn(*cache, a.row);
  if (rb < 0) rb = bands_.AppendRowBands(a.sheet, a.row, bands_.NewRowBandHeight());
  if (rb < 0) return nullptr;
  SheetRecord& record = *sheets_.GetSheetData(a.sheet);
  int32_t cb = bands_.FindColumnBand(a.sheet, a.column);
  // Also taken when the column band exists but this row band's slot list does not reach it, so
  // that the slot indexed below is there.
  if (cb < 0 || cb >= static_cast<int32_t>(record.rowBands[rb]->cellBlocks.size()))
    cb = bands_.AppendColumnBands(a.sheet, rb, a.column);
  if (cb < 0) return nullptr;
  // Taken after the appends, which may change the band lists.
  RowBandRecord& band = *record.rowBands[rb];
  auto& slot = band.cellBlocks[cb];
  if (!slot) slot = base::MakeRef<CCellBlock>();
  memory_.MakeMemoryPresent(*slot, BlockBytes(band, record.columnBands[cb]));
  return slot;
}

// The block returned has no pins at that moment, and the reference keeps it alive for the caller.
// Null means that the sheet or a band could not be made.
RefPtr<CCellBlock> CCellBlocks::GetBlockForWrite(const CellAddress& a) {
  if (sheets_.GetSheetData(a.sheet) == nullptr) sheets_.EnsureSheet(a.sheet);
  if (sheets_.GetSheetData(a.sheet) == nullptr) return nullptr;
  // The caller writes the address's record next.
  stamps_.StampColumn(a.sheet, a.column);
  RefPtr<CCellBlock> block = LookupOrCreateBlock(a);
  if (!block) return nullptr;
  if (block->ReadCount().GetReadCount() == 0) return block;

  // Copy-on-write: the pinned block stays unchanged for its readers.
  const CLastBlockStore& cache = caches_.Local();
  SheetRecord& record = *sheets_.GetSheetData(a.sheet);
  // Emptying the slot makes the next lookup create a new block in the same bands. `block` still
  // holds the old one, which is the source of the copy and stays with its readers.
  record.rowBands[cache.rowBand]->cellBlocks[cache.columnBand].reset();
  RefPtr<CCellBlock> fresh = LookupOrCreateBlock(a);
  const BlockMemory& from = block->Memory();
  const BlockMemory& to = fresh->Memory();
  const size_t bytes = std::min(from.Size(), to.Size());
  std::memcpy(to.Query(), from.Query(), bytes);
  to.Notify();
  from.Notify();
  return fresh;
}

RefPtr<CCellBlock> CCellBlocks::GetBlockForCell(const CellAddress& a, BlockMemory** memory) {
  // Cleared first, so a miss does not leave the caller an old pointer. On success it points into
  // the block and is good only while the returned reference, or another one, keeps the block
  // alive.
  if (memory != nullptr) *memory = nullptr;
  CLastBlockStore* cache = bands_.CacheForSheet(a.sheet);
  CCellBlock* block = cache == nullptr ? nullptr : LocateBlock(*cache, a);
  if (block == nullptr) return nullptr;
  if (memory != nullptr) *memory = &block->Memory();
  return RefPtr<CCellBlock>(block);
}

// Depends on the cache left by the lookup that gave `data`. A lookup of another address on this
// thread in between can move the cache, and the position would then belong to a different block.
unsigned char* CCellBlocks::GetCellRecord(const CellAddress& a, unsigned char* data) {
  if (data == nullptr || sheets_.GetSheetData(a.sheet) == nullptr) return nullptr;
  const CLastBlockStore& cache = caches_.Local();
  return cache.Covers(a) ? RecordIn(cache, a, data) : nullptr;
}

// The hot read: no reference is taken on the block and the thread's cache is fetched once.
bool CCellBlocks::ReadCellRecord(const CellAddress& a, CellRecord& out) {
  CLastBlockStore& cache = caches_.Local();
  CCellBlock* block = nullptr;
  // The sheet record is compared as well as the range, because the same row and column in another
  // sheet would otherwise be answered from the wrong block.
  if (cache.Covers(a) && cache.rowBand >= 0 && cache.columnBand >= 0 &&
      cache.sheetRecord == sheets_.GetSheetData(a.sheet)) {
    // A cell of the last block: a few loads, no search.
    const auto& slots = cache.sheetRecord->rowBands[cache.rowBand]->cellBlocks;
    if (cache.columnBand < static_cast<int32_t>(slots.size()))
      block = slots[cache.columnBand].get();
    // The full lookup is needed for a block that has no memory yet: it reads the block in or
    // throws.
    if (block == nullptr || !block->Memory().IsPresent()) block = LocateBlock(cache, a);
  } else {
    // Called for its effect on the thread's cache, which `cache` refers to and the lookup below
    // then uses.
    if (bands_.CacheForSheet(a.sheet) == nullptr) return false;
    block = LocateBlock(cache, a);
  }
  if (block == nullptr) return false;
  const BlockMemory& memory = block->Memory();
  unsigned char* data = memory.Query();
  // `out` is written only when the result is true; a cell without a block leaves it as it was.
  if (data != nullptr) out = LoadRecord(RecordIn(cache, a, data));
  memory.Notify();
  return data != nullptr;
}

bool CCellBlocks::ReadColumnRecords(const CellAddress& start, int32_t count, CellRecord* out) {
  if (start.column < 0 || start.row < 0 || count < 0) return false;
  CLastBlockStore* cache = bands_.CacheForSheet(start.sheet);
  if (cache == nullptr) return false;
  const auto& bands = cache->sheetRecord->rowBands;
  CellAddress a = start;
  int32_t done = 0;
  while (done < count) {
    a.row = start.row + done;
    const int32_t left = count - done;
    const int32_t rowBand = bands_.FindRowBandIn(*cache, a.row);
    if (rowBand < 0) {
      // No band holds the row: empty up to the next band that starts below it, if any.
      const auto next =
          std::upper_bound(bands.begin(), bands.end(), a.row,
                           [](int32_t row, const auto& band) { return row < band->firstRow; });
      const int64_t gap = next == bands.end() ? left : int64_t{(*next)->firstRow} - a.row;
      // At least one row is taken each time, so the loop always moves on, and no more than are
      // left, so `out` is not overrun.
      const int32_t empty = static_cast<int32_t>(std::clamp<int64_t>(gap, 1, left));
      std::fill(out + done, out + done + empty, CellRecord{});
      done += empty;
      continue;
    }
    const int32_t run =
        static_cast<int32_t>(std::min<int64_t>(left, int64_t{bands[rowBand]->lastRow} - a.row + 1));
    CCellBlock* block = LocateBlock(*cache, a);
    unsigned char* data = block == nullptr ? nullptr : block->Memory().Query();
    if (data == nullptr) {
      std::fill(out + done, out + done + run, CellRecord{});
    } else {
      // Neighbouring rows of one column lie a whole block row apart: with 4 columns, 4 records. In
      // a block one column wide they are adjacent, and a single copy takes the run.
      const int64_t stride = (int64_t{cache->lastColumn} - cache->firstColumn + 1) * kRecordSize;
      const unsigned char* record = RecordIn(*cache, a, data);
      if (stride == kRecordSize) {
        std::memcpy(out + done, record, static_cast<size_t>(run) * sizeof(CellRecord));
      } else {
        for (int32_t i = 0; i < run; ++i) out[done + i] = LoadRecord(record + i * stride);
      }
    }
    if (block != nullptr) block->Memory().Notify();
    done += run;
  }
  return true;
}

// The order matters: GetBlockForWrite may replace the block, so its memory is queried afterwards.
// When no block can be made, the value is dropped without an error.
void CCellBlocks::WriteCellRecord(const CellAddress& a, const CellRecord& value) {
  RefPtr<CCellBlock> block = GetBlockForWrite(a);
  if (!block) return;
  const BlockMemory& memory = block->Memory();
  if (unsigned char* record = GetCellRecord(a, memory.Query())) StoreRecord(record, value);
  memory.Notify();
}

// Worked out from the bands alone, so the answer is the same whether or not a block exists there.
// A size beyond 32 bits also gives 0.
int32_t CCellBlocks::GetBlockSize(const CellAddress& a) {
  const int32_t rb = bands_.FindRowBand(a.sheet, a.row);
  const int32_t cb = rb < 0 ? -1 : bands_.FindColumnBand(a.sheet, a.column);
  if (cb < 0) return 0;
  const SheetRecord& record = *sheets_.GetSheetData(a.sheet);
  return BlockBytes(*record.rowBands[rb], record.columnBands[cb]);
}

// The block is stored as given, without comparing its size with the bands, so the caller must pass
// one laid out for them. A null block empties the slot, though missing bands are still made.
void CCellBlocks::SetBlock(const CellAddress& a, RefPtr<CCellBlock> block) {
  stamps_.StampStructure();
  sheets_.EnsureSheet(a.sheet);
  int32_t rb = bands_.FindRowBand(a.sheet, a.row);
  if (rb < 0) rb = bands_.AppendRowBands(a.sheet, a.row, bands_.NewRowBandHeight());
  if (rb < 0) return;
  SheetRecord& record = *sheets_.GetSheetData(a.sheet);
  int32_t cb = bands_.FindColumnBand(a.sheet, a.column);
  if (cb < 0 || cb >= static_cast<int32_t>(record.rowBands[rb]->cellBlocks.size()))
    cb = bands_.AppendColumnBands(a.sheet, rb, a.column);
  if (cb < 0) return;
  record.rowBands[rb]->cellBlocks[cb] = std::move(block);
}

// Pins the block without making its memory present, so a stored block not read yet does not throw
// here. The lock object is returned even when there is no block to pin.
RefPtr<CReadOnlyLock<CCellBlock>> CCellBlocks::CreateCellBlockLock(const CellAddress& a) {
  RefPtr<CCellBlock> block;
  const int32_t rb = bands_.FindRowBand(a.sheet, a.row);
  const int32_t cb = rb < 0 ? -1 : bands_.FindColumnBand(a.sheet, a.column);
  if (cb >= 0) {
    const auto& slots = sheets_.GetSheetData(a.sheet)->rowBands[rb]->cellBlocks;
    if (cb < static_cast<int32_t>(slots.size())) block = slots[cb];
  }
  return base::MakeRef<CReadOnlyLock<CCellBlock>>(std::move(block));
}

}  // namespace sheet::storage
