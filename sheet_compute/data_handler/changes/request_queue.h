// CRequestQueue: the change manager's first-in, first-out queue of request nodes.
//
// Any thread queues; the worker peeks the front, applies it and pops it, so a request stays at
// the front for the whole time it is applied. A null entry only wakes the worker at teardown.
// Every change of the queue bumps a version and wakes the worker's wait, so the worker can sleep
// while a guard's marker holds the front and wake when the front changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "data_handler/changes/change_request.h"

namespace sheet::data_handler {

// A mutex that tries for a short while before it blocks. The queue's critical sections are a
// few instructions, and a queuing thread and the worker take it once per request each: blocked
// in the kernel, each of them paid a futex sleep and the other a wake-up for a wait that spinning
// bridges. A holder that is not running still ends in the blocking lock.
class CBriefMutex {
 public:
  void lock() {
    for (int attempt = 0; attempt < kSpins; ++attempt) {
      if (mutex_.try_lock()) return;
      Pause();
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }
  // For a condition variable's wait, which blocks anyway.
  std::mutex& Blocking() { return mutex_; }

 private:
  static constexpr int kSpins = 200;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::mutex mutex_;
};

class CRequestQueue {
 public:
  using NodePtr = RefPtr<CChangeRequestNode>;

  void PushBack(NodePtr node);
  // Inserts just before the first marker taken by the owner thread; at the back when it has
  // none queued.
  void InsertBeforeOwnMarker(NodePtr node, std::thread::id owner);
  // False when empty; else a counted reference to the front entry (may be null) and the version
  // at the time of the peek.
  bool PeekFront(NodePtr& out, uint64_t* version = nullptr);
  bool PopFront(NodePtr& out);
  // For the one thread that pops: the front run of requests (no marker, no null entry) that
  // `accept` takes, at most `max` of them, written to `out` uncounted; its length. They stay
  // queued, at the front and alive, until that thread pops them (PopFrontRun).
  template <class Accept>
  size_t PeekFrontRun(CChangeRequestNode** out, size_t max, const Accept& accept);
  // Drops the first `count` entries (fewer when fewer are queued); their nodes are released
  // after the queue's lock.
  void PopFrontRun(size_t count);
  void Remove(const CChangeRequestNode* node);
  size_t Size();
  // True when the front entry is a request that can be applied now (not a marker). Lock-free:
  // the recalculation asks it between the steps of every formula.
  bool HasApplicableFront() const { return applicableFront_.load(std::memory_order_acquire); }
  // Lock-free, for the one thread that pops: the front entry when it is a request (not a marker,
  // not null), else null. Such a front stays the front, and alive, until that thread pops it:
  // entries are only ever inserted before markers or at the back, and only markers are removed.
  CChangeRequestNode* FrontRequest() const {
    if (!applicableFront_.load(std::memory_order_acquire)) return nullptr;
    return const_cast<CChangeRequestNode*>(front_.load(std::memory_order_acquire));
  }
  // True when the node is the front entry. Lock-free: readers holding a guard ask it on every
  // read. The node must be kept alive by the caller (only its address is compared).
  bool IsFront(const CChangeRequestNode* node) const {
    return node != nullptr && front_.load(std::memory_order_acquire) == node;
  }
  // Blocks until the version differs from seen or wake() answers true (checked under the lock).
  void WaitForChange(uint64_t seen, const std::function<bool()>& wake);
  // Wakes waiters of WaitForChange so that they check their condition again.
  void Notify();
  // Every queued marker, counted (to be woken outside the queue mutex).
  std::vector<RefPtr<CConsistencyRequestNode>> Markers();
  // Drops every entry.
  void Clear();

 private:
  // Called under the mutex after every change of the entries.
  void Changed();

  CBriefMutex mutex_;
  std::condition_variable condition_;
  std::deque<NodePtr> entries_;
  uint64_t version_ = 0;
  // Kept by Changed(), under the mutex.
  std::atomic<bool> applicableFront_{false};
  std::atomic<const CChangeRequestNode*> front_{nullptr};
};

template <class Accept>
size_t CRequestQueue::PeekFrontRun(CChangeRequestNode** out, size_t max, const Accept& accept) {
  std::lock_guard<CBriefMutex> lock(mutex_);
  size_t count = 0;
  for (const NodePtr& entry : entries_) {
    if (count == max || !entry || entry->GetType() == ERequestType::Consistency ||
        !accept(*entry)) {
      break;
    }
    out[count++] = entry.get();
  }
  return count;
}

}  // namespace sheet::data_handler
