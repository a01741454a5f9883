// CChangeNotifier: the change manager's optional change callback.
//
// Any thread may set or clear the callback at any time (a pointer swap under a short lock); the
// worker asks IsSet without a lock before it builds a notice, and a notification already under
// way finishes with the callback it started with. Notify never holds the lock during the call,
// and a callback that throws does not stop the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "storage/references/cell_range.h"

namespace sheet::data_handler {

using storage::CellRange;
using storage::RangeList;

enum EChangeCode : uint32_t {
  ValuesChanged = 0x8021A000u,
  SelectionChanged = 0x8021A001u,
  ChangeFailed = 0x8021A002u,
  SheetsChanged = 0x8021A004u,
};

using ChangeCallback =
    std::function<void(EChangeCode code, const std::vector<CellRange>& ranges, int32_t index)>;

// A notification raised while a request is applied, delivered once the request's locks are
// released.
struct ChangeNotice {
  EChangeCode code;
  RangeList ranges;
  int32_t index = 0;
};

class CChangeNotifier {
 public:
  void Set(ChangeCallback callback) {
    std::shared_ptr<const ChangeCallback> next =
        callback ? std::make_shared<const ChangeCallback>(std::move(callback)) : nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    set_.store(next != nullptr, std::memory_order_release);
    callback_.swap(next);
  }
  // Lock-free: lets the worker skip building a notice that no callback would receive.
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  void Notify(EChangeCode code, const std::vector<CellRange>& ranges, int32_t index = 0) {
    if (!IsSet()) return;
    std::shared_ptr<const ChangeCallback> callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = callback_;
    }
    if (!callback) return;
    try {
      (*callback)(code, ranges, index);
    } catch (...) {
      // A failing callback does not stop the worker.
    }
  }

 private:
  std::mutex mutex_;  // guards callback_ (the pointer only); never held during a call
  std::shared_ptr<const ChangeCallback> callback_;
  std::atomic<bool> set_{false};  // callback_ is set; written under mutex_
};

}  // namespace sheet::data_handler
