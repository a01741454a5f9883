// The sheet actions (name, insert, delete, move) and the document-flag action.
#include <algorithm>
#include <set>

#include "data_handler/changes/apply_changes.h"
#include "data_handler/changes/change_manager.h"
#include "data_handler/undo/actions.h"
#include "data_handler/undo/journal_records.h"
#include "data_handler/undo/undo_description.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

CSetSheetNameAction::CSetSheetNameAction(IEngineParts& handler, int32_t flags, int32_t sheet,
                                         std::u16string name)
    : CSpreadsheetAction(handler, flags), sheet_(sheet), name_(std::move(name)) {
  FollowSheets({sheet});
}

journal::JournalRecord CSetSheetNameAction::JournalRecord() const {
  return journal::SetSheetNameRecord{flags_, sheet_, name_};
}

EErrorValue CSetSheetNameAction::QueueDo() {
  return ApplySetSheetName(*handler_, Self(), flags_, sheet_, name_);
}

void CSetSheetNameAction::TakeBackup() {
  oldName_ = handler_->GetMemoryHandler()->GetSheetName(sheet_);
}

EErrorValue CSetSheetNameAction::QueueUndo() {
  Manager().QueueSheetNameChange(nullptr, sheet_, oldName_);
  return base::NoError;
}

std::optional<journal::JournalRecord> CSetSheetNameAction::InverseRecord() const {
  return journal::SetSheetNameRecord{0, sheet_, oldName_};
}

CInsertSheetsAction::CInsertSheetsAction(IEngineParts& handler, int32_t flags, int32_t first,
                                         int32_t count)
    : CSpreadsheetAction(handler, flags), first_(first), count_(count) {}

journal::JournalRecord CInsertSheetsAction::JournalRecord() const {
  return journal::InsertSheetsRecord{flags_, first_, count_};
}

EErrorValue CInsertSheetsAction::QueueDo() {
  return ApplyInsertSheets(*handler_, Self(), flags_, first_, count_);
}

EErrorValue CInsertSheetsAction::QueueUndo() {
  Manager().QueueDeleteSheets(nullptr, first_, count_);
  return base::NoError;
}

std::optional<journal::JournalRecord> CInsertSheetsAction::InverseRecord() const {
  return journal::DeleteSheetsRecord{0, first_, count_};
}

void CInsertSheetsAction::SheetsInserted(std::vector<uint64_t> keys) {
  insertedKeys_ = std::move(keys);
}

RefPtr<CFollowedSheets> CInsertSheetsAction::FollowedByUndo() const {
  // Not applied yet (or it inserted nothing): as named.
  if (insertedKeys_.empty()) return nullptr;
  return CFollowedSheets::ForUndoOfKeys(first_, insertedKeys_);
}

CDeleteSheetsAction::CDeleteSheetsAction(IEngineParts& handler, int32_t flags, int32_t first,
                                         int32_t count)
    : CSpreadsheetAction(handler, flags), first_(first), count_(count) {
  // A redo deletes the sheet the action deleted, wherever it stands (a run of sheets is deleted
  // at its place).
  if (count == 1) FollowSheets({first});
}

journal::JournalRecord CDeleteSheetsAction::JournalRecord() const {
  return journal::DeleteSheetsRecord{flags_, first_, count_};
}

EErrorValue CDeleteSheetsAction::QueueDo() {
  return ApplyDeleteSheets(*handler_, Self(), flags_, first_, count_);
}

void CDeleteSheetsAction::TakeBackup() {
  RefPtr<storage::CMemoryHandler> memory = handler_->GetMemoryHandler();
  const int32_t sheets = memory->GetSheetCount();
  // The deletion clips the run to the sheets there are; the undo inserts as many again.
  if (first_ < 0 || count_ <= 0 || first_ >= sheets) return;
  const int32_t deleted = std::min(count_, sheets - first_);
  RangeList ranges;
  for (int32_t s = first_; s < first_ + deleted; ++s) {
    ranges.push_back({s, 0, 0, -1, -1});
    names_.push_back(memory->GetSheetName(s));
  }
  dataBackup_ = BackUpData(ranges, false);
  // The deleted sheets take their row properties with them: the undo gives them back.
  if (dataBackup_) dataBackup_->KeepRowPropertiesOfSheets(first_, deleted);
}

void CDeleteSheetsAction::DropBackup() {
  dataBackup_.reset();
  names_.clear();
  rewritten_ = {};
}

EErrorValue CDeleteSheetsAction::QueueUndo() {
  if (names_.empty()) return base::NoError;
  CChangeManager& manager = Manager();
  const auto count = static_cast<int32_t>(names_.size());
  manager.QueueInsertSheets(nullptr, first_, count, dataBackup_, rewritten_);
  // The sheets come back with their names too.
  for (int32_t i = 0; i < count; ++i) {
    if (!names_[i].empty()) manager.QueueSheetNameChange(nullptr, first_ + i, names_[i]);
  }
  return base::NoError;
}

