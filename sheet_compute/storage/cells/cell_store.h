// CMemoryHandlerCellStore: the container in which every cell of every sheet lives.
//
// Per sheet: a name, row bands (at most rowBandHeight rows each, contiguous from row 0), column
// bands (columnBandWidth = 1 column each, contiguous from column 0) and row-property sizes. The
// intersection of a row band and a column band is one CCellBlock of 16-byte records, created on
// the first write into it and zero-filled. A block pinned by a CReadOnlyLock is never written: a
// writer puts a private copy into the store first (copy-on-write).
//
// Threads: the store has no lock of its own. Writes and structural changes run on one writer
// thread at a time (the change manager's worker, under the memory handler's store mutex);
// readers on other threads read while the writer is held off (the consistency guard). Each
// thread keeps its own last-lookup cache (CLastBlockStore), so lookups take no lock.
// ResetThreadCaches (run by every structural change) must not overlap other threads' lookups.
//
// Failures throw XOVM 0xA0048210: "Could not calculate block size", "Failed to allocate cell
// block memory", "Invalid sheet requested". Lookups report absence by -1, null or 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/heap.h"
#include "base/reference_count.h"
#include "storage/common/cell_block.h"
#include "storage/references/cell_range.h"
#include "storage/cells/cell_record.h"
#include "storage/common/sync_aliases.h"

namespace sheet::storage {

class IBackingStorage;
class IStorageDataStream;
class IStorageRecordSink;

// Checks the records of a cell block read from a storage before the store uses them: what a
// record names must exist. A block that fails stays without memory (read on first use, a
// stored block is checked then, not at its load).
class IStoredRecordCheck {
 public:
  virtual bool RecordsValid(const unsigned char* records, int64_t count) const = 0;

 protected:
  ~IStoredRecordCheck() = default;
};

template <class T>
using RefPtr = base::RefPtr<T>;

struct RowBandRecord {
  std::vector<RefPtr<CCellBlock>> cellBlocks;  // slot i: column band i (may be short / null)
  std::vector<RefPtr<CRowPropertyBlock>> propertyBlocks;  // slot k: row-property kind k
  int32_t firstRow = 0;
  int32_t lastRow = 0;
};

struct ColumnBand {
  int32_t firstColumn = 0;
  int32_t lastColumn = 0;
};

struct SheetRecord {
  std::u16string name;
  std::vector<std::unique_ptr<RowBandRecord>> rowBands;
  std::vector<ColumnBand> columnBands;
  std::vector<int32_t> rowPropertySizes;  // bytes per row, by kind
};

// One thread's memory of its last lookup: band indexes and bounds only. Blocks are always taken
// from the store's slots, so a slot replaced by copy-on-write is never read through the cache.
// All -1 / null when reset.
struct CLastBlockStore {
  int32_t sheet = -1;
  int32_t rowBand = -1;
  int32_t columnBand = -1;
  int32_t firstColumn = -1;
  int32_t lastColumn = -1;
  int32_t firstRow = -1;
  int32_t lastRow = -1;
  SheetRecord* sheetRecord = nullptr;

  void Reset() { *this = CLastBlockStore{}; }
  bool Covers(const CellAddress& a) const {
    return a.sheet == sheet && a.row >= firstRow && a.row <= lastRow && a.column >= firstColumn &&
           a.column <= lastColumn;
  }
};

// The store's owner: gives back the references of a cell's record (string, formula entry,
// attribute set) before a deletion drops the record.
class ICellStoreOwner {
 public:
  virtual void PrepareCellForDelete(const CellAddress& address) = 0;

 protected:
  ~ICellStoreOwner() = default;
};

struct SheetSize {
  int32_t columns = 0;
  int32_t rows = 0;
};

class CMemoryHandlerCellStore final : public base::CReferenceCount {
 public:
  static constexpr int32_t kDefaultColumnBandWidth = 1;
  static constexpr int32_t kDefaultRowBandHeight = 1000;

