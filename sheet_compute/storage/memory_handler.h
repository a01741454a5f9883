// IMemoryHandler / CMemoryHandler: the engine's only data store.
//
// Owns the cell store (16-byte records in blocks), the string heap (interned texts and byte
// values under 1-based string ids), the formula entries (one per distinct formula text, shared
// by its cells), the area sets (interned range lists), the journal records, the document flags
// and the modified flag.
//
// Ids: 1-based, 0 = none. Every holder of an id owns one reference to the object behind it
// (a text cell its string, a formula cell its entry, an entry its text and its cell list). An
// operation that hands out an id hands out that reference; the holder returns it with the
// matching release. Lookups by id answer null for 0, ids beyond the table and holes.
//
// Threads: every write runs on one writer thread (the change manager's worker); other threads
// read only while the writer is held off (the consistency guard). Locks, in order: the
// attribute mutex before the area-set mutex; the store mutex (FIFO, not recursive) is taken for
// each single record-field write and heap-link step and never held while another is taken; the
// formatter mutex likewise.
//
// Failures: internal inconsistencies throw XOVM 0xA0048210 with a fixed message; reads never
// throw for a missing block, string or entry and give the defaults instead.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error_value.h"
#include "base/heap.h"
#include "base/reference_count.h"
#include "storage/backing_storage.h"
#include "storage/cell_formatters.h"
#include "storage/cell_range.h"
#include "storage/cell_record.h"
#include "storage/cell_reference.h"
#include "storage/cell_store.h"
#include "storage/selection_backup.h"
#include "storage/set_tables.h"
#include "storage/stored_objects.h"
#include "storage/string_block.h"
#include "storage/string_free_slots.h"
#include "storage/sync_aliases.h"

namespace sheet::storage {

using base::EErrorValue;

// Told when a cell leaves a formula entry while its value is replaced with unlinking (the change
// manager's formula host implements it).
class IFormulaUnlinkObserver {
 public:
  virtual void UnlinkFormula(int32_t formulaId, const CellAddress& address) = 0;

 protected:
  ~IFormulaUnlinkObserver() = default;
};

// Told of every formula cell that a copy from another handler writes, to set the formula through
// the target's change manager.
class IPasteFormulaCallback {
 public:
  virtual void PasteFormula(const CellAddress& target, int32_t sourceFormulaId) = 0;

 protected:
  ~IPasteFormulaCallback() = default;
};

class IMemoryHandler : public base::IReferenceCount {
 public:
  // ---- journal records
  // A new record whose payload starts with the 4 bytes of `actionType`; not kept in the table.
  virtual RefPtr<IActionData> AddActionData(int32_t actionType) = 0;
  virtual int32_t GetActionDataCount() = 0;
  virtual RefPtr<IActionData> GetActionData(int32_t index) = 0;
  virtual void ClearActionData() = 0;
  // Keeps a finished record that an action made (AddActionData, then its fields appended) for
  // the stored journal: queued for the writer when a backing storage is set, else dropped.
  virtual void KeepActionData(RefPtr<IActionData> record) = 0;

  // ---- row properties (the key's column is the property kind)
  virtual EErrorValue DefineRowProperty(int32_t reserved, int32_t sheet, int32_t kind,
                                        int32_t size) = 0;
  virtual EErrorValue SetRowProperty(int32_t reserved, const CellAddress& key,
                                     const void* bytes) = 0;
  virtual EErrorValue GetRowProperty(int32_t reserved, const CellAddress& key, void* buffer) = 0;

