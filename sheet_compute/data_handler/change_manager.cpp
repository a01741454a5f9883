#include "data_handler/change_manager.h"

#include <array>

#include "base/xovm.h"
#include "data_handler/paste_sources.h"
#include "data_handler/spreadsheet_thread.h"
#include "storage/data_backup.h"

namespace sheet::data_handler {

class CChangeManagerThreadTask final : public CSpreadsheetThreadTask {
 public:
  explicit CChangeManagerThreadTask(CChangeManager* manager) : manager_(manager) {}
  void Run() override { manager_->RunWorkerStep(); }
  void OnStopped() override { manager_->StopAndWakeAll(); }

 private:
  CChangeManager* manager_;
};

// The data backups of the manager's store, restored with the manager as the formula host: what
// actions take just before their request is applied.
class CStoreBackupMaker final : public IDataBackupMaker {
 public:
  CStoreBackupMaker(storage::CMemoryHandler& memory, IFormulaHost& host)
      : memory_(memory), host_(host) {}
  RefPtr<IDataBackup> CreateDataBackup(const RangeList& ranges, bool deletion) override {
    return base::MakeRef<CBackupRestore>(storage::CDataBackup::Create(memory_, ranges, deletion),
                                         &host_);
  }

 private:
  storage::CMemoryHandler& memory_;
  IFormulaHost& host_;
};

CChangeManager::CChangeManager() = default;

CChangeManager::~CChangeManager() {
  if (worker_) {
    stop_ = true;
    queue_.PushBack(nullptr);
    worker_->Stop();
    worker_.reset();
  }
  StopAndWakeAll();
  queue_.Clear();
  deferred_.clear();
}

void CChangeManager::StopAndWakeAll() {
  workerStopped_ = true;
  for (const auto& marker : queue_.Markers()) marker->Wake();
}

void CChangeManager::Update(formula::CCalculationEngine* engine, storage::CMemoryHandler* memory) {
  engine_ = engine;
  memory_ = memory;
  context_ = std::make_unique<CStoreFormulaContext>(memory, engine);
  backups_ = memory != nullptr ? std::make_unique<CStoreBackupMaker>(*memory, *this) : nullptr;
  graph_.Attach(memory, engine);
  recalculator_.Attach(memory, engine, context_.get());
}

void CChangeManager::StartWorker() {
  if (worker_) return;
  worker_ = std::make_unique<CSpreadsheetThread>();
  worker_->Start(std::make_unique<CChangeManagerThreadTask>(this));
  workerThread_ = worker_->Id();
  // Requests queued before the start are the worker's now.
  queue_.Notify();
}

bool CChangeManager::OnWorkerThread() const {
  const std::thread::id self = std::this_thread::get_id();
  return self == workerThread_.load() || self == inlineThread_.load();
}

// ------------------------------------------------------------------------ queue operations

void CChangeManager::Enqueue(RefPtr<CChangeRequestNode> node) {
  queue_.PushBack(std::move(node));
  ProcessIfNoWorker();
}

namespace {
template <class Node>
RefPtr<Node> WithAction(RefPtr<Node> node, ActionRef action) {
  node->action = std::move(action);
  return node;
}
}  // namespace

void CChangeManager::QueueSetNumber(ActionRef action, const CellAddress& cell, double value,
                                    uint32_t kind, int32_t flags) {
  auto node = WithAction(base::MakeRef<CSetValueRequestNode>(cell), std::move(action));
  node->number = value;
  node->kind = kind;
  node->flags = flags;
  Enqueue(node);
}

void CChangeManager::QueueSetInteger(ActionRef action, const CellAddress& cell, int64_t value,
                                     int32_t flags) {
  auto node = WithAction(base::MakeRef<CSetValueRequestNode>(cell), std::move(action));
  node->integer = value;
  node->kind = kKindInteger;
  node->flags = flags;
  Enqueue(node);
}

void CChangeManager::QueueSetString(ActionRef action, const CellAddress& cell, std::u16string text,
                                    int32_t flags) {
  auto node = WithAction(base::MakeRef<CSetValueRequestNode>(cell), std::move(action));
  node->text = std::move(text);
  node->kind = kKindText;
  node->flags = flags;
  Enqueue(node);
}

namespace {
// Retired formulas are freed in batches, so that the retired list's lock is rarely taken.
constexpr size_t kRetiredBatch = 256;
}  // namespace

storage::SheetIndexLookup CChangeManager::CallerSheetLookup(uint64_t generation) {
  // The thread that applies requests is the only writer: it reads the store as it stands.
  if (OnWorkerThread()) {
    return [this](std::u16string_view name) { return memory_->GetSheetIndex(name); };
  }
  return [this, generation](std::u16string_view name) {
    return sheetIndexCache_.Lookup(
        name, generation,
        [&] {
          QueuingRwMutex::scoped_lock lock(structureLock_, false);
          return memory_->GetSheetIndex(name);
        },
        [&] {
          std::vector<std::pair<std::u16string, int32_t>> answers;
          QueuingRwMutex::scoped_lock lock(structureLock_, false);
          const int32_t count = memory_->GetSheetCount();
          answers.reserve(static_cast<size_t>(std::max(count, 0)));
          for (int32_t i = 0; i < count; ++i) {
            std::u16string sheetName = memory_->GetSheetName(i);
            const int32_t index = memory_->GetSheetIndex(sheetName);
            answers.emplace_back(std::move(sheetName), index);
          }
          return answers;
        });
  };
}

RefPtr<CPrecompiledFormula> CChangeManager::PrecompileFormula(const CellAddress& cell,
                                                              const std::u16string& text) {
  if (engine_ == nullptr || memory_ == nullptr) return nullptr;
  // The thread that applies requests holds (or may hold) the structure lock, and needs none to
  // read.
  try {
    const uint64_t generation = SheetGeneration();
    return CPrecompiledFormula::Compile(*engine_, context_.get(), CallerSheetLookup(generation),
                                        generation, cell, text);
  } catch (...) {
    return nullptr;  // the worker compiles it and reports what fails
  }
}

RefPtr<CPrecompiledFormula> CChangeManager::PrecompileFormulaLike(const CellAddress& cell,
                                                                  const std::u16string& text,
                                                                  const CPrecompiledFormula* like) {
  if (engine_ == nullptr || memory_ == nullptr) return nullptr;
  try {
    const uint64_t generation = SheetGeneration();
    return CPrecompiledFormula::CompileLike(*engine_, context_.get(), CallerSheetLookup(generation),
                                            generation, cell, text, like);
  } catch (...) {
    return nullptr;  // the worker compiles it and reports what fails
  }
}

void CChangeManager::QueueSetFormula(ActionRef action, const CellAddress& cell,
                                     std::u16string text) {
  // Compiled here rather than on the worker, which every change waits for.
  RefPtr<CPrecompiledFormula> precompiled = PrecompileFormula(cell, text);
  QueuePreparedFormula(std::move(action), cell, std::move(text), std::move(precompiled));
}

void CChangeManager::QueuePreparedFormula(ActionRef action, const CellAddress& cell,
                                          std::u16string text,
                                          RefPtr<CPrecompiledFormula> precompiled) {
  auto node =
      WithAction(base::MakeRef<CSetFormulaRequestNode>(cell, std::move(text)), std::move(action));
  node->precompiled = std::move(precompiled);
  // The formulas that the worker's applies replaced are freed here, beside it.
  if (engine_ != nullptr && !OnWorkerThread()) engine_->ReleaseRetiredFormulas(kRetiredBatch);
  Enqueue(std::move(node));
}

void CChangeManager::QueueSheetNameChange(ActionRef action, int32_t sheet, std::u16string name) {
  Enqueue(WithAction(base::MakeRef<CSheetNameChangeRequestNode>(sheet, std::move(name)),
                     std::move(action)));
}

void CChangeManager::QueueSetFlag(ActionRef action, int32_t mask, bool value) {
  Enqueue(WithAction(base::MakeRef<CSetFlagRequestNode>(mask, value), std::move(action)));
}

void CChangeManager::QueueAddAttribute(ActionRef action, RangeList ranges, int32_t selectionId,
                                       std::u16string name, RefPtr<storage::CAttributeValue> value,
                                       int32_t flags) {
  Enqueue(WithAction(base::MakeRef<CAddAttributeRequestNode>(
                         std::move(ranges), selectionId, std::move(name), std::move(value), flags),
                     std::move(action)));
}

void CChangeManager::QueueRemoveAttribute(ActionRef action, RangeList ranges, int32_t selectionId,
                                          std::u16string name) {
  Enqueue(WithAction(
      base::MakeRef<CRemoveAttributeRequestNode>(std::move(ranges), selectionId, std::move(name)),
      std::move(action)));
}

void CChangeManager::QueueReplaceAttribute(ActionRef action, RangeList ranges, int32_t selectionId,
                                           std::u16string name, const storage::CellOffset& offset,
                                           std::vector<RefPtr<storage::IAttribute>> attributes) {
  Enqueue(WithAction(
      base::MakeRef<CReplaceAttributeRequestNode>(std::move(ranges), selectionId, std::move(name),
                                                  offset, std::move(attributes)),
      std::move(action)));
}

void CChangeManager::QueueSetSelectionFlags(ActionRef action, int32_t selectionId, int32_t flags) {
  Enqueue(WithAction(base::MakeRef<CSetSelectionFlagsRequestNode>(selectionId, flags),
                     std::move(action)));
}

void CChangeManager::QueueSelectionChange(ActionRef action, int32_t selectionId, bool clearFirst,
                                          RangeList ranges, int32_t sourceSelectionId) {
  Enqueue(WithAction(base::MakeRef<CAddSelectionRequestNode>(selectionId, clearFirst,
                                                             std::move(ranges), sourceSelectionId),
                     std::move(action)));
}

void CChangeManager::QueueTakeSnapShot(ActionRef action, RangeList ranges, int32_t selectionId) {
  Enqueue(WithAction(
      base::MakeRef<CTakeSnapShotRequestNode>(longChanges_, std::move(ranges), selectionId),
      std::move(action)));
}

void CChangeManager::QueueInsertCells(ActionRef action, int32_t shiftMode, RangeList ranges,
                                      int32_t selectionId, RefPtr<IDataBackup> backup) {
  Enqueue(
      WithAction(base::MakeRef<CInsertCellsRequestNode>(longChanges_, shiftMode, std::move(ranges),
                                                        selectionId, std::move(backup)),
                 std::move(action)));
}

void CChangeManager::QueueDeleteCells(ActionRef action, int32_t shiftMode, RangeList ranges,
                                      int32_t selectionId) {
  Enqueue(WithAction(base::MakeRef<CDeleteCellsRequestNode>(longChanges_, shiftMode,
                                                            std::move(ranges), selectionId),
                     std::move(action)));
}

void CChangeManager::QueueMoveCells(ActionRef action, int32_t shiftMode, RangeList ranges,
                                    int32_t selectionId, const CellAddress& target) {
  Enqueue(WithAction(base::MakeRef<CMoveCellsRequestNode>(longChanges_, shiftMode,
                                                          std::move(ranges), selectionId, target),
                     std::move(action)));
}

void CChangeManager::QueueClearCells(ActionRef action, RangeList ranges, int32_t selectionId) {
  Enqueue(WithAction(
      base::MakeRef<CClearCellsRequestNode>(longChanges_, std::move(ranges), selectionId),
      std::move(action)));
}

void CChangeManager::QueueInsertSheets(ActionRef action, int32_t first, int32_t count,
                                       RefPtr<IDataBackup> backup) {
  Enqueue(WithAction(
      base::MakeRef<CInsertSheetsRequestNode>(longChanges_, first, count, std::move(backup)),
      std::move(action)));
}

void CChangeManager::QueueDeleteSheets(ActionRef action, int32_t first, int32_t count) {
  Enqueue(WithAction(base::MakeRef<CDeleteSheetsRequestNode>(longChanges_, first, count),
                     std::move(action)));
}

void CChangeManager::QueueMoveSheets(ActionRef action, int32_t first, int32_t count,
                                     int32_t target) {
  Enqueue(WithAction(base::MakeRef<CMoveSheetsRequestNode>(longChanges_, first, count, target),
                     std::move(action)));
}

void CChangeManager::QueuePasteData(ActionRef action, const CellAddress& target, RangeList ranges,
                                    RefPtr<IPasteSource> source) {
  Enqueue(WithAction(base::MakeRef<CPasteDataRequestNode>(longChanges_, target, std::move(ranges),
                                                          std::move(source)),
                     std::move(action)));
}

void CChangeManager::QueueRestoreData(ActionRef action, RefPtr<IDataBackup> backup,
                                      RewrittenFormulas formulas) {
  Enqueue(WithAction(
      base::MakeRef<CRestoreDataRequestNode>(longChanges_, std::move(backup), std::move(formulas)),
      std::move(action)));
}

void CChangeManager::QueueRestoreSelection(ActionRef action, RefPtr<ISelectionBackup> backup) {
  Enqueue(WithAction(base::MakeRef<CRestoreSelectionRequestNode>(longChanges_, std::move(backup)),
                     std::move(action)));
}

void CChangeManager::QueueUpdateFormula(const CellAddress& cell, std::u16string text,
                                        RefPtr<formula::CFormulaRep> formula) {
  deferred_.push_back(
      base::MakeRef<CUpdateFormulaRequestNode>(cell, std::move(text), std::move(formula)));
}

// ------------------------------------------------------------------------ the worker's loop

namespace {
bool IsMarker(const RefPtr<CChangeRequestNode>& node) {
  return node && node->GetType() == ERequestType::Consistency;
}
}  // namespace

bool CChangeManager::RunWorkerStep() {
  if (stop_) return true;
  if (!backgroundRelease_ && worker_ && engine_ != nullptr) {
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
  if (hasFront && !IsMarker(front)) {
    // Only this thread takes entries off the queue, so the front peeked is still the front.
    ProcessRequest(std::move(front));
    return true;
  }
  auto* marker = static_cast<CConsistencyRequestNode*>(front.get());
  const bool held = IsRecalculationHeld();
  const bool atPoint = marker != nullptr && marker->passedByWorker;
  if ((!held || atPoint) && recalculator_.HasPendingWork()) {
    RecalculateStep();
    if (marker != nullptr && !atPoint && !recalculator_.HasPendingWork()) marker->Wake();
    return true;
  }
  if (atPoint) {
    PassRecalculationPoint(marker);
    return true;
  }
  if (!worker_) return false;
  if (marker != nullptr) {
    // The marker's holder may read now. Sleep until the front changes (release, a nested
    // guard or teardown) instead of spinning.
    marker->Wake();
    front.reset();
    queue_.WaitForChange(version,
                         [this, held] { return stop_.load() || held != IsRecalculationHeld(); });
    return true;
  }
  // Held with cells pending: a release wakes this wait too.
  queue_.WaitForChange(version,
                       [this, held] { return stop_.load() || held != IsRecalculationHeld(); });
  return false;
}

void CChangeManager::HoldRecalculation(bool hold) {
  recalculationHeld_.store(hold, std::memory_order_release);
  queue_.Notify();
}

RefPtr<CConsistencyRequestNode> CChangeManager::QueueRecalculationPoint() {
  if (!worker_) return nullptr;
  auto point = base::MakeRef<CConsistencyRequestNode>();
  point->owner = std::thread::id();  // no guard's: never a place for a nested guard
  point->passedByWorker = true;
  queue_.PushBack(point);
  return point;
}

void CChangeManager::PassRecalculationPoint(CConsistencyRequestNode* point) {
  RefPtr<CConsistencyRequestNode> keep(point);
  queue_.Remove(point);
  {
    std::lock_guard<std::mutex> lock(point->mutex);
    point->passed = true;
  }
  point->condition.notify_all();
  // A guard queued behind the point may be current now.
  for (const auto& other : queue_.Markers()) other->Wake();
}

void CChangeManager::WaitForRecalculationPoint(const RefPtr<CConsistencyRequestNode>& point) {
  if (!point) return;
  std::unique_lock<std::mutex> lock(point->mutex);
  point->condition.wait(lock, [&] { return point->passed || workerStopped_.load(); });
}

bool CChangeManager::ProcessNextRequest() {
  RefPtr<CChangeRequestNode> node;
  if (!queue_.PeekFront(node)) return true;
  return ProcessRequest(std::move(node));
}

bool CChangeManager::ProcessRequest(RefPtr<CChangeRequestNode> node) {
  if (!node) {
    queue_.PopFront(node);
    return true;
  }
  if (node->GetType() == ERequestType::Consistency) {
    static_cast<CConsistencyRequestNode&>(*node).Wake();
    return false;
  }
  applying_ = 1;
  RangeList changed;
  std::vector<Notice> notices;
  bool failed = false;
  const ERequestType type = node->GetType();
  try {
    // The causing action records the state the request is about to change.
    if (node->action) node->action->Backup(*backups_);
    changed =
        IsLongRequest(type) ? ApplyLongChange(*node, notices) : ApplyShortRequest(*node, notices);
  } catch (...) {
    // Whatever a request throws, the worker reports it and goes on with the next one.
    failed = true;
  }
  applying_ = 0;
  // The causing action learns whether its change happened (a failed one changed nothing).
  if (node->action) node->action->RequestApplied(!failed);
  if (IsLongRequest(type) || type == ERequestType::SheetNameChange) {
    // Sheet indexes by name may have changed: formulas compiled ahead ask the store again.
    sheetGeneration_.fetch_add(1, std::memory_order_acq_rel);
  }
  for (const Notice& notice : notices) Notify(notice.code, notice.ranges, notice.index);
  if (failed) {
    Notify(ChangeFailed, {});
  } else if (IsLongRequest(type) || !changed.empty()) {
    Notify(ValuesChanged, changed);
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
  return (type == ERequestType::SetValue || type == ERequestType::SetFormula) && !node.action;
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

bool CChangeManager::ApplyCellRun() {
  if (HasChangeCallback()) return false;
  std::array<CChangeRequestNode*, kCellRunLength> run;
  const size_t count = queue_.PeekFrontRun(run.data(), run.size(), IsPlainCellRequest);
  if (count == 0) return false;
  size_t applied = 0;
  applying_ = 1;
  {
    QueuingRwMutex::scoped_lock lock(structureLock_, true);
    for (; applied < count; ++applied) {
      // A callback set meanwhile is told about every request from here on: those go one by one.
      if (applied > 0 && HasChangeCallback()) break;
      if (applied + 1 < count) PrefetchPreparedFormula(*run[applied + 1]);
      try {
        ApplyCellRequestLocked(*run[applied]);
      } catch (...) {
        // As in ProcessRequest: the request fails alone and the worker goes on.
      }
    }
  }
  applying_ = 0;
  queue_.PopFrontRun(applied);
  return true;
}

void CChangeManager::ProcessIfNoWorker() {
  if (worker_) return;
  // A callback that queues while this thread already runs the loop: the running loop picks the
  // request up.
  if (inlineThread_.load() == std::this_thread::get_id()) return;
  RunInlineSteps();
}

bool CChangeManager::RunInlineSteps() {
  std::lock_guard<std::mutex> lock(inlineMutex_);
  inlineThread_ = std::this_thread::get_id();
  bool progressed = false;
  try {
    for (;;) {
      if (queue_.HasApplicableFront()) {
        ProcessNextRequest();
      } else if (recalculator_.HasPendingWork()) {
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
  if (progressed) {
    for (const auto& marker : queue_.Markers()) marker->Wake();
  }
  return progressed;
}

void CChangeManager::RecalculateStep() {
  recalculating_ = 1;
  try {
    Recalculate();
  } catch (...) {
    // The step's cell has left the pending list; the worker goes on with the next one.
  }
  recalculating_ = 0;
}

void CChangeManager::Recalculate() {
  const std::optional<CellAddress> stored = recalculator_.Recalculate();
  if (stored && HasChangeCallback()) Notify(ValuesChanged, {CellRange::OfCell(*stored)});
}

void CChangeManager::Notify(EChangeCode code, const std::vector<CellRange>& ranges, int32_t index) {
  if (!HasChangeCallback()) return;
  std::shared_ptr<const ChangeCallback> callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = callback_;
  }
  if (!callback) return;
  try {
    (*callback)(code, ranges, index);
  } catch (...) {
    // A failing callback does not stop the worker.
  }
}

// ------------------------------------------------------------------------ consistency

RefPtr<CConsistencyRequestNode> CChangeManager::WaitForConsistency(int32_t flags) {
  // The worker's own thread (a change callback) cannot wait for itself: it reads the state as it
  // stands, which no other thread changes meanwhile.
  if (OnWorkerThread()) return nullptr;
  RefPtr<CConsistencyRequestNode>& token = tokens_.Local();
  // A read without a guard of its own costs no marker: nothing is allocated before this test.
  if (!token && (flags & 1) == 0) return nullptr;
  auto marker = base::MakeRef<CConsistencyRequestNode>();
  if (token) {
    // Ahead of this thread's own first marker (its outer guard, or a nested one in front of
    // it), so that a guard never waits behind a guard of its own thread.
    queue_.InsertBeforeOwnMarker(marker, std::this_thread::get_id());
  } else {
    queue_.PushBack(marker);
    token = marker;
  }
  bool triedInline = false;
  std::unique_lock<std::mutex> lock(marker->mutex);
  for (;;) {
    if (IsGuardCurrent(marker.get()) || workerStopped_) break;
    if (!worker_ && !triedInline) {
      lock.unlock();
      triedInline = !RunInlineSteps();
      lock.lock();
      continue;
    }
    triedInline = false;
    marker->condition.wait(lock);
  }
  return marker;
}

bool CChangeManager::IsGuardCurrent(const CConsistencyRequestNode* marker) {
  if (marker == nullptr || workerStopped_) return false;
  if (!queue_.IsFront(marker)) return false;
  return (IsRecalculationHeld() || !recalculator_.HasPendingWork()) && recalculating_.load() == 0;
}

CChangeManager::ReadAccess CChangeManager::CheckReadAccess(int32_t flags) {
  if (OnWorkerThread()) return ReadAccess::Granted;
  const RefPtr<CConsistencyRequestNode>& token = tokens_.Local();
  if (!token) {
    if ((flags & 1) != 0) return ReadAccess::NeedsGuard;
    // What a guard without a marker would decide, without building one.
    return IsLongChangeRunning() ? ReadAccess::Refused : ReadAccess::Granted;
  }
  return IsGuardCurrent(token.get()) ? ReadAccess::Granted : ReadAccess::NeedsGuard;
}

void CChangeManager::ReleaseConsistency(CConsistencyRequestNode* marker) {
  if (marker == nullptr) return;
  RefPtr<CConsistencyRequestNode>& token = tokens_.Local();
  if (token.get() == marker) token.reset();
  queue_.Remove(marker);
  // Other guards (a nested one, or in inline mode another thread's) may be current now.
  for (const auto& other : queue_.Markers()) other->Wake();
}

// ------------------------------------------------------------------------ request application

RangeList CChangeManager::RangesOf(const RangeList& ranges, int32_t selectionId) {
  return selectionId != 0 ? memory_->GetSelectionRanges(selectionId) : ranges;
}

// Sheet-name, flag, attribute and selection requests rely on the store's own locks; value and
// formula requests take the structure lock in ApplyCellRequest.
RangeList CChangeManager::ApplyShortRequest(CChangeRequestNode& node,
                                            std::vector<Notice>& notices) {
  switch (node.GetType()) {
    case ERequestType::SetValue:
    case ERequestType::SetFormula:
    case ERequestType::UpdateFormula:
      return ApplyCellRequest(node);
    case ERequestType::SheetNameChange: {
      auto& n = static_cast<CSheetNameChangeRequestNode&>(node);
      {
        // Formulas being compiled on queuing threads read the sheet list under this lock.
        QueuingRwMutex::scoped_lock lock(structureLock_, true);
        memory_->SetSheetName(n.sheet, n.name);
      }
      notices.push_back({SheetsChanged, {}, 0});
      return {};
    }
    case ERequestType::SetFlag: {
      auto& n = static_cast<CSetFlagRequestNode&>(node);
      memory_->SetDocumentFlag(n.mask, n.value);
      return {};
    }
    case ERequestType::AddAttribute: {
      auto& n = static_cast<CAddAttributeRequestNode&>(node);
      if (!n.value) return {};
      const bool wasModified = memory_->IsModified();
      RangeList ranges = RangesOf(n.ranges, n.selectionId);
      if (n.value->IsText()) {
        memory_->AddAttributeToRanges(ranges, n.name, n.value->GetText());
      } else {
        memory_->AddAttributeDataToRanges(ranges, n.name, n.value->GetDataSize(),
                                          n.value->GetData());
      }
      if ((n.flags & kKeepUnmodifiedFlag) != 0 && !wasModified) memory_->SetModified(false);
      return ranges;
    }
    case ERequestType::RemoveAttribute: {
      auto& n = static_cast<CRemoveAttributeRequestNode&>(node);
      RangeList ranges = RangesOf(n.ranges, n.selectionId);
      memory_->RemoveAttributeFromRanges(ranges, n.name);
      return ranges;
    }
    case ERequestType::ReplaceAttribute: {
      auto& n = static_cast<CReplaceAttributeRequestNode&>(node);
      RangeList ranges = RangesOf(n.ranges, n.selectionId);
      memory_->ReplaceAttributeOnRanges(ranges, n.name, n.offset, n.attributes);
      return ranges;
    }
    case ERequestType::SetSelectionFlags: {
      auto& n = static_cast<CSetSelectionFlagsRequestNode&>(node);
      if (storage::RefPtr<storage::ISelectionData> selection =
              memory_->GetSelection(n.selectionId)) {
        selection->SetFlags(n.flags);
      }
      return {};
    }
    case ERequestType::AddSelection: {
      auto& n = static_cast<CAddSelectionRequestNode&>(node);
      storage::RefPtr<storage::ISelectionData> selection = memory_->GetSelection(n.selectionId);
      if (!selection) return {};  // no selection behind the id: nothing changes
      if (n.clearFirst) selection->Clear();
      if (n.sourceSelectionId != 0) {
        if (auto source = memory_->GetSelection(n.sourceSelectionId)) {
          selection->AddSelection(*source);
        }
      } else {
        selection->AddRanges(n.ranges);
      }
      notices.push_back({SelectionChanged, n.ranges, 0});
      return {};
    }
    default:
      return {};
  }
}

RangeList CChangeManager::ApplyCellRequest(CChangeRequestNode& node) {
  QueuingRwMutex::scoped_lock lock(structureLock_, true);
  return ApplyCellRequestLocked(node);
}

RangeList CChangeManager::ApplyCellRequestLocked(CChangeRequestNode& node) {
  auto& shortNode = static_cast<CShortChangeRequestNode&>(node);
  const CellAddress cell = shortNode.cell;
  if (RefPtr<formula::CFormulaRep> old = graph_.FormulaOf(cell)) {
    const bool unlink = node.GetType() != ERequestType::UpdateFormula ||
                        static_cast<CUpdateFormulaRequestNode&>(node).unlink;
    if (unlink) graph_.LinkFormulaReferences(*old, cell, 1);
    recalculator_.EndEvaluationOf(cell, *old);
  }
  graph_.ForgetCircular(cell);
  RangeList changed;
  switch (node.GetType()) {
    case ERequestType::SetValue: {
      auto& n = static_cast<CSetValueRequestNode&>(node);
      const bool wasModified = memory_->IsModified();
      changed.push_back(CellRange::OfCell(cell));
      if (n.kind == kKindText) {
        memory_->SetText(cell, n.text, true, true);
      } else if (n.kind == kKindInteger) {
        memory_->SetInteger(cell, n.integer, true);
      } else {
        memory_->SetNumber(cell, n.number, n.kind, true);
      }
      recalculator_.AddPendingCell(cell);
      recalculator_.QueueDependents(cell);
      if ((n.flags & kKeepUnmodifiedFlag) != 0 && !wasModified) memory_->SetModified(false);
      break;
    }
    case ERequestType::SetFormula: {
      auto& n = static_cast<CSetFormulaRequestNode&>(node);
      if (n.precompiled && n.precompiled->IsCurrent(*memory_, SheetGeneration())) {
        ApplyPrecompiledFormula(changed, cell, *n.precompiled);
        precompiledApplied_.fetch_add(1, std::memory_order_relaxed);
      } else {
        SetFormulaText(changed, cell, n.text);
      }
      break;
    }
    case ERequestType::UpdateFormula: {
      auto& n = static_cast<CUpdateFormulaRequestNode&>(node);
      ApplyFormula(changed, cell, n.text, n.formula, n.status);
      break;
    }
    default:
      break;
  }
  return changed;
}

}  // namespace sheet::data_handler