  // `owner` may be null (then deleted sheets' cells need no cleaning) and must outlive the
  // store. `loadHeap` and `allocationHeap` are not owned; new blocks come from allocationHeap.
  CMemoryHandlerCellStore(ICellStoreOwner* owner, base::ISpreadsheetHeap* loadHeap,
                          base::ISpreadsheetHeap* allocationHeap);
  ~CMemoryHandlerCellStore() override;
  CMemoryHandlerCellStore(const CMemoryHandlerCellStore&) = delete;
  CMemoryHandlerCellStore& operator=(const CMemoryHandlerCellStore&) = delete;

  // A copy sharing every block (for read-only snapshots); its caches start empty.
  RefPtr<CMemoryHandlerCellStore> CopySheets() const;

  // ---- band lookups (through the calling thread's cache)
  int32_t FindRowBand(int32_t sheet, int32_t row);
  int32_t FindColumnBand(int32_t sheet, int32_t column);
  int32_t AppendRowBands(int32_t sheet, int32_t row, int32_t height);
  int32_t AppendColumnBands(int32_t sheet, int32_t rowBand, int32_t column);

  // ---- cells and blocks
  // The existing block of the address with its memory present, or null. Creates nothing.
  RefPtr<CCellBlock> GetBlockForCell(const CellAddress& address, BlockMemory** memory = nullptr);
  // The block of the address, created with its bands when missing, memory present, never pinned.
  RefPtr<CCellBlock> GetBlockForWrite(const CellAddress& address);
  // The record of `address` inside `data` (the queried memory of the block just looked up for
  // the same address on this thread); null for no sheet or null data.
  unsigned char* GetCellRecord(const CellAddress& address, unsigned char* data);
  bool ReadCellRecord(const CellAddress& address, CellRecord& out);
  // The records of `count` cells of one column, rows start.row to start.row + count - 1, into
  // out[0 .. count - 1], exactly as ReadCellRecord would read them one by one (a cell without a
  // block reads as an empty record). Each block is located once. False, nothing written, when the
  // sheet does not exist or a coordinate is negative.
  bool ReadColumnRecords(const CellAddress& start, int32_t count, CellRecord* out);
  // Writes a whole record (creating its block); the common write path for tests and tools.
  void WriteCellRecord(const CellAddress& address, const CellRecord& record);
  int32_t GetBlockSize(const CellAddress& address);
  void SetBlock(const CellAddress& address, RefPtr<CCellBlock> block);
  RefPtr<CReadOnlyLock<CCellBlock>> CreateCellBlockLock(const CellAddress& address);
  RefPtr<CReadOnlyLock<CRowPropertyBlock>> CreateRowPropertyBlockLock(const CellAddress& address);

  // ---- row properties (the address's column is the kind)
  void AddRowPropertySize(int32_t sheet, int32_t kind, int32_t size);
  int32_t GetRowPropertySize(int32_t sheet, int32_t kind) const;
  RefPtr<CRowPropertyBlock> GetRowPropertyBlock(const CellAddress& key);
  RefPtr<CRowPropertyBlock> GetRowPropertyBlockForWrite(const CellAddress& key);
  unsigned char* GetRowPropertyRecord(const CellAddress& key, unsigned char* data);

  // ---- sheets
  void EnsureSheet(int32_t sheet);
  int32_t GetSheetCount() const { return static_cast<int32_t>(sheets_.size()); }
  SheetRecord* GetSheetData(int32_t sheet) const;
  std::u16string GetSheetName(int32_t sheet) const;
  void SetSheetName(int32_t sheet, std::u16string_view name);
  int32_t GetSheetIndex(std::u16string_view name) const;
  void InsertSheets(int32_t start, int32_t count);
  void DeleteSheets(int32_t first, int32_t count);
  int32_t MoveSheets(int32_t first, int32_t count, int32_t target);
  void RemoveSheetEntries(int32_t first, int32_t last);
  SheetSize GetSheetSize(int32_t sheet) const;

  // ---- used area (a cell is used when its has-value flag is set)
  int32_t GetLastUsedRow(int32_t sheet, int32_t firstColumn, int32_t lastColumn);
  int32_t GetLastUsedColumn(int32_t sheet, int32_t firstRow, int32_t lastRow);

