// Virtual time for tests, like `ManualClock`, with a hook that runs on every
// sleep once the time has advanced: a test can wait there for another thread,
// or act (close a channel) at the point where the code under test pauses. Time
// can also be made to pass by a step at every reading, for code that measures
// how long its own work takes.
// Safe to use from several threads; the hook runs on the sleeping thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "util/clock.h"

namespace sim {

class HookedClock final : public tavo::util::Clock {
 public:
  using Hook = std::function<void(Duration)>;

  explicit HookedClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start) {}

  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    const TimePoint read = now_;
    now_ += step_on_read_;
    return read;
  }
  void sleep(Duration duration) override {
    Hook hook;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
      now_ += duration;
      hook = on_sleep_;
    }
    if (hook) hook(duration);
  }
  void advance(Duration duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // Every later reading of `now` moves the time on by `step` (0: it stands still).
  void set_step_on_read(Duration step) {
    std::lock_guard lock(mutex_);
    step_on_read_ = step;
  }
  void set_on_sleep(Hook hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  mutable TimePoint now_;
  Duration step_on_read_{0};
  std::vector<Duration> sleeps_;
  Hook on_sleep_;
};

}  // namespace sim
