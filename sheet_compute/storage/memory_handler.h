// IMemoryHandler / CMemoryHandler: the engine's only data store.
//
// CMemoryHandler is a thin face over parts that each own one job and their own fields:
//   CStringHeap       interned texts and byte values (string_heap.h, string_slots.h)
//   CFormulaTable     formula entries, one per distinct formula text (formula_table.h)
//   CAreaSetTable     interned range lists (area_set_table.h)
//   CSetTables        range sets, per-cell attribute sets, selections, named attributes
//                     (set_tables.h: CRangeSetTable, CSelectionTable, CAttributeTable)
//   CCellValues       the cell store, record fields, values and formula links (cell_values.h)
//   CStructuralEdits  rows, columns, ranges, sheets inserted, deleted, moved (structural_edits.h)
//   CActionJournal    journal records (journal_record_table.h)
//   CContentStorage   load, save and the background writer (content_storage.h)
// The face implements the interface slots by forwarding; reads of cells are inline. The engine
// reaches everything else (records, structural edits, the backing storage, ...) through the
// parts' accessors (Values(), Edits(), Storage(), ...), which are inline too.
//
// Ids: 1-based, 0 = none. Every holder of an id owns one reference to the object behind it
// (a text cell its string, a formula cell its entry, an entry its text and its cell list). An
// operation that hands out an id hands out that reference; the holder returns it with the
// matching release. Lookups by id answer null for 0, ids beyond the table and holes.
//
// Threads: every write runs on one writer thread (the change manager's worker); other threads
// read only while the writer is held off (the consistency guard). Locks, in order: the storage
// mutex (content_storage.h), the attribute mutex (CAttributeTable) before the area-set mutex
// (CAreaSetTable); the store mutex (StoreShared: FIFO, not recursive) is taken for each single
// record-field write and heap-link step and never held while another is taken; the formatter
// mutex likewise.
//
// Failures: internal inconsistencies throw XOVM 0xA0048210 with a fixed message; reads never
// throw for a missing block, string or entry and give the defaults instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error_value.h"
#include "base/heap.h"
#include "base/reference_count.h"
#include "storage/areas/area_set_table.h"
#include "storage/backing/backing_storage.h"
#include "storage/cells/cell_formatters.h"
#include "storage/cells/cell_record.h"
#include "storage/cells/cell_store.h"
#include "storage/cells/cell_values.h"
#include "storage/cells/formula_table.h"
#include "storage/common/borrowed_heap.h"
#include "storage/common/document_holders.h"
#include "storage/common/store_shared.h"
#include "storage/common/stored_objects.h"
#include "storage/edits/structural_edits.h"
#include "storage/persistence/content_parts.h"
#include "storage/persistence/content_storage.h"
#include "storage/persistence/journal_record_table.h"
#include "storage/references/cell_range.h"
#include "storage/references/cell_reference.h"
#include "storage/sets/selection_backup.h"
#include "storage/sets/set_tables.h"
#include "storage/strings/string_heap.h"

namespace sheet::storage {

using base::EErrorValue;

class IMemoryHandler : public base::IReferenceCount {
 public:
  // ---- the optional backing storage (content_storage.h); NoTarget / nothing without one
  virtual base::CSpreadsheetThread* StartWriterThread() = 0;
  virtual EErrorValue InitFromStorage() = 0;
  virtual void BeginStorageUpdate() = 0;
  virtual void ResetContent() = 0;
  virtual void WriteContent(int32_t ignored) = 0;
  virtual void Save(bool commit) = 0;
  virtual void EndStorageUpdate() = 0;

  // ---- journal records
  // A new record whose payload starts with the 4 bytes of `actionType`; not kept in the table.
  virtual RefPtr<IActionData> AddActionData(int32_t actionType) = 0;
  virtual int32_t GetActionDataCount() = 0;
  virtual RefPtr<IActionData> GetActionData(int32_t index) = 0;
  virtual void ClearActionData() = 0;
  // Keeps a finished record that an action made (AddActionData, then its fields appended) for
  // the stored journal: queued for the writer when a backing storage is set, its place in the
  // queue order returned, else dropped (-1). With `anchor` (a place returned before) the record
  // ends with the int32 count of records from that one to it (0: that one may not be stored).
  virtual int64_t KeepActionData(RefPtr<IActionData> record, int64_t anchor = -1) = 0;
  // Whether the record kept at `place` (KeepActionData's answer) surely joins the journal that
  // records kept now join: no full write begun, storage switched or load since.
  virtual bool HoldsActionData(int64_t place) const = 0;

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

class CMemoryHandler : public base::CReferenceCountImpl<IMemoryHandler> {
 public:
  static constexpr int32_t kStringBlockSize = CStringBlock::kSize;

