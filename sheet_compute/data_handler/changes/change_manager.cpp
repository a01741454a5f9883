#include "data_handler/changes/change_manager.h"

#include "data_handler/paste/paste_sources.h"
#include "storage/data_backup.h"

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

void CChangeManager::ReloadFormulas() {
  cells_.ReloadFormulas();
  sheetGeneration_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace sheet::data_handler