std::optional<std::vector<journal::JournalRecord>> CDeleteSheetsAction::UndoDescription(
    int32_t sheetsBefore) {
  // The sheets inserted again and named, then each whole, and the formulas elsewhere that the
  // undo wrote back.
  journal::CStateDescription described(*handler_);
  const auto count = static_cast<int32_t>(names_.size());
  RefPtr<storage::CMemoryHandler> memory = handler_->GetMemoryHandler();
  const int32_t sheetsNow = memory->GetSheetCount();
  if (count == 0) return described.Take();
  if (sheetsNow == sheetsBefore) {
    // The insertion was refused (the place is past the last sheet); the names were set on the
    // sheets that stand there, if any.
    for (int32_t sheet = first_; sheet < std::min(first_ + count, sheetsNow); ++sheet) {
      std::u16string name = memory->GetSheetName(sheet);
      if (!name.empty()) described.Add(journal::SetSheetNameRecord{0, sheet, std::move(name)});
    }
    return described.Take();
  }
  // Sheets that came back anywhere else are not described.
  if (sheetsNow != sheetsBefore + count) return std::nullopt;
  described.Add(journal::InsertSheetsRecord{flags_, first_, count});
  std::set<int32_t> sheets;
  for (int32_t sheet = first_; sheet < first_ + count; ++sheet) {
    std::u16string name = memory->GetSheetName(sheet);
    if (!name.empty()) described.Add(journal::SetSheetNameRecord{0, sheet, std::move(name)});
    sheets.insert(sheet);
  }
  for (const int32_t sheet : sheets) described.Sheet(sheet);
  described.FormulasOutside(sheets);
  return described.Take();
}

CMoveSheetsAction::CMoveSheetsAction(IEngineParts& handler, int32_t flags, int32_t first,
                                     int32_t count, int32_t target)
    : CSpreadsheetAction(handler, flags), first_(first), count_(count), target_(target) {
  // A redo moves the sheets the action moved, from wherever they stand, to its target place.
  followed_ = CFollowedSheets::OfRun(first, count);
}

RefPtr<CFollowedSheets> CMoveSheetsAction::FollowedByUndo() const {
  // The moved sheets stand from movedTarget_ on once moved.
  if (!followed_ || movedCount_ <= 0) return nullptr;
  return followed_->ForUndo(movedTarget_ - first_);
}

journal::JournalRecord CMoveSheetsAction::JournalRecord() const {
  return journal::MoveSheetsRecord{flags_, first_, count_, target_};
}

EErrorValue CMoveSheetsAction::QueueDo() {
  return ApplyMoveSheets(*handler_, Self(), flags_, first_, count_, target_);
}

void CMoveSheetsAction::TakeBackup() {
  // The run and place as the move clips them, so that the undo moves back exactly that run.
  const int32_t sheets = handler_->GetMemoryHandler()->GetSheetCount();
  movedCount_ = 0;
  if (first_ < 0 || count_ <= 0 || first_ >= sheets) return;
  const int32_t count = std::min(count_, sheets - first_);
  const int32_t target = std::clamp(target_, 0, sheets - count);
  if (target == first_) return;
  movedCount_ = count;
  movedTarget_ = target;
}

EErrorValue CMoveSheetsAction::QueueUndo() {
  if (movedCount_ > 0) Manager().QueueMoveSheets(nullptr, movedTarget_, movedCount_, first_);
  return base::NoError;
}

std::optional<journal::JournalRecord> CMoveSheetsAction::InverseRecord() const {
  if (movedCount_ <= 0) return std::nullopt;
  return journal::MoveSheetsRecord{0, movedTarget_, movedCount_, first_};
}

CSetFlagAction::CSetFlagAction(IEngineParts& handler, int32_t mask, bool value)
    : CSpreadsheetAction(handler, 0), mask_(mask), value_(value) {}

journal::JournalRecord CSetFlagAction::JournalRecord() const {
  return journal::SetFlagRecord{mask_, static_cast<uint8_t>(value_ ? 1 : 0)};
}

EErrorValue CSetFlagAction::QueueDo() { return ApplySetFlag(*handler_, Self(), mask_, value_); }

void CSetFlagAction::TakeBackup() {
  oldValue_ = handler_->GetMemoryHandler()->TestDocumentFlag(mask_);
}

EErrorValue CSetFlagAction::QueueUndo() {
  Manager().QueueSetFlag(nullptr, mask_, oldValue_);
  return base::NoError;
}

std::optional<journal::JournalRecord> CSetFlagAction::InverseRecord() const {
  return journal::SetFlagRecord{mask_, static_cast<uint8_t>(oldValue_ ? 1 : 0)};
}

}  // namespace sheet::data_handler