  // ---- band arithmetic, continuing past the last band with the default sizes
  int32_t RowBandStart(int32_t sheet, int32_t index) const;
  int32_t ColumnBandStart(int32_t sheet, int32_t index) const;
  int32_t RowBandHeight(int32_t sheet, int32_t index) const;
  int32_t ColumnBandWidth(int32_t sheet, int32_t index) const;
  int32_t RowBandIndex(int32_t sheet, int32_t row);
  int32_t ColumnBandIndex(int32_t sheet, int32_t column);
  int32_t RowBandFirstRow(int32_t sheet, int32_t index) const;
  int32_t RowBandLastRow(int32_t sheet, int32_t index) const;
  void GetRowBandSpan(const CellRange& range, int32_t& first, int32_t& last) const;

  // ---- band restructuring and record moves (cell_store_bands.cpp). Writer only; counts are
  // positive. The cells that a deletion drops go through the owner's PrepareCellForDelete
  // first. An edit that would push a band or a cell past the last index throws XOVM before it
  // changes anything. Pinned blocks keep their contents (copy-on-write).
  void InsertRows(int32_t sheet, int32_t row, int32_t count);
  void InsertColumns(int32_t sheet, int32_t column, int32_t count);
  void DeleteRows(int32_t sheet, int32_t row, int32_t count);
  void DeleteColumnBands(int32_t sheet, int32_t column, int32_t count);
  // Partial ranges: the column count (right, left) or row count (down, up) is the number of
  // inserted or deleted lines; the other extent the lines affected (-1: to the end).
  void ShiftCellsRight(const CellRange& range);
  void ShiftCellsDown(const CellRange& range);
  void ShiftCellsLeft(const CellRange& range);
  void ShiftCellsUp(const CellRange& range);
  // Writes the records of one source column block (`source`: the rows of `sourceRange` one
  // after another; null writes zeros) into column target.column + offset.column.
  void WriteBlockIntoRange(const CellAddress& target, const SheetSize& size,
                           const CellAddress& offset, const CellRange& sourceRange,
                           CCellBlock* source);
  int32_t MergeRowBands(int32_t sheet, int32_t band);
  // The last row with a non-empty record (a value, a formula waiting for its first result, a
  // per-cell attribute set), -1 when none: deletions of rows stop there.
  int32_t LastRowWithRecords(int32_t sheet);
  int32_t LastStoredColumn(int32_t sheet) const;

  // ---- undo restore (cell_store_restore.cpp): the pinned blocks of a data backup put back into
  // the band structure. Writer only. Every operation checks its arguments before it changes
  // anything; a band or shift that would pass the last row throws XOVM.
  // Inserts the band [address.row, address.row + size.rows - 1] at `position` (clamped to the
  // band list) with `block` (may be null) in the slot of the address's column; later bands stay
  // where they are (ShiftRowBands moves them).
  void InsertRowBandWithBlock(int32_t position, const CellAddress& address, const SheetSize& size,
                              RefPtr<CCellBlock> block);
  // Puts `block` (the records of size.rows rows of one column band) back at the address; rows
  // without a band get bands appended; at column 0 the holding band is resized to size.rows rows
  // and every later band moves by the difference. A block that does not fit the band it lands in
  // has its records copied instead.
  void RestoreBlock(const CellAddress& address, const SheetSize& size, RefPtr<CCellBlock> block);
  // Puts a row-property block (kind = address.column) into the band holding the row; a kind equal
  // to the band's slot count appends a slot, a larger kind or a block of another size is ignored.
  void RestoreRowPropertyBlock(const CellAddress& address, RefPtr<CRowPropertyBlock> block);
  // Removes the bands [first, first + count) (clipped); later bands move up by their height.
  void DeleteRowBands(int32_t sheet, int32_t first, int32_t count);
  // Makes `row` the first row of a band: a band that holds it below its first row is split
  // there (its records copied into two new blocks). Nothing when no band holds the row.
  void StartRowBandAt(int32_t sheet, int64_t row);
  // Moves the bands from `first` on by `rows` (negative: up).
  void ShiftRowBands(int32_t sheet, int32_t first, int32_t rows);
  // The saved form of one row band: its rows and a pin on every block slot.
  struct PinnedBand {
    int32_t firstRow = 0;
    int32_t lastRow = 0;
    std::vector<RefPtr<CReadOnlyLock<CCellBlock>>> cells;
    std::vector<RefPtr<CReadOnlyLock<CRowPropertyBlock>>> properties;
  };
  // Pins the bands [first, last] of the sheet (clipped to the list).
  std::vector<PinnedBand> PinRowBands(int32_t sheet, int32_t first, int32_t last);