  // ---- values
  virtual void ClearValue(const CellAddress& address, bool unlink,
                          IFormulaUnlinkObserver* observer) = 0;
  // The payload read as a double / int64, whatever the kind; the largest finite value when the
  // cell has no value or holds an error.
  virtual double GetNumber(const CellAddress& address) = 0;
  virtual void SetNumber(const CellAddress& address, double value, uint32_t kind, bool unlink) = 0;
  virtual int64_t GetInteger(const CellAddress& address) = 0;
  virtual void SetInteger(const CellAddress& address, int64_t value, bool unlink) = 0;
  virtual std::u16string GetText(const CellAddress& address) = 0;
  // An empty text clears the value. `textKind` writes kind 1 together with the payload.
  virtual void SetText(const CellAddress& address, std::u16string_view text, bool unlink,
                       bool textKind) = 0;
  virtual void SetFormula(const CellAddress& address, std::u16string_view text) = 0;
  virtual EErrorValue GetErrorCode(const CellAddress& address) = 0;
  virtual void SetError(const CellAddress& address, EErrorValue code) = 0;
  virtual RefPtr<IFormula> GetFormula(const CellAddress& address) = 0;
  virtual RefPtr<IString> GetStringData(const CellAddress& address) = 0;
  virtual uint32_t GetValueType(const CellAddress& address) = 0;
  virtual void MarkForCalculation(const CellAddress& address) = 0;
  virtual bool HasFormula(const CellAddress& address) = 0;
  virtual bool HasValue(const CellAddress& address) = 0;
  virtual bool IsError(const CellAddress& address) = 0;
  virtual bool NeedsCalculation(const CellAddress& address) = 0;
  virtual void LinkFormulaCell(IFormula* entry, const CellAddress& address) = 0;
  virtual void UnlinkFormulaCell(IFormula* entry, const CellAddress& address) = 0;

  // ---- per-cell attribute sets (the formulas' back-references; set_tables.h), one-cell objects
  // and cell walks (cell_data.h, cell_iterators.h). Objects come with one reference for the
  // caller and must not outlive the memory handler.
  virtual RefPtr<IRangeSet> GetAttributes(const CellAddress& address) = 0;
  virtual int32_t GetAttributeSetId(const CellAddress& address) = 0;
  virtual void SetAttributeSetId(const CellAddress& address, int32_t id) = 0;
  virtual void AddAttribute(const CellAddress& address, CellReference reference) = 0;
  virtual void RemoveAttribute(const CellAddress& address, CellReference reference) = 0;
  virtual bool HasAttributes(const CellAddress& address) = 0;
  // The "CellFormat" attribute's text for the cell, else "General".
  virtual std::u16string GetCellFormat(const CellAddress& address) = 0;
  // The cell's value as it shows under its format code (cell_formatters.h); a text cell's text
  // whatever the code; empty for a cell without a value. Any thread, while the writer is held
  // off; calls are serialised on the formatters.
  virtual std::u16string GetFormattedText(const CellAddress& address) = 0;
  virtual RefPtr<ICellData> GetCellData(const CellAddress& address) = 0;
  virtual RefPtr<ICellDataIterator> CreateCellDataIterator(const CellRange& range) = 0;
  virtual RefPtr<IFormulaIterator> CreateFormulaIterator() = 0;

  // ---- selections and range sets
  virtual int32_t CreateSelection() = 0;
  virtual int32_t CreateSelectionReuse(int32_t areaSetId) = 0;
  virtual int32_t GetSelectionCount() = 0;
  virtual RefPtr<ISelectionData> GetSelection(int32_t id) = 0;
  virtual RangeList GetSelectionRanges(int32_t id) = 0;
  virtual RefPtr<ISelectionDataIterator> CreateSelectionIterator() = 0;
  // The ranges of every selection that exists now (selection_backup.h), with one reference.
  virtual RefPtr<ISelectionBackup> CreateSelectionBackup() = 0;
  virtual RefPtr<IRangeSet> ParseRangeSet(std::u16string_view text, const CellAddress& base,
                                          bool bracketForm) = 0;

