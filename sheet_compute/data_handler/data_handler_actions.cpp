// The replay of the stored action journal, and the backups of undo.
//
// Replay reads the whole stored journal, reloads the stored content and checks the journal
// against it before it queues anything: every record must decode (journal_records.h) and the
// operands of every record that is replayed must fit the document (cells within the bounds a stored
// document loads within, selection ids naming a selection of the document, sheet insertions that
// keep the sheet count within its bound), and every undo or redo record must name an action record
// the journal holds before it. A journal that does not decode is refused with the document left as
// it was; one whose operands do not fit, or that undoes an action it does not hold (done before
// the stored content was written: its backup is stored nowhere), is refused with the stored
// content loaded and nothing of the journal applied.
//
// An action record that an undo or redo record names is replayed as an action (built again, not
// journaled), so that the undo restores what its own backup kept, as the host's did.
#include "data_handler/data_handler_actions.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/xovm.h"
#include "data_handler/changes/apply_changes.h"
#include "data_handler/changes/store_data_backup.h"
#include "data_handler/data_handler_guard.h"
#include "data_handler/undo/actions.h"
#include "data_handler/undo/journal_records.h"
#include "storage/backups/data_backup.h"
#include "storage/common/stored_limits.h"
#include "storage/common/stored_objects.h"

namespace sheet::data_handler {
namespace journal {
namespace {

// Checks the operands of the records that replay applies, in journal order. Records that replay
// skips are checked for their form alone (by the decoder).
class CReplayCheck {
 public:
  CReplayCheck(storage::CMemoryHandler& memory, int32_t sheetCount)
      : memory_(memory), sheets_(sheetCount) {}

  // Empty when the record fits.
  std::string Check(const JournalRecord& record) {
    error_.clear();
    std::visit([this](const auto& r) { Operands(r); }, record);
    return error_;
  }

 private:
  void Operands(const SetNumberRecord& r) { Address(r.target); }
  void Operands(const SetIntegerRecord& r) { Address(r.target); }
  void Operands(const SetStringRecord& r) { Address(r.target); }
  void Operands(const SetFormulaRecord& r) { Address(r.target); }
  void Operands(const SetSheetNameRecord&) {}
  void Operands(const InsertSheetsRecord& r) {
    if (r.count <= 0) return;
    sheets_ += r.count;
    if (sheets_ > storage::kStoredSheetLimit)
      Fail("sheet insertion beyond " + std::to_string(storage::kStoredSheetLimit) + " sheets");
  }
  void Operands(const DeleteSheetsRecord& r) {
    if (r.count > 0 && r.first >= 0 && r.first < sheets_)
      sheets_ -= std::min<int64_t>(r.count, sheets_ - r.first);
  }
  void Operands(const InsertCellsRecord& r) { RangesAndSelection(r.ranges, r.selectionId); }
  void Operands(const MoveCellsRecord& r) {
    RangesAndSelection(r.ranges, r.selectionId);
    Address(r.target);
  }
  void Operands(const DeleteCellsRecord& r) { RangesAndSelection(r.ranges, r.selectionId); }
  void Operands(const ClearCellsRecord& r) { RangesAndSelection(r.ranges, r.selectionId); }
  void Operands(const SetFlagRecord&) {}
  void Operands(const AddAttributeRecord& r) { RangesAndSelection(r.ranges, r.selectionId); }
  void Operands(const RemoveAttributeRecord& r) { RangesAndSelection(r.ranges, r.selectionId); }
  template <class Skipped>
  void Operands(const Skipped&) {}

