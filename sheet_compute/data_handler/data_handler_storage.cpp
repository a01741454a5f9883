/*
 * Runs the memory handler's storage calls for the host and turns their outcomes, thrown XOVM
 * included, into error codes. A full save takes two calls: Save writes, the host commits its
 * storage, then SaveChanges(true) adopts the new positions; after a failed write or commit,
 * SaveChanges(false) drops them.
 */
#include "data_handler/data_handler_storage.h"

#include "base/xovm.h"
#include "data_handler/data_handler_guard.h"

namespace sheet::data_handler {

EErrorValue CDataHandlerStorage::Load() {
  if (!memory_->Storage().HasStorage()) return base::NoTarget;
  EErrorValue loaded = base::NoError;
  const EErrorValue access = Guarded(manager_, 1, [&]() -> EErrorValue {
    // Held until the lambda ends, so the content and its recompiled formulas change under one
    // lock.
    CStoreWriteLock lock(*manager_);
    try {
      memory_->Storage().InitFromStorage();
    } catch (const base::XOVM&) {
      loaded = base::InvalidArgument;  // the store is left empty
    }
    // Runs after a failed read too, since the catch only records the error; the formulas then
    // match the emptied store.
    manager_->ReloadFormulas();
    return base::NoError;
  });
  // The lambda returns only NoError, so a guard failure takes precedence over the load's own
  // result.
  return access != base::NoError ? access : loaded;
}

EErrorValue CDataHandlerStorage::Save(int32_t /*unused*/) {
  if (!memory_->Storage().HasStorage()) return base::NoTarget;
  return Guarded(manager_, 1, [&]() -> EErrorValue {
    try {
      memory_->Storage().WriteContent();
    } catch (const base::XOVM&) {
      return base::InvalidArgument;  // the pending writes were dropped
    }
    return base::NoError;
  });
}

EErrorValue CDataHandlerStorage::SaveChanges(bool commit) {
  if (!memory_->Storage().HasStorage()) return base::NoTarget;
  return Guarded(manager_, 1, [&]() -> EErrorValue {
    // A commit without a finished full write would take no positions and lose the stored ones.
    return memory_->Storage().Save(commit) ? base::NoError : base::InvalidArgument;
  });
}

EErrorValue CDataHandlerStorage::ResetStorage() {
  // Needs no HasStorage check: without a storage this still answers NoError, unlike the operations
  // above.
  memory_->Storage().EndStorageUpdate();
  return base::NoError;
}

EErrorValue CDataHandlerStorage::IsModified(bool* modified) {
  if (modified == nullptr) return base::InvalidArgument;
  *modified = memory_->IsModified();
  return base::NoError;
}

EErrorValue CDataHandlerStorage::SetModified(bool modified) {
  memory_->SetModified(modified);
  return base::NoError;
}

}  // namespace sheet::data_handler
