// The handle through which any thread reaches the UI loop on the main thread.
//
// A UiProxy is cheap to copy and safe to use from any thread. Sending queues one
// event and wakes the loop; it fails, handing the event back, once the loop has
// ended. Header-only so that the back end and the server can hold proxies
// without linking the application frame.
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "shared/handler_event.h"

namespace tavo::shared {

// The loop's own events besides HandlerEvent.
struct LoopStarted {
  friend bool operator==(LoopStarted, LoopStarted) = default;
};
struct CloseRequested {  // SIGINT, SIGTERM or the desktop asking the program to quit
  friend bool operator==(CloseRequested, CloseRequested) = default;
};
struct Wakeup {  // a menu click, a deadline or a spurious wake: nothing of its own
  friend bool operator==(Wakeup, Wakeup) = default;
};
using LoopEvent = std::variant<LoopStarted, HandlerEvent, CloseRequested, Wakeup>;

namespace detail {

// Shared by the loop and every proxy. `wake` interrupts the loop's wait; it is
// set once before any proxy exists and must be callable from any thread.
struct UiLoopShared {
  std::mutex mutex;
  std::deque<LoopEvent> events;
  bool alive = true;
  std::function<void()> wake;

  bool post(LoopEvent event) {
    {
      std::lock_guard lock(mutex);
      if (!alive) return false;
      events.push_back(std::move(event));
    }
    if (wake) wake();
    return true;
  }
};

}  // namespace detail

class UiProxy {
 public:
  UiProxy() = default;  // an empty proxy: every send fails
  explicit UiProxy(std::shared_ptr<detail::UiLoopShared> shared) : shared_(std::move(shared)) {}

  std::expected<void, HandlerEvent> send(HandlerEvent event) const {
    if (!shared_ || !shared_->post(event)) return std::unexpected(event);
    return {};
  }

  // Asks the loop to close the program as the tray's Exit item would.
  bool request_close() const { return shared_ && shared_->post(CloseRequested{}); }

  // Wakes the loop without an event of its own (menu clicks).
  bool wake() const { return shared_ && shared_->post(Wakeup{}); }

 private:
  std::shared_ptr<detail::UiLoopShared> shared_;
};

}  // namespace tavo::shared
