// CMemoryHandlerCellStore: the container in which every cell of every sheet lives.
//
// Per sheet: a name, row bands (at most rowBandHeight rows each, contiguous from row 0), column
// bands (columnBandWidth = 1 column each, contiguous from column 0) and row-property sizes. The
// intersection of a row band and a column band is one CCellBlock of 16-byte records, created on
// the first write into it and zero-filled. A block pinned by a CReadOnlyLock is never written: a
// writer puts a private copy into the store first (copy-on-write).
//
// The store is a thin face over parts that each own one job and their own fields:
//   CWriteStamps        the write clock of records and structure (cells/write_stamps.h)
//   CLookupCaches       every thread's last lookup (cells/lookup_caches.h)
//   CSheetList          the sheets, their names and the sheet-list edits (cells/sheet_list.h)
//   CBandLookup         finding and appending row and column bands (cells/band_lookup.h)
//   CBlockMemorySource  block memory: allocated, or read from a backing storage on first use
//   CCellBlocks         cell blocks and records by address (cells/cell_blocks.h)
//   CRowProperties      row-property kinds and their blocks (cells/row_properties.h)
//   CSheetExtents       sheet size, last used row and column, band arithmetic
//   CBlockRows          rows of records moved between blocks, bands split (cells/block_rows.h)
//   CBandEdits          rows and columns inserted and deleted, cells shifted (cells/band_edits.h)
//   CBandRestore        pinned bands and blocks put back by undo (cells/band_restore.h)
//   CStoredBlocks       blocks placed from, and written to, a backing storage
// The face keeps the operations the engine names on the store and forwards them; everything else
// is reached through the parts' accessors.
//
// Threads: the store has no lock of its own. Writes and structural changes run on one writer
// thread at a time (the change manager's worker, under the memory handler's store mutex);
// readers on other threads read while the writer is held off (the consistency guard). Each
// thread keeps its own last-lookup cache, so lookups take no lock. ResetThreadCaches (run by
// every structural change) must not overlap other threads' lookups.
//
// Failures throw XOVM 0xA0048210: "Could not calculate block size", "Failed to allocate cell
// block memory", "Invalid sheet requested". Lookups report absence by -1, null or 0.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/heap.h"
#include "base/reference_count.h"
#include "storage/common/cell_block.h"
#include "storage/references/cell_range.h"
#include "storage/cells/cell_record.h"
#include "storage/common/sync_aliases.h"
#include "storage/cells/band_edits.h"
#include "storage/cells/band_lookup.h"
#include "storage/cells/band_restore.h"
#include "storage/cells/block_memory_source.h"
#include "storage/cells/block_rows.h"
#include "storage/cells/cell_blocks.h"
#include "storage/cells/lookup_caches.h"
#include "storage/cells/row_properties.h"
#include "storage/cells/sheet_extents.h"
#include "storage/cells/sheet_list.h"
#include "storage/cells/sheet_records.h"
#include "storage/cells/store_owner.h"
#include "storage/cells/stored_blocks.h"
#include "storage/cells/write_stamps.h"

namespace sheet::storage {

class IStorageDataStream;
class IStorageRecordSink;

class CMemoryHandlerCellStore final : public base::CReferenceCount {
 public:
  static constexpr int32_t kDefaultColumnBandWidth = CBandLookup::kDefaultColumnBandWidth;
  static constexpr int32_t kDefaultRowBandHeight = CBandLookup::kDefaultRowBandHeight;
  using PinnedBand = PinnedRowBand;

  // `owner` may be null (then deleted sheets' cells need no cleaning) and must outlive the
  // store. `loadHeap` and `allocationHeap` are not owned; new blocks come from allocationHeap.
  CMemoryHandlerCellStore(ICellStoreOwner* owner, base::ISpreadsheetHeap* loadHeap,
                          base::ISpreadsheetHeap* allocationHeap);
  ~CMemoryHandlerCellStore() override;
  CMemoryHandlerCellStore(const CMemoryHandlerCellStore&) = delete;
  CMemoryHandlerCellStore& operator=(const CMemoryHandlerCellStore&) = delete;

  // A copy sharing every block (for read-only snapshots); its caches start empty.
  RefPtr<CMemoryHandlerCellStore> CopySheets() const;

  // ---- the parts
  CWriteStamps& Stamps() { return stamps_; }
  const CWriteStamps& Stamps() const { return stamps_; }
  CSheetList& Sheets() { return sheets_; }
  CBandLookup& Bands() { return bands_; }
  CBlockMemorySource& MemorySource() { return memory_; }
  CCellBlocks& Blocks() { return blocks_; }
  CRowProperties& RowProperties() { return rowProperties_; }
  CSheetExtents& Extents() { return extents_; }
  CBandEdits& Edits() { return edits_; }
  CBandRestore& Restore() { return restore_; }
  CStoredBlocks& Stored() { return stored_; }

