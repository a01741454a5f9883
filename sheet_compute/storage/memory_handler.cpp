// CMemoryHandler: construction, reset, and the slots that combine its parts.
#include "storage/memory_handler.h"

#include "storage/cell_data.h"
#include "storage/cells/cell_iterators.h"
#include "storage/cells/range_resolution.h"
#include "storage/sets/selection_backup.h"

namespace sheet::storage {

CMemoryHandler::CMemoryHandler(const FormatterFactory& formatters) {
  // Wired here because cells_ is constructed before sets_, which owns the releaser.
  cells_.SetAttributeSetReleaser(&sets_.RangeSets());
  if (formatters) formatters_.Set(formatters());
}

CMemoryHandler::~CMemoryHandler() {
  // The writer must stop before the stores it works on are emptied. Members are destroyed in
  // reverse order, sets_ before cells_, so the cell store is dropped here while its releaser still
  // exists.
  storage_.StopWriterThread();
  ResetStores();
  formatters_.Set({});
  cells_.DropStore();
  storage_.ReleaseStorage();
}

void CMemoryHandler::Init(base::ISpreadsheetHeap* heap1, base::ISpreadsheetHeap* heap2) {
  heap1_.Lend(heap1);
  heap2_.Lend(heap2);
  // The parts get the address of the wrapper, not of the lent heap, so ReturnHeaps can detach the
  // heap without visiting them. A null heap is passed on as null, not as an empty wrapper.
  base::ISpreadsheetHeap* allocation = heap1 != nullptr ? &heap1_ : nullptr;
  base::ISpreadsheetHeap* load = heap2 != nullptr ? &heap2_ : nullptr;
  strings_.Slots().SetHeap(allocation);
  strings_.Slots().SetLoadHeap(load);
  // New blocks come from heap1; blocks read from a storage come from heap2.
  cells_.CreateStore(load, allocation);
  storage_.SetStorage(storage_.GetStorage());
}

void CMemoryHandler::ReturnHeaps() {
  heap1_.Return();
  heap2_.Return();
}

SheetIndexLookup CMemoryHandler::SheetLookup() {
  // Captures this, so the lookup must not outlive the memory handler; names are resolved at each
  // call, against the sheets of that moment.
  return [this](std::u16string_view name) { return GetSheetIndex(name); };
}

std::u16string CMemoryHandler::GetFormattedText(const CellAddress& address) {
  // One read supplies both kind and payload, so the two belong together.
  const CellRecord record = cells_.ReadRecord(address);
  const uint32_t kind = record.Kind();
  if (kind == KindNone || kind > KindDate7) return {};
  // Text returns before the format lookup, since its result doesn't depend on the code.
  if (kind == KindText) return strings_.ReadString(static_cast<int32_t>(record.StringId()));
  const std::u16string code = sets_.Attributes().GetCellFormat(address);
  return formatters_.Format(record, code);
}

RefPtr<ICellData> CMemoryHandler::GetCellData(const CellAddress& address) {
  return base::MakeRef<CCellData>(sets_.RangeSets(), address);
}
RefPtr<ICellDataIterator> CMemoryHandler::CreateCellDataIterator(const CellRange& range) {
  return base::MakeRef<CCellDataIterator>(sets_.RangeSets(), range);
}
RefPtr<IFormulaIterator> CMemoryHandler::CreateFormulaIterator() {
  return base::MakeRef<CFormulaIterator>(formulas_);
}
RefPtr<ISelectionBackup> CMemoryHandler::CreateSelectionBackup() {
  // Passing holders_ lets ResetStores detach the backup before the data goes.
  return base::MakeRef<CSelectionBackup>(holders_, sets_.Selections());
}

RangeList CMemoryHandler::ResolveRanges(const RangeList& ranges) {
  // The qualifier is needed: the member of the same name hides the free function.
  return storage::ResolveRanges(cells_.Store(), ranges);
}
RefPtr<ICellBlockIterator> CMemoryHandler::CreateCellBlockIterator(const RangeList& ranges) {
  return base::MakeRef<CCellBlockIterator>(cells_, ranges);
}
RefPtr<IAreaSetIterator> CMemoryHandler::CreateAreaSetIterator(const RangeList& ranges) {
  return storage::CreateAreaSetIterator(cells_, ranges);
}
CellRange CMemoryHandler::ResolveRange(const CellRange& range, bool byUsedColumns,
                                       bool byUsedRows) {
  return storage::ResolveRange(cells_.Store(), range, byUsedColumns, byUsedRows);
}
RefPtr<IRowPropBlockIterator> CMemoryHandler::CreateRowPropBlockIterator(const RangeList& ranges) {
  return base::MakeRef<CRowPropBlockIterator>(cells_, ranges);
}

}  // namespace sheet::storage
