// What every undoable action shares: the state of its change between Do, the worker's Backup
// and Undo, and the release of the store backups it holds.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/xovm.h"
#include "data_handler/changes/change_manager.h"
#include "data_handler/data_handler_guard.h"
#include "data_handler/undo/actions.h"
#include "data_handler/undo/journal_records.h"
#include "data_handler/undo/undo_description.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

namespace {

constexpr std::array<std::u16string_view, 21> kActionNames = {
    u"Dorrak Set Cell",
    u"Dorrak Set Cell",
    u"Dorrak Set Cell",
    u"Dorrak Set Formula",
    u"Dorrak Sheet Name",
    u"Dorrak Insert Sheets",
    u"Dorrak Delete Sheets",
    u"Dorrak Move Sheets",
    u"Dorrak Insert Cells",
    u"Dorrak Delete Cells",
    u"Dorrak Move Cells",
    u"Dorrak Clear Cells",
    u"Dorrak Paste Cells",
    u"Dorrak Set Flag",
    u"Dorrak Add Attribute",
    u"Dorrak Remove Attribute",
    u"Dorrak Set Selection Flags",
    u"Dorrak Clear Selection",
    u"Dorrak Add Selection",
    u"Dorrak Set Selection",
    u"Dorrak Snapshot",
};

// The store's writer cannot run while f does: f runs on the writer itself, once it has stopped,
// or under a consistency guard.
template <class F>
void WhileStoreWriterHeldOff(CChangeManager& manager, F&& f) {
  if (manager.IsWorkerStopped() ||
      manager.CheckReadAccess(1) == CChangeManager::ReadAccess::Granted) {
    f();
    return;
  }
  CConsistentAccessGuard guard(1, RefPtr<CChangeManager>(&manager));
  f();
}

// The record with the sheets it names renamed to where `followed` found them (a paste's source
// ranges name the copied cells' own sheets and stay).
journal::JournalRecord SheetsRenamed(journal::JournalRecord record,
                                     const CFollowedSheets& followed) {
  std::visit(
      [&](auto& r) {
        if constexpr (requires { r.target.sheet; }) r.target.sheet = followed.Now(r.target.sheet);
        if constexpr (requires { r.ranges; }) r.ranges = followed.Now(std::move(r.ranges));
        if constexpr (requires { r.sheet; }) r.sheet = followed.Now(r.sheet);
        // A run of sheets deleted or moved: where its first stands (the move's target is a
        // place).
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, journal::DeleteSheetsRecord> ||
                      std::is_same_v<std::decay_t<decltype(r)>, journal::MoveSheetsRecord>)
          r.first = followed.Now(r.first);
      },
      record);
  return record;
}

}  // namespace

CSpreadsheetAction::CSpreadsheetAction(IEngineParts& handler, int32_t flags)
    : handler_(&handler),
      flags_(flags),
      manager_(handler.GetChangeManager().get()),
      generation_(handler.GetMemoryHandler()->Holders().Generation()) {}

bool CSpreadsheetAction::DocumentReplaced() const {
  return handler_->GetMemoryHandler()->Holders().Generation() != generation_;
}

CSpreadsheetAction::~CSpreadsheetAction() {
  if (!dataBackup_ && !targetBackup_ && !selectionBackup_ && !pasteSource_) return;
  // The backups' pins and references belong to the store's tables. The manager is not counted
  // here: a queued request keeps its action, and the manager drops its queue (worker stopped)
  // when it goes.
  WhileStoreWriterHeldOff(*manager_, [this] {
    dataBackup_.reset();
    targetBackup_.reset();
    selectionBackup_.reset();
    pasteSource_.reset();
  });
}

bool CSpreadsheetAction::UndoRefused() const {
  return (dataBackup_ && dataBackup_->RestoreRefused()) ||
         (targetBackup_ && targetBackup_->RestoreRefused()) ||
         (undoFollowed_ && undoFollowed_->Refused());
}

void CSpreadsheetAction::FollowSheets(const std::vector<int32_t>& sheets) {
  followed_ = base::MakeRef<CFollowedSheets>(sheets);
}

void CSpreadsheetAction::FollowSheetsOf(const RangeList& ranges, int32_t selectionId) {
  // A selection's ranges are read when the request is applied, with the sheets they name then.
  if (selectionId != 0 || ranges.empty()) return;
  std::vector<int32_t> sheets;
  for (const CellRange& r : ranges) sheets.push_back(r.sheet);
  FollowSheets(sheets);
}

RangeList CSpreadsheetAction::UndoneRanges(const RangeList& ranges) const {
  return undoFollowed_ ? undoFollowed_->Now(ranges) : ranges;
}

