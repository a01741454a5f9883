// Polls a condition that another thread makes true, for tests that watch a
// real server or socket from outside.
#pragma once

#include <chrono>
#include <thread>

namespace tavo::testing {

// True as soon as `pred()` holds; false when it still does not after `limit`.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tavo::testing
