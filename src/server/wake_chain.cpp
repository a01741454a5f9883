/*
 * Passes a broadcast's wake-ups from loop to loop: each step claims the next entries of one shared
 * list and hands the chain itself to those loops.
 */
#include "server/wake_chain.h"

namespace tavo::server {

void LoopWake::set(Post post) {
  std::lock_guard lock(mutex_);
  post_ = std::move(post);
}

void LoopWake::clear() {
  Post gone;  // dies outside the lock
  std::lock_guard lock(mutex_);
  gone.swap(post_);
}

bool LoopWake::wake(const std::shared_ptr<WakeChain>& chain) {
  std::lock_guard lock(mutex_);
  if (!post_) return false;
  post_(chain);
  return true;
}

void WakeChain::start(std::vector<std::shared_ptr<LoopWake>> due) {
  if (due.empty()) return;
  std::make_shared<WakeChain>(std::move(due))->wake_next(kFirst);
}

void WakeChain::wake_next(std::size_t count) {
  const auto self = shared_from_this();
  while (count > 0) {
    // Each index goes to one caller, so no entry is claimed twice; loops already gone do not use
    // up count.
    const std::size_t at = next_.fetch_add(1, std::memory_order_relaxed);
    if (at >= due_.size()) return;
    if (due_[at]->wake(self)) --count;
  }
}

}  // namespace tavo::server
