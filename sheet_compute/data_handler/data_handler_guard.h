// The data handler's consistency guard and the read check that its reads pass.
//
// The read check: a read is refused with LongChangeRunning while a structural change is queued or
// running, unless the caller holds a current consistency guard; flags bit 0 makes the read wait
// for consistency instead. A thread holding a guard reads with flags 0 at once. A change callback
// on the worker reads the state as it stands: nothing else changes it.
#pragma once

#include <cstdint>
#include <optional>

#include "base/xovm.h"
#include "data_handler/changes/change_manager.h"
#include "data_handler/data_handler_interface.h"
#include "storage/common/sync_aliases.h"

namespace sheet::data_handler {

// The guard of slot 30 and of every guarded read: while it holds a current marker, the state
// it reads stays fixed. Released on the thread that took it.
class CConsistentAccessGuard final
    : public base::CReferenceCountImpl<data_handler::IConsistentAccessGuard> {
 public:
  // Asks the manager for a marker with the flags (bit 0: wait); blocks as the manager decides.
  CConsistentAccessGuard(int32_t flags, RefPtr<CChangeManager> manager);
  ~CConsistentAccessGuard() override;

  bool HasToken() const { return token_ != nullptr; }
  bool IsCurrent() const { return manager_->IsGuardCurrent(token_.get()); }

 private:
  int32_t flags_;
  RefPtr<CChangeManager> manager_;
  RefPtr<CConsistencyRequestNode> token_;
};

// A place in the change manager's queue (IDataHandler::QueueRecalculationPoint).
class CRecalculationPoint final : public base::CReferenceCountImpl<IRecalculationPoint> {
 public:
  explicit CRecalculationPoint(RefPtr<CConsistencyRequestNode> node) : node(std::move(node)) {}
  RefPtr<CConsistencyRequestNode> node;
};

// Runs f, which returns the status; a store failure (XOVM: a stored block that cannot be read)
// answers InvalidArgument: the caller learns that the cells it asked for are not known.
template <class F>
EErrorValue StoreFailureAsStatus(F&& f) {
  try {
    return f();
  } catch (const base::XOVM&) {
    return base::InvalidArgument;
  }
}

// Runs read(), which returns the status, behind the read check of the flags.
template <class Read>
EErrorValue Guarded(const RefPtr<CChangeManager>& manager, int32_t flags, Read&& read) {
  // The common cases are decided without a guard object: no shared reference count is touched,
  // so many threads reading at once do not contend.
  switch (manager->CheckReadAccess(flags)) {
    case CChangeManager::ReadAccess::Granted:
      return StoreFailureAsStatus(read);
    case CChangeManager::ReadAccess::Refused:
      return base::LongChangeRunning;
    case CChangeManager::ReadAccess::NeedsGuard:
      break;
  }
  CConsistentAccessGuard guard(flags, manager);
  if (guard.HasToken()) {
    if (!guard.IsCurrent()) return base::LongChangeRunning;
  } else if (manager->IsLongChangeRunning()) {
    return base::LongChangeRunning;
  }
  return StoreFailureAsStatus(read);
}

// Runs read() under the structure lock for reading (the worker holds it already); refused
// while a long change runs on another thread.
template <class Read>
EErrorValue StructureRead(CChangeManager& manager, Read&& read) {
  const auto run = [&] {
    read();
    return base::NoError;
  };
  if (manager.OnWorkerThread()) return StoreFailureAsStatus(run);
  if (manager.IsLongChangeRunning()) return base::LongChangeRunning;
  storage::QueuingRwMutex::scoped_lock lock(manager.StructureLock(), false);
  return StoreFailureAsStatus(run);
}

// Runs f while the worker is held off: under a consistency guard of its own (it waits for the
// queued changes) unless the caller holds a current one or is the worker. LongChangeRunning when
// the read check of the flags refuses or the worker has stopped.
template <class F>
EErrorValue WhileHeldOff(const RefPtr<CChangeManager>& manager, int32_t flags, F&& f) {
  if (manager->CheckReadAccess(flags) == CChangeManager::ReadAccess::Refused)
    return base::LongChangeRunning;
  const auto run = [&] {
    f();
    return base::NoError;
  };
  if (manager->CheckReadAccess(1) == CChangeManager::ReadAccess::Granted)
    return StoreFailureAsStatus(run);
  CConsistentAccessGuard guard(1, manager);
  if (!guard.IsCurrent()) return base::LongChangeRunning;
  return StoreFailureAsStatus(run);
}

// Writes to the store from the caller's thread: the worker's request application and result
// storing (which hold the structure lock for writing) are held off meanwhile. On the worker
// itself nothing needs holding.
class CStoreWriteLock {
 public:
  explicit CStoreWriteLock(CChangeManager& manager) {
    if (!manager.OnWorkerThread()) lock_.emplace(manager.StructureLock(), true);
  }

 private:
  std::optional<storage::QueuingRwMutex::scoped_lock> lock_;
};

}  // namespace sheet::data_handler
