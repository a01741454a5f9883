// The journal records that describe parts of the document as they stand.
#include "data_handler/undo/undo_description.h"

#include <algorithm>
#include <utility>

#include "data_handler/changes/change_manager.h"
#include "data_handler/recalculation/formula_display_text.h"
#include "formula/formula_value.h"
#include "storage/common/stored_limits.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler::journal {

using formula::FormulaValue;
using formula::FormulaValueType;

// Reaches to the stored limits instead of the sheet's used size, so a clear or removal over it
// also takes what lies beyond the cells in use.
storage::CellRange WholeSheet(int32_t sheet) {
  return {sheet, 0, 0, storage::kStoredColumnLimit, storage::kStoredRowLimit};
}

AttributeRecordValue RecordValueOf(const storage::CAttributeValue* value) {
  if (value == nullptr || value->IsText()) {
    return value == nullptr ? std::u16string() : value->GetText();
  }
  const unsigned char* bytes = value->GetData();
  return std::vector<uint8_t>(bytes, bytes + value->GetDataSize());
}

// Prefers the display text and falls back to the text stored with the formula. An empty result for
// a formula cell means neither source gave one, which Cell() treats as not describable.
std::u16string FormulaTextOf(IEngineParts& handler, const CellAddress& cell) {
  RefPtr<storage::CMemoryHandler> memory = handler.GetMemoryHandler();
  std::u16string text = FormulaDisplayText(*memory, *handler.GetCalculationEngine(), cell);
  if (!text.empty() || !memory->HasFormula(cell)) return text;
  if (RefPtr<storage::IFormula> entry = memory->GetFormula(cell)) text = entry->GetText();
  return text;
}

CStateDescription::CStateDescription(IEngineParts& handler) : handler_(handler) {}

// Adds at most one record, and none for an empty cell, so Sheet() and Ranges() have to record a
// clear first. The formula is checked before the value, otherwise a formula cell could be recorded
// as its result.
void CStateDescription::Cell(const CellAddress& cell) {
  RefPtr<storage::CMemoryHandler> memory = handler_.GetMemoryHandler();
  if (memory->HasFormula(cell)) {
    std::u16string text = FormulaTextOf(handler_, cell);
    if (text.empty()) {
      // Spoils the whole description: no method here sets complete_ back, and Take() then returns
      // nothing.
      complete_ = false;
      return;
    }
    Add(SetFormulaRecord{0, cell, std::move(text)});
    return;
  }
  formula::Ptr<formula::IFormulaCell> data =
      handler_.GetChangeManager()->FormulaContext()->GetCellData(cell);
  const FormulaValue value = data ? FormulaValue::FromCellData(*data) : FormulaValue();
  const FormulaValueType type = value.Type();
  switch (type) {
    case FormulaValueType::Empty:
      return;
    case FormulaValueType::Text:
      return Add(SetStringRecord{0, cell, value.textValue});
    case FormulaValueType::Integer:
      return Add(SetIntegerRecord{0, cell, value.integerValue});
    case FormulaValueType::FormulaText:
      return Add(SetFormulaRecord{0, cell, value.textValue});
    default:
      if (formula::IsNumberKind(type)) {
        return Add(SetNumberRecord{0, cell, value.realValue, static_cast<int32_t>(type)});
      }
      complete_ = false;  // an error value written as such: no record sets it
  }
}

// The clear has to precede the cells, or a replay would wipe out what it had just set. A sheet
// index out of range adds nothing and leaves complete_ alone.
void CStateDescription::Sheet(int32_t sheet) {
  RefPtr<storage::CMemoryHandler> memory = handler_.GetMemoryHandler();
  if (sheet < 0 || sheet >= memory->GetSheetCount()) return;
  Add(ClearCellsRecord{0, {WholeSheet(sheet)}, 0});
  const storage::SheetSize size = memory->GetSheetSize(sheet);
  for (int32_t row = 0; row < size.rows; ++row) {
    for (int32_t column = 0; column < size.columns; ++column) Cell({sheet, column, row});
  }
  Attributes({WholeSheet(sheet)}, u"");
}

void CStateDescription::Ranges(const RangeList& ranges) {
  RefPtr<storage::CMemoryHandler> memory = handler_.GetMemoryHandler();
  RangeList within;
  for (const storage::CellRange& r : ranges) {
    if (r.sheet < 0 || r.sheet >= memory->GetSheetCount() || r.column < 0 || r.row < 0) continue;
    // Cuts the range at the stored limit: starting two columns before it, a count of 5 becomes 2.
    // A count of zero or below, -1 included, drops the range, so callers have to give real counts.
    const int64_t columns =
        std::min<int64_t>(r.columnCount, storage::kStoredColumnLimit - r.column);
    const int64_t rows = std::min<int64_t>(r.rowCount, storage::kStoredRowLimit - r.row);
    if (columns <= 0 || rows <= 0) continue;
    within.push_back(
        {r.sheet, r.column, r.row, static_cast<int32_t>(columns), static_cast<int32_t>(rows)});
  }
  // This also keeps an empty list from Attributes(), where it stands for the attributes without an
  // area.
  if (within.empty()) return;
  Add(ClearCellsRecord{0, within, 0});
  for (const storage::CellRange& r : within) {
    const storage::SheetSize size = memory->GetSheetSize(r.sheet);
    // Visits only cells in use; the clear covers the others. With 6 used rows, a range of 10 rows
    // from row 3 visits rows 3 to 5. The sum is 64-bit so that it can't overflow.
    const int32_t lastRow = std::min<int64_t>(size.rows, int64_t{r.row} + r.rowCount);
    const int32_t lastColumn = std::min<int64_t>(size.columns, int64_t{r.column} + r.columnCount);
    for (int32_t row = r.row; row < lastRow; ++row) {
      for (int32_t column = r.column; column < lastColumn; ++column) Cell({r.sheet, column, row});
    }
  }
  Attributes(within, u"");
}