  // ---- band lookups (through the calling thread's cache)
  int32_t FindRowBand(int32_t sheet, int32_t row) { return bands_.FindRowBand(sheet, row); }
  int32_t FindColumnBand(int32_t sheet, int32_t column) {
    return bands_.FindColumnBand(sheet, column);
  }
  int32_t AppendRowBands(int32_t sheet, int32_t row, int32_t height) {
    return bands_.AppendRowBands(sheet, row, height);
  }
  int32_t AppendColumnBands(int32_t sheet, int32_t rowBand, int32_t column) {
    return bands_.AppendColumnBands(sheet, rowBand, column);
  }

  // ---- cells and blocks (CCellBlocks)
  RefPtr<CCellBlock> GetBlockForCell(const CellAddress& address, BlockMemory** memory = nullptr) {
    return blocks_.GetBlockForCell(address, memory);
  }
  RefPtr<CCellBlock> GetBlockForWrite(const CellAddress& address) {
    return blocks_.GetBlockForWrite(address);
  }
  unsigned char* GetCellRecord(const CellAddress& address, unsigned char* data) {
    return blocks_.GetCellRecord(address, data);
  }
  bool ReadCellRecord(const CellAddress& address, CellRecord& out) {
    return blocks_.ReadCellRecord(address, out);
  }
  void WriteCellRecord(const CellAddress& address, const CellRecord& record) {
    blocks_.WriteCellRecord(address, record);
  }
  int32_t GetBlockSize(const CellAddress& address) { return blocks_.GetBlockSize(address); }
  void SetBlock(const CellAddress& address, RefPtr<CCellBlock> block) {
    blocks_.SetBlock(address, std::move(block));
  }
  RefPtr<CReadOnlyLock<CCellBlock>> CreateCellBlockLock(const CellAddress& address) {
    return blocks_.CreateCellBlockLock(address);
  }
  RefPtr<CReadOnlyLock<CRowPropertyBlock>> CreateRowPropertyBlockLock(const CellAddress& address) {
    return rowProperties_.CreateRowPropertyBlockLock(address);
  }

  // ---- row properties (CRowProperties; the address's column is the kind)
  void AddRowPropertySize(int32_t sheet, int32_t kind, int32_t size) {
    rowProperties_.AddRowPropertySize(sheet, kind, size);
  }
  int32_t GetRowPropertySize(int32_t sheet, int32_t kind) const {
    return rowProperties_.GetRowPropertySize(sheet, kind);
  }
  RefPtr<CRowPropertyBlock> GetRowPropertyBlock(const CellAddress& key) {
    return rowProperties_.GetRowPropertyBlock(key);
  }
  RefPtr<CRowPropertyBlock> GetRowPropertyBlockForWrite(const CellAddress& key) {
    return rowProperties_.GetRowPropertyBlockForWrite(key);
  }
  unsigned char* GetRowPropertyRecord(const CellAddress& key, unsigned char* data) {
    return rowProperties_.GetRowPropertyRecord(key, data);
  }

  // ---- sheets (CSheetList)
  void EnsureSheet(int32_t sheet) { sheets_.EnsureSheet(sheet); }
  int32_t GetSheetCount() const { return sheets_.GetSheetCount(); }
  SheetRecord* GetSheetData(int32_t sheet) const { return sheets_.GetSheetData(sheet); }
  std::u16string GetSheetName(int32_t sheet) const { return sheets_.GetSheetName(sheet); }
  void SetSheetName(int32_t sheet, std::u16string_view name) { sheets_.SetSheetName(sheet, name); }
  int32_t GetSheetIndex(std::u16string_view name) const { return sheets_.GetSheetIndex(name); }
  void InsertSheets(int32_t start, int32_t count) { sheets_.InsertSheets(start, count); }
  // Every block of the run is read first, so that the cells it holds let go of their strings and
  // formulas; a block that cannot be read goes with its sheet as it is.
  void DeleteSheets(int32_t first, int32_t count) {
    for (int64_t s = std::max(first, 0);
         s < std::min<int64_t>(int64_t{first} + count, sheets_.GetSheetCount()); ++s)
      stored_.ReadSheetBlocks(static_cast<int32_t>(s), false);
    sheets_.DeleteSheets(first, count);
  }
  int32_t MoveSheets(int32_t first, int32_t count, int32_t target) {
    return sheets_.MoveSheets(first, count, target);
  }
  void RemoveSheetEntries(int32_t first, int32_t last) { sheets_.RemoveSheetEntries(first, last); }