  // ---- named attributes
  virtual void AddAttributeDataToRanges(const RangeList& ranges, std::u16string_view name,
                                        int32_t size, const void* bytes) = 0;
  virtual void AddAttributeToRanges(const RangeList& ranges, std::u16string_view name,
                                    std::u16string_view text) = 0;
  virtual void RemoveAttributeFromRanges(const RangeList& ranges, std::u16string_view name) = 0;
  virtual RefPtr<IAttributeIterator> CreateAttributeIterator() = 0;
  virtual std::vector<RefPtr<IAttribute>> QueryAttribute(const RangeList& ranges,
                                                         std::u16string_view name) = 0;
  virtual void ReplaceAttributeOnRanges(const RangeList& ranges, std::u16string_view name,
                                        const CellOffset& offset,
                                        const std::vector<RefPtr<IAttribute>>& attributes) = 0;

  // ---- open extents and walks over range lists (range_resolution.h, cell_iterators.h)
  virtual RangeList ResolveRanges(const RangeList& ranges) = 0;
  virtual RefPtr<ICellBlockIterator> CreateCellBlockIterator(const RangeList& ranges) = 0;
  virtual RefPtr<IAreaSetIterator> CreateAreaSetIterator(const RangeList& ranges) = 0;
  virtual CellRange ResolveRange(const CellRange& range, bool byUsedColumns, bool byUsedRows) = 0;

  // ---- document flags
  virtual bool TestDocumentFlag(int32_t mask) = 0;
  virtual void SetDocumentFlag(int32_t mask, bool on) = 0;

  // ---- sheets
  virtual int32_t GetSheetCount() = 0;
  virtual std::u16string GetSheetName(int32_t index) = 0;
  virtual int32_t GetSheetIndex(std::u16string_view name) = 0;
  virtual void SetSheetName(int32_t index, std::u16string_view name) = 0;
  virtual void InsertSheets(int32_t first, int32_t count) = 0;
  virtual void DeleteSheets(int32_t first, int32_t count) = 0;
  virtual void MoveSheets(int32_t first, int32_t count, int32_t target) = 0;
  virtual std::pair<int32_t, int32_t> GetBandSizes() = 0;
  virtual SheetSize GetSheetSize(int32_t sheet) = 0;
  virtual int32_t GetLastUsedRow(int32_t sheet, int32_t firstColumn, int32_t lastColumn) = 0;
  virtual int32_t GetLastUsedColumn(int32_t sheet, int32_t firstRow, int32_t lastRow) = 0;

  // ---- modified flag
  virtual bool IsModified() = 0;
  virtual void SetModified(bool modified) = 0;
};

class CMemoryHandler : public base::CReferenceCountImpl<IMemoryHandler>, private ICellStoreOwner {
 public:
  static constexpr int32_t kStringBlockSize = CStringBlock::kSize;

  // `formatters` makes the number and date formatters; it may be empty (then none are held and
  // formatted texts of numbers are empty).
  explicit CMemoryHandler(const FormatterFactory& formatters = {});
  ~CMemoryHandler() override;
  CMemoryHandler(const CMemoryHandler&) = delete;
  CMemoryHandler& operator=(const CMemoryHandler&) = delete;

  // Creates the cell store. heap1 gives memory for new blocks, heap2 for blocks read from a
  // storage; neither is owned, both must outlive this object.
  void Init(base::ISpreadsheetHeap* heap1, base::ISpreadsheetHeap* heap2);

  // ---- IMemoryHandler
  RefPtr<IActionData> AddActionData(int32_t actionType) override;
  int32_t GetActionDataCount() override;
  RefPtr<IActionData> GetActionData(int32_t index) override;
  void ClearActionData() override;
  void KeepActionData(RefPtr<IActionData> record) override;
  EErrorValue DefineRowProperty(int32_t reserved, int32_t sheet, int32_t kind,
                                int32_t size) override;
  EErrorValue SetRowProperty(int32_t reserved, const CellAddress& key, const void* bytes) override;
  EErrorValue GetRowProperty(int32_t reserved, const CellAddress& key, void* buffer) override;