// Expects the new sheets at the end. Going from 3 to 5 records an insert of 2 at index 3, then the
// names, then the content, so each new sheet is there and named before the first cell is set.
void CStateDescription::SheetsAddedSince(int32_t sheetsBefore) {
  RefPtr<storage::CMemoryHandler> memory = handler_.GetMemoryHandler();
  const int32_t sheets = memory->GetSheetCount();
  if (sheetsBefore < 0 || sheets <= sheetsBefore) return;
  Add(InsertSheetsRecord{0, sheetsBefore, sheets - sheetsBefore});
  for (int32_t sheet = sheetsBefore; sheet < sheets; ++sheet) {
    std::u16string name = memory->GetSheetName(sheet);
    if (!name.empty()) Add(SetSheetNameRecord{0, sheet, std::move(name)});
  }
  for (int32_t sheet = sheetsBefore; sheet < sheets; ++sheet) Sheet(sheet);
}

// Records formulas alone, with no clear before them, so these records leave the other cells of the
// sheets as they are.
void CStateDescription::FormulasOutside(const std::set<int32_t>& described) {
  RefPtr<storage::CMemoryHandler> memory = handler_.GetMemoryHandler();
  const int32_t sheets = memory->GetSheetCount();
  for (int32_t sheet = 0; sheet < sheets; ++sheet) {
    if (described.contains(sheet)) continue;
    const storage::SheetSize size = memory->GetSheetSize(sheet);
    for (int32_t row = 0; row < size.rows; ++row) {
      for (int32_t column = 0; column < size.columns; ++column) {
        if (memory->HasFormula({sheet, column, row})) Cell({sheet, column, row});
      }
    }
  }
}

// Removes first, so attributes that are gone now don't outlast a replay. Non-empty ranges select
// attributes with an area, empty ranges those without one.
void CStateDescription::Attributes(const RangeList& ranges, const std::u16string& name) {
  RefPtr<storage::CMemoryHandler> memory = handler_.GetMemoryHandler();
  Add(RemoveAttributeRecord{0, ranges, 0, name});
  if (!ranges.empty()) {
    for (const RefPtr<storage::IAttribute>& attribute : memory->QueryAttribute(ranges, name)) {
      RefPtr<storage::IAreaSet> area = attribute->GetAreaSet();
      if (!area) continue;
      const RefPtr<storage::CAttributeValue> value = attribute->GetValue();
      // Records the attribute's full area, which may reach past the ranges asked for.
      Add(AddAttributeRecord{0, area->GetRanges(), 0, attribute->GetName(),
                             RecordValueOf(value.get())});
    }
    return;
  }
  for (RefPtr<storage::IAttributeIterator> it = memory->CreateAttributeIterator();
       it && !it->IsDone(); it->Next()) {
    RefPtr<storage::IAttribute> attribute = it->GetAttribute();
    if (!attribute || attribute->GetAreaSet()) continue;
    const std::u16string attributeName = attribute->GetName();
    if (!name.empty() && attributeName != name) continue;
    const RefPtr<storage::CAttributeValue> value = attribute->GetValue();
    Add(AddAttributeRecord{0, {}, 0, attributeName, RecordValueOf(value.get())});
  }
}

// Gathers the additions first, because the walk also finds how many sheets the removal must cover:
// with 3 sheets and a range on sheet index 4, it covers 5. kStoredSheetLimit caps that number.
void CStateDescription::EveryRangeAttribute() {
  RefPtr<storage::CMemoryHandler> memory = handler_.GetMemoryHandler();
  std::vector<AddAttributeRecord> added;
  int32_t sheets = memory->GetSheetCount();
  for (RefPtr<storage::IAttributeIterator> it = memory->CreateAttributeIterator();
       it && !it->IsDone(); it->Next()) {
    RefPtr<storage::IAttribute> attribute = it->GetAttribute();
    RefPtr<storage::IAreaSet> area = attribute ? attribute->GetAreaSet() : nullptr;
    if (!area) continue;
    RangeList ranges = area->GetRanges();
    // Recorded with no ranges, it would look like an attribute without an area.
    if (ranges.empty()) continue;
    for (const storage::CellRange& r : ranges) sheets = std::max(sheets, r.sheet + 1);
    const RefPtr<storage::CAttributeValue> value = attribute->GetValue();
    added.push_back(AddAttributeRecord{0, std::move(ranges), 0, attribute->GetName(),
                                       RecordValueOf(value.get())});
  }
  RangeList whole;
  for (int32_t sheet = 0; sheet < std::min(sheets, storage::kStoredSheetLimit); ++sheet)
    whole.push_back(WholeSheet(sheet));
  if (!whole.empty()) Add(RemoveAttributeRecord{0, std::move(whole), 0, u""});
  for (AddAttributeRecord& record : added) Add(std::move(record));
}

// One cell that couldn't be described withholds all the records. Otherwise they are moved out, so
// call this once, at the end.
std::optional<std::vector<JournalRecord>> CStateDescription::Take() {
  if (!complete_) return std::nullopt;
  return std::move(records_);
}

}  // namespace sheet::data_handler::journal
