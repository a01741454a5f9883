// The UI event loop of the main thread.
//
// The loop hands every queued shared::LoopEvent to its handler, in order, starting with
// shared::LoopStarted, and between events waits in its EventPump (a condition variable
// when headless, the GTK main context on a desktop). The handler says how to
// wait next or ends the loop with an exit code. Only the thread that calls
// `run` touches the handler.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "shared/ui_proxy.h"
#include "util/clock.h"

namespace tavo::ui {

// How the loop goes on after an event.
struct LoopControl {
  enum class Mode { Wait, WaitUntil, Exit };
  Mode mode = Mode::Wait;
  util::Clock::TimePoint deadline{};  // WaitUntil
  int exit_code = 0;                  // Exit

  static LoopControl wait() { return {}; }
  static LoopControl wait_until(util::Clock::TimePoint t) { return {Mode::WaitUntil, t, 0}; }
  static LoopControl exit(int code) { return {Mode::Exit, {}, code}; }
};

// Blocks the loop's thread until woken or until the time-out passes.
class EventPump {
 public:
  virtual ~EventPump() = default;
  // Returns at the latest after `timeout` (none: no limit), early after `wake`.
  // A wake that comes before the wait makes the next wait return at once.
  virtual void wait(std::optional<std::chrono::nanoseconds> timeout) = 0;
  // Any thread.
  virtual void wake() = 0;
};

// The headless pump: a condition variable.
std::shared_ptr<EventPump> make_condition_pump();

class UiLoop {
 public:
  explicit UiLoop(std::shared_ptr<EventPump> pump);
  ~UiLoop();
  UiLoop(const UiLoop&) = delete;
  UiLoop& operator=(const UiLoop&) = delete;

  shared::UiProxy proxy() const { return shared::UiProxy(shared_); }

  using Handler = std::function<LoopControl(const shared::LoopEvent&)>;
  // Runs until the handler returns Exit; returns its exit code. Sends through
  // proxies fail from then on.
  int run(const Handler& handler, util::Clock& clock);

 private:
  std::shared_ptr<EventPump> pump_;
  std::shared_ptr<shared::detail::UiLoopShared> shared_;
};

}  // namespace tavo::ui