  void ClearValue(const CellAddress& address, bool unlink,
                  IFormulaUnlinkObserver* observer) override;
  double GetNumber(const CellAddress& address) override;
  void SetNumber(const CellAddress& address, double value, uint32_t kind, bool unlink) override;
  int64_t GetInteger(const CellAddress& address) override;
  void SetInteger(const CellAddress& address, int64_t value, bool unlink) override;
  std::u16string GetText(const CellAddress& address) override;
  void SetText(const CellAddress& address, std::u16string_view text, bool unlink,
               bool textKind) override;
  void SetFormula(const CellAddress& address, std::u16string_view text) override;
  // SetFormula with the text's TextHash already worked out (on any thread, ahead of the write).
  // Answers the id of the formula entry the cell now holds (never 0), as FormulaIdOf would.
  int32_t SetFormula(const CellAddress& address, std::u16string_view text, uint32_t textHash);
  EErrorValue GetErrorCode(const CellAddress& address) override;
  void SetError(const CellAddress& address, EErrorValue code) override;
  RefPtr<IFormula> GetFormula(const CellAddress& address) override;
  RefPtr<IString> GetStringData(const CellAddress& address) override;
  uint32_t GetValueType(const CellAddress& address) override;
  // One read of the cell for evaluation: its kind when it has a value (else 0), with the integer
  // of kind 2 or the number of kinds 3 to 7 exactly as GetInteger / GetNumber give them.
  uint32_t ReadValue(const CellAddress& address, double& number, int64_t& integer);
  void MarkForCalculation(const CellAddress& address) override;
  bool HasFormula(const CellAddress& address) override;
  // The id of the cell's formula entry, 0 when it has none: HasFormula and GetFormula in one
  // record read, with no reference taken on the entry.
  int32_t FormulaIdOf(const CellAddress& address);
  bool HasValue(const CellAddress& address) override;
  bool IsError(const CellAddress& address) override;
  bool NeedsCalculation(const CellAddress& address) override;
  void LinkFormulaCell(IFormula* entry, const CellAddress& address) override;
  void UnlinkFormulaCell(IFormula* entry, const CellAddress& address) override;

  RefPtr<IRangeSet> GetAttributes(const CellAddress& address) override;
  int32_t GetAttributeSetId(const CellAddress& address) override;
  void SetAttributeSetId(const CellAddress& address, int32_t id) override;
  void AddAttribute(const CellAddress& address, CellReference reference) override;
  void RemoveAttribute(const CellAddress& address, CellReference reference) override;
  bool HasAttributes(const CellAddress& address) override;
  std::u16string GetCellFormat(const CellAddress& address) override;
  std::u16string GetFormattedText(const CellAddress& address) override;
  // A record's value as its format code shows it (FormatCellValue, serialised on the
  // formatters); for records that are not the memory handler's own, such as a snapshot's.
  std::u16string FormatRecord(const CellRecord& record, std::u16string_view code);
  RefPtr<ICellData> GetCellData(const CellAddress& address) override;
  RefPtr<ICellDataIterator> CreateCellDataIterator(const CellRange& range) override;
  RefPtr<IFormulaIterator> CreateFormulaIterator() override;
  int32_t CreateSelection() override;
  int32_t CreateSelectionReuse(int32_t areaSetId) override;
  int32_t GetSelectionCount() override;
  RefPtr<ISelectionData> GetSelection(int32_t id) override;
  RangeList GetSelectionRanges(int32_t id) override;
  RefPtr<ISelectionDataIterator> CreateSelectionIterator() override;
  RefPtr<ISelectionBackup> CreateSelectionBackup() override;
  RefPtr<IRangeSet> ParseRangeSet(std::u16string_view text, const CellAddress& base,
                                  bool bracketForm) override;
  void AddAttributeDataToRanges(const RangeList& ranges, std::u16string_view name, int32_t size,
                                const void* bytes) override;
  void AddAttributeToRanges(const RangeList& ranges, std::u16string_view name,
                            std::u16string_view text) override;
  void RemoveAttributeFromRanges(const RangeList& ranges, std::u16string_view name) override;
  RefPtr<IAttributeIterator> CreateAttributeIterator() override;
  std::vector<RefPtr<IAttribute>> QueryAttribute(const RangeList& ranges,
                                                 std::u16string_view name) override;
  void ReplaceAttributeOnRanges(const RangeList& ranges, std::u16string_view name,
                                const CellOffset& offset,
                                const std::vector<RefPtr<IAttribute>>& attributes) override;
  RangeList ResolveRanges(const RangeList& ranges) override;
  RefPtr<ICellBlockIterator> CreateCellBlockIterator(const RangeList& ranges) override;
  RefPtr<IAreaSetIterator> CreateAreaSetIterator(const RangeList& ranges) override;
  CellRange ResolveRange(const CellRange& range, bool byUsedColumns, bool byUsedRows) override;
  // Row bands that meet the ranges (for data backups).
  RefPtr<IRowPropBlockIterator> CreateRowPropBlockIterator(const RangeList& ranges);
  // The range-set, selection and named-attribute tables.
  CSetTables& Sets() { return sets_; }

