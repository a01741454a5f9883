// CCellValues: the cell records of the memory handler and the values in them. Owns the cell
// store; reads and writes single record fields, sets and clears values, texts and formulas (a
// text's string and a formula's entry are referenced from the record), and keeps each formula
// entry's list of cells in step. Also the row-property bytes the cell store keeps per row.
//
// Record access: every write of a record field is its own step under the store mutex, so one
// value change takes it several times in a row; reads take no lock. A cell without a block
// reads as an empty record and is written nowhere.
//
// Threads: writes on the writer thread only; reads on any thread while the writer is held off.
// Broken links between records, strings and entries throw XOVM 0xA0048210.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error_value.h"
#include "base/heap.h"
#include "storage/cells/cell_record.h"
#include "storage/cells/cell_record_values.h"
#include "storage/cells/cell_store.h"
#include "storage/cells/formula_table.h"
#include "storage/common/store_shared.h"
#include "storage/strings/string_heap.h"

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

// Takes back the reference a dropped record held on its per-cell attribute set (CSetTables).
class IAttributeSetReleaser {
 public:
  virtual void ReleaseRangeSet(int32_t id) = 0;

 protected:
  ~IAttributeSetReleaser() = default;
};

class CCellValues final : private ICellStoreOwner {
 public:
  CCellValues(StoreShared& shared, CStringHeap& strings, CFormulaTable& formulas)
      : shared_(shared), strings_(strings), formulas_(formulas) {}
  CCellValues(const CCellValues&) = delete;
  CCellValues& operator=(const CCellValues&) = delete;

  // Creates the cell store: new blocks from `allocationHeap`, blocks read from a storage from
  // `loadHeap`; neither is owned.
  void CreateStore(base::ISpreadsheetHeap* loadHeap, base::ISpreadsheetHeap* allocationHeap);
  void DropStore() { cellStore_.reset(); }
  // Where the attribute sets of records dropped by deletions go back; not owned, may be null.
  void SetAttributeSetReleaser(IAttributeSetReleaser* sets) { attributeSets_ = sets; }
  CMemoryHandlerCellStore& Store() { return *cellStore_; }
  bool HasStore() const { return cellStore_ != nullptr; }

  // ---- record fields; each writer takes the store mutex on its own and writes only its bits
  // The whole record; an empty record when the cell has no block.
  CellRecord ReadRecord(const CellAddress& address) {
    CellRecord r;
    if (!cellStore_ || !cellStore_->ReadCellRecord(address, r)) return CellRecord{};
    return r;
  }
  int32_t ReadFormulaId(const CellAddress& address) { return ReadRecord(address).FormulaId(); }
  int32_t ReadAttributeSetId(const CellAddress& address) {
    return ReadRecord(address).AttributeSetId();
  }
  void WriteStringPayload(const CellAddress& address, int32_t id, bool setTextKind);
  void WriteFlags(const CellAddress& address, uint32_t flags);
  void WriteValueKind(const CellAddress& address, uint32_t kind);
  void WriteFormulaId(const CellAddress& address, int32_t id);
  void WriteAttributeSetId(const CellAddress& address, int32_t id);

  // ---- values
  // Drops a cell's formula link (with unlinking) and string before its value is replaced.
  void PrepareCellForWrite(const CellAddress& address, bool unlink,
                           IFormulaUnlinkObserver* observer);
  void ClearValue(const CellAddress& address, bool unlink, IFormulaUnlinkObserver* observer);
  double GetNumber(const CellAddress& address) { return RecordNumber(ReadRecord(address)); }
  void SetNumber(const CellAddress& address, double value, uint32_t kind, bool unlink);
  int64_t GetInteger(const CellAddress& address) { return RecordInteger(ReadRecord(address)); }
  void SetInteger(const CellAddress& address, int64_t value, bool unlink);
  std::u16string GetText(const CellAddress& address);
  void SetText(const CellAddress& address, std::u16string_view text, bool unlink);
  // `textHash` is the text's CStringHeap::TextHash, worked out on any thread ahead of the write.
  // Answers the id of the formula entry the cell now holds (never 0), as FormulaIdOf would.
  int32_t SetFormula(const CellAddress& address, std::u16string_view text, uint32_t textHash);
  void SetError(const CellAddress& address, EErrorValue code);
  EErrorValue GetErrorCode(const CellAddress& address);
  RefPtr<IFormula> GetFormula(const CellAddress& address);
  RefPtr<IString> GetStringData(const CellAddress& address);
  // One read of the cell for evaluation: its kind when it has a value (else 0), with the integer
  // of kind 2 or the number of kinds 3 to 7 exactly as GetInteger / GetNumber give them.
  uint32_t ReadValue(const CellAddress& address, double& number, int64_t& integer) {
    return RecordReadValue(ReadRecord(address), number, integer);
  }
  void MarkForCalculation(const CellAddress& address);
  // The id of the cell's live formula entry, 0 when it has none: HasFormula and GetFormula in one
  // record read, with no reference taken on the entry.
  int32_t FormulaIdOf(const CellAddress& address) {
    const int32_t id = static_cast<int32_t>(ReadRecord(address).FormulaId());
    return formulas_.EntryAt(id) == nullptr ? 0 : id;
  }
  void LinkFormulaCell(IFormula* entry, const CellAddress& address);
  void UnlinkFormulaCell(IFormula* entry, const CellAddress& address);

  // ---- row properties (the key's column is the property kind)
  EErrorValue DefineRowProperty(int32_t sheet, int32_t kind, int32_t size);
  EErrorValue SetRowProperty(const CellAddress& key, const void* bytes);
  EErrorValue GetRowProperty(const CellAddress& key, void* buffer);

 private:
  // The record goes with its band, block or sheet: all of its references go back.
  void PrepareCellForDelete(const CellAddress& address) override {
    const int32_t attributeSet = ReadAttributeSetId(address);
    PrepareCellForWrite(address, true, nullptr);
    if (attributeSet != 0 && attributeSets_ != nullptr)
      attributeSets_->ReleaseRangeSet(attributeSet);
  }
  // onSheetsOnly: an address past the last sheet is left alone (no sheet is added for it).
  template <class F>
  void UpdateRecord(const CellAddress& address, F&& change, bool onSheetsOnly = false);
  void RemoveCellFromFormula(int32_t formulaId, const CellAddress& address, const char16_t* error);

  StoreShared& shared_;
  CStringHeap& strings_;
  CFormulaTable& formulas_;
  // Record-field writes and sheet insertion under shared_.storeMutex; reads lock-free.
  RefPtr<CMemoryHandlerCellStore> cellStore_;
  IAttributeSetReleaser* attributeSets_ = nullptr;
};

}  // namespace sheet::storage