  // ---- extents (CSheetExtents): used area (a cell is used when its has-value flag is set) and
  // band arithmetic, continuing past the last band with the default sizes
  SheetSize GetSheetSize(int32_t sheet) const { return extents_.GetSheetSize(sheet); }
  int32_t GetLastUsedRow(int32_t sheet, int32_t firstColumn, int32_t lastColumn) {
    return extents_.GetLastUsedRow(sheet, firstColumn, lastColumn);
  }
  int32_t GetLastUsedColumn(int32_t sheet, int32_t firstRow, int32_t lastRow) {
    return extents_.GetLastUsedColumn(sheet, firstRow, lastRow);
  }
  int32_t RowBandStart(int32_t sheet, int32_t index) const {
    return extents_.RowBandStart(sheet, index);
  }
  int32_t ColumnBandStart(int32_t sheet, int32_t index) const {
    return extents_.ColumnBandStart(sheet, index);
  }
  int32_t RowBandHeight(int32_t sheet, int32_t index) const {
    return extents_.RowBandHeight(sheet, index);
  }
  int32_t ColumnBandWidth(int32_t sheet, int32_t index) const {
    return extents_.ColumnBandWidth(sheet, index);
  }
  int32_t RowBandIndex(int32_t sheet, int32_t row) { return extents_.RowBandIndex(sheet, row); }
  int32_t ColumnBandIndex(int32_t sheet, int32_t column) {
    return extents_.ColumnBandIndex(sheet, column);
  }
  int32_t RowBandFirstRow(int32_t sheet, int32_t index) const {
    return extents_.RowBandFirstRow(sheet, index);
  }
  int32_t RowBandLastRow(int32_t sheet, int32_t index) const {
    return extents_.RowBandLastRow(sheet, index);
  }
  void GetRowBandSpan(const CellRange& range, int32_t& first, int32_t& last) const {
    extents_.GetRowBandSpan(range, first, last);
  }

  // ---- band restructuring and record moves (CBandEdits). Writer only.
  void InsertRows(int32_t sheet, int32_t row, int32_t count) {
    edits_.InsertRows(sheet, row, count);
  }
  void InsertColumns(int32_t sheet, int32_t column, int32_t count) {
    edits_.InsertColumns(sheet, column, count);
  }
  void DeleteRows(int32_t sheet, int32_t row, int32_t count) {
    edits_.DeleteRows(sheet, row, count);
  }
  void DeleteColumnBands(int32_t sheet, int32_t column, int32_t count) {
    edits_.DeleteColumnBands(sheet, column, count);
  }
  void ShiftCellsRight(const CellRange& range) { edits_.ShiftCellsRight(range); }
  void ShiftCellsDown(const CellRange& range) { edits_.ShiftCellsDown(range); }
  void ShiftCellsLeft(const CellRange& range) { edits_.ShiftCellsLeft(range); }
  void ShiftCellsUp(const CellRange& range) { edits_.ShiftCellsUp(range); }
  void WriteBlockIntoRange(const CellAddress& target, const SheetSize& size,
                           const CellAddress& offset, const CellRange& sourceRange,
                           CCellBlock* source) {
    edits_.WriteBlockIntoRange(target, size, offset, sourceRange, source);
  }
  int32_t MergeRowBands(int32_t sheet, int32_t band) { return edits_.MergeRowBands(sheet, band); }

  // ---- undo restore (CBandRestore). Writer only.
  void InsertRowBandWithBlock(int32_t position, const CellAddress& address, const SheetSize& size,
                              RefPtr<CCellBlock> block) {
    restore_.InsertRowBandWithBlock(position, address, size, std::move(block));
  }
  void RestoreBlock(const CellAddress& address, const SheetSize& size, RefPtr<CCellBlock> block) {
    restore_.RestoreBlock(address, size, std::move(block));
  }
  void RestoreRowPropertyBlock(const CellAddress& address, RefPtr<CRowPropertyBlock> block) {
    restore_.RestoreRowPropertyBlock(address, std::move(block));
  }
  void DeleteRowBands(int32_t sheet, int32_t first, int32_t count) {
    restore_.DeleteRowBands(sheet, first, count);
  }
  void ShiftRowBands(int32_t sheet, int32_t first, int32_t rows) {
    restore_.ShiftRowBands(sheet, first, rows);
  }

  // ---- backing storage (CStoredBlocks); only with a storage, never in the program
  void PlaceLoadedBlock(const CellAddress& address, const SheetSize& size,
                        RefPtr<CCellBlock> block) {
    stored_.PlaceLoadedBlock(address, size, std::move(block));
  }
  void WriteBlocks(IStorageDataStream& cells, IStorageDataStream& rowProperties,
                   IStorageRecordSink& sink) {
    stored_.WriteBlocks(cells, rowProperties, sink);
  }
  void CommitWrittenOffsets(bool commit) { stored_.CommitWrittenOffsets(commit); }

  // ---- housekeeping
  void ResetThreadCaches() { caches_.ResetAll(); }
  std::pair<int32_t, int32_t> GetBandSizes() const {
    return {bands_.NewColumnBandWidth(), bands_.NewRowBandHeight()};
  }

 private:
  ICellStoreOwner* owner_;
  CWriteStamps stamps_;
  CLookupCaches caches_{stamps_};
  CSheetList sheets_;
  CBandLookup bands_{sheets_, caches_};
  CBlockMemorySource memory_;
  CCellBlocks blocks_{sheets_, stamps_, caches_, bands_, memory_};
  CRowProperties rowProperties_{sheets_, bands_, memory_};
  CSheetExtents extents_{sheets_, bands_, memory_};
  CBlockRows rows_{stamps_, memory_};
  CBandEdits edits_;
  CBandRestore restore_{sheets_, stamps_, caches_, bands_, rows_, edits_};
  CStoredBlocks stored_{sheets_, stamps_, caches_, bands_, memory_};
};

}  // namespace sheet::storage