bool CSpreadsheetAction::JournalWaitsForWorker() const {
  if (!journaled_ || manager_->IsWorkerStopped()) return false;
  // The journal follows the order in which changes are applied: after a journal write still
  // queued, and where the change is held back (under the caller's own guard, or queued by the
  // worker's own callback), once it has been applied.
  return manager_->JournalWritesQueued() ||
         manager_->CheckReadAccess(1) == CChangeManager::ReadAccess::Granted;
}

void CSpreadsheetAction::QueueJournalWrite(std::function<void(CSpreadsheetAction&)> write) {
  // Counted as a request of the action's: an undo waits for the record it may name.
  queued_.fetch_add(1, std::memory_order_acq_rel);
  RefPtr<CSpreadsheetAction> self(this);
  manager_->QueueJournalWrite([self, write = std::move(write)] {
    struct Done {
      CSpreadsheetAction& action;
      ~Done() { action.queued_.fetch_sub(1, std::memory_order_acq_rel); }
    } done{*self};
    write(*self);
  });
}

EErrorValue CSpreadsheetAction::QueueDoCounted() {
  // Counted among the action's queued requests until the worker has applied it.
  queued_.fetch_add(1, std::memory_order_acq_rel);
  try {
    return QueueDo();
  } catch (...) {
    queued_.fetch_sub(1, std::memory_order_acq_rel);
    throw;
  }
}

EErrorValue CSpreadsheetAction::QueueUndoFollowing() {
  // Its requests find the action's sheets where they stand when they are applied. Queued
  // without the lock: in inline mode the queue runs on this thread at once.
  undoFollowed_ = FollowedByUndo();
  EErrorValue status = base::NoError;
  {
    const CFollowingSheets following(undoFollowed_.get());
    status = QueueUndo();
  }
  if (status != base::NoError) {
    std::lock_guard<std::mutex> lock(mutex_);
    applied_ = true;
  }
  return status;
}

EErrorValue CSpreadsheetAction::DoJournaledInTurn() {
  // The sheet count the change finds, and what it wrote, read on the worker in their turn.
  auto sheetsBefore = std::make_shared<std::optional<int32_t>>();
  if (!ReplayedFromItsRecord()) {
    QueueJournalWrite([sheetsBefore](CSpreadsheetAction& action) {
      *sheetsBefore = action.handler_->GetMemoryHandler()->GetSheetCount();
    });
  }
  const EErrorValue status = QueueDoCounted();
  if (status != base::NoError) return status;
  QueueJournalWrite(
      [sheetsBefore](CSpreadsheetAction& action) { action.JournalDo(*sheetsBefore); });
  return status;
}

EErrorValue CSpreadsheetAction::Do() {
  if (DocumentReplaced()) return base::NoTarget;
  if (JournalWaitsForWorker()) return DoJournaledInTurn();
  // A Do journaled by what it wrote needs the sheet count it found (a paste onto the sheet past
  // the last adds it).
  std::optional<int32_t> sheetsBefore;
  if (journaled_ && !ReplayedFromItsRecord()) {
    WhileStoreWriterHeldOff(*manager_,
                            [&] { sheetsBefore = handler_->GetMemoryHandler()->GetSheetCount(); });
  }
  const EErrorValue status = QueueDoCounted();
  if (status == base::NoError) JournalDo(sheetsBefore);
  return status;
}

std::optional<std::vector<journal::JournalRecord>> CSpreadsheetAction::DescribedOnceApplied(
    const std::function<std::optional<std::vector<journal::JournalRecord>>()>& describe) {
  // Read once the change has been applied (the guard waits for it). Under the caller's own
  // guard the worker holds the change back: it cannot be read yet. A cell that cannot be read
  // (a damaged block) leaves the description incomplete.
  std::optional<std::vector<journal::JournalRecord>> described;
  if (manager_->OnWorkerThread()) {
    // A journal write in its turn (QueueJournalWrite): the change is applied, nothing after it.
    try {
      described = describe();
    } catch (const base::XOVM&) {
      described.reset();
    }
  } else if (!HeldBackByCallersGuard()) {
    WhileStoreWriterHeldOff(*manager_, [&] {
      try {
        described = describe();
      } catch (const base::XOVM&) {
        described.reset();
      }
    });
  }
  return described;
}

bool CSpreadsheetAction::HeldBackByCallersGuard() const {
  // On the worker (a journal write in its turn) the change has been applied already.
  return !manager_->OnWorkerThread() && !manager_->IsWorkerStopped() &&
         manager_->CheckReadAccess(1) == CChangeManager::ReadAccess::Granted;
}

