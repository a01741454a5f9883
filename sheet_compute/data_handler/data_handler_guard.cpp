// The consistency guard.
#include "data_handler/data_handler_guard.h"

#include <utility>

namespace sheet::data_handler {

CConsistentAccessGuard::CConsistentAccessGuard(int32_t flags, RefPtr<CChangeManager> manager)
    : flags_(flags), manager_(std::move(manager)) {
  // Can yield null, which HasToken reports; Guarded then decides by IsLongChangeRunning instead of
  // asking whether the marker is current.
  token_ = manager_->WaitForConsistency(flags_);
}

CConsistentAccessGuard::~CConsistentAccessGuard() { manager_->ReleaseConsistency(token_.get()); }

}  // namespace sheet::data_handler
