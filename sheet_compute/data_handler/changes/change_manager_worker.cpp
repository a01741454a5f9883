#include "data_handler/changes/change_manager_worker.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <vector>

#include "data_handler/changes/change_manager_cells.h"
#include "data_handler/changes/change_manager_notifier.h"
#include "data_handler/changes/followed_sheets.h"
#include "data_handler/changes/long_changes.h"
#include "data_handler/changes/spreadsheet_thread.h"
#include "data_handler/recalculation/recalculator.h"

namespace sheet::data_handler {

class CChangeManagerThreadTask final : public CSpreadsheetThreadTask {
 public:
  explicit CChangeManagerThreadTask(CChangeWorker* worker) : worker_(worker) {}
  void Run() override { worker_->RunWorkerStep(); }
  void OnStopped() override { worker_->StopAndWakeAll(); }

 private:
  CChangeWorker* worker_;
};

CChangeWorker::CChangeWorker(CRecalculator& recalculator, CCellChanges& cells,
                             CLongChanges& longChanges, CChangeNotifier& notifier,
                             storage::QueuingRwMutex& structureLock,
                             std::atomic<uint64_t>& sheetGeneration)
    : recalculator_(recalculator),
      cells_(cells),
      long_(longChanges),
      notifier_(notifier),
      structureLock_(structureLock),
      sheetGeneration_(sheetGeneration) {}

CChangeWorker::~CChangeWorker() { Shutdown(); }

void CChangeWorker::Attach(formula::CCalculationEngine* engine, IDataBackupMaker* backups) {
  engine_ = engine;
  backups_ = backups;
}

void CChangeWorker::Start() {
  if (thread_) return;
  thread_ = std::make_unique<CSpreadsheetThread>();
  thread_->Start(std::make_unique<CChangeManagerThreadTask>(this));
  workerThread_ = thread_->Id();
  // Requests queued before the start are the worker's now.
  queue_.Notify();
}

void CChangeWorker::Shutdown() {
  if (thread_) {
    stop_ = true;
    queue_.PushBack(nullptr);
    thread_->Stop();
    thread_.reset();
  }
  StopAndWakeAll();
  queue_.Clear();
}

void CChangeWorker::StopAndWakeAll() {
  workerStopped_ = true;
  WakeMarkers();
  recalculator_.WakeRootViewWaiters();
}

bool CChangeWorker::ShouldGiveWay() const {
  return stop_.load() || queue_.HasApplicableFront() || recalculator_.IsRootViewAsked();
}

bool CChangeWorker::ShouldWakeUp(bool held) const {
  return stop_.load() || held != IsRecalculationHeld() || recalculator_.IsRootViewAsked();
}

void CChangeWorker::WakeMarkers() {
  for (const auto& marker : queue_.Markers()) marker->Wake();
}

bool CChangeWorker::OnWorkerThread() const {
  const std::thread::id self = std::this_thread::get_id();
  return self == workerThread_.load() || self == inlineThread_.load();
}

namespace {
bool IsMarkerEntry(const RefPtr<CChangeRequestNode>& node) {
  return node && node->GetType() == ERequestType::Consistency;
}
}  // namespace

bool CChangeWorker::RunWorkerStep() {
  if (stop_) return true;
  if (recalculator_.IsRootViewAsked()) recalculator_.ServeRootView();
  if (!backgroundRelease_ && thread_ && engine_ != nullptr) {
    // The formulas this thread replaces are freed beside it rather than on it.
    engine_->ReleaseRetiredInBackground();
    backgroundRelease_ = true;
  }
  // A request at the front is taken without the queue's lock, which the queuing threads contend
  // for: only this thread pops, so the request stays at the front until it is applied.
  if (CChangeRequestNode* request = queue_.FrontRequest()) {
    if (!ApplyCellRun()) ProcessRequest(RefPtr<CChangeRequestNode>(request));
    return true;
  }
  RefPtr<CChangeRequestNode> front;
  uint64_t version = 0;
  const bool hasFront = queue_.PeekFront(front, &version);
  if (hasFront && !IsMarkerEntry(front)) {
    // Only this thread takes entries off the queue, so the front peeked is still the front.
    ProcessRequest(std::move(front));
    return true;
  }
  auto* marker = static_cast<CConsistencyRequestNode*>(front.get());
  const bool held = IsRecalculationHeld();
  const bool atPoint = marker != nullptr && marker->passedByWorker;
  if (cells_.ChecksDue()) {
    // Before a guard is granted (held or not), and before the next step.
    CheckOwedCycles();
    return true;
  }
  if (!held || atPoint) {
    // At a point, the formulas that read what is still to come wait for a later one.
    recalculator_.SetFirstSheetToCome(atPoint ? marker->firstSheetToCome
                                              : CRecalculator::kNoSheetToCome);
    if (recalculator_.HasWorkToDo()) {
      RecalculateStep();
      if (marker != nullptr && !atPoint && !recalculator_.HasPendingWork()) marker->Wake();
      return true;
    }
  }
  if (atPoint) {
    PassRecalculationPoint(marker);
    return true;
  }
  if (!thread_) return false;
  if (marker != nullptr) {
    // The marker's holder may read now. Sleep until the front changes (release, a nested
    // guard or teardown) instead of spinning.
    marker->Wake();
    front.reset();
    queue_.WaitForChange(version, [this, held] { return ShouldWakeUp(held); });
    return true;
  }
  // Held with cells pending: a release wakes this wait too.
  queue_.WaitForChange(version, [this, held] { return ShouldWakeUp(held); });
  return false;
}

void CChangeWorker::HoldRecalculation(bool hold) {
  recalculationHeld_.store(hold, std::memory_order_release);
  queue_.Notify();
}

RefPtr<CConsistencyRequestNode> CChangeWorker::QueueRecalculationPoint(int32_t firstSheetToCome) {
  if (!thread_) return nullptr;
  auto point = base::MakeRef<CConsistencyRequestNode>();
  point->owner = std::thread::id();  // no guard's: never a place for a nested guard
  point->passedByWorker = true;
  point->firstSheetToCome = firstSheetToCome;
  queue_.PushBack(point);
  return point;
}

void CChangeWorker::PassRecalculationPoint(CConsistencyRequestNode* point) {
  RefPtr<CConsistencyRequestNode> keep(point);
  queue_.Remove(point);
  {
    std::lock_guard<std::mutex> lock(point->mutex);
    point->passed = true;
  }
  point->condition.notify_all();
  // A guard queued behind the point may be current now.
  WakeMarkers();
}

void CChangeWorker::WaitForRecalculationPoint(const RefPtr<CConsistencyRequestNode>& point) {
  if (!point) return;
  std::unique_lock<std::mutex> lock(point->mutex);
  point->condition.wait(lock, [&] { return point->passed || workerStopped_.load(); });
}

bool CChangeWorker::ProcessNextRequest() {
  RefPtr<CChangeRequestNode> node;
  if (!queue_.PeekFront(node)) return true;
  return ProcessRequest(std::move(node));
}

bool CChangeWorker::ProcessRequest(RefPtr<CChangeRequestNode> node) {
  if (!node) {
    queue_.PopFront(node);
    return true;
  }
  if (node->GetType() == ERequestType::Consistency) {
    static_cast<CConsistencyRequestNode&>(*node).Wake();
    return false;
  }
  if (node->GetType() == ERequestType::JournalWrite) {
    static_cast<CJournalWriteRequestNode&>(*node).Run();
    node.reset();
    RefPtr<CChangeRequestNode> popped;
    queue_.PopFront(popped);
    return true;
  }
  applying_ = 1;
  recalculator_.NoteRequestComing();
  RangeList changed;
  std::vector<ChangeNotice> notices;
  bool failed = false;
  const ERequestType type = node->GetType();
  bool dropped = false;
  try {
    // The sheets the request names, found where they stand now; gone, it fails unchanged.
    CFollowedSheets* followed =
        node->action ? node->action->FollowedSheets() : node->followed.get();
    if (followed != nullptr) {
      switch (followed->Follow(long_.Sheets(), *node)) {
        case CFollowedSheets::EFound::Found:
          break;
        case CFollowedSheets::EFound::Gone:
          throw std::runtime_error("the sheet of the change is gone");
        case CFollowedSheets::EFound::GoneReported:
          dropped = true;
          break;
      }
    }
    // The causing action records the state the request is about to change.
    if (node->action && !dropped) {
      long_.PrepareBackup(*node);
      node->action->Backup(*backups_);
    }
    if (!dropped)
      changed = IsLongRequest(type) ? long_.ApplyLongChange(*node, notices)
                                    : cells_.ApplyShortRequest(*node, notices);
  } catch (...) {
    // Whatever a request throws, the worker reports it and goes on with the next one.
    failed = true;
  }
  applying_ = 0;
  cells_.MakeChecksDue();
  // The causing action learns whether its change happened (a failed one changed nothing).
  if (node->action) node->action->RequestApplied(!failed);
  if (IsLongRequest(type) || type == ERequestType::SheetNameChange) {
    // Sheet indexes by name may have changed: formulas compiled ahead ask the store again.
    sheetGeneration_.fetch_add(1, std::memory_order_acq_rel);
  }
  for (const ChangeNotice& notice : notices) {
    notifier_.Notify(notice.code, notice.ranges, notice.index);
  }
  if (failed) {
    notifier_.Notify(ChangeFailed, {});
  } else if (!dropped && (IsLongRequest(type) || !changed.empty())) {
    notifier_.Notify(ValuesChanged, changed);
  }
  node.reset();
  RefPtr<CChangeRequestNode> popped;
  queue_.PopFront(popped);
  return true;
}

namespace {
// Requests a cell run takes: one cell's value or formula, with no action to back up or tell.
bool IsPlainCellRequest(const CChangeRequestNode& node) {
  const ERequestType type = node.GetType();
  return (type == ERequestType::SetValue || type == ERequestType::SetFormula) && !node.action &&
         !node.followed;
}
// Long enough that the locks are taken for many cells at once, short enough that a reader
// waiting for the structure lock waits for a few hundred microseconds at most.
constexpr size_t kCellRunLength = 64;
// A formula prepared on another thread is not in this core's cache: its lines are fetched
// while the request before it is applied, instead of stalling its own apply.
void PrefetchPreparedFormula(const CChangeRequestNode& node) {
  if (node.GetType() != ERequestType::SetFormula) return;
  const CPrecompiledFormula* formula =
      static_cast<const CSetFormulaRequestNode&>(node).precompiled.get();
  if (formula == nullptr) return;
  const char* bytes = reinterpret_cast<const char*>(formula);
  for (size_t offset = 0; offset < sizeof(CPrecompiledFormula); offset += 64) {
    __builtin_prefetch(bytes + offset);
  }
}
}  // namespace

bool CChangeWorker::ApplyCellRun() {
  if (notifier_.IsSet()) return false;
  std::array<CChangeRequestNode*, kCellRunLength> run;
  const size_t count = queue_.PeekFrontRun(run.data(), run.size(), IsPlainCellRequest);
  if (count == 0) return false;
  size_t applied = 0;
  applying_ = 1;
  recalculator_.NoteRequestComing();
  {
    storage::QueuingRwMutex::scoped_lock lock(structureLock_, true);
    for (; applied < count; ++applied) {
      // A callback set meanwhile is told about every request from here on: those go one by one.
      if (applied > 0 && notifier_.IsSet()) break;
      if (applied + 1 < count) PrefetchPreparedFormula(*run[applied + 1]);
      try {
        cells_.ApplyCellRequestLocked(*run[applied]);
      } catch (...) {
        // As in ProcessRequest: the request fails alone and the worker goes on.
      }
    }
  }
  applying_ = 0;
  cells_.MakeChecksDue();
  queue_.PopFrontRun(applied);
  return true;
}

void CChangeWorker::ProcessIfNoWorker() {
  if (thread_) return;
  // A callback that queues while this thread already runs the loop: the running loop picks the
  // request up.
  if (inlineThread_.load() == std::this_thread::get_id()) return;
  RunInlineSteps();
}

bool CChangeWorker::RunInlineSteps() {
  std::lock_guard<std::mutex> lock(inlineMutex_);
  inlineThread_ = std::this_thread::get_id();
  bool progressed = false;
  recalculator_.SetFirstSheetToCome(CRecalculator::kNoSheetToCome);
  try {
    for (;;) {
      if (queue_.HasApplicableFront()) {
        ProcessNextRequest();
      } else if (cells_.ChecksDue()) {
        CheckOwedCycles();
      } else if (recalculator_.HasWorkToDo()) {
        RecalculateStep();
      } else {
        break;
      }
      progressed = true;
    }
  } catch (...) {
    inlineThread_ = std::thread::id();
    throw;
  }
  inlineThread_ = std::thread::id();
  if (progressed) WakeMarkers();
  return progressed;
}

void CChangeWorker::RecalculateStep() {
  recalculating_ = 1;
  try {
    Recalculate();
  } catch (...) {
    // The step's cell has left the pending list; the worker goes on with the next one.
  }
  recalculating_ = 0;
}

void CChangeWorker::MakeChecksDue() { cells_.MakeChecksDue(); }

bool CChangeWorker::ChecksDue() const { return cells_.ChecksDue(); }

void CChangeWorker::CheckOwedCycles() {
  RangeList changed;
  applying_ = 1;
  try {
    changed = cells_.CheckOwedCycles();
  } catch (...) {
    // Each check keeps what it cannot finish owed; nothing else is left to do.
  }
  applying_ = 0;
  if (!changed.empty() && notifier_.IsSet()) notifier_.Notify(ValuesChanged, changed);
}

void CChangeWorker::Recalculate() {
  const std::optional<CellAddress> stored = recalculator_.Recalculate();
  if (stored && notifier_.IsSet()) notifier_.Notify(ValuesChanged, {CellRange::OfCell(*stored)});
}

}  // namespace sheet::data_handler