  bool TestDocumentFlag(int32_t mask) override { return (documentFlags_ & mask) != 0; }
  void SetDocumentFlag(int32_t mask, bool on) override {
    documentFlags_ = on ? (documentFlags_ | mask) : (documentFlags_ & ~mask);
  }

  int32_t GetSheetCount() override;
  std::u16string GetSheetName(int32_t index) override;
  int32_t GetSheetIndex(std::u16string_view name) override;
  void SetSheetName(int32_t index, std::u16string_view name) override;
  void InsertSheets(int32_t first, int32_t count) override;
  void DeleteSheets(int32_t first, int32_t count) override;
  void MoveSheets(int32_t first, int32_t count, int32_t target) override;
  std::pair<int32_t, int32_t> GetBandSizes() override;
  SheetSize GetSheetSize(int32_t sheet) override;
  int32_t GetLastUsedRow(int32_t sheet, int32_t firstColumn, int32_t lastColumn) override;
  int32_t GetLastUsedColumn(int32_t sheet, int32_t firstRow, int32_t lastRow) override;

  bool IsModified() override { return modified_.load(std::memory_order_relaxed); }
  void SetModified(bool modified) override { modified_.store(modified, std::memory_order_relaxed); }

  // ---- string heap (interned texts and byte values)
  // Each Add hands out one reference for the caller; Release returns it (0 and unknown ids are
  // ignored). Texts of any length are kept intact.
  int32_t AddString(std::u16string_view text);
  // AddString with the text's TextHash given.
  int32_t AddString(std::u16string_view text, uint32_t textHash);
  int32_t AddBytes(int32_t length, const void* bytes);
  void ReleaseString(int32_t id);
  // Empty for 0, unknown ids, holes and byte values.
  std::u16string ReadString(int32_t id);
  // For a byte value: its size and (with a buffer of at least that size) its bytes; false for a
  // text, 0, unknown ids and holes.
  bool ReadBytes(int32_t id, int32_t* size, void* buffer);
  // The id of an interned value without taking a reference; -1 when not interned.
  int32_t FindStringId(std::u16string_view text);
  int32_t FindBytesId(int32_t length, const void* bytes);
  // The string of an id with one reference, or null.
  RefPtr<CStringData> GetString(int32_t id);
  int32_t GetStringTableSize() const { return static_cast<int32_t>(strings_.size()); }
  int32_t GetStringBlockCount() const { return static_cast<int32_t>(stringBlocks_.size()); }
  int32_t GetFreeSlotHead() const { return freeSlotHead_; }
  // The free-slot list as {position, size} pairs, in list order (diagnostics and tests).
  std::vector<std::pair<int32_t, int32_t>> GetFreeSlots();
  // Slots are found through an index of the free-slot list; with `walk` set they are found by
  // walking the list itself instead (the reference the index must agree with; tests).
  void SetFreeSlotWalk(bool walk);
  static uint32_t StringHash(const void* bytes, size_t n);
  // The hash a text is interned under: StringHash of its UTF-16 bytes. Pure, so any thread may
  // work it out ahead of the write.
  static uint32_t TextHash(std::u16string_view text) {
    return StringHash(text.data(), text.size() * sizeof(char16_t));
  }

