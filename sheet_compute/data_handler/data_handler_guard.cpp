// The consistency guard, and the data handler's operations that wait for consistency or mark
// places in the change manager's queue.
#include "data_handler/data_handler_guard.h"

#include "data_handler/data_handler.h"

namespace sheet::data_handler {

CConsistentAccessGuard::CConsistentAccessGuard(int32_t flags, RefPtr<CChangeManager> manager)
    : flags_(flags), manager_(std::move(manager)) {
  token_ = manager_->WaitForConsistency(flags_);
}

CConsistentAccessGuard::~CConsistentAccessGuard() { manager_->ReleaseConsistency(token_.get()); }

RefPtr<IConsistentAccessGuard> CDataHandler::GetConsistentAccessGuard() {
  return base::MakeRef<CConsistentAccessGuard>(1, partners_.manager);
}

void CDataHandler::WaitForQueuedChanges() { CConsistentAccessGuard guard(1, partners_.manager); }

void CDataHandler::HoldRecalculation(bool hold) { partners_.manager->HoldRecalculation(hold); }

RefPtr<IRecalculationPoint> CDataHandler::QueueRecalculationPoint(std::int32_t firstSheetToCome) {
  RefPtr<CConsistencyRequestNode> node =
      partners_.manager->QueueRecalculationPoint(firstSheetToCome);
  if (!node) return nullptr;
  return base::MakeRef<CRecalculationPoint>(std::move(node));
}

void CDataHandler::WaitForRecalculationPoint(IRecalculationPoint* point) {
  if (point != nullptr)
    partners_.manager->WaitForRecalculationPoint(static_cast<CRecalculationPoint*>(point)->node);
}

}  // namespace sheet::data_handler