  // `formatters` makes the number and date formatters; it may be empty (then none are held and
  // formatted texts of numbers are empty).
  explicit CMemoryHandler(const FormatterFactory& formatters = {});
  ~CMemoryHandler() override;
  CMemoryHandler(const CMemoryHandler&) = delete;
  CMemoryHandler& operator=(const CMemoryHandler&) = delete;

  // Creates the cell store. heap1 gives memory for new blocks, heap2 for blocks read from a
  // storage; neither is owned. Both are used until ReturnHeaps, which must come before they go.
  void Init(base::ISpreadsheetHeap* heap1, base::ISpreadsheetHeap* heap2);
  // Moves every block still alive into memory of the memory handler's own and stops using the
  // heaps given to Init (borrowed_heap.h): called when the engine is released, with the worker
  // stopped, so that what outlives the engine (a selected-data view) does not need its heaps.
  void ReturnHeaps();

  // ---- the parts
  StoreShared& Shared() { return shared_; }
  CStringHeap& Strings() { return strings_; }
  CFormulaTable& Formulas() { return formulas_; }
  CAreaSetTable& AreaSets() { return areaSets_; }
  CSetTables& Sets() { return sets_; }
  CCellValues& Values() { return cells_; }
  CStructuralEdits& Edits() { return edits_; }
  CActionJournal& Journal() { return journal_; }
  CContentStorage& Storage() { return storage_; }
  // The backups that hold data of the document; a load detaches them (document_holders.h).
  CDocumentHolders& Holders() { return holders_; }
  CMemoryHandlerCellStore& CellStore() { return cells_.Store(); }
  const CellFormatters& Formatters() const { return formatters_.Get(); }

  // ---- IMemoryHandler: the backing storage (CContentStorage)
  base::CSpreadsheetThread* StartWriterThread() override { return storage_.StartWriterThread(); }
  EErrorValue InitFromStorage() override {
    return storage_.HasStorage() ? storage_.InitFromStorage() : base::NoTarget;
  }
  void BeginStorageUpdate() override { storage_.BeginStorageUpdate(); }
  void ResetContent() override {
    if (storage_.HasStorage()) storage_.ResetContent();
  }
  void WriteContent(int32_t) override {
    if (storage_.HasStorage()) storage_.WriteContent();
  }
  void Save(bool commit) override { storage_.Save(commit); }
  void EndStorageUpdate() override { storage_.EndStorageUpdate(); }

  // ---- IMemoryHandler: journal records and row properties
  RefPtr<IActionData> AddActionData(int32_t actionType) override {
    return journal_.AddActionData(actionType);
  }
  int32_t GetActionDataCount() override { return journal_.GetActionDataCount(); }
  RefPtr<IActionData> GetActionData(int32_t index) override {
    return journal_.GetActionData(index);
  }
  void ClearActionData() override { journal_.ClearActionData(); }
  int64_t KeepActionData(RefPtr<IActionData> record, int64_t anchor = -1) override {
    return storage_.KeepActionData(std::move(record), anchor);
  }
  bool HoldsActionData(int64_t place) const override { return storage_.HoldsActionData(place); }
  EErrorValue DefineRowProperty(int32_t, int32_t sheet, int32_t kind, int32_t size) override {
    return cells_.DefineRowProperty(sheet, kind, size);
  }
  EErrorValue SetRowProperty(int32_t, const CellAddress& key, const void* bytes) override {
    return cells_.SetRowProperty(key, bytes);
  }
  EErrorValue GetRowProperty(int32_t, const CellAddress& key, void* buffer) override {
    return cells_.GetRowProperty(key, buffer);
  }

