// COrderedWork: computes produce(0) .. produce(count - 1) on threads of its own and hands the
// results to one consumer in index order, so the consumer can start on the first result while
// later ones are still being made.
//
// - Take(i) is called by one thread for i = 0, 1, 2, ... in turn; it blocks until result i is
//   ready and rethrows whatever produce(i) threw.
// - At most `window` results are made ahead of the consumer (started but not yet taken), which
//   bounds the memory that waiting results hold.
// - `produce` runs on the work threads, several calls at once; it must be safe for that.
// - The destructor lets calls in progress finish, starts no new one, and joins the threads.
#pragma once

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace sheet::app {

// The cores this process may run on (its CPU affinity, as taskset or a container sets it), or
// the machine's count when that cannot be read.
inline std::size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

// Threads for work beside `busy` threads that already have work of their own, out of the cores
// the process may use, never more than `tasks` and at least one. More threads than cores would
// only take turns with the busy ones.
inline std::size_t WorkThreadCount(std::size_t tasks, std::size_t busy) {
  const std::size_t cores = UsableCores();
  const std::size_t spare = cores > busy ? cores - busy : 1;
  return std::max<std::size_t>(1, std::min(tasks, spare));
}

template <class T>
class COrderedWork {
 public:
  using Produce = std::function<T(std::size_t)>;

  COrderedWork(std::size_t count, std::size_t threads, std::size_t window, Produce produce)
      : produce_(std::move(produce)), slots_(count), window_(std::max<std::size_t>(1, window)) {
    threads = std::max<std::size_t>(1, std::min(threads, count));
    if (count == 0) return;
    workers_.reserve(threads);
    try {
      for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Run(); });
    } catch (...) {
      Stop();
      throw;
    }
  }

  ~COrderedWork() { Stop(); }

  COrderedWork(const COrderedWork&) = delete;
  COrderedWork& operator=(const COrderedWork&) = delete;

  T Take(std::size_t index) {
    Slot slot;
    {
      std::unique_lock lock(mutex_);
      if (!slots_[index].done) {
        awaited_ = index;
        ready_.wait(lock, [&] { return slots_[index].done; });
        awaited_ = kNothingAwaited;
      }
      slot = std::move(slots_[index]);
      slots_[index] = Slot{};
      ++taken_;
    }
    // One result taken makes room for one more start: wake one waiting worker, not all.
    room_.notify_one();
    if (slot.error) std::rethrow_exception(slot.error);
    return std::move(*slot.value);
  }

 private:
  struct Slot {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
  };

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    room_.notify_all();
    workers_.clear();  // joins
  }

  void Run() {
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock,
                   [&] { return stopping_ || next_ >= slots_.size() || next_ < taken_ + window_; });
        if (stopping_ || next_ >= slots_.size()) return;
        index = next_++;
      }
      Slot made;
      try {
        made.value.emplace(produce_(index));
      } catch (...) {
        made.error = std::current_exception();
      }
      made.done = true;
      bool awaited = false;
      {
        std::lock_guard lock(mutex_);
        slots_[index] = std::move(made);
        awaited = awaited_ == index;
      }
      // Only the consumer waits for results, and only for the one it takes next.
      if (awaited) ready_.notify_one();
    }
  }

  Produce produce_;
  std::mutex mutex_;
  std::condition_variable ready_;  // a result is done
  std::condition_variable room_;   // a result was taken, or stop
  std::vector<Slot> slots_;
  std::size_t window_;
  std::size_t next_ = 0;   // the next index to start
  std::size_t taken_ = 0;  // results handed out
  static constexpr std::size_t kNothingAwaited = static_cast<std::size_t>(-1);
  std::size_t awaited_ = kNothingAwaited;  // the index the consumer waits for
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace sheet::app