std::optional<journal::JournalRecord> CSpreadsheetAction::AsApplied(
    journal::JournalRecord record, const CFollowedSheets* followed) const {
  if (followed == nullptr) return record;
  // Under the caller's own guard the worker holds the change back: the record stays as named.
  if (HeldBackByCallersGuard()) return record;
  bool refused = false;
  WhileStoreWriterHeldOff(*manager_, [&] {
    refused = followed->Refused();
    if (!refused) record = SheetsRenamed(std::move(record), *followed);
  });
  if (refused) return std::nullopt;
  return record;
}

bool CSpreadsheetAction::RefusedOnceApplied() {
  // Under the caller's own guard the worker holds the undo back: replay meets the same refusal.
  if (HeldBackByCallersGuard()) return false;
  bool refused = false;
  WhileStoreWriterHeldOff(*manager_, [&] { refused = UndoRefused(); });
  return refused;
}

void CSpreadsheetAction::JournalDo(std::optional<int32_t> sheetsBefore) {
  if (!journaled_) return;
  storage::IMemoryHandler& memory = *handler_->GetMemoryHandler();
  if (!ReplayedFromItsRecord()) {
    // Its record is kept for its place and what it names; what it wrote follows it, in records
    // replay applies. Where that cannot be read, a record replay refuses with a reason.
    const int64_t place = journal::WriteJournalRecord(memory, JournalRecord());
    if (!journalPlace_) journalPlace_ = place;
    std::optional<std::vector<journal::JournalRecord>> described =
        DescribedOnceApplied([&] { return DoDescription(sheetsBefore.value_or(-1)); });
    if (!described) {
      journal::WriteUndoRedoRecord(memory, journal::UndoRedoRecord::Step::Redo, -1);
      return;
    }
    for (const journal::JournalRecord& record : *described)
      journal::WriteJournalRecord(memory, record);
    return;
  }
  if (!journalPlace_) {
    journalPlace_ = journal::WriteJournalRecord(memory, JournalRecord());
    return;
  }
  if (!UndoneByPlainWrite() && memory.HoldsActionData(*journalPlace_)) {
    // Replay does the action it built again, following its sheets as the host's did; a redo
    // refused because its sheet is gone changed nothing.
    if (AsApplied(JournalRecord(), followed_.get()))
      journal::WriteUndoRedoRecord(memory, journal::UndoRedoRecord::Step::Redo, *journalPlace_);
    return;
  }
  // A plain write again, or an action the journal may not hold: a redo changes what the
  // action's first Do changed, on its sheets where the redo found them (nothing when refused).
  if (std::optional<journal::JournalRecord> record = AsApplied(JournalRecord(), followed_.get()))
    journal::WriteJournalRecord(memory, *record);
}

std::optional<std::vector<journal::JournalRecord>> CSpreadsheetAction::RestoredSheetsDescription(
    const RangeList& ranges, int32_t sheetsBefore) const {
  journal::CStateDescription described(*handler_);
  described.SheetsAddedSince(sheetsBefore);
  std::set<int32_t> sheets;
  for (const CellRange& r : ranges)
    sheets.insert(dataBackup_ ? dataBackup_->SheetNowOf(r.sheet) : r.sheet);
  for (const int32_t sheet : sheets) described.Sheet(sheet);
  return described.Take();
}

bool CSpreadsheetAction::UndoJournaledAsDescribed() const {
  return journaled_ && !UndoneByPlainWrite() &&
         (!ReplayedFromItsRecord() ||
          !(journalPlace_ && handler_->GetMemoryHandler()->HoldsActionData(*journalPlace_)));
}

void CSpreadsheetAction::JournalUndo(std::optional<int32_t> sheetsBefore) {
  if (!journaled_) return;
  storage::IMemoryHandler& memory = *handler_->GetMemoryHandler();
  if (!UndoneByPlainWrite()) {
    if (!sheetsBefore) {
      // An undo refused because its sheet is gone changed nothing: the action stays done there
      // as here.
      if (!RefusedOnceApplied())
        journal::WriteUndoRedoRecord(memory, journal::UndoRedoRecord::Step::Undo, *journalPlace_);
      return;
    }
    // What the undo left, with the named attributes of every sheet.
    std::optional<std::vector<journal::JournalRecord>> described = DescribedOnceApplied([&] {
      std::optional<std::vector<journal::JournalRecord>> records = UndoDescription(*sheetsBefore);
      if (!records || records->empty()) return records;
      journal::CStateDescription attributes(*handler_);
      attributes.EveryRangeAttribute();
      std::optional<std::vector<journal::JournalRecord>> more = attributes.Take();
      if (more) records->insert(records->end(), more->begin(), more->end());
      return records;
    });
    if (!described) {
      journal::WriteUndoRedoRecord(memory, journal::UndoRedoRecord::Step::Undo, -1);
      return;
    }
    for (const journal::JournalRecord& record : *described)
      journal::WriteJournalRecord(memory, record);
    return;
  }
  // Where the undo found the action's sheets; nothing when it was refused.
  if (std::optional<journal::JournalRecord> inverse = InverseRecord())
    if (std::optional<journal::JournalRecord> applied = AsApplied(*inverse, undoFollowed_.get()))
      journal::WriteJournalRecord(memory, *applied);
}

