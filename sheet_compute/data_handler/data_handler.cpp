/*
 * Wires the components to one shared set of partners and carries out the operations on the change
 * manager's queue itself. The partners are empty until Initialize, so it must run first. A
 * recalculation point queued here goes to the caller, who passes it back to wait on it.
 */
#include "data_handler/data_handler.h"

#include <utility>

#include "data_handler/data_handler_guard.h"

namespace sheet::data_handler {

CDataHandler::CDataHandler()
    : storage_(*this, partners_),
      actions_(*this, partners_, storage_),
      values_(*this, partners_),
      objects_(*this, partners_),
      edits_(*this, partners_),
      clipboard_(*this, partners_),
      attributes_(*this, partners_),
      document_(*this, partners_) {}

CDataHandler::~CDataHandler() {
  // Runs while the partners are still set; the components themselves are destroyed after this
  // body, when the partners are already null.
  clipboard_.Release();
  partners_.manager.reset();
  partners_.engine.reset();
  partners_.memory.reset();
}

void CDataHandler::Initialize(RefPtr<formula::CCalculationEngine> engine,
                              RefPtr<storage::CMemoryHandler> memory,
                              RefPtr<CChangeManager> manager) {
  partners_.engine = std::move(engine);
  partners_.memory = std::move(memory);
  partners_.manager = std::move(manager);
}

// ---- the operations that wait for consistency or mark places in the change manager's queue

RefPtr<IConsistentAccessGuard> CDataHandler::GetConsistentAccessGuard() {
  return base::MakeRef<CConsistentAccessGuard>(1, partners_.manager);
}

void CDataHandler::WaitForQueuedChanges() { CConsistentAccessGuard guard(1, partners_.manager); }

void CDataHandler::HoldRecalculation(bool hold) { partners_.manager->HoldRecalculation(hold); }

RefPtr<IRecalculationPoint> CDataHandler::QueueRecalculationPoint(std::int32_t firstSheetToCome) {
  RefPtr<CConsistencyRequestNode> node =
      partners_.manager->QueueRecalculationPoint(firstSheetToCome);
  // A null node gives a null point, for which WaitForRecalculationPoint returns at once.
  if (!node) return nullptr;
  return base::MakeRef<CRecalculationPoint>(std::move(node));
}

void CDataHandler::WaitForRecalculationPoint(IRecalculationPoint* point) {
  // The cast is unchecked, so the point must come from QueueRecalculationPoint.
  if (point != nullptr)
    partners_.manager->WaitForRecalculationPoint(static_cast<CRecalculationPoint*>(point)->node);
}

}  // namespace sheet::data_handler
