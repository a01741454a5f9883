// CConsistencyGuards: the consistency guards of the change manager.
//
// WaitForConsistency queues a marker behind every earlier request and blocks until the marker
// is at the front, no cell is pending and no recalculation step runs. While the marker holds the
// front, nothing behind it is applied. A thread that already holds a guard gets its nested marker
// just before its own older one. A guard never waits for ever: when the worker has stopped,
// waiters wake and their guard is not current. On the worker's own thread (a change callback) no
// marker is queued and the caller reads the state as it stands.
//
// Threads: any thread; each thread's token (the marker of its outer guard) is touched by that
// thread only. Lock order: a marker's mutex, then the queue's.
#pragma once

#include <atomic>
#include <cstdint>

#include "data_handler/changes/change_request.h"
#include "storage/common/sync_aliases.h"

namespace sheet::data_handler {

class CChangeWorker;
class CRecalculator;

class CConsistencyGuards {
 public:
  // `longChanges` counts the long requests queued or being applied. All borrowed.
  CConsistencyGuards(CChangeWorker& worker, const CRecalculator& recalculator,
                     const std::atomic<int32_t>& longChanges)
      : worker_(worker), recalculator_(recalculator), longChanges_(longChanges) {}
  CConsistencyGuards(const CConsistencyGuards&) = delete;
  CConsistencyGuards& operator=(const CConsistencyGuards&) = delete;

  // The guard's marker (null without one: flags bit 0 clear on a thread holding no guard, or the
  // worker's own thread), once it is current or the worker has stopped.
  RefPtr<CConsistencyRequestNode> WaitForConsistency(int32_t flags);
  bool IsGuardCurrent(const CConsistencyRequestNode* marker);
  // How a read with these flags may proceed on the calling thread, decided without a marker or
  // a shared counter: Granted on the worker's thread or under this thread's current guard, and
  // for a flags-0 read of a thread without a guard while no long change runs; Refused for such a
  // read while one runs; NeedsGuard otherwise (the caller takes a CConsistentAccessGuard).
  enum class ReadAccess { Granted, Refused, NeedsGuard };
  ReadAccess CheckReadAccess(int32_t flags);
  // Takes the marker off the queue, wherever it stands; null does nothing.
  void ReleaseConsistency(CConsistencyRequestNode* marker);

 private:
  bool IsLongChangeRunning() const { return longChanges_.load(std::memory_order_acquire) > 0; }

  CChangeWorker& worker_;
  const CRecalculator& recalculator_;
  const std::atomic<int32_t>& longChanges_;
  storage::PerThread<RefPtr<CConsistencyRequestNode>>
      tokens_;  // each entry touched by its own thread
};

}  // namespace sheet::data_handler