  // ---- IMemoryHandler: values (CCellValues)
  void ClearValue(const CellAddress& address, bool unlink,
                  IFormulaUnlinkObserver* observer) override {
    cells_.ClearValue(address, unlink, observer);
  }
  double GetNumber(const CellAddress& address) override { return cells_.GetNumber(address); }
  void SetNumber(const CellAddress& address, double value, uint32_t kind, bool unlink) override {
    cells_.SetNumber(address, value, kind, unlink);
  }
  int64_t GetInteger(const CellAddress& address) override { return cells_.GetInteger(address); }
  void SetInteger(const CellAddress& address, int64_t value, bool unlink) override {
    cells_.SetInteger(address, value, unlink);
  }
  std::u16string GetText(const CellAddress& address) override { return cells_.GetText(address); }
  // The kind is written together with the payload whatever `textKind` says.
  void SetText(const CellAddress& address, std::u16string_view text, bool unlink,
               bool /*textKind*/) override {
    cells_.SetText(address, text, unlink);
  }
  void SetFormula(const CellAddress& address, std::u16string_view text) override {
    cells_.SetFormula(address, text, CStringHeap::TextHash(text));
  }
  EErrorValue GetErrorCode(const CellAddress& address) override {
    return cells_.GetErrorCode(address);
  }
  void SetError(const CellAddress& address, EErrorValue code) override {
    cells_.SetError(address, code);
  }
  RefPtr<IFormula> GetFormula(const CellAddress& address) override {
    return cells_.GetFormula(address);
  }
  RefPtr<IString> GetStringData(const CellAddress& address) override {
    return cells_.GetStringData(address);
  }
  uint32_t GetValueType(const CellAddress& address) override {
    return cells_.ReadRecord(address).Kind();
  }
  void MarkForCalculation(const CellAddress& address) override {
    cells_.MarkForCalculation(address);
  }
  bool HasFormula(const CellAddress& address) override {
    return RecordHasFormula(cells_.ReadRecord(address));
  }
  bool HasValue(const CellAddress& address) override {
    return RecordHasValue(cells_.ReadRecord(address));
  }
  bool IsError(const CellAddress& address) override {
    return RecordIsError(cells_.ReadRecord(address));
  }
  bool NeedsCalculation(const CellAddress& address) override {
    return RecordNeedsCalculation(cells_.ReadRecord(address));
  }
  void LinkFormulaCell(IFormula* entry, const CellAddress& address) override {
    cells_.LinkFormulaCell(entry, address);
  }
  void UnlinkFormulaCell(IFormula* entry, const CellAddress& address) override {
    cells_.UnlinkFormulaCell(entry, address);
  }

  // ---- IMemoryHandler: attribute sets, cell objects and walks (CSetTables, cell_iterators.h)
  RefPtr<IRangeSet> GetAttributes(const CellAddress& address) override {
    return sets_.RangeSets().GetAttributes(address);
  }
  int32_t GetAttributeSetId(const CellAddress& address) override {
    return sets_.RangeSets().GetAttributeSetId(address);
  }
  void SetAttributeSetId(const CellAddress& address, int32_t id) override {
    sets_.RangeSets().SetAttributeSetId(address, id);
  }
  void AddAttribute(const CellAddress& address, CellReference reference) override {
    sets_.RangeSets().AddAttribute(address, reference);
  }
  void RemoveAttribute(const CellAddress& address, CellReference reference) override {
    sets_.RangeSets().RemoveAttribute(address, reference);
  }
  bool HasAttributes(const CellAddress& address) override {
    return sets_.RangeSets().HasAttributes(address);
  }
  std::u16string GetCellFormat(const CellAddress& address) override {
    return sets_.Attributes().GetCellFormat(address);
  }
  std::u16string GetFormattedText(const CellAddress& address) override;
  // A record's value as its format code shows it (FormatCellValue, serialised on the
  // formatters); for records that are not the memory handler's own, such as a snapshot's.
  std::u16string FormatRecord(const CellRecord& record, std::u16string_view code) {
    return formatters_.Format(record, code);
  }
  RefPtr<ICellData> GetCellData(const CellAddress& address) override;
  RefPtr<ICellDataIterator> CreateCellDataIterator(const CellRange& range) override;
  RefPtr<IFormulaIterator> CreateFormulaIterator() override;

  // ---- IMemoryHandler: selections, range sets and named attributes (CSetTables)
  int32_t CreateSelection() override { return sets_.Selections().CreateSelection(); }
  int32_t CreateSelectionReuse(int32_t areaSetId) override {
    return sets_.Selections().CreateSelectionReuse(areaSetId);
  }
  int32_t GetSelectionCount() override { return sets_.Selections().GetSelectionCount(); }
  RefPtr<ISelectionData> GetSelection(int32_t id) override {
    return sets_.Selections().GetSelection(id);
  }
  RangeList GetSelectionRanges(int32_t id) override {
    return sets_.Selections().GetSelectionRanges(id);
  }
  RefPtr<ISelectionDataIterator> CreateSelectionIterator() override {
    return sets_.Selections().CreateSelectionIterator();
  }
  RefPtr<ISelectionBackup> CreateSelectionBackup() override;
  RefPtr<IRangeSet> ParseRangeSet(std::u16string_view text, const CellAddress& base,
                                  bool bracketForm) override {
    return sets_.RangeSets().ParseRangeSet(text, base, bracketForm);
  }
  void AddAttributeDataToRanges(const RangeList& ranges, std::u16string_view name, int32_t size,
                                const void* bytes) override {
    sets_.Attributes().AddAttributeDataToRanges(ranges, name, size, bytes);
  }
  void AddAttributeToRanges(const RangeList& ranges, std::u16string_view name,
                            std::u16string_view text) override {
    sets_.Attributes().AddAttributeToRanges(ranges, name, text);
  }
  void RemoveAttributeFromRanges(const RangeList& ranges, std::u16string_view name) override {
    sets_.Attributes().RemoveAttributeFromRanges(ranges, name);
  }
  RefPtr<IAttributeIterator> CreateAttributeIterator() override {
    return sets_.Attributes().CreateAttributeIterator();
  }
  std::vector<RefPtr<IAttribute>> QueryAttribute(const RangeList& ranges,
                                                 std::u16string_view name) override {
    return sets_.Attributes().QueryAttribute(ranges, name);
  }
  void ReplaceAttributeOnRanges(const RangeList& ranges, std::u16string_view name,
                                const CellOffset& offset,
                                const std::vector<RefPtr<IAttribute>>& attributes) override {
    sets_.Attributes().ReplaceAttributeOnRanges(ranges, name, offset, attributes);
  }

