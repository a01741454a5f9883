// CEngineLink: how the objects an engine hands to its clients (the selected-data views and their
// data backups) reach its change manager without keeping the engine alive.
//
// Such an object keeps the engine's memory handler (counted) and touches it, or asks the change
// manager for something, only inside WhileHeldOff. While the engine lives, that holds the
// worker's changes off (the change manager's structure lock as a reader; nothing on the worker
// or the inline thread itself). The change manager cuts the link when its worker has stopped,
// before it goes: Cut waits for the calls in progress, and afterwards every call gets no change
// manager and runs alone among the calls of the link, since the memory handler left behind is
// shared by them. At the cut the memory handler gives the engine's heaps back (its blocks move
// into memory of its own), so the objects may also outlive the heaps the engine was made with.
//
// Threads: any. Calls inside WhileHeldOff must not wait for the engine's worker.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "data_handler/changes/change_manager.h"

namespace sheet::data_handler {

class CEngineLink {
 public:
  explicit CEngineLink(CChangeManager* manager) : manager_(manager) {}
  CEngineLink(const CEngineLink&) = delete;
  CEngineLink& operator=(const CEngineLink&) = delete;

  // Runs f(change manager), or f(nullptr) once the link is cut, as described above.
  template <class F>
  decltype(auto) WhileHeldOff(F&& f) {
    {
      std::shared_lock live(mutex_);
      if (manager_ != nullptr) {
        std::optional<QueuingRwMutex::scoped_lock> held;
        if (!manager_->OnWorkerThread()) held.emplace(manager_->StructureLock(), false);
        return f(manager_);
      }
    }
    std::unique_lock alone(mutex_);
    return f(static_cast<CChangeManager*>(nullptr));
  }

  // Once the change manager's worker has stopped, before the change manager goes. `last` runs
  // while no call of the link does, just after the cut.
  template <class F>
  void Cut(F&& last) {
    std::unique_lock lock(mutex_);
    manager_ = nullptr;
    last();
  }
  void Cut() {
    Cut([] {});
  }

 private:
  std::shared_mutex mutex_;
  CChangeManager* manager_;
};

}  // namespace sheet::data_handler
