#include "data_handler/changes/change_manager_guards.h"

#include <mutex>
#include <thread>

#include "data_handler/changes/change_manager_worker.h"
#include "data_handler/recalculation/recalculator.h"

namespace sheet::data_handler {

RefPtr<CConsistencyRequestNode> CConsistencyGuards::WaitForConsistency(int32_t flags) {
  // The worker's own thread (a change callback) cannot wait for itself: it reads the state as it
  // stands, which no other thread changes meanwhile.
  if (worker_.OnWorkerThread()) return nullptr;
  RefPtr<CConsistencyRequestNode>& token = tokens_.Local();
  // A read without a guard of its own costs no marker: nothing is allocated before this test.
  if (!token && (flags & 1) == 0) return nullptr;
  auto marker = base::MakeRef<CConsistencyRequestNode>();
  CRequestQueue& queue = worker_.Queue();
  // Formulas whose cycle check could not read a block are checked again before it reads: due
  // before the marker is queued, so that the worker that meets the marker finds them due.
  worker_.MakeChecksDue();
  if (token) {
    // Ahead of this thread's own first marker (its outer guard, or a nested one in front of
    // it), so that a guard never waits behind a guard of its own thread.
    queue.InsertBeforeOwnMarker(marker, std::this_thread::get_id());
  } else {
    queue.PushBack(marker);
    token = marker;
  }
  bool triedInline = false;
  std::unique_lock<std::mutex> lock(marker->mutex);
  for (;;) {
    if (IsGuardCurrent(marker.get()) || worker_.IsStopped()) break;
    if (!worker_.HasThread() && !triedInline) {
      lock.unlock();
      triedInline = !worker_.RunInlineSteps();
      lock.lock();
      continue;
    }
    triedInline = false;
    marker->condition.wait(lock);
  }
  return marker;
}

bool CConsistencyGuards::IsGuardCurrent(const CConsistencyRequestNode* marker) {
  if (marker == nullptr || worker_.IsStopped()) return false;
  if (!worker_.Queue().IsFront(marker)) return false;
  return (worker_.IsRecalculationHeld() || !recalculator_.HasPendingWork()) &&
         !worker_.IsRecalculating() && !worker_.ChecksDue();
}

CConsistencyGuards::ReadAccess CConsistencyGuards::CheckReadAccess(int32_t flags) {
  if (worker_.OnWorkerThread()) return ReadAccess::Granted;
  const RefPtr<CConsistencyRequestNode>& token = tokens_.Local();
  if (!token) {
    if ((flags & 1) != 0) return ReadAccess::NeedsGuard;
    // What a guard without a marker would decide, without building one.
    return IsLongChangeRunning() ? ReadAccess::Refused : ReadAccess::Granted;
  }
  return IsGuardCurrent(token.get()) ? ReadAccess::Granted : ReadAccess::NeedsGuard;
}

void CConsistencyGuards::ReleaseConsistency(CConsistencyRequestNode* marker) {
  if (marker == nullptr) return;
  RefPtr<CConsistencyRequestNode>& token = tokens_.Local();
  if (token.get() == marker) token.reset();
  worker_.Queue().Remove(marker);
  // Other guards (a nested one, or in inline mode another thread's) may be current now.
  worker_.WakeMarkers();
}

}  // namespace sheet::data_handler
