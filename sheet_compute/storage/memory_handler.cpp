// CMemoryHandler: construction, tables, journal records, row properties, sheets and reset.
#include "storage/memory_handler.h"

#include <cstring>

namespace sheet::storage {

CMemoryHandler::CMemoryHandler(const FormatterFactory& formatters) {
  if (formatters) formatters_ = formatters();
}

CMemoryHandler::~CMemoryHandler() {
  StopWriterThread();
  ResetStores();
  formatters_ = {};
  cellStore_.reset();
}

void CMemoryHandler::Init(base::ISpreadsheetHeap* heap1, base::ISpreadsheetHeap* heap2) {
  heap1_ = heap1;
  heap2_ = heap2;
  // New blocks come from heap1; blocks read from a storage would come from heap2.
  cellStore_ =
      base::MakeRef<CMemoryHandlerCellStore>(static_cast<ICellStoreOwner*>(this), heap2, heap1);
}

SheetIndexLookup CMemoryHandler::SheetLookup() {
  return [this](std::u16string_view name) { return GetSheetIndex(name); };
}

// --------------------------------------------------------------------------- journal records

void CActionData::Append(int32_t size, const void* bytes) {
  if (size <= 0 || bytes == nullptr) return;
  const auto* p = static_cast<const unsigned char*>(bytes);
  bytes_.insert(bytes_.end(), p, p + size);
}

void CActionData::CopyTo(void* destination) const {
  if (destination != nullptr && !bytes_.empty())
    std::memcpy(destination, bytes_.data(), bytes_.size());
}

RefPtr<IActionData> CMemoryHandler::AddActionData(int32_t actionType) {
  RefPtr<IActionData> record = base::MakeRef<CActionData>();
  record->Append(sizeof actionType, &actionType);
  QueuingMutex::scoped_lock lock(storeMutex_);
  MarkModified();
  return record;
}

int32_t CMemoryHandler::GetActionDataCount() { return static_cast<int32_t>(actionRecords_.size()); }

RefPtr<IActionData> CMemoryHandler::GetActionData(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= actionRecords_.size()) return nullptr;
  return actionRecords_[index];
}

void CMemoryHandler::ClearActionData() {
  std::vector<RefPtr<IActionData>> dropped;
  {
    QueuingMutex::scoped_lock lock(storeMutex_);
    MarkModified();
    dropped.swap(actionRecords_);
    journalLoaded_ = 0;
  }
}

// ---------------------------------------------------------------------------- row properties

EErrorValue CMemoryHandler::DefineRowProperty(int32_t, int32_t sheet, int32_t kind, int32_t size) {
  cellStore_->AddRowPropertySize(sheet, kind, size);
  return base::NoError;
}

EErrorValue CMemoryHandler::SetRowProperty(int32_t, const CellAddress& key, const void* bytes) {
  QueuingMutex::scoped_lock lock(storeMutex_);
  RefPtr<CRowPropertyBlock> block = cellStore_->GetRowPropertyBlockForWrite(key);
  if (!block) return base::ErrorNA;
  const BlockMemory& memory = block->Memory();
  unsigned char* record = cellStore_->GetRowPropertyRecord(key, memory.Query());
  if (record == nullptr || bytes == nullptr) {
    memory.Notify();
    return base::InvalidArgument;
  }
  const int32_t size = cellStore_->GetRowPropertySize(key.sheet, key.column);
  if (size > 0) std::memcpy(record, bytes, static_cast<size_t>(size));
  memory.Notify();
  return base::NoError;
}

EErrorValue CMemoryHandler::GetRowProperty(int32_t, const CellAddress& key, void* buffer) {
  RefPtr<CRowPropertyBlock> block = cellStore_->GetRowPropertyBlock(key);
  if (!block) return base::EmptyCell;
  if (buffer == nullptr) return base::InvalidArgument;
  const BlockMemory& memory = block->Memory();
  const unsigned char* record = cellStore_->GetRowPropertyRecord(key, memory.Query());
  const int32_t size = cellStore_->GetRowPropertySize(key.sheet, key.column);
  if (record != nullptr && size > 0) std::memcpy(buffer, record, static_cast<size_t>(size));
  memory.Notify();
  return record == nullptr ? base::InvalidArgument : base::NoError;
}

// ------------------------------------------------------------------------------------ sheets

int32_t CMemoryHandler::GetSheetCount() { return cellStore_->GetSheetCount(); }
std::u16string CMemoryHandler::GetSheetName(int32_t index) {
  return cellStore_->GetSheetName(index);
}
int32_t CMemoryHandler::GetSheetIndex(std::u16string_view name) {
  return cellStore_->GetSheetIndex(name);
}
void CMemoryHandler::SetSheetName(int32_t index, std::u16string_view name) {
  cellStore_->SetSheetName(index, name);
  MarkModified();
}
void CMemoryHandler::InsertSheets(int32_t first, int32_t count) {
  QueuingMutex::scoped_lock lock(storeMutex_);
  cellStore_->InsertSheets(first, count);
  MarkModified();
}
void CMemoryHandler::DeleteSheets(int32_t first, int32_t count) {
  cellStore_->DeleteSheets(first, count);
  MarkModified();
}
void CMemoryHandler::MoveSheets(int32_t first, int32_t count, int32_t target) {
  cellStore_->MoveSheets(first, count, target);
  MarkModified();
}
std::pair<int32_t, int32_t> CMemoryHandler::GetBandSizes() { return cellStore_->GetBandSizes(); }
SheetSize CMemoryHandler::GetSheetSize(int32_t sheet) { return cellStore_->GetSheetSize(sheet); }
int32_t CMemoryHandler::GetLastUsedRow(int32_t sheet, int32_t firstColumn, int32_t lastColumn) {
  return cellStore_->GetLastUsedRow(sheet, firstColumn, lastColumn);
}
int32_t CMemoryHandler::GetLastUsedColumn(int32_t sheet, int32_t firstRow, int32_t lastRow) {
  return cellStore_->GetLastUsedColumn(sheet, firstRow, lastRow);
}

// ------------------------------------------------------------------------------------- reset

void CMemoryHandler::ResetStores() {
  sets_.Reset();  // selections, attributes and range sets hold strings and area sets
  {
    QueuingMutex::scoped_lock lock(storeMutex_);
    dirtyStringBlocks_.clear();
  }
  ClearActionData();

  // Every stored object goes now; holders outside the memory handler must not outlive a reset.
  for (CFormulaData*& entry : formulas_) {
    if (entry != nullptr) {
      entry->Detach();
      entry->Delete();
    }
  }
  formulas_.clear();
  formulaHoles_.clear();
  formulaByText_.clear();

  for (CAreaSetData*& set : areaSets_) {
    if (set != nullptr) {
      set->Detach();
      set->Delete();
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(areaSetMutex_);
    areaSets_.clear();
  }
  areaSetHoles_.clear();
  areaSetIndex_.clear();

  freeStringIds_.clear();
  stringIndex_.clear();
  for (CStringData*& s : strings_) {
    if (s != nullptr) {
      s->Detach();
      s->Delete();
    }
  }
  strings_.clear();

  if (cellStore_) cellStore_->RemoveSheetEntries(0, -1);
  stringBlocks_.clear();
  freeSlotHead_ = -1;
  freeSlots_.Clear();
  MarkModified();
}

}  // namespace sheet::storage
