// Multi-producer, single-consumer queue between the bridge's threads.
//
// `make_channel<T>()` gives a Sender (copyable; every copy counts as a sender)
// and a Receiver (move-only). The channel closes for the receiver once the last
// sender is gone and the queued messages are drained, and for the senders once
// the receiver is gone (a send then hands the message back). Never logs.
//
// A receiver that waits in an event loop of its own rather than in `recv` or
// `wait_for` can be woken through a waker: `arm_wake` asks for one call of it
// at the next send or at the close.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tavo::util {

enum class TryRecvError { Empty, Closed };
enum class RecvTimeoutError { Timeout, Closed };

namespace detail {

template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::function<void()> waker;
  bool wake_armed = false;

  // Under the lock, once something was queued or the channel closed.
  void wake_locked() {
    if (!wake_armed) return;
    wake_armed = false;
    waker();
  }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { add_sender(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      swap(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`. Fails, handing the value back, when the receiver is gone
  // or this sender is empty (moved from or default-made).
  std::expected<void, T> send(T value) const {
    if (!state_) return std::unexpected(std::move(value));
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(std::move(value));
      state_->queue.push_back(std::move(value));
      state_->wake_locked();
    }
    state_->ready.notify_one();
    return {};
  }

  // Queues copies of `values` in order, waking the receiver once. Fails (queuing
  // nothing) when the receiver is gone or this sender is empty.
  template <typename Range>
  bool send_all(const Range& values) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.insert(state_->queue.end(), std::begin(values), std::end(values));
      state_->wake_locked();
    }
    state_->ready.notify_one();
    return true;
  }

  // Like `send_all`, but leaves the waker alone: answers true when the
  // receiver had asked for a wake (`arm_wake`), which the caller then owes it
  // in a way of its own; none when nothing was queued.
  template <typename Range>
  std::optional<bool> send_all_wake_owed(const Range& values) const {
    if (!state_) return std::nullopt;
    bool owed = false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::nullopt;
      state_->queue.insert(state_->queue.end(), std::begin(values), std::end(values));
      owed = state_->wake_armed;
      state_->wake_armed = false;
    }
    state_->ready.notify_one();
    return owed;
  }

  // The messages queued and not yet taken; 0 once the receiver is gone.
  std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive ? state_->queue.size() : 0;
  }

  // True while a receiver exists to take what is sent.
  bool is_connected() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

  void swap(Sender& other) noexcept { state_.swap(other.state_); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void add_sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
      if (last) state_->wake_locked();
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // Blocks until a message arrives; none once the channel is closed and drained.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  // Takes a queued message without waiting; tells an empty channel from a closed one.
  std::expected<T, TryRecvError> try_recv() {
    if (!state_) return std::unexpected(TryRecvError::Closed);
    std::lock_guard lock(state_->mutex);
    if (auto value = pop_locked()) return std::move(*value);
    return std::unexpected(state_->senders == 0 ? TryRecvError::Closed : TryRecvError::Empty);
  }

  // Moves up to `max` queued messages, in order, to the end of `out` with one
  // hold of the lock; answers how many. Takes nothing from an empty or closed
  // channel (`try_recv` tells the two apart).
  std::size_t try_recv_some(std::vector<T>& out, std::size_t max) {
    if (!state_ || max == 0) return 0;
    std::lock_guard lock(state_->mutex);
    auto& queue = state_->queue;
    const std::size_t count = std::min(max, queue.size());
    const auto end = queue.begin() + static_cast<std::ptrdiff_t>(count);
    out.insert(out.end(), std::make_move_iterator(queue.begin()), std::make_move_iterator(end));
    queue.erase(queue.begin(), end);
    return count;
  }

  // Waits at most `timeout` for a message.
  template <typename Rep, typename Period>
  std::expected<T, RecvTimeoutError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return std::unexpected(RecvTimeoutError::Closed);
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout,
                           [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (auto value = pop_locked()) return std::move(*value);
    return std::unexpected(state_->senders == 0 ? RecvTimeoutError::Closed
                                                : RecvTimeoutError::Timeout);
  }

  // Waits at most `timeout` until a message is queued or the channel is closed,
  // taking nothing; true when either happened.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->ready.wait_for(lock, timeout,
                                  [&] { return !state_->queue.empty() || state_->senders == 0; });
  }

  // Sets the call that `arm_wake` asks for. It runs on a sending thread under
  // the channel's lock, so it must be short and must not use the channel; it
  // is never called once this receiver is gone.
  void set_waker(std::function<void()> waker) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waker = std::move(waker);
    state_->wake_armed = false;
  }

  // False when a message is queued or the channel is closed (nothing to wait
  // for); else asks for one call of the waker at the next send or at the close.
  bool arm_wake() {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty() || state_->senders == 0) return false;
    state_->wake_armed = static_cast<bool>(state_->waker);
    return true;
  }

  // Number of queued messages (a snapshot).
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    std::function<void()> waker;  // dies outside the lock too
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->wake_armed = false;
      waker.swap(state_->waker);
      dropped.swap(state_->queue);  // queued messages die outside the lock
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tavo::util