  void Fail(std::string error) {
    if (error_.empty()) error_ = std::move(error);
  }
  static bool Within(int32_t value, int32_t limit) { return value >= 0 && value < limit; }
  static bool SpanWithin(int32_t first, int32_t count, int32_t limit) {
    return Within(first, limit) && (count == -1 || (count >= 0 && count <= limit - first));
  }
  void Address(const CellAddress& a) {
    if (!Within(a.sheet, storage::kStoredSheetLimit) ||
        !Within(a.column, storage::kStoredColumnLimit) || !Within(a.row, storage::kStoredRowLimit))
      Fail("cell {" + std::to_string(a.sheet) + ", " + std::to_string(a.column) + ", " +
           std::to_string(a.row) + "} outside the sheet bounds");
  }
  void RangesAndSelection(const RangeList& ranges, int32_t selectionId) {
    for (const storage::CellRange& r : ranges) {
      if (!Within(r.sheet, storage::kStoredSheetLimit) ||
          !SpanWithin(r.column, r.columnCount, storage::kStoredColumnLimit) ||
          !SpanWithin(r.row, r.rowCount, storage::kStoredRowLimit))
        Fail("range {" + std::to_string(r.sheet) + ", " + std::to_string(r.column) + ", " +
             std::to_string(r.row) + ", " + std::to_string(r.columnCount) + ", " +
             std::to_string(r.rowCount) + "} outside the sheet bounds");
    }
    if (selectionId < 0 || (selectionId > 0 && !memory_.GetSelection(selectionId)))
      Fail("no selection " + std::to_string(selectionId) + " in the document");
  }

  storage::CMemoryHandler& memory_;
  int64_t sheets_;
  std::string error_;
};

// The attribute value a record carries.
RefPtr<storage::CAttributeValue> AttributeValueOf(const AttributeRecordValue& value) {
  if (const auto* text = std::get_if<std::u16string>(&value))
    return base::MakeRef<storage::CAttributeValue>(*text);
  std::vector<uint8_t> bytes = std::get<std::vector<uint8_t>>(value);
  return base::MakeRef<storage::CAttributeValue>(static_cast<int32_t>(bytes.size()), bytes.data(),
                                                 true);
}

// Queues the change of one checked record without an action: replay journals nothing and takes
// no backups. Types 12 (paste: the record has no source) and the selection and snapshot records
// (16 and above) are left out.
class CReplayQueue {
 public:
  explicit CReplayQueue(IEngineParts& handler) : handler_(handler) {}

  void operator()(const SetNumberRecord& r) {
    ApplySetNumber(handler_, nullptr, r.flags, r.target, r.value,
                   static_cast<uint32_t>(r.valueKind));
  }
  void operator()(const SetIntegerRecord& r) {
    ApplySetInteger(handler_, nullptr, r.flags, r.target, r.value);
  }
  void operator()(const SetStringRecord& r) {
    ApplySetString(handler_, nullptr, r.flags, r.target, r.text);
  }
  void operator()(const SetFormulaRecord& r) {
    ApplySetFormula(handler_, nullptr, r.flags, r.target, r.text);
  }
  void operator()(const SetSheetNameRecord& r) {
    ApplySetSheetName(handler_, nullptr, r.flags, r.sheet, r.name);
  }
  void operator()(const InsertSheetsRecord& r) {
    ApplyInsertSheets(handler_, nullptr, r.flags, r.first, r.count);
  }
  void operator()(const DeleteSheetsRecord& r) {
    ApplyDeleteSheets(handler_, nullptr, r.flags, r.first, r.count);
  }
  void operator()(const MoveSheetsRecord& r) {
    ApplyMoveSheets(handler_, nullptr, r.flags, r.first, r.count, r.target);
  }
  void operator()(const MoveCellsRecord& r) {
    ApplyMoveCells(handler_, nullptr, r.flags, r.shiftMode, r.ranges, r.selectionId, r.target);
  }
  void operator()(const InsertCellsRecord& r) {
    ApplyInsertCells(handler_, nullptr, r.flags, r.shiftMode, r.ranges, r.selectionId);
  }
  void operator()(const DeleteCellsRecord& r) {
    ApplyDeleteCells(handler_, nullptr, r.flags, r.shiftMode, r.ranges, r.selectionId, r.rows);
  }
  void operator()(const ClearCellsRecord& r) {
    ApplyClearCells(handler_, nullptr, r.flags, r.ranges, r.selectionId);
  }
  void operator()(const SetFlagRecord& r) { ApplySetFlag(handler_, nullptr, r.mask, r.value != 0); }
  void operator()(const AddAttributeRecord& r) {
    ApplyAddAttribute(handler_, nullptr, r.flags, r.ranges, r.selectionId, r.name,
                      AttributeValueOf(r.value));
  }
  void operator()(const RemoveAttributeRecord& r) {
    ApplyRemoveAttribute(handler_, nullptr, r.flags, r.ranges, r.selectionId, r.name);
  }
  template <class Skipped>
  void operator()(const Skipped&) {}

