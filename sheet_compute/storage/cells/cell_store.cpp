// Blocks, bands and the per-thread lookup cache of the cell store.
#include "storage/cells/cell_store.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "storage/common/internal_error.h"

namespace sheet::storage {
namespace {

constexpr int64_t kRecordSize = sizeof(CellRecord);

// Binary search over contiguous, sorted bands; -1 when no band holds `position`.
template <class Bands, class First, class Last>
int32_t SearchBands(const Bands& bands, int32_t position, First first, Last last) {
  int32_t lo = 0;
  int32_t hi = static_cast<int32_t>(bands.size()) - 1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (position >= first(bands[mid]) && position <= last(bands[mid])) return mid;
    if (position >= first(bands[mid]))
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

int32_t SearchRowBands(const SheetRecord& s, int32_t row) {
  return SearchBands(
      s.rowBands, row, [](const auto& b) { return b->firstRow; },
      [](const auto& b) { return b->lastRow; });
}

int32_t SearchColumnBands(const SheetRecord& s, int32_t column) {
  return SearchBands(
      s.columnBands, column, [](const ColumnBand& b) { return b.firstColumn; },
      [](const ColumnBand& b) { return b.lastColumn; });
}

int32_t BlockBytes(const RowBandRecord& rows, const ColumnBand& columns) {
  const int64_t n = (int64_t{rows.lastRow} - rows.firstRow + 1) *
                    (int64_t{columns.lastColumn} - columns.firstColumn + 1) * kRecordSize;
  return n > std::numeric_limits<int32_t>::max() ? 0 : static_cast<int32_t>(n);
}

uint64_t NextSerial() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

CMemoryHandlerCellStore::CMemoryHandlerCellStore(ICellStoreOwner* owner,
                                                 base::ISpreadsheetHeap* loadHeap,
                                                 base::ISpreadsheetHeap* allocationHeap)
    : owner_(owner), loadHeap_(loadHeap), allocationHeap_(allocationHeap), serial_(NextSerial()) {}

CMemoryHandlerCellStore::~CMemoryHandlerCellStore() = default;

RefPtr<CMemoryHandlerCellStore> CMemoryHandlerCellStore::CopySheets() const {
  auto copy = base::MakeRef<CMemoryHandlerCellStore>(owner_, loadHeap_, allocationHeap_);
  copy->storage_ = storage_;
  copy->columnBandWidth_ = columnBandWidth_;
  copy->rowBandHeight_ = rowBandHeight_;
  for (const auto& sheet : sheets_) {
    if (!sheet) {
      copy->sheets_.emplace_back();
      continue;
    }
    auto s = std::make_unique<SheetRecord>();
    s->name = sheet->name;
    s->columnBands = sheet->columnBands;
    s->rowPropertySizes = sheet->rowPropertySizes;
    for (const auto& band : sheet->rowBands)
      s->rowBands.push_back(std::make_unique<RowBandRecord>(*band));
    copy->sheets_.push_back(std::move(s));
  }
  copy->IndexSheetNames();
  return copy;
}

// ------------------------------------------------------------------ cache and band lookups

void CMemoryHandlerCellStore::CacheRowBand(CLastBlockStore& cache, int32_t index) {
  cache.rowBand = index;
  if (index >= 0) {
    const RowBandRecord& band = *cache.sheetRecord->rowBands[index];
    cache.firstRow = band.firstRow;
    cache.lastRow = band.lastRow;
  } else {
    cache.firstRow = cache.lastRow = -1;
  }
}

void CMemoryHandlerCellStore::CacheColumnBand(CLastBlockStore& cache, int32_t index) {
  cache.columnBand = index;
  if (index >= 0) {
    const ColumnBand& band = cache.sheetRecord->columnBands[index];
    cache.firstColumn = band.firstColumn;
    cache.lastColumn = band.lastColumn;
  } else {
    cache.firstColumn = cache.lastColumn = -1;
  }
}

CLastBlockStore* CMemoryHandlerCellStore::CacheForSheet(int32_t sheet) {
  SheetRecord* record = GetSheetData(sheet);
  if (record == nullptr) return nullptr;
  CLastBlockStore& cache = Cache();
  if (cache.sheet != sheet || cache.sheetRecord != record) {
    cache.Reset();
    cache.sheet = sheet;
    cache.sheetRecord = record;
  }
  return &cache;
}

int32_t CMemoryHandlerCellStore::FindRowBandIn(CLastBlockStore& cache, int32_t row) {
  const auto& bands = cache.sheetRecord->rowBands;
  const int32_t i = cache.rowBand;
  if (i >= 0) {
    if (row >= cache.firstRow && row <= cache.lastRow) return i;
    // Walks go band by band: try the neighbours before a search.
    if (i >= 1 && row >= bands[i - 1]->firstRow && row <= bands[i - 1]->lastRow) {
      CacheRowBand(cache, i - 1);
      return i - 1;
    }
    if (i + 1 < static_cast<int32_t>(bands.size()) && row >= bands[i + 1]->firstRow &&
        row <= bands[i + 1]->lastRow) {
      CacheRowBand(cache, i + 1);
      return i + 1;
    }
  }
  const int32_t found = SearchRowBands(*cache.sheetRecord, row);
  CacheRowBand(cache, found);
  return found;
}

int32_t CMemoryHandlerCellStore::FindColumnBandIn(CLastBlockStore& cache, int32_t column) {
  const auto& bands = cache.sheetRecord->columnBands;
  const int32_t i = cache.columnBand;
  if (i >= 0) {
    if (column >= cache.firstColumn && column <= cache.lastColumn) return i;
    if (i >= 1 && column >= bands[i - 1].firstColumn && column <= bands[i - 1].lastColumn) {
      CacheColumnBand(cache, i - 1);
      return i - 1;
    }
    if (i + 1 < static_cast<int32_t>(bands.size()) && column >= bands[i + 1].firstColumn &&
        column <= bands[i + 1].lastColumn) {
      CacheColumnBand(cache, i + 1);
      return i + 1;
    }
  }
  const int32_t found = SearchColumnBands(*cache.sheetRecord, column);
  CacheColumnBand(cache, found);
  return found;
}

int32_t CMemoryHandlerCellStore::FindRowBand(int32_t sheet, int32_t row) {
  CLastBlockStore* cache = CacheForSheet(sheet);
  return cache == nullptr ? -1 : FindRowBandIn(*cache, row);
}

int32_t CMemoryHandlerCellStore::FindColumnBand(int32_t sheet, int32_t column) {
  CLastBlockStore* cache = CacheForSheet(sheet);
  return cache == nullptr ? -1 : FindColumnBandIn(*cache, column);
}

int32_t CMemoryHandlerCellStore::AppendRowBands(int32_t sheet, int32_t row, int32_t height) {
  SheetRecord* record = GetSheetData(sheet);
  if (record == nullptr || height <= 0) return -1;
  int64_t c = record->rowBands.empty() ? -1 : record->rowBands.back()->lastRow;
  while (c < row) {
    const int64_t first = c + 1;
    const int64_t size = first == row ? height : rowBandHeight_;
    auto band = std::make_unique<RowBandRecord>();
    band->firstRow = static_cast<int32_t>(first);
    band->lastRow = static_cast<int32_t>(std::min<int64_t>(first + size - 1, kMaxIndex));
    c = band->lastRow;
    record->rowBands.push_back(std::move(band));
  }
  return FindRowBand(sheet, row);
}

int32_t CMemoryHandlerCellStore::AppendColumnBands(int32_t sheet, int32_t rowBand, int32_t column) {
  SheetRecord* record = GetSheetData(sheet);
  if (record == nullptr || rowBand < 0 || rowBand >= static_cast<int32_t>(record->rowBands.size()))
    return -1;
  auto& bands = record->columnBands;
  int64_t c = bands.empty() ? -1 : bands.back().lastColumn;
  while (c < column) {
    const int64_t first = c + 1;
    const int64_t last = std::min<int64_t>(first + columnBandWidth_ - 1, kMaxIndex);
    bands.push_back({static_cast<int32_t>(first), static_cast<int32_t>(last)});
    c = last;
  }
  const int32_t index = FindColumnBand(sheet, column);
  auto& slots = record->rowBands[rowBand]->cellBlocks;
  if (index >= 0 && static_cast<int32_t>(slots.size()) <= index) slots.resize(index + 1);
  return index;
}

// ------------------------------------------------------------------------- cells and blocks

void CMemoryHandlerCellStore::MakeMemoryPresent(IStoreBlock& block, int32_t size) {
  if (block.Memory().IsPresent()) return;
  if (!TryMakeMemoryPresent(block, size))
    ThrowInternalError(u"Failed to load cell block into memory");
}

CCellBlock* CMemoryHandlerCellStore::LocateBlock(CLastBlockStore& cache, const CellAddress& a) {
  int32_t rb = cache.rowBand;
  int32_t cb = cache.columnBand;
  if (rb < 0 || cb < 0 || !cache.Covers(a)) {
    rb = FindRowBandIn(cache, a.row);
    if (rb < 0) return nullptr;
    cb = FindColumnBandIn(cache, a.column);
    if (cb < 0) return nullptr;
  }
  RowBandRecord& band = *cache.sheetRecord->rowBands[rb];
  if (cb >= static_cast<int32_t>(band.cellBlocks.size())) return nullptr;
  CCellBlock* block = band.cellBlocks[cb].get();
  if (block == nullptr) return nullptr;
  if (!block->Memory().IsPresent() &&
      !TryMakeMemoryPresent(*block, BlockBytes(band, cache.sheetRecord->columnBands[cb])))
    return nullptr;  // a stored block of another size: no record
  return block;
}

unsigned char* CMemoryHandlerCellStore::RecordIn(const CLastBlockStore& cache, const CellAddress& a,
                                                 unsigned char* data) {
  const int64_t width = int64_t{cache.lastColumn} - cache.firstColumn + 1;
  const int64_t index = width * (a.row - cache.firstRow) + (a.column - cache.firstColumn);
  return data + index * kRecordSize;
}

RefPtr<CCellBlock> CMemoryHandlerCellStore::LookupOrCreateBlock(const CellAddress& a) {
  CLastBlockStore* cache = CacheForSheet(a.sheet);
  if (cache == nullptr) return nullptr;
  if (CCellBlock* existing = LocateBlock(*cache, a)) return RefPtr<CCellBlock>(existing);
  int32_t rb = FindRowBandIn(*cache, a.row);
  if (rb < 0) rb = AppendRowBands(a.sheet, a.row, rowBandHeight_);
  if (rb < 0) return nullptr;
  SheetRecord& record = *GetSheetData(a.sheet);
  int32_t cb = FindColumnBand(a.sheet, a.column);
  if (cb < 0 || cb >= static_cast<int32_t>(record.rowBands[rb]->cellBlocks.size()))
    cb = AppendColumnBands(a.sheet, rb, a.column);
  if (cb < 0) return nullptr;
  RowBandRecord& band = *record.rowBands[rb];
  auto& slot = band.cellBlocks[cb];
  if (!slot) slot = base::MakeRef<CCellBlock>();
  MakeMemoryPresent(*slot, BlockBytes(band, record.columnBands[cb]));
  return slot;
}

RefPtr<CCellBlock> CMemoryHandlerCellStore::GetBlockForWrite(const CellAddress& a) {
  if (GetSheetData(a.sheet) == nullptr) EnsureSheet(a.sheet);
  if (GetSheetData(a.sheet) == nullptr) return nullptr;
  // The caller writes the address's record next.
  StampColumn(a.sheet, a.column);
  RefPtr<CCellBlock> block = LookupOrCreateBlock(a);
  if (!block) return nullptr;
  if (block->ReadCount().GetReadCount() == 0) return block;

  // Copy-on-write: the pinned block stays unchanged for its readers.
  const CLastBlockStore& cache = Cache();
  SheetRecord& record = *GetSheetData(a.sheet);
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

RefPtr<CCellBlock> CMemoryHandlerCellStore::GetBlockForCell(const CellAddress& a,
                                                            BlockMemory** memory) {
  if (memory != nullptr) *memory = nullptr;
  CLastBlockStore* cache = CacheForSheet(a.sheet);
  CCellBlock* block = cache == nullptr ? nullptr : LocateBlock(*cache, a);
  if (block == nullptr) return nullptr;
  if (memory != nullptr) *memory = &block->Memory();
  return RefPtr<CCellBlock>(block);
}

unsigned char* CMemoryHandlerCellStore::GetCellRecord(const CellAddress& a, unsigned char* data) {
  if (data == nullptr || GetSheetData(a.sheet) == nullptr) return nullptr;
  const CLastBlockStore& cache = Cache();
  return cache.Covers(a) ? RecordIn(cache, a, data) : nullptr;
}

// The hot read: no reference is taken on the block and the thread's cache is fetched once.
bool CMemoryHandlerCellStore::ReadCellRecord(const CellAddress& a, CellRecord& out) {
  CLastBlockStore& cache = Cache();
  CCellBlock* block = nullptr;
  if (cache.Covers(a) && cache.rowBand >= 0 && cache.columnBand >= 0 &&
      cache.sheetRecord == GetSheetData(a.sheet)) {
    // A cell of the last block: a few loads, no search.
    const auto& slots = cache.sheetRecord->rowBands[cache.rowBand]->cellBlocks;
    if (cache.columnBand < static_cast<int32_t>(slots.size()))
      block = slots[cache.columnBand].get();
    if (block == nullptr || !block->Memory().IsPresent()) block = LocateBlock(cache, a);
  } else {
    if (CacheForSheet(a.sheet) == nullptr) return false;
    block = LocateBlock(cache, a);
  }
  if (block == nullptr) return false;
  const BlockMemory& memory = block->Memory();
  unsigned char* data = memory.Query();
  if (data != nullptr) out = LoadRecord(RecordIn(cache, a, data));
  memory.Notify();
  return data != nullptr;
}

bool CMemoryHandlerCellStore::ReadColumnRecords(const CellAddress& start, int32_t count,
                                                CellRecord* out) {
  if (start.column < 0 || start.row < 0 || count < 0) return false;
  CLastBlockStore* cache = CacheForSheet(start.sheet);
  if (cache == nullptr) return false;
  const auto& bands = cache->sheetRecord->rowBands;
  CellAddress a = start;
  int32_t done = 0;
  while (done < count) {
    a.row = start.row + done;
    const int32_t left = count - done;
    const int32_t rowBand = FindRowBandIn(*cache, a.row);
    if (rowBand < 0) {
      // No band holds the row: empty up to the next band that starts below it, if any.
      const auto next =
          std::upper_bound(bands.begin(), bands.end(), a.row,
                           [](int32_t row, const auto& band) { return row < band->firstRow; });
      const int64_t gap = next == bands.end() ? left : int64_t{(*next)->firstRow} - a.row;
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

void CMemoryHandlerCellStore::WriteCellRecord(const CellAddress& a, const CellRecord& value) {
  RefPtr<CCellBlock> block = GetBlockForWrite(a);
  if (!block) return;
  const BlockMemory& memory = block->Memory();
  if (unsigned char* record = GetCellRecord(a, memory.Query())) StoreRecord(record, value);
  memory.Notify();
}

int32_t CMemoryHandlerCellStore::GetBlockSize(const CellAddress& a) {
  const int32_t rb = FindRowBand(a.sheet, a.row);
  const int32_t cb = rb < 0 ? -1 : FindColumnBand(a.sheet, a.column);
  if (cb < 0) return 0;
  const SheetRecord& record = *GetSheetData(a.sheet);
  return BlockBytes(*record.rowBands[rb], record.columnBands[cb]);
}

void CMemoryHandlerCellStore::SetBlock(const CellAddress& a, RefPtr<CCellBlock> block) {
  StampStructure();
  EnsureSheet(a.sheet);
  int32_t rb = FindRowBand(a.sheet, a.row);
  if (rb < 0) rb = AppendRowBands(a.sheet, a.row, rowBandHeight_);
  if (rb < 0) return;
  SheetRecord& record = *GetSheetData(a.sheet);
  int32_t cb = FindColumnBand(a.sheet, a.column);
  if (cb < 0 || cb >= static_cast<int32_t>(record.rowBands[rb]->cellBlocks.size()))
    cb = AppendColumnBands(a.sheet, rb, a.column);
  if (cb < 0) return;
  record.rowBands[rb]->cellBlocks[cb] = std::move(block);
}

RefPtr<CReadOnlyLock<CCellBlock>> CMemoryHandlerCellStore::CreateCellBlockLock(
    const CellAddress& a) {
  RefPtr<CCellBlock> block;
  const int32_t rb = FindRowBand(a.sheet, a.row);
  const int32_t cb = rb < 0 ? -1 : FindColumnBand(a.sheet, a.column);
  if (cb >= 0) {
    const auto& slots = GetSheetData(a.sheet)->rowBands[rb]->cellBlocks;
    if (cb < static_cast<int32_t>(slots.size())) block = slots[cb];
  }
  return base::MakeRef<CReadOnlyLock<CCellBlock>>(std::move(block));
}

RefPtr<CReadOnlyLock<CRowPropertyBlock>> CMemoryHandlerCellStore::CreateRowPropertyBlockLock(
    const CellAddress& key) {
  return base::MakeRef<CReadOnlyLock<CRowPropertyBlock>>(LookupRowPropertyBlock(key, false));
}

// --------------------------------------------------------------------------- row properties

void CMemoryHandlerCellStore::AddRowPropertySize(int32_t sheet, int32_t kind, int32_t size) {
  EnsureSheet(sheet);
  SheetRecord* record = GetSheetData(sheet);
  if (record == nullptr) return;
  if (kind >= 0 && size > 0 && kind >= static_cast<int32_t>(record->rowPropertySizes.size()))
    record->rowPropertySizes.push_back(size);
}

int32_t CMemoryHandlerCellStore::GetRowPropertySize(int32_t sheet, int32_t kind) const {
  const SheetRecord* record = GetSheetData(sheet);
  if (record == nullptr) return 0;
  if (kind < 0 || kind >= static_cast<int32_t>(record->rowPropertySizes.size())) return -1;
  return record->rowPropertySizes[kind];
}

void CMemoryHandlerCellStore::AppendPropertyBands(RowBandRecord& band, int32_t kind) {
  if (static_cast<int32_t>(band.propertyBlocks.size()) <= kind)
    band.propertyBlocks.resize(kind + 1);
}

RefPtr<CRowPropertyBlock> CMemoryHandlerCellStore::LookupRowPropertyBlock(const CellAddress& key,
                                                                          bool create) {
  const int32_t kind = key.column;
  const int32_t size = GetRowPropertySize(key.sheet, kind);
  if (size <= 0) return nullptr;
  int32_t rb = FindRowBand(key.sheet, key.row);
  if (rb < 0 && create) rb = AppendRowBands(key.sheet, key.row, rowBandHeight_);
  if (rb < 0) return nullptr;
  RowBandRecord& band = *GetSheetData(key.sheet)->rowBands[rb];
  if (kind >= static_cast<int32_t>(band.propertyBlocks.size())) {
    if (!create) return nullptr;
    AppendPropertyBands(band, kind);
  }
  auto& slot = band.propertyBlocks[kind];
  if (!slot) {
    if (!create) return nullptr;
    slot = base::MakeRef<CRowPropertyBlock>();
  }
  const int64_t bytes = (int64_t{band.lastRow} - band.firstRow + 1) * size;
  const int32_t blockBytes =
      bytes > std::numeric_limits<int32_t>::max() ? 0 : static_cast<int32_t>(bytes);
  // A reader of a stored block that cannot be read finds no block; a writer fails.
  if (!create) return TryMakeMemoryPresent(*slot, blockBytes) ? slot : nullptr;
  MakeMemoryPresent(*slot, blockBytes);
  return slot;
}

RefPtr<CRowPropertyBlock> CMemoryHandlerCellStore::GetRowPropertyBlock(const CellAddress& key) {
  return LookupRowPropertyBlock(key, false);
}

RefPtr<CRowPropertyBlock> CMemoryHandlerCellStore::GetRowPropertyBlockForWrite(
    const CellAddress& key) {
  RefPtr<CRowPropertyBlock> block = LookupRowPropertyBlock(key, true);
  if (!block || block->ReadCount().GetReadCount() == 0) return block;
  // Copy-on-write, as for cell blocks.
  const int32_t rb = FindRowBand(key.sheet, key.row);
  GetSheetData(key.sheet)->rowBands[rb]->propertyBlocks[key.column].reset();
  RefPtr<CRowPropertyBlock> fresh = LookupRowPropertyBlock(key, true);
  const size_t bytes = std::min(block->Memory().Size(), fresh->Memory().Size());
  std::memcpy(fresh->Memory().Query(), block->Memory().Query(), bytes);
  fresh->Memory().Notify();
  block->Memory().Notify();
  return fresh;
}

unsigned char* CMemoryHandlerCellStore::GetRowPropertyRecord(const CellAddress& key,
                                                             unsigned char* data) {
  const SheetRecord* record = GetSheetData(key.sheet);
  if (record == nullptr || data == nullptr) return nullptr;
  const int32_t size = GetRowPropertySize(key.sheet, key.column);
  if (size < 0) return nullptr;
  if (record->rowBands.empty()) return data;
  const int32_t rb = FindRowBand(key.sheet, key.row);
  if (rb < 0) return nullptr;
  return data + (int64_t{key.row} - record->rowBands[rb]->firstRow) * size;
}

void CMemoryHandlerCellStore::StampColumn(int32_t sheet, int32_t column) {
  if (sheet < 0 || column < 0) return;
  if (static_cast<size_t>(sheet) >= columnStamps_.size())
    columnStamps_.resize(static_cast<size_t>(sheet) + 1);
  std::vector<uint64_t>& columns = columnStamps_[static_cast<size_t>(sheet)];
  if (static_cast<size_t>(column) >= columns.size())
    columns.resize(static_cast<size_t>(column) + 1);
  columns[static_cast<size_t>(column)] = ++clock_;
}

void CMemoryHandlerCellStore::StampStructure() {
  structureStamp_ = ++clock_;
  // Every column stamp is older now; sheet and column indexes may have moved.
  columnStamps_.clear();
}

bool CMemoryHandlerCellStore::UnwrittenSince(const CellRange& range, uint64_t since) const {
  if (structureStamp_ > since) return false;
  if (range.sheet < 0 || range.column < 0) return false;
  if (static_cast<size_t>(range.sheet) >= columnStamps_.size()) return true;
  const std::vector<uint64_t>& columns = columnStamps_[static_cast<size_t>(range.sheet)];
  const int64_t last = std::min<int64_t>(range.LastColumn(), int64_t(columns.size()) - 1);
  for (int64_t c = range.column; c <= last; ++c) {
    if (columns[static_cast<size_t>(c)] > since) return false;
  }
  return true;
}

void CMemoryHandlerCellStore::ResetThreadCaches() {
  StampStructure();
  caches_.ForEach([](CLastBlockStore& cache) { cache.Reset(); });
}

}  // namespace sheet::storage
