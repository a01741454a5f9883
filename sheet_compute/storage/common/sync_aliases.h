// Synchronisation types of the engine behind project aliases: the store's FIFO mutex and
// per-thread storage, and the FIFO reader-writer mutex of the change manager's structure lock.
// The default build uses oneTBB's; a build with PROJECT_STD_SYNC defined (the ThreadSanitizer
// build) swaps in std-only forms with the same behaviour (a std::shared_mutex, which is not FIFO,
// stands in for the reader-writer mutex).
//
//   QueuingMutex m;    { QueuingMutex::scoped_lock lock(m); ... }
//   QueuingRwMutex m;  { QueuingRwMutex::scoped_lock lock(m, /*write=*/true); ... }
//   PerThread<T> p;    p.Local() is the calling thread's element (default-constructed on first
//                      use); p.ForEach(f) visits every thread's element and must not run while
//                      other threads use theirs.
#pragma once

#include <atomic>
#include <cstdint>

#ifdef PROJECT_STD_SYNC
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#else
#include <oneapi/tbb/cache_aligned_allocator.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/queuing_mutex.h>
#include <oneapi/tbb/queuing_rw_mutex.h>
#endif

namespace sheet::storage {

namespace detail {
inline std::uint64_t NextPerThreadId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The calling thread's last PerThread<T>::Local answer, keyed by the owner's id (ids are never
// reused, so a destroyed owner can never be matched). It spares the hot path the per-instance
// thread-specific lookup.
template <class T>
struct LastLocal {
  std::uint64_t owner = 0;
  T* element = nullptr;
};
template <class T>
LastLocal<T>& ThreadLastLocal() {
  thread_local LastLocal<T> last;
  return last;
}
}  // namespace detail

#ifdef PROJECT_STD_SYNC

class QueuingMutex {
 public:
  class scoped_lock {
   public:
    explicit scoped_lock(QueuingMutex& m) : lock_(m.mutex_) {}

   private:
    std::lock_guard<std::mutex> lock_;
  };

 private:
  std::mutex mutex_;
};

class QueuingRwMutex {
 public:
  class scoped_lock {
   public:
    scoped_lock(QueuingRwMutex& m, bool write) : m_(m), write_(write) {
      if (write_) {
        m_.mutex_.lock();
      } else {
        m_.mutex_.lock_shared();
      }
    }
    ~scoped_lock() {
      if (write_) {
        m_.mutex_.unlock();
      } else {
        m_.mutex_.unlock_shared();
      }
    }
    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

   private:
    QueuingRwMutex& m_;
    bool write_;
  };

 private:
  std::shared_mutex mutex_;
};

namespace detail {
// The calling thread's elements, keyed by the owning PerThread's id (never reused).
inline std::unordered_map<std::uint64_t, void*>& ThreadElements() {
  thread_local std::unordered_map<std::uint64_t, void*> elements;
  return elements;
}
}  // namespace detail

template <class T>
class PerThread {
 public:
  PerThread() = default;
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  T& Local() {
    auto& last = detail::ThreadLastLocal<T>();
    if (last.owner == id_) return *last.element;
    last = {id_, &Find()};
    return *last.element;
  }

  template <class F>
  void ForEach(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& slot : slots_) f(slot->value);
  }

 private:
  struct alignas(64) Slot {
    T value{};
  };
  T& Find() {
    auto& elements = detail::ThreadElements();
    if (auto it = elements.find(id_); it != elements.end()) return *static_cast<T*>(it->second);
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.push_back(std::make_unique<Slot>());
    T* element = &slots_.back()->value;
    elements.emplace(id_, element);
    return *element;
  }
  const std::uint64_t id_ = detail::NextPerThreadId();
  std::mutex mutex_;
  std::deque<std::unique_ptr<Slot>> slots_;
};

#else

using QueuingMutex = tbb::queuing_mutex;
using QueuingRwMutex = tbb::queuing_rw_mutex;

template <class T>
class PerThread {
 public:
  PerThread() = default;
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  T& Local() {
    auto& last = detail::ThreadLastLocal<T>();
    if (last.owner == id_) return *last.element;
    last = {id_, &elements_.local()};  // ets elements never move
    return *last.element;
  }

  template <class F>
  void ForEach(F&& f) {
    for (T& element : elements_) f(element);
  }

 private:
  const std::uint64_t id_ = detail::NextPerThreadId();
  tbb::enumerable_thread_specific<T, tbb::cache_aligned_allocator<T>, tbb::ets_key_per_instance>
      elements_;
};

#endif

}  // namespace sheet::storage
