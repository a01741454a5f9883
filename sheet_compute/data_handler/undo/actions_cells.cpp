// The cell actions: insert, delete, move, clear, snapshot and paste.
#include <algorithm>
#include <new>
#include <set>

#include "data_handler/changes/apply_changes.h"
#include "data_handler/changes/change_manager.h"
#include "data_handler/undo/actions.h"
#include "data_handler/undo/journal_records.h"
#include "data_handler/undo/undo_description.h"

namespace sheet::data_handler {

// ---------------------------------------------------------------------- insert and delete

CInsertCellsAction::CInsertCellsAction(IEngineParts& handler, int32_t flags, int32_t shiftMode,
                                       RangeList ranges, int32_t selectionId)
    : CInsertCellsAction(handler, flags, shiftMode, std::move(ranges), selectionId, false,
                         EDeletedRows::Exact) {}

CInsertCellsAction::CInsertCellsAction(IEngineParts& handler, int32_t flags, int32_t shiftMode,
                                       RangeList ranges, int32_t selectionId, bool deletion,
                                       EDeletedRows deletedRows)
    : CSpreadsheetAction(handler, flags),
      shiftMode_(shiftMode),
      ranges_(std::move(ranges)),
      selectionId_(selectionId),
      deletion_(deletion),
      deletedRows_(deletedRows) {
  FollowSheetsOf(ranges_, selectionId_);
}

journal::JournalRecord CInsertCellsAction::JournalRecord() const {
  if (deletion_) {
    return journal::DeleteCellsRecord{flags_, shiftMode_, ranges_, selectionId_, deletedRows_};
  }
  return journal::InsertCellsRecord{flags_, shiftMode_, ranges_, selectionId_};
}

EErrorValue CInsertCellsAction::QueueDo() {
  return ApplyInsertCells(*handler_, Self(), flags_, shiftMode_, ranges_, selectionId_);
}

void CInsertCellsAction::TakeBackup() {
  const RangeList ranges = RangesNow(ranges_, selectionId_);
  appliedRanges_ = ranges;
  dataBackup_ = BackUpData(ranges, deletion_);
  // A deletion renews its selection backup at every application (RenewBackup).
  if (deletion_) return;
  RefPtr<storage::CMemoryHandler> memory = handler_->GetMemoryHandler();
  selectionBackup_ = memory->CreateSelectionBackup();
  for (const CellRange& r : ranges) {
    const CellRange sheet{r.sheet, 0, 0, storage::kMaxIndex, storage::kMaxIndex};
    if (std::find(attributeSheets_.begin(), attributeSheets_.end(), sheet) ==
        attributeSheets_.end())
      attributeSheets_.push_back(sheet);
  }
  if (!attributeSheets_.empty()) sheetAttributes_ = memory->QueryAttribute(attributeSheets_, u"");
}

void CInsertCellsAction::DropBackup() {
  dataBackup_.reset();
  selectionBackup_.reset();
  rewritten_ = {};
  attributeSheets_.clear();
  sheetAttributes_.clear();
}

EErrorValue CInsertCellsAction::QueueUndo() {
  CChangeManager& manager = Manager();
  if (deletion_) {
    manager.QueueRestoreData(nullptr, dataBackup_, rewritten_);
  } else {
    // The inserted lines exactly, whatever the sheet holds below them now.
    manager.QueueDeleteCells(nullptr, shiftMode_, ranges_, selectionId_, EDeletedRows::Exact,
                             rewritten_.lineEdited);
    if (!sheetAttributes_.empty()) {
      manager.QueueReplaceAttribute(nullptr, attributeSheets_, 0, u"", {0, 0, 0}, sheetAttributes_);
    }
  }
  // A deletion's undo refused (its sheet gone) leaves the selections as they are too.
  manager.QueueRestoreSelection(nullptr, selectionBackup_, deletion_ ? dataBackup_ : nullptr);
  return base::NoError;
}

std::optional<std::vector<journal::JournalRecord>> CInsertCellsAction::UndoDescription(
    int32_t sheetsBefore) {
  // The lines put back (or taken out again) first, so that the rows below stand where the
  // host's are; then the sheets whole, and the formulas elsewhere that the undo wrote back.
  // An undo refused because its sheet is gone changed nothing: there is nothing to journal.
  if (UndoRefused()) return std::vector<journal::JournalRecord>{};
  // A deletion's undo puts the lines back on their sheets wherever those stand now; an
  // insertion's takes them out where its requests found its sheets.
  RangeList ranges = deletion_ ? appliedRanges_ : UndoneRanges(appliedRanges_);
  if (deletion_ && dataBackup_)
    for (CellRange& r : ranges) r.sheet = dataBackup_->SheetNowOf(r.sheet);
  journal::CStateDescription described(*handler_);
  described.SheetsAddedSince(sheetsBefore);
  if (deletion_) {
    described.Add(journal::InsertCellsRecord{flags_, shiftMode_, ranges, 0});
  } else {
    described.Add(journal::DeleteCellsRecord{flags_, shiftMode_, ranges, 0, EDeletedRows::Used});
  }
  std::set<int32_t> sheets;
  for (const CellRange& r : ranges) sheets.insert(r.sheet);
  for (const int32_t sheet : sheets) described.Sheet(sheet);
  described.FormulasOutside(sheets);
  return described.Take();
}

CDeleteCellsAction::CDeleteCellsAction(IEngineParts& handler, int32_t flags, int32_t shiftMode,
                                       RangeList resolved, int32_t selectionId, bool wholeColumns)
    : CInsertCellsAction(handler, flags, shiftMode, std::move(resolved), selectionId, true,
                         wholeColumns ? EDeletedRows::WholeColumns : EDeletedRows::Used) {}

EErrorValue CDeleteCellsAction::QueueDo() {
  return ApplyDeleteCells(*handler_, Self(), flags_, shiftMode_, ranges_, selectionId_,
                          deletedRows_);
}

void CDeleteCellsAction::RenewBackup() {
  // The cells and selections as this application finds them, which its undo gives back: a
  // later application may find cells that were written after an earlier undo.
  if (!FirstApplication()) {
    appliedRanges_ = RangesNow(ranges_, selectionId_);
    dataBackup_ = BackUpData(appliedRanges_, true);
  }
  selectionBackup_ = handler_->GetMemoryHandler()->CreateSelectionBackup();
}

void CDeleteCellsAction::FormulasRewritten(RewrittenFormulas formulas) {
  rewritten_ = std::move(formulas);
  // Its undo keeps what is written since in the rows its backup rebuilds.
  if (dataBackup_) dataBackup_->NoteWhatDeletionLeft();
}

// ---------------------------------------------------------------------- move

CMoveCellsAction::CMoveCellsAction(IEngineParts& handler, int32_t flags, int32_t shiftMode,
                                   RangeList ranges, int32_t selectionId, const CellAddress& target)
    : CSpreadsheetAction(handler, flags),
      shiftMode_(shiftMode),
      ranges_(std::move(ranges)),
      selectionId_(selectionId),
      target_(target) {
  if (selectionId_ != 0) return;
  std::vector<int32_t> sheets{target.sheet};
  for (const CellRange& r : ranges_) sheets.push_back(r.sheet);
  FollowSheets(sheets);
}

journal::JournalRecord CMoveCellsAction::JournalRecord() const {
  return journal::MoveCellsRecord{flags_, shiftMode_, ranges_, target_, selectionId_};
}

EErrorValue CMoveCellsAction::QueueDo() {
  return ApplyMoveCells(*handler_, Self(), flags_, shiftMode_, ranges_, selectionId_, target_);
}

void CMoveCellsAction::TakeBackup() {
  const RangeList source = RangesNow(ranges_, selectionId_);
  dataBackup_ = BackUpData(source, false);
  targetBackup_ = BackUpData(CPasteCellsAction::TargetRanges(source, target_), false);
  selectionBackup_ = handler_->GetMemoryHandler()->CreateSelectionBackup();
}

void CMoveCellsAction::DropBackup() {
  dataBackup_.reset();
  targetBackup_.reset();
  selectionBackup_.reset();
}

EErrorValue CMoveCellsAction::QueueUndo() {
  // The target area first, then the source over it where the two overlap.
  CChangeManager& manager = Manager();
  manager.QueueRestoreData(nullptr, targetBackup_);
  manager.QueueRestoreData(nullptr, dataBackup_);
  manager.QueueRestoreSelection(nullptr, selectionBackup_);
  return base::NoError;
}

// ---------------------------------------------------------------------- clear and snapshot

CClearCellsAction::CClearCellsAction(IEngineParts& handler, int32_t flags, RangeList ranges,
                                     int32_t selectionId)
    : CSpreadsheetAction(handler, flags), ranges_(std::move(ranges)), selectionId_(selectionId) {
  FollowSheetsOf(ranges_, selectionId_);
}

CClearCellsAction::CClearCellsAction(IEngineParts& handler, int32_t flags, const CellRange& range,
                                     SnapShot)
    : CSpreadsheetAction(handler, flags), ranges_{range}, selectionId_(0), snapshot_(true) {
  FollowSheetsOf(ranges_, 0);
}

journal::JournalRecord CClearCellsAction::JournalRecord() const {
  if (snapshot_) return journal::SnapShotRecord{flags_, ranges_, 0};
  return journal::ClearCellsRecord{flags_, ranges_, selectionId_};
}

EErrorValue CClearCellsAction::QueueDo() {
  return ApplyClearCells(*handler_, Self(), flags_, ranges_, selectionId_);
}

void CClearCellsAction::TakeBackup() {
  try {
    dataBackup_ = BackUpData(RangesNow(ranges_, selectionId_), false);
  } catch (const std::bad_alloc&) {
    dataBackup_.reset();  // no backup: the undo changes nothing
  }
}

void CClearCellsAction::DropBackup() { dataBackup_.reset(); }

std::optional<std::vector<journal::JournalRecord>> CClearCellsAction::UndoDescription(
    int32_t sheetsBefore) {
  // Refused because its sheet is gone, the undo changed nothing; else it restored on the sheets
  // of its ranges wherever those stand now.
  if (UndoRefused()) return std::vector<journal::JournalRecord>{};
  // The backup names the sheets as its first application found them (a redo's renamed ranges
  // are not its own).
  return RestoredSheetsDescription(selectionId_ != 0 ? RangesNow(ranges_, selectionId_) : ranges_,
                                   sheetsBefore);
}

EErrorValue CClearCellsAction::QueueUndo() {
  Manager().QueueRestoreData(nullptr, dataBackup_);
  return base::NoError;
}

CTakeSnapShotAction::CTakeSnapShotAction(IEngineParts& handler, int32_t flags,
                                         const CellRange& range)
    : CClearCellsAction(handler, flags, range, SnapShot{}) {}

EErrorValue CTakeSnapShotAction::QueueDo() {
  Manager().QueueTakeSnapShot(Self(), ranges_, 0);
  return base::NoError;
}

// ---------------------------------------------------------------------- paste

CPasteCellsAction::CPasteCellsAction(IEngineParts& handler, int32_t flags,
                                     const CellAddress& target, RangeList sourceRanges,
                                     RefPtr<IPasteSource> source)
    : CSpreadsheetAction(handler, flags), target_(target), sourceRanges_(std::move(sourceRanges)) {
  pasteSource_ = std::move(source);
  FollowSheets({target.sheet});
}

journal::JournalRecord CPasteCellsAction::JournalRecord() const {
  return journal::PasteCellsRecord{flags_, target_, sourceRanges_};
}

RangeList CPasteCellsAction::TargetRanges(const RangeList& sourceRanges,
                                          const CellAddress& target) {
  if (sourceRanges.empty()) return {};
  const CellAddress corner = storage::RangeListMinCorner(sourceRanges);
  RangeList moved = sourceRanges;
  for (CellRange& r : moved) {
    r.sheet += target.sheet - corner.sheet;
    r.column += target.column - corner.column;
    r.row += target.row - corner.row;
  }
  return moved;
}

EErrorValue CPasteCellsAction::QueueDo() {
  return ApplyPasteCells(*handler_, Self(), flags_, target_, sourceRanges_, pasteSource_);
}

void CPasteCellsAction::TakeBackup() {
  dataBackup_ = BackUpData(TargetRanges(sourceRanges_, target_), false);
}

void CPasteCellsAction::DropBackup() { dataBackup_.reset(); }

std::optional<std::vector<journal::JournalRecord>> CPasteCellsAction::DoDescription(
    int32_t sheetsBefore) {
  // A redo refused because its sheet is gone wrote nothing; else it wrote on its sheet where
  // its request found it.
  if (followed_ && followed_->Refused()) return std::vector<journal::JournalRecord>{};
  CellAddress target = target_;
  if (followed_) target.sheet = followed_->Now(target_.sheet);
  journal::CStateDescription described(*handler_);
  described.SheetsAddedSince(sheetsBefore);
  described.Ranges(TargetRanges(sourceRanges_, target));
  return described.Take();
}

std::optional<std::vector<journal::JournalRecord>> CPasteCellsAction::UndoDescription(
    int32_t sheetsBefore) {
  // Refused because its sheet is gone, the undo changed nothing; else it restored the target
  // area on its sheet wherever that stands now.
  if (UndoRefused()) return std::vector<journal::JournalRecord>{};
  return RestoredSheetsDescription(TargetRanges(sourceRanges_, target_), sheetsBefore);
}

EErrorValue CPasteCellsAction::QueueUndo() {
  Manager().QueueRestoreData(nullptr, dataBackup_);
  return base::NoError;
}

}  // namespace sheet::data_handler