  // ---- write stamps (writer thread only, like the writes): a clock that every record write
  // advances and stamps on its (sheet, column), and every structural change (bands, sheets,
  // names, restores, whole blocks) on the whole store. Readers on the writer's thread keep
  // results derived from cells with the clock they read, and use them only while
  // UnwrittenSince holds.
  uint64_t WriteClock() const { return clock_; }
  // True when no record of the columns of `range` (on its sheet, every row) was written and the
  // structure did not change after the clock read `since`.
  bool UnwrittenSince(const CellRange& range, uint64_t since) const;
  // Process-unique number of this store (a copy has its own): a kept clock value is meaningful
  // only for the store it was read from.
  uint64_t Serial() const { return serial_; }

  // ---- backing storage (cell_store_storage.cpp); only with a storage, never in the program.
  // The storage stays the owner's (not counted) and must outlive the store's use of it; a block
  // with a stored offset and no memory is read through it when its memory is needed.
  void SetStorage(IBackingStorage* storage) { storage_ = storage; }
  // The check of cell blocks read from the storage (the owner's, not counted); null: none.
  void SetStoredRecordCheck(const IStoredRecordCheck* check) { recordCheck_ = check; }
  // Puts a block read from a stored record at its address; missing row bands are appended, the
  // one starting at the address's row `size.rows` high. The block carries its stored offset and
  // is read on first use. XOVM when the record does not fit the band structure.
  void PlaceLoadedBlock(const CellAddress& address, const SheetSize& size,
                        RefPtr<CCellBlock> block);
  // The same for a row-property block (the address's column is its kind).
  void PlaceLoadedRowPropertyBlock(const CellAddress& address, const SheetSize& size,
                                   RefPtr<CRowPropertyBlock> block);
  // Writes every sheet record and every stored or present block: bytes to the data streams,
  // records to the sink. Each written block keeps its position as written offset. XOVM "Written
  // data size != actual data size" when bytes cannot be read back or written whole.
  void WriteBlocks(IStorageDataStream& cells, IStorageDataStream& rowProperties,
                   IStorageRecordSink& sink);
  // With `commit` every block's written offset becomes its stored offset in stream 0; without,
  // the written offsets are dropped.
  void CommitWrittenOffsets(bool commit);
  // Reads every stored block that has no memory and forgets its stored position: the storage is
  // about to be replaced, and the positions mean nothing in the next one. A block that cannot be
  // read is left behind: it stays without memory and fails every later full write.
  void ReadStoredBlocks();
  // Makes a block's memory present (read from the storage when stored); false when a stored
  // block's stored size is not `size`, its read comes back short or its records fail the check
  // (it stays without memory).
  bool TryMakeMemoryPresent(IStoreBlock& block, int32_t size);

  // ---- housekeeping
  void ResetThreadCaches();
  std::pair<int32_t, int32_t> GetBandSizes() const { return {columnBandWidth_, rowBandHeight_}; }