  // ---- formula entries
  // The entry of a text's string id, with one reference for the caller; takes over the caller's
  // text reference when it creates the entry and drops it otherwise.
  int32_t FindOrCreateFormula(int32_t textId);
  RefPtr<CFormulaData> GetFormulaEntry(int32_t id);
  void ReleaseFormula(int32_t id);
  int32_t GetFormulaTableSize() const { return static_cast<int32_t>(formulas_.size()); }

  // ---- area sets (interned range lists; two lists match when they have as many ranges and the
  // same ranges both ways)
  int32_t FindOrCreateAreaSet(const RangeList& list, bool sort);
  // The id of a set holding `id`'s ranges and `list`; id itself when it already covers the list.
  // A new id replaces the caller's reference to the old set.
  int32_t UnionAreaSet(int32_t id, const RangeList& list, bool sort);
  // The id of `id`'s ranges minus `list`, 0 when nothing is left; releases the caller's reference
  // to the old set.
  int32_t SubtractAreaSet(int32_t id, const RangeList& list, bool sort);
  RefPtr<CAreaSetData> GetAreaSet(int32_t id);
  void ReleaseAreaSet(int32_t id);
  int32_t GetAreaSetTableSize() const { return static_cast<int32_t>(areaSets_.size()); }

  // ---- cell-record fields; each writer takes the store mutex on its own and writes only its
  // bits (nothing when the record cannot be reached).
  void WriteStringPayload(const CellAddress& address, int32_t id, bool setTextKind);
  void WriteFlags(const CellAddress& address, uint32_t flags);
  void WriteValueKind(const CellAddress& address, uint32_t kind);
  void WriteFormulaId(const CellAddress& address, int32_t id);
  void WriteAttributeSetId(const CellAddress& address, int32_t id);
  // The whole record; an empty record when the cell has no block.
  CellRecord ReadRecord(const CellAddress& address);
  int32_t ReadStringId(const CellAddress& address) { return ReadRecord(address).StringId(); }
  uint32_t ReadFlags(const CellAddress& address) { return ReadRecord(address).Flags(); }
  int32_t ReadFormulaId(const CellAddress& address) { return ReadRecord(address).FormulaId(); }
  int32_t ReadAttributeSetId(const CellAddress& address) {
    return ReadRecord(address).AttributeSetId();
  }
  static uint32_t ReadRecordFlags(const unsigned char* record) {
    return LoadRecord(record).Flags();
  }
  // Drops a cell's formula link (with unlinking) and string before its value is replaced.
  void PrepareCellForWrite(const CellAddress& address, bool unlink,
                           IFormulaUnlinkObserver* observer);

  // ---- structural edits (memory_handler_edits.cpp); the change manager's worker only, with the
  // references inside formulas adjusted by the caller. Mode 1: rows, cells shifted down or up;
  // mode 0: columns, cells shifted right or left. Argument combinations that the operations
  // reject throw XOVM 0xA0048210 before anything changes.
  void InsertRowsOrColumns(int32_t mode, const CellRange& range);
  void DeleteRowsOrColumns(int32_t mode, const CellRange& range);
  // The ranges' cells inside the sheet's extent: with clearValues their values are cleared,
  // otherwise only their string and formula links are dropped.
  void ClearRange(const CellRange& range, bool clearValues, IFormulaUnlinkObserver* observer);
  // The row count of a deletion resolved against the last used row (0: nothing to delete).
  CellRange ClampRowsToUsed(const CellRange& range);
  // Writes one source column block (frozen from this handler) into place (`offset` is a
  // {sheet, column, row} difference, its sheet unused): column
  // target.column + offset.column, rows as the cell store's WriteBlockIntoRange. The written
  // cells take this handler's references for their texts and formula entries.
  void MoveCells(const CellAddress& target, const SheetSize& size, const CellAddress& offset,
                 const CellRange& sourceRange, CCellBlock* block);
  // As MoveCells for a block of `source` (another handler): the texts of the copied range are
  // interned here, and the source's formula ids and per-cell attribute sets are never carried
  // (those ids mean other objects here); formulas go through `paste` when given.
  void CopyCells(CMemoryHandler& source, IPasteFormulaCallback* paste, const CellAddress& target,
                 const SheetSize& size, const CellAddress& offset, const CellRange& sourceRange,
                 const CellRange& copiedRange, CCellBlock* block);

