// CSelectionBackup: the range lists of every selection of a memory handler, kept for the undo of
// inserting, deleting and moving cells, which shift selections.
//
// Each saved selection's ranges live in an interned area set on which the backup holds one
// reference (usually the selection's own set, shared). Restore gives every saved selection that
// still exists its saved ranges again; selections created after the backup are left alone. A
// backup can be restored any number of times; its destruction gives its references back.
//
// Made, restored and released on the memory handler's writer (the change manager's worker) or
// while the writer is held off; it points into its memory handler without keeping it alive, so
// it must go before the handler. A load detaches it (document_holders.h): it gives its
// references back at once, and from then on Restore changes nothing and its release touches
// nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "base/reference_count.h"
#include "storage/common/document_holders.h"
#include "storage/sets/selection_table.h"

namespace sheet::storage {

class ISelectionBackup : public base::IReferenceCount {
 public:
  // Gives every backed-up selection that still exists its saved ranges again.
  virtual void Restore() = 0;
  // Whether a load detached it from its document (Restore then changes nothing).
  virtual bool IsDetached() const { return false; }
};

class CSelectionBackup final : public base::CReferenceCountImpl<ISelectionBackup>,
                               private IDocumentHolder {
 public:
  // Saves the ranges of every selection of `selections` that exists now; registers with `holders`.
  // Both must outlive the backup.
  CSelectionBackup(CDocumentHolders& holders, CSelectionTable& selections);
  ~CSelectionBackup() override;
  CSelectionBackup(const CSelectionBackup&) = delete;
  CSelectionBackup& operator=(const CSelectionBackup&) = delete;

  void Restore() override;
  bool IsDetached() const override { return cut_.load(std::memory_order_acquire); }

  // Selection id -> id of the area set with its saved ranges (0: the selection was empty).
  const std::map<int32_t, int32_t>& Saved() const { return saved_; }

 private:
  void DetachFromDocument() override;
  void ReleaseSaved();

  CDocumentHolders* holders_;
  CSelectionTable* selections_;
  std::map<int32_t, int32_t> saved_;
  std::atomic<bool> cut_{false};
};

}  // namespace sheet::storage