 private:
  CLastBlockStore& Cache() { return caches_.Local(); }
  // The cache of the calling thread, pointed at `sheet` (reset when it was on another sheet or
  // an older record of it); null when the sheet does not exist.
  CLastBlockStore* CacheForSheet(int32_t sheet);
  int32_t FindRowBandIn(CLastBlockStore& cache, int32_t row);
  int32_t FindColumnBandIn(CLastBlockStore& cache, int32_t column);
  // The existing block of the address (memory made present), located through `cache`, which
  // then covers the address; null when there is none. No reference is taken: the caller uses
  // it only while the writer is held off (or is the writer).
  CCellBlock* LocateBlock(CLastBlockStore& cache, const CellAddress& address);
  static unsigned char* RecordIn(const CLastBlockStore& cache, const CellAddress& address,
                                 unsigned char* data);
  void CacheRowBand(CLastBlockStore& cache, int32_t index);
  void CacheColumnBand(CLastBlockStore& cache, int32_t index);
  RefPtr<CCellBlock> LookupOrCreateBlock(const CellAddress& address);
  void MakeMemoryPresent(IStoreBlock& block, int32_t size);
  RefPtr<CRowPropertyBlock> LookupRowPropertyBlock(const CellAddress& key, bool create);
  void AppendPropertyBands(RowBandRecord& band, int32_t kind);
  void StampColumn(int32_t sheet, int32_t column);
  void StampStructure();
  // Rebuilds sheetNameIndex_ from sheets_; every change of the sheet list calls it.
  void IndexSheetNames();
  // Adds or removes the one index entry of the sheet at `sheet` under `name` (a new sheet, a new
  // name), so that loading n sheets does not rebuild the index n times.
  void AddSheetNameEntry(int32_t sheet, std::u16string_view name);
  void RemoveSheetNameEntry(int32_t sheet, std::u16string_view name);

  // ---- helpers of the band restructuring (cell_store_bands.cpp)
  // A new zero-filled block of `total` bytes with `bytes` bytes of `source` from `offset` at 0.
  template <class Block>
  RefPtr<Block> NewBlockFrom(Block* source, int64_t offset, int64_t bytes, int64_t total);
  // The slot's block ready for writing: created zero-filled when null, copied when pinned.
  template <class Block>
  Block* WritableBlock(RefPtr<Block>& slot, int64_t bytes);
  void SplitRowBand(SheetRecord& sheet, int32_t band, int32_t row);
  void TrimRowBand(SheetRecord& sheet, int32_t band, int32_t lastRow);
  // The records of rows [r0, r1] of one lane (a column band's cell blocks, or a row-property
  // kind's blocks), zeros where no block exists; and the writes of such rows.
  struct Lane {
    bool property = false;
    int32_t index = 0;  // column band or property kind
  };
  int64_t LaneBytesPerRow(const SheetRecord& sheet, Lane lane) const;
  std::vector<unsigned char> ReadLane(SheetRecord& sheet, Lane lane, int32_t r0, int32_t r1);
  void WriteLane(SheetRecord& sheet, Lane lane, int32_t r0, const std::vector<unsigned char>& rows);
  void ZeroLane(SheetRecord& sheet, Lane lane, int32_t r0, int32_t r1);
  void EnsureRowBandsTo(int32_t sheet, int64_t row);
  // The sheet of `address` (made when missing) and the index of the row band holding its row
  // (bands made up to it when needed); a null sheet or -1 when neither can be had.
  std::pair<SheetRecord*, int32_t> SheetAndBandForRestore(const CellAddress& address);
  void EnsureColumnBandsTo(SheetRecord& sheet, int64_t column);
  // Calls the owner's PrepareCellForDelete for every stored, non-empty record in the area.
  void PrepareAreaForDelete(int32_t sheet, int64_t r0, int64_t r1, int64_t c0, int64_t c1);

  ICellStoreOwner* owner_;
  IBackingStorage* storage_ = nullptr;
  const IStoredRecordCheck* recordCheck_ = nullptr;
  base::ISpreadsheetHeap* loadHeap_;
  base::ISpreadsheetHeap* allocationHeap_;
  int32_t columnBandWidth_ = kDefaultColumnBandWidth;
  int32_t rowBandHeight_ = kDefaultRowBandHeight;
  std::vector<std::unique_ptr<SheetRecord>> sheets_;
  // {case-folded name hash, sheet index} of every sheet, sorted: GetSheetIndex compares names
  // only for the sheets whose hash matches, lowest index first. Changed only by the writer.
  std::vector<std::pair<uint64_t, int32_t>> sheetNameIndex_;
  mutable PerThread<CLastBlockStore> caches_;
  // Write stamps: clock values; columnStamps_[sheet][column] is 0 (before structureStamp_) for
  // a column not written since the last structural change.
  const uint64_t serial_;
  uint64_t clock_ = 1;
  uint64_t structureStamp_ = 1;
  std::vector<std::vector<uint64_t>> columnStamps_;
};

}  // namespace sheet::storage
