// CStateDescription: journal records that set parts of the document to what they hold now.
//
// The undo of an action that restores a backup is journaled by naming the action's record
// (journal::UndoRedoRecord); when the journal no longer holds that record (it came before a full
// write, a storage switch or a load) the undo is journaled as what it left instead: the records
// collected here, read once its change has been applied, which replayed in order after the
// records before them give the document as the host has it. Read while the store's writer is
// held off.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "data_handler/changes/engine_parts.h"
#include "data_handler/undo/journal_records.h"
#include "storage/interfaces/attribute_value.h"
#include "storage/references/cell_range.h"

namespace sheet::data_handler::journal {

class CStateDescription {
 public:
  explicit CStateDescription(IEngineParts& handler);

  void Add(JournalRecord record) { records_.push_back(std::move(record)); }
  // The sheets past the first `sheetsBefore` (an undo whose backup names a sheet that was gone
  // gives it back at the end): inserted, named and described whole.
  void SheetsAddedSince(int32_t sheetsBefore);
  // Every cell of the sheet cleared and each that holds something set again; its named
  // attributes removed and each added again over the cells it covers.
  void Sheet(int32_t sheet);
  // The ranges (within their sheets) cleared and each cell that holds something set again;
  // the named attributes over them removed and each added again.
  void Ranges(const RangeList& ranges);
  // A set-formula record for every formula cell of the sheets not in `described`.
  void FormulasOutside(const std::set<int32_t>& described);
  // The named attributes of the name (every name when empty) over the ranges, or the document's
  // attributes of the name when there are none: removed, then each added again.
  void Attributes(const RangeList& ranges, const std::u16string& name);

  // Every named attribute over cells, on every sheet: removed, then each added again. A restore
  // gives attributes back by the places its backup kept, which need not be on the sheets it
  // refilled.
  void EveryRangeAttribute();

  // The records, or none when a cell holds what no record sets.
  std::optional<std::vector<JournalRecord>> Take();

 private:
  void Cell(const CellAddress& cell);

  IEngineParts& handler_;
  std::vector<JournalRecord> records_;
  bool complete_ = true;
};

// The range of every cell a sheet can hold.
storage::CellRange WholeSheet(int32_t sheet);

// An attribute's value as a record carries it.
AttributeRecordValue RecordValueOf(const storage::CAttributeValue* value);

// The text that sets a formula cell again: the display text of its compiled formula, else (a
// formula that did not compile) the text stored with its entry. Empty without a formula.
std::u16string FormulaTextOf(IEngineParts& handler, const CellAddress& cell);

}  // namespace sheet::data_handler::journal