  // ---- parts and locks for the other store operations
  CMemoryHandlerCellStore& CellStore() { return *cellStore_; }
  QueuingMutex& StoreMutex() { return storeMutex_; }
  std::recursive_mutex& AreaSetMutex() { return areaSetMutex_; }
  std::recursive_mutex& AttributeMutex() { return attributeMutex_; }
  const CellFormatters& Formatters() const { return formatters_; }
  // A lookup of sheet indexes by name for CellReference::ParseA1.
  SheetIndexLookup SheetLookup();

  // Empties every store (strings, formulas, area sets, journal records, sheets, string blocks).
  void ResetStores();

  // ---- backing storage (storage_io.cpp; the calculator program never sets one)
  // Called by the host while no change is applied. Failures throw XOVM 0xA0048210.
  void SetStorage(RefPtr<IBackingStorage> storage) { storage_ = std::move(storage); }
  // Replaces the content by the committed full content. A damaged store is refused with its
  // reason and leaves the memory handler empty.
  EErrorValue InitFromStorage();
  // Lists the committed journal records of the background writer first in GetActionData (in
  // place of those an earlier call listed); the writer never writes them again.
  EErrorValue ResetContent();
  void BeginStorageUpdate();
  void EndStorageUpdate();
  // Writes the whole content to the pending state; on a failed write the pending state is
  // dropped and the committed one stays as it was.
  void WriteContent(int32_t unused = 0);
  // With `commit`, makes the pending writes permanent (false when the storage refused: then
  // they are dropped and the document stays modified); without, drops them. Journal records and
  // string blocks that writer passes put in a dropped pending state are queued again.
  bool Save(bool commit);
  // One pass of the background writer: journal records and changed string blocks go to the
  // journal stream, all of a pass's records in one write. False when nothing was pending (no
  // stream is touched) or the storage refused a write (the queues are kept for the next pass).
  bool WriterPass();
  // Runs WriterPass every `pause` until StopWriterThread or destruction.
  void StartWriterThread(std::chrono::milliseconds pause);
  void StopWriterThread();
  // Queues a journal record for the background writer (GetActionData lists it until written).
  void QueueActionData(RefPtr<IActionData> record);
  // The records of the committed journal, as ResetContent would list them, read and checked
  // without changing anything; a damaged journal throws XOVM 0xA0048210.
  std::vector<RefPtr<IActionData>> ReadStoredJournal();
  // Drops the records that ResetContent listed; records queued for the writer stay.
  void DropLoadedActionData();
  bool HasStorage() const { return storage_ != nullptr; }
  int32_t GetDirtyStringBlockCount();

  // Called by the dying objects only.
  void FreeString(int32_t id);
  void DropFormulaSlot(int32_t id, int32_t textId);
  void DropAreaSetSlot(int32_t id, const RangeList& ranges);

