#include "data_handler/changes/change_manager.h"

#include "data_handler/changes/store_data_backup.h"
#include "storage/backups/data_backup.h"

namespace sheet::data_handler {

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

CChangeManager::CChangeManager() { Wire(&worker_, &structureLock_); }

CChangeManager::~CChangeManager() {
  worker_.Shutdown();
  if (stoppedHook_) stoppedHook_();
  long_.ClearDeferred();
}

void CChangeManager::Update(formula::CCalculationEngine* engine, storage::CMemoryHandler* memory) {
  context_ = std::make_unique<CStoreFormulaContext>(memory, engine);
  backups_ = memory != nullptr ? std::make_unique<CStoreBackupMaker>(*memory, *this) : nullptr;
  CChangeRequests::Attach(engine, memory, context_.get());
  graph_.Attach(memory, engine);
  recalculator_.Attach(memory, engine, context_.get());
  cells_.Attach(engine, memory);
  long_.Attach(engine, memory);
  worker_.Attach(engine, backups_.get());
}

bool CChangeManager::IsCellPending(const CellAddress& cell) {
  using Lookup = CPendingCells::Lookup;
  // Changed cells whose dependents are not queued yet: the worker, which alone walks the
  // dependency graph, looks them up (at once when this is the worker's thread; a thread applying
  // inline queues them itself).
  for (int round = 0; round < 3; ++round) {
    const Lookup found = recalculator_.FindPendingCell(cell);
    if (found != Lookup::Unknown) return found == Lookup::Pending;
    if (worker_.OnWorkerThread()) {
      recalculator_.UpdateRootView();
    } else if (!worker_.HasThread()) {
      worker_.RunInlineSteps();
    } else {
      const uint64_t ticket = recalculator_.AskForRootView();
      worker_.Queue().Notify();
      recalculator_.WaitForRootView(ticket, [this] { return worker_.IsStopped(); });
      if (worker_.IsStopped()) break;
    }
  }
  // Still unknown (cells keep changing, or the worker stopped): it may depend on them.
  return recalculator_.FindPendingCell(cell) != Lookup::NotPending;
}

void CChangeManager::ReloadFormulas() {
  cells_.ReloadFormulas();
  sheetGeneration_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace sheet::data_handler