EErrorValue CSpreadsheetAction::Undo() {
  if (DocumentReplaced()) return base::NoTarget;
  if (queued_.load(std::memory_order_acquire) > 0 && !manager_->IsWorkerStopped() &&
      manager_->CheckReadAccess(1) != CChangeManager::ReadAccess::Granted) {
    // Do's request is still queued: the undo needs what its backup records.
    CConsistentAccessGuard guard(1, RefPtr<CChangeManager>(manager_));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!applied_ && backedUp_ && queued_.load(std::memory_order_acquire) == 0 && UndoRefused())
      applied_ = true;
    if (queued_.load(std::memory_order_acquire) > 0 || !applied_ || !backedUp_) {
      return base::ActionPending;
    }
    applied_ = false;
  }
  if (JournalWaitsForWorker()) return UndoJournaledInTurn();
  // An undo journaled by what it left needs the sheet count it found (the guard waits for the
  // requests queued before it).
  std::optional<int32_t> sheetsBefore;
  if (UndoJournaledAsDescribed()) {
    WhileStoreWriterHeldOff(*manager_,
                            [&] { sheetsBefore = handler_->GetMemoryHandler()->GetSheetCount(); });
  }
  const EErrorValue status = QueueUndoFollowing();
  if (status != base::NoError) return status;
  JournalUndo(sheetsBefore);
  return status;
}

EErrorValue CSpreadsheetAction::UndoJournaledInTurn() {
  // How the undo is journaled, and the sheet count it finds, decided on the worker in its turn.
  auto sheetsBefore = std::make_shared<std::optional<int32_t>>();
  QueueJournalWrite([sheetsBefore](CSpreadsheetAction& action) {
    if (action.UndoJournaledAsDescribed())
      *sheetsBefore = action.handler_->GetMemoryHandler()->GetSheetCount();
  });
  // Its journal write reads where its requests found the action's sheets, or their refusal, in
  // its turn.
  const EErrorValue status = QueueUndoFollowing();
  if (status != base::NoError) return status;
  QueueJournalWrite(
      [sheetsBefore](CSpreadsheetAction& action) { action.JournalUndo(*sheetsBefore); });
  return status;
}

void CSpreadsheetAction::GetName(std::u16string& name) {
  const auto type = static_cast<size_t>(GetType());
  name = type < kActionNames.size() ? std::u16string(kActionNames[type]) : std::u16string();
}

void CSpreadsheetAction::Backup(IDataBackupMaker& backups) {
  std::lock_guard<std::mutex> lock(mutex_);
  struct MakerScope {
    IDataBackupMaker*& held;
    ~MakerScope() { held = nullptr; }
  } scope{backups_};
  backups_ = &backups;
  if (!backedUp_) {
    try {
      TakeBackup();
    } catch (...) {
      DropBackup();
      throw;
    }
    backedUp_ = true;
    backupOfThisApplication_ = true;
  }
  RenewBackup();
}

void CSpreadsheetAction::RequestApplied(bool succeeded) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (succeeded) {
      applied_ = true;
    } else {
      // A failed change altered nothing: nothing to undo, and a later Do backs up afresh.
      applied_ = false;
      if (backupOfThisApplication_) {
        DropBackup();
        backedUp_ = false;
      }
    }
    backupOfThisApplication_ = false;
  }
  queued_.fetch_sub(1, std::memory_order_acq_rel);
}

RangeList CSpreadsheetAction::RangesNow(const RangeList& ranges, int32_t selectionId) const {
  if (selectionId != 0) return handler_->GetMemoryHandler()->GetSelectionRanges(selectionId);
  return followed_ ? followed_->Now(ranges) : ranges;
}

RefPtr<IDataBackup> CSpreadsheetAction::BackUpData(const RangeList& ranges, bool deletion) const {
  if (ranges.empty()) return nullptr;
  return backups_->CreateDataBackup(ranges, deletion);
}

}  // namespace sheet::data_handler
