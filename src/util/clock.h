// Time source for every loop that waits, so tests can run on virtual time.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

namespace tavo::util {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Blocks the calling thread for at least `duration` of this clock's time.
  virtual void sleep(Duration duration) = 0;
};

// The steady clock; sleeps through precise_sleep.
class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void sleep(Duration duration) override;
};

// The process's shared steady clock.
Clock& steady_clock();

// Virtual time for tests: `sleep` returns at once after advancing the time,
// and every sleep is recorded. Safe to use from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start) {}

  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep(Duration duration) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    now_ += duration;
  }
  void advance(Duration duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
  std::vector<Duration> sleeps_;
};

}  // namespace tavo::util
