/*
 * Guards the queued requests with one mutex and mirrors the front entry into two atomics for
 * lock-free readers. Each method that alters the entries calls Changed() before it unlocks, which
 * keeps version, mirrors and waiters in step. A consumer can peek, work while the entry stays
 * queued, then pop, or hand the peeked version to WaitForChange and sleep until something differs.
 */
#include "data_handler/changes/request_queue.h"

#include <algorithm>

namespace sheet::data_handler {

void CRequestQueue::Changed() {
  ++version_;
  // Written only when they change: the worker reads them on every request, and a push behind
  // the front (the common case while the queue is busy) changes neither. front_ first: a reader
  // that sees applicableFront_ set (acquire) sees this front_ or a later one.
  const CChangeRequestNode* front = entries_.empty() ? nullptr : entries_.front().get();
  // Relaxed is enough here, since the mirrors are written only under the mutex held now.
  if (front_.load(std::memory_order_relaxed) != front) {
    front_.store(front, std::memory_order_release);
  }
  // A null front counts as applicable too, so it is not mistaken for a marker that holds the
  // queue; FrontRequest then returns the null stored in front_.
  const bool applicable = !entries_.empty() && (!entries_.front() || entries_.front()->GetType() !=
                                                                         ERequestType::Consistency);
  if (applicableFront_.load(std::memory_order_relaxed) != applicable) {
    applicableFront_.store(applicable, std::memory_order_release);
  }
  condition_.notify_all();
}

void CRequestQueue::PushBack(NodePtr node) {
  std::lock_guard<CBriefMutex> lock(mutex_);
  entries_.push_back(std::move(node));
  Changed();
}

void CRequestQueue::InsertBeforeOwnMarker(NodePtr node, std::thread::id owner) {
  std::lock_guard<CBriefMutex> lock(mutex_);
  // With markers of threads T1 and T2 queued in that order, a node for T2 lands between them:
  // ahead of its own marker, still behind T1's. Without a match, find_if gives end() and the
  // insert appends.
  auto at = std::find_if(entries_.begin(), entries_.end(), [owner](const NodePtr& e) {
    return e && e->GetType() == ERequestType::Consistency &&
           static_cast<const CConsistencyRequestNode&>(*e).owner == owner;
  });
  entries_.insert(at, std::move(node));
  Changed();
}

bool CRequestQueue::PeekFront(NodePtr& out, uint64_t* version) {
  std::lock_guard<CBriefMutex> lock(mutex_);
  // Set even when the queue is empty, so the caller can wait on this version for the first push.
  if (version != nullptr) *version = version_;
  if (entries_.empty()) return false;
  out = entries_.front();
  return true;
}

bool CRequestQueue::PopFront(NodePtr& out) {
  std::lock_guard<CBriefMutex> lock(mutex_);
  if (entries_.empty()) return false;
  out = std::move(entries_.front());
  entries_.pop_front();
  Changed();
  return true;
}

void CRequestQueue::PopFrontRun(size_t count) {
  // A run is short (the worker's batch): its nodes are moved out and released after the lock.
  std::vector<NodePtr> popped;
  // Allocates before the lock is taken, so the pushes below need no allocation inside it.
  popped.reserve(count);
  {
    std::lock_guard<CBriefMutex> lock(mutex_);
    count = std::min(count, entries_.size());
    if (count == 0) return;
    for (size_t i = 0; i < count; ++i) {
      popped.push_back(std::move(entries_.front()));
      entries_.pop_front();
    }
    // Once for the whole run, so popping five entries bumps the version and wakes the waiters a
    // single time.
    Changed();
  }
}

void CRequestQueue::Remove(const CChangeRequestNode* node) {
  std::lock_guard<CBriefMutex> lock(mutex_);
  auto at = std::find_if(entries_.begin(), entries_.end(),
                         [node](const NodePtr& e) { return e.get() == node; });
  // Nothing was removed, so the version stays and no waiter wakes.
  if (at == entries_.end()) return;
  entries_.erase(at);
  Changed();
}

size_t CRequestQueue::Size() {
  std::lock_guard<CBriefMutex> lock(mutex_);
  return entries_.size();
}

void CRequestQueue::WaitForChange(uint64_t seen, const std::function<bool()>& wake) {
  std::unique_lock<std::mutex> lock(mutex_.Blocking());
  // The version is compared before sleeping, so a change made between the peek and this call
  // returns at once. wake() runs with the mutex held and must not call back into the queue, which
  // would lock it twice.
  condition_.wait(lock, [&] { return version_ != seen || wake(); });
}

void CRequestQueue::Notify() {
  // The lock keeps the notification from falling between a waiter's check and its sleep. The
  // version stays as it is, so whatever wake() reads must be set before this call.
  std::lock_guard<CBriefMutex> lock(mutex_);
  condition_.notify_all();
}

std::vector<RefPtr<CConsistencyRequestNode>> CRequestQueue::Markers() {
  std::vector<RefPtr<CConsistencyRequestNode>> markers;
  std::lock_guard<CBriefMutex> lock(mutex_);
  for (auto& e : entries_) {
    if (e && e->GetType() == ERequestType::Consistency) {
      markers.emplace_back(static_cast<CConsistencyRequestNode*>(e.get()));
    }
  }
  return markers;
}

void CRequestQueue::Clear() {
  // Outlives the inner block, so the queue's references are dropped after unlocking, when front_
  // is already null.
  std::deque<NodePtr> dropped;
  {
    std::lock_guard<CBriefMutex> lock(mutex_);
    dropped.swap(entries_);
    Changed();
  }
}

}  // namespace sheet::data_handler
