// CMemoryHandler: the interface slots of the per-cell attribute sets, selections, range sets,
// named attributes, cell objects and iterators. The tables and walks live in CSetTables and
// cell_iterators; the memory handler hands them out.
#include "storage/cell_data.h"
#include "storage/cell_iterators.h"
#include "storage/memory_handler.h"
#include "storage/range_resolution.h"

namespace sheet::storage {

// The per-cell calls from here to GetCellFormat pass straight to the set tables and keep no state
// here, so a change in behaviour belongs in CSetTables.
RefPtr<IRangeSet> CMemoryHandler::GetAttributes(const CellAddress& address) {
  return sets_.GetAttributes(address);
}
int32_t CMemoryHandler::GetAttributeSetId(const CellAddress& address) {
  return sets_.GetAttributeSetId(address);
}
void CMemoryHandler::SetAttributeSetId(const CellAddress& address, int32_t id) {
  sets_.SetAttributeSetId(address, id);
}
void CMemoryHandler::AddAttribute(const CellAddress& address, CellReference reference) {
  sets_.AddAttribute(address, reference);
}
void CMemoryHandler::RemoveAttribute(const CellAddress& address, CellReference reference) {
  sets_.RemoveAttribute(address, reference);
}
bool CMemoryHandler::HasAttributes(const CellAddress& address) {
  return sets_.HasAttributes(address);
}
// A cell that no CellFormat attribute covers answers "General". GetFormattedText asks for this
// code before it formats a number or date.
std::u16string CMemoryHandler::GetCellFormat(const CellAddress& address) {
  return sets_.GetCellFormat(address);
}

// Makes a new object on each call, working from the set tables and the address; two calls for one
// cell give two objects.
RefPtr<ICellData> CMemoryHandler::GetCellData(const CellAddress& address) {
  return base::MakeRef<CCellData>(sets_, address);
}
// An open row count ends at the used rows: with a value in row 3 only, {0, 0, 0, 1, -1} walks four
// cells, the empty ones included.
RefPtr<ICellDataIterator> CMemoryHandler::CreateCellDataIterator(const CellRange& range) {
  return base::MakeRef<CCellDataIterator>(sets_, range);
}
// Takes the whole handler, where the two calls above need only the set tables.
RefPtr<IFormulaIterator> CMemoryHandler::CreateFormulaIterator() {
  return base::MakeRef<CFormulaIterator>(*this);
}

int32_t CMemoryHandler::CreateSelection() { return sets_.CreateSelection(); }
int32_t CMemoryHandler::CreateSelectionReuse(int32_t areaSetId) {
  return sets_.CreateSelectionReuse(areaSetId);
}
int32_t CMemoryHandler::GetSelectionCount() { return sets_.GetSelectionCount(); }
RefPtr<ISelectionData> CMemoryHandler::GetSelection(int32_t id) { return sets_.GetSelection(id); }
// Gives the ranges that were added through the object GetSelection returns for the same id.
RangeList CMemoryHandler::GetSelectionRanges(int32_t id) { return sets_.GetSelectionRanges(id); }
RefPtr<ISelectionDataIterator> CMemoryHandler::CreateSelectionIterator() {
  return sets_.CreateSelectionIterator();
}
RefPtr<ISelectionBackup> CMemoryHandler::CreateSelectionBackup() {
  return base::MakeRef<CSelectionBackup>(*this);
}
// The base address is the cell that relative references in the text are counted from.
RefPtr<IRangeSet> CMemoryHandler::ParseRangeSet(std::u16string_view text, const CellAddress& base,
                                                bool bracketForm) {
  return sets_.ParseRangeSet(text, base, bracketForm);
}

// Takes the value as raw bytes with an explicit size, so no terminator is needed or counted;
// AddAttributeToRanges is the form for UTF-16 text.
void CMemoryHandler::AddAttributeDataToRanges(const RangeList& ranges, std::u16string_view name,
                                              int32_t size, const void* bytes) {
  sets_.AddAttributeDataToRanges(ranges, name, size, bytes);
}
void CMemoryHandler::AddAttributeToRanges(const RangeList& ranges, std::u16string_view name,
                                          std::u16string_view text) {
  sets_.AddAttributeToRanges(ranges, name, text);
}
void CMemoryHandler::RemoveAttributeFromRanges(const RangeList& ranges, std::u16string_view name) {
  sets_.RemoveAttributeFromRanges(ranges, name);
}
// With no attributes stored, as after ResetStores, the iterator is done from the start.
RefPtr<IAttributeIterator> CMemoryHandler::CreateAttributeIterator() {
  return sets_.CreateAttributeIterator();
}
std::vector<RefPtr<IAttribute>> CMemoryHandler::QueryAttribute(const RangeList& ranges,
                                                               std::u16string_view name) {
  return sets_.QueryAttribute(ranges, name);
}
void CMemoryHandler::ReplaceAttributeOnRanges(const RangeList& ranges, std::u16string_view name,
                                              const CellOffset& offset,
                                              const std::vector<RefPtr<IAttribute>>& attributes) {
  sets_.ReplaceAttributeOnRanges(ranges, name, offset, attributes);
}

// The storage:: prefix is needed here and in the calls below: inside the class the bare name finds
// the member function, which hides the free function of the same name.
RangeList CMemoryHandler::ResolveRanges(const RangeList& ranges) {
  return storage::ResolveRanges(*this, ranges);
}
RefPtr<ICellBlockIterator> CMemoryHandler::CreateCellBlockIterator(const RangeList& ranges) {
  return base::MakeRef<CCellBlockIterator>(*this, ranges);
}
// Goes through a free function instead of MakeRef, so the choice of iterator class stays out of
// the handler.
RefPtr<IAreaSetIterator> CMemoryHandler::CreateAreaSetIterator(const RangeList& ranges) {
  return storage::CreateAreaSetIterator(*this, ranges);
}
// The two flags choose whether columns and rows are resolved by use. With a single value at column
// 0, row 3, {0, 0, 0, -1, -1} with both flags set becomes {0, 0, 0, 1, 4}.
CellRange CMemoryHandler::ResolveRange(const CellRange& range, bool byUsedColumns,
                                       bool byUsedRows) {
  return storage::ResolveRange(*this, range, byUsedColumns, byUsedRows);
}
RefPtr<IRowPropBlockIterator> CMemoryHandler::CreateRowPropBlockIterator(const RangeList& ranges) {
  return base::MakeRef<CRowPropBlockIterator>(*this, ranges);
}

}  // namespace sheet::storage