  // ---- IMemoryHandler: open extents and walks over range lists (range_resolution.h)
  RangeList ResolveRanges(const RangeList& ranges) override;
  RefPtr<ICellBlockIterator> CreateCellBlockIterator(const RangeList& ranges) override;
  RefPtr<IAreaSetIterator> CreateAreaSetIterator(const RangeList& ranges) override;
  CellRange ResolveRange(const CellRange& range, bool byUsedColumns, bool byUsedRows) override;
  // Row bands that meet the ranges (for data backups).
  RefPtr<IRowPropBlockIterator> CreateRowPropBlockIterator(const RangeList& ranges);

  // ---- IMemoryHandler: document flags
  bool TestDocumentFlag(int32_t mask) override { return (documentFlags_ & mask) != 0; }
  void SetDocumentFlag(int32_t mask, bool on) override {
    documentFlags_ = on ? (documentFlags_ | mask) : (documentFlags_ & ~mask);
  }
  int32_t GetDocumentFlags() const { return documentFlags_; }
  void SetDocumentFlags(int32_t flags) { documentFlags_ = flags; }

  // ---- IMemoryHandler: sheets (the cell store; changes through CStructuralEdits)
  int32_t GetSheetCount() override { return cells_.Store().GetSheetCount(); }
  std::u16string GetSheetName(int32_t index) override { return cells_.Store().GetSheetName(index); }
  int32_t GetSheetIndex(std::u16string_view name) override {
    return cells_.Store().GetSheetIndex(name);
  }
  void SetSheetName(int32_t index, std::u16string_view name) override {
    edits_.SetSheetName(index, name);
  }
  void InsertSheets(int32_t first, int32_t count) override { edits_.InsertSheets(first, count); }
  void DeleteSheets(int32_t first, int32_t count) override { edits_.DeleteSheets(first, count); }
  void MoveSheets(int32_t first, int32_t count, int32_t target) override {
    edits_.MoveSheets(first, count, target);
  }
  std::pair<int32_t, int32_t> GetBandSizes() override { return cells_.Store().GetBandSizes(); }
  SheetSize GetSheetSize(int32_t sheet) override { return cells_.Store().GetSheetSize(sheet); }
  int32_t GetLastUsedRow(int32_t sheet, int32_t firstColumn, int32_t lastColumn) override {
    return cells_.Store().GetLastUsedRow(sheet, firstColumn, lastColumn);
  }
  int32_t GetLastUsedColumn(int32_t sheet, int32_t firstRow, int32_t lastRow) override {
    return cells_.Store().GetLastUsedColumn(sheet, firstRow, lastRow);
  }
  // A lookup of sheet indexes by name for CellReference::ParseA1.
  SheetIndexLookup SheetLookup();

  // ---- IMemoryHandler: modified flag
  bool IsModified() override { return shared_.modified.load(std::memory_order_relaxed); }
  void SetModified(bool modified) override {
    shared_.modified.store(modified, std::memory_order_relaxed);
  }

  // Empties every store (strings, formulas, area sets, journal records, sheets, string blocks),
  // after detaching every backup that still holds data of them.
  void ResetStores() { Parts().ResetStores(); }

 private:
  ContentParts Parts() {
    return {shared_, holders_, strings_, formulas_, areaSets_,
            cells_,  journal_, sets_,    edits_,    documentFlags_};
  }

  int32_t documentFlags_ = 0;
  // The heaps given to Init, first among the parts: every block goes before them.
  CBorrowedHeap heap1_;
  CBorrowedHeap heap2_;
  StoreShared shared_;
  CDocumentHolders holders_;
  CStringHeap strings_{shared_};
  CFormulaTable formulas_{shared_, strings_, areaSets_};
  CAreaSetTable areaSets_{shared_};
  CCellValues cells_{shared_, strings_, formulas_};
  CActionJournal journal_{shared_};
  CSharedFormatters formatters_;
  CSetTables sets_{shared_, strings_, areaSets_,
                   cells_};  // after the stores it uses: goes before them
  CStructuralEdits edits_{shared_, cells_, strings_, formulas_, sets_.Attributes()};
  CContentStorage storage_{Parts()};
};

}  // namespace sheet::storage