 private:
  void PrepareCellForDelete(const CellAddress& address) override {
    PrepareCellForWrite(address, true, nullptr);
  }
  void MarkModified() { SetModified(true); }
  int32_t Intern(bool isText, const void* bytes, int32_t n, uint32_t hash);
  int32_t FindInterned(bool isText, const void* bytes, int32_t n, uint32_t hash, int32_t* zeroSlot);
  int32_t AllocateSlot(int32_t need);
  void FreeSlot(int32_t position, int32_t size);
  int32_t AllocateSlotByIndex(int32_t need);
  void FreeSlotByIndex(int32_t position, int32_t size);
  int32_t AllocateSlotByWalk(int32_t need);
  void FreeSlotByWalk(int32_t position, int32_t size);
  int32_t AllocateSlotInNewBlock(int32_t need);
  int32_t NextFreeSlot(int32_t position);
  void SetNextFreeSlot(int32_t previous, int32_t next);
  // The free slot at `position` grows by `by` bytes (a freed neighbour joins it); its new size.
  int32_t GrowFreeSlot(int32_t position, int32_t by);
  // The slot at `position` becomes a free slot of `size` bytes at the front of the list.
  void PushFreeSlot(int32_t position, int32_t size);
  void RebuildFreeSlotIndex();
  CStringBlock* BlockForRead(int32_t position);
  CStringBlock* BlockForWrite(int32_t position);
  unsigned char* SlotAddress(CStringBlock* block, int32_t position);
  void MarkStringBlockDirty(CStringBlock* block, int32_t number);
  // Drops the storage's pending state and queues again what writer passes had put in it.
  void DiscardPendingWrites();
  template <class F>
  void UpdateRecord(const CellAddress& address, F&& change);
  void RemoveCellFromFormula(int32_t formulaId, const CellAddress& address, const char16_t* error);

  friend class CStorageLoader;
  friend class CStorageWriter;
  RefPtr<IBackingStorage> storage_;
  // Serialises every use of storage_ (host calls and writer passes); taken before any other lock.
  std::mutex storageMutex_;
  std::jthread writerThread_;
  // What writer passes wrote since the last commit (under the store mutex).
  std::vector<RefPtr<IActionData>> journalUncommitted_;
  std::vector<int32_t> journalUncommittedBlocks_;
  // Leading entries of actionRecords_ read from the committed journal: listed, never rewritten.
  size_t journalLoaded_ = 0;

  int32_t documentFlags_ = 0;
  int32_t storedColumnBandWidth_ = 1;
  int32_t storedRowBandHeight_ = 1000;

  std::deque<CFormulaData*> formulas_;
  boost::unordered_flat_map<int32_t, int32_t> formulaByText_;  // text string id -> formula id
  std::set<int32_t> formulaHoles_;                             // table positions of holes

  std::deque<CAreaSetData*> areaSets_;
  std::unordered_multimap<uint64_t, int32_t> areaSetIndex_;  // range-set hash -> id
  std::set<int32_t> areaSetHoles_;
  std::recursive_mutex areaSetMutex_;

  std::deque<CStringData*> strings_;
  boost::unordered_flat_map<uint32_t, std::vector<int32_t>> stringIndex_;  // hash -> ids
  std::deque<int32_t> freeStringIds_;

  std::recursive_mutex attributeMutex_;
  RefPtr<CMemoryHandlerCellStore> cellStore_;

  std::vector<RefPtr<CStringBlock>> stringBlocks_;  // by block number
  int32_t freeSlotHead_ = -1;
  CFreeSlotIndex freeSlots_;  // mirrors the list from freeSlotHead_; stale while walking
  bool walkFreeSlots_ = false;
  std::deque<std::pair<RefPtr<CStringBlock>, int32_t>> dirtyStringBlocks_;
  std::vector<RefPtr<IActionData>> actionRecords_;

  base::ISpreadsheetHeap* heap1_ = nullptr;
  base::ISpreadsheetHeap* heap2_ = nullptr;
  QueuingMutex storeMutex_;
  CellFormatters formatters_;
  std::mutex formatterMutex_;  // every use of formatters_; taken while no other lock is held
  std::atomic<bool> modified_{false};
  CSetTables sets_{*this};  // last: goes first, while the stores it uses still exist
};

}  // namespace sheet::storage