 private:
  IEngineParts& handler_;
};

// The action of a record that undo and redo records may name, built again for replay (never
// journaled); null for the kinds replay leaves out (pastes, selections), whose undo and redo
// records are left out with them.
struct CReplayedAction {
  IEngineParts& handler;

  RefPtr<CSpreadsheetAction> operator()(const DeleteSheetsRecord& r) {
    return base::MakeRef<CDeleteSheetsAction>(handler, r.flags, r.first, r.count);
  }
  RefPtr<CSpreadsheetAction> operator()(const InsertCellsRecord& r) {
    return base::MakeRef<CInsertCellsAction>(handler, r.flags, r.shiftMode, r.ranges,
                                             r.selectionId);
  }
  RefPtr<CSpreadsheetAction> operator()(const DeleteCellsRecord& r) {
    return base::MakeRef<CDeleteCellsAction>(handler, r.flags, r.shiftMode, r.ranges, r.selectionId,
                                             r.rows == EDeletedRows::WholeColumns);
  }
  RefPtr<CSpreadsheetAction> operator()(const MoveCellsRecord& r) {
    return base::MakeRef<CMoveCellsAction>(handler, r.flags, r.shiftMode, r.ranges, r.selectionId,
                                           r.target);
  }
  RefPtr<CSpreadsheetAction> operator()(const ClearCellsRecord& r) {
    return base::MakeRef<CClearCellsAction>(handler, r.flags, r.ranges, r.selectionId);
  }
  RefPtr<CSpreadsheetAction> operator()(const SnapShotRecord& r) {
    if (r.ranges.size() != 1) return nullptr;
    return base::MakeRef<CTakeSnapShotAction>(handler, r.flags, r.ranges.front());
  }
  RefPtr<CSpreadsheetAction> operator()(const AddAttributeRecord& r) {
    return base::MakeRef<CAddAttributeAction>(handler, r.flags, r.ranges, r.selectionId, r.name,
                                              AttributeValueOf(r.value));
  }
  RefPtr<CSpreadsheetAction> operator()(const RemoveAttributeRecord& r) {
    return base::MakeRef<CRemoveAttributeAction>(handler, r.flags, r.ranges, r.selectionId, r.name);
  }
  template <class Other>
  RefPtr<CSpreadsheetAction> operator()(const Other&) {
    return nullptr;
  }
};

// The records that undo and redo records name (checked: each lies before its namer and is an
// action record whose undo restores a backup), or why they do not hold together.
std::expected<std::set<size_t>, std::string> NamedActionRecords(
    const std::vector<JournalRecord>& records) {
  std::set<size_t> named;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto* step = std::get_if<UndoRedoRecord>(&records[i]);
    if (step == nullptr) continue;
    const std::string what = "journal record " + std::to_string(i) + " (" +
                             (step->step == UndoRedoRecord::Step::Undo ? "undo" : "redo") + ")";
    if (step->back <= 0 || static_cast<size_t>(step->back) > i)
      return std::unexpected(what + " names an action the journal does not hold: it was done " +
                             "before the stored content was written, and its backup is not stored");
    const size_t target = i - static_cast<size_t>(step->back);
    const size_t type = records[target].index();
    const bool restoresBackup = type == 6 || (type >= 8 && type <= 12) ||
                                (type >= 14 && type < static_cast<size_t>(kUndoRedoType));
    if (!restoresBackup)
      return std::unexpected(what + " names record " + std::to_string(target) + " (action type " +
                             std::to_string(type) + "), which is not an action with a backup");
    named.insert(target);
  }
  return named;
}

// Every stored record decoded, in order, or why the journal does not hold together.
std::expected<std::vector<JournalRecord>, std::string> DecodeStoredJournal(
    const std::vector<RefPtr<storage::IActionData>>& stored) {
  std::vector<JournalRecord> records;
  records.reserve(stored.size());
  std::vector<uint8_t> buffer;
  for (size_t i = 0; i < stored.size(); ++i) {
    const int32_t size = stored[i] ? stored[i]->GetSize() : -1;
    if (size < 0) return std::unexpected("journal record " + std::to_string(i) + " is missing");
    if (static_cast<size_t>(size) > buffer.size()) buffer.resize(static_cast<size_t>(size));
    stored[i]->CopyTo(buffer.data());
    auto record = DecodeJournalRecord(std::span(buffer).first(static_cast<size_t>(size)));
    if (!record)
      return std::unexpected("journal record " + std::to_string(i) + ": " + record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

void SetReason(std::string* reason, std::string text) {
  if (reason != nullptr) *reason = std::move(text);
}

}  // namespace
}  // namespace journal

RefPtr<IDataBackup> CDataHandlerActions::CreateDataBackup(const RangeList& ranges, bool deletion) {
  return base::MakeRef<CBackupRestore>(storage::CDataBackup::Create(*memory_, ranges, deletion),
                                       manager_.get());
}

EErrorValue CDataHandlerActions::ReplayActionJournal(std::string* reason) {
  if (!memory_->Storage().HasStorage()) {
    journal::SetReason(reason, "no backing storage");
    return base::NoTarget;
  }
  std::vector<RefPtr<storage::IActionData>> stored;
  try {
    stored = memory_->Storage().ReadStoredJournal();
  } catch (const base::XOVM& e) {
    journal::SetReason(reason, e.what());
    return base::InvalidArgument;
  }
  auto records = journal::DecodeStoredJournal(stored);
  if (!records) {
    journal::SetReason(reason, records.error());
    return base::InvalidArgument;
  }
  // The journal applies to the stored content it was written against: reload that first, so
  // that a second replay, or one after other edits, does not apply it twice.
  if (const EErrorValue loaded = storage_.Load(); loaded != base::NoError) {
    journal::SetReason(reason, "the stored content does not load");
    return loaded;
  }
  std::set<size_t> named;
  const EErrorValue checked = Guarded(manager_, 1, [&]() -> EErrorValue {
    journal::CReplayCheck check(*memory_, memory_->GetSheetCount());
    for (size_t i = 0; i < records->size(); ++i) {
      const std::string error = check.Check((*records)[i]);
      if (!error.empty()) {
        journal::SetReason(reason, "journal record " + std::to_string(i) + " (action type " +
                                       std::to_string((*records)[i].index()) + "): " + error);
        return base::InvalidArgument;
      }
    }
    auto actions = journal::NamedActionRecords(*records);
    if (!actions) {
      journal::SetReason(reason, actions.error());
      return base::InvalidArgument;
    }
    named = std::move(*actions);
    if (!named.empty()) return base::NoError;  // queued below
    journal::CReplayQueue queue(handler_);
    for (const journal::JournalRecord& record : *records) std::visit(queue, record);
    memory_->Journal().DropLoadedActionData();
    journal::SetReason(reason, {});
    return base::NoError;
  });
  if (checked != base::NoError || named.empty()) return checked;
  return ReplayWithActions(*records, named, reason);
}

EErrorValue CDataHandlerActions::ReplayWithActions(
    const std::vector<journal::JournalRecord>& records, const std::set<size_t>& named,
    std::string* reason) {
  // Without the guard: an undo waits until its action's change has been applied.
  journal::CReplayQueue queue(handler_);
  std::map<size_t, RefPtr<CSpreadsheetAction>> actions;
  EErrorValue status = base::NoError;
  journal::SetReason(reason, {});
  for (size_t i = 0; i < records.size(); ++i) {
    const journal::JournalRecord& record = records[i];
    if (const auto* step = std::get_if<journal::UndoRedoRecord>(&record)) {
      const auto action = actions.find(i - static_cast<size_t>(step->back));
      if (action == actions.end()) continue;  // a kind that replay leaves out
      const bool undo = step->step == journal::UndoRedoRecord::Step::Undo;
      const EErrorValue done = undo ? action->second->Undo() : action->second->Do();
      if (done != base::NoError && status == base::NoError) {
        status = done;
        journal::SetReason(reason, "journal record " + std::to_string(i) + ": the " +
                                       (undo ? "undo" : "redo") + " was not applied");
      }
      continue;
    }
    RefPtr<CSpreadsheetAction> action;
    if (named.contains(i)) action = std::visit(journal::CReplayedAction{handler_}, record);
    if (!action) {
      std::visit(queue, record);
      continue;
    }
    action->LeaveOutOfJournal();
    (void)action->Do();
    actions.emplace(i, std::move(action));
  }
  memory_->Journal().DropLoadedActionData();
  return status;
}

}  // namespace sheet::data_handler
