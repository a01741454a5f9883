/*
 * Runs the UI loop: run takes events from a queue shared with the proxies, passes them to the
 * handler one at a time, and sleeps in the pump when the queue is empty. The handler's last
 * LoopControl decides how long to sleep or whether to end.
 */
#include "ui/ui_loop.h"

#include <condition_variable>
#include <mutex>

namespace tavo::ui {

namespace {

class ConditionPump final : public EventPump {
 public:
  void wait(std::optional<std::chrono::nanoseconds> timeout) override {
    std::unique_lock lock(mutex_);
    if (timeout) {
      ready_.wait_for(lock, *timeout, [&] { return woken_; });
    } else {
      ready_.wait(lock, [&] { return woken_; });
    }
    // Cleared under the lock after either kind of wait. Because woken_ persists until then, a wake
    // that came before the wait is not lost.
    woken_ = false;
  }
  void wake() override {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    ready_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool woken_ = false;
};

}  // namespace

std::shared_ptr<EventPump> make_condition_pump() { return std::make_shared<ConditionPump>(); }

UiLoop::UiLoop(std::shared_ptr<EventPump> pump)
    : pump_(std::move(pump)), shared_(std::make_shared<shared::detail::UiLoopShared>()) {
  // Proxies share shared_ and may outlive the loop, so the wake callback holds the pump weakly and
  // does nothing once it is gone.
  std::weak_ptr<EventPump> weak = pump_;
  shared_->wake = [weak] {
    if (auto pump = weak.lock()) pump->wake();
  };
}

UiLoop::~UiLoop() {
  std::lock_guard lock(shared_->mutex);
  shared_->alive = false;
  shared_->events.clear();
}

int UiLoop::run(const Handler& handler, util::Clock& clock) {
  auto finish = [&](int code) {
    std::lock_guard lock(shared_->mutex);
    shared_->alive = false;
    shared_->events.clear();
    return code;
  };

  LoopControl control = handler(shared::LoopStarted{});
  for (;;) {
    if (control.mode == LoopControl::Mode::Exit) return finish(control.exit_code);

    std::optional<shared::LoopEvent> next;
    {
      // The lock covers just the removal; the handler runs without it.
      std::lock_guard lock(shared_->mutex);
      if (!shared_->events.empty()) {
        next = std::move(shared_->events.front());
        shared_->events.pop_front();
      }
    }
    if (next) {
      control = handler(*next);
      continue;
    }

    std::optional<std::chrono::nanoseconds> timeout;
    if (control.mode == LoopControl::Mode::WaitUntil) {
      const auto left = control.deadline - clock.now();
      // Reached just with an empty queue, so queued events go ahead of a deadline that has passed.
      if (left <= util::Clock::Duration::zero()) {
        control = handler(shared::Wakeup{});
        continue;
      }
      timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    }
    pump_->wait(timeout);

    bool queued = false;
    {
      std::lock_guard lock(shared_->mutex);
      queued = !shared_->events.empty();
    }
    // A Wakeup means a time-out or a wake with nothing queued, so it does not prove that the
    // deadline has passed.
    if (!queued) control = handler(shared::Wakeup{});
  }
}

}  // namespace tavo::ui
