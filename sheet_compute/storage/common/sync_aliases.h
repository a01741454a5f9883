// Synchronisation types of the engine behind project aliases: the store's FIFO mutex and
// per-thread storage, and the FIFO reader-writer mutex of the change manager's structure lock.
// The default build uses oneTBB's, kept out of this header: each type here holds the engine's
// object in storage of its own and reaches it out of line (sync_aliases.cpp), so the files that
// include this header do not compile oneTBB's headers. A build with PROJECT_STD_SYNC defined (the
// ThreadSanitizer build) swaps in std-only forms with the same behaviour (a std::shared_mutex,
// which is not FIFO, stands in for the reader-writer mutex).
//
//   QueuingMutex m;    { QueuingMutex::scoped_lock lock(m); ... }
//   QueuingRwMutex m;  { QueuingRwMutex::scoped_lock lock(m, /*write=*/true); ... }
//   PerThread<T> p;    p.Local() is the calling thread's element (value-initialised on first
//                      use, never moved, destroyed with p); p.ForEach(f) visits every thread's
//                      element and must not run while other threads use theirs.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef PROJECT_STD_SYNC
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#else
#include <new>
#include <type_traits>
#endif

namespace sheet::storage {

namespace detail {
// A new PerThread owner id: never 0, never reused.
std::uint64_t NextPerThreadId();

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

namespace detail {
// Room for the engine's objects; sync_aliases.cpp checks that each fits.
inline constexpr std::size_t kQueuingMutexRoom = 8;
inline constexpr std::size_t kQueuingMutexLockRoom = 24;
inline constexpr std::size_t kQueuingRwMutexRoom = 8;
inline constexpr std::size_t kQueuingRwMutexLockRoom = 32;
inline constexpr std::size_t kPerThreadSlotsRoom = 128;
inline constexpr std::size_t kRoomAlignment = alignof(std::max_align_t);
}  // namespace detail

class QueuingMutex {
 public:
  QueuingMutex();
  ~QueuingMutex();
  QueuingMutex(const QueuingMutex&) = delete;
  QueuingMutex& operator=(const QueuingMutex&) = delete;

  // Holds the mutex from construction to destruction; waiters take it in arrival order.
  class scoped_lock {
   public:
    explicit scoped_lock(QueuingMutex& m);
    ~scoped_lock();
    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

   private:
    alignas(detail::kRoomAlignment) unsigned char lock_[detail::kQueuingMutexLockRoom];
  };

 private:
  alignas(detail::kRoomAlignment) unsigned char mutex_[detail::kQueuingMutexRoom];
};

class QueuingRwMutex {
 public:
  QueuingRwMutex();
  ~QueuingRwMutex();
  QueuingRwMutex(const QueuingRwMutex&) = delete;
  QueuingRwMutex& operator=(const QueuingRwMutex&) = delete;

  // Holds the mutex, shared or (write) alone, from construction to destruction; requests are
  // served in arrival order.
  class scoped_lock {
   public:
    scoped_lock(QueuingRwMutex& m, bool write);
    ~scoped_lock();
    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

   private:
    alignas(detail::kRoomAlignment) unsigned char lock_[detail::kQueuingRwMutexLockRoom];
  };

 private:
  alignas(detail::kRoomAlignment) unsigned char mutex_[detail::kQueuingRwMutexRoom];
};

namespace detail {
// How PerThreadSlots makes and unmakes the elements of one type.
struct ElementKind {
  std::size_t size;
  std::size_t alignment;
  void (*construct)(void* at);  // value-initialises an element at `at`
  void (*destroy)(void* at) noexcept;
};

template <class T>
struct ElementKindOf {
  static void Construct(void* at) { ::new (at) T(); }
  static void Destroy(void* at) noexcept { static_cast<T*>(at)->~T(); }
  static constexpr ElementKind kKind{sizeof(T), alignof(T), &Construct, &Destroy};
};

// Per-thread elements of one kind, type-erased: each thread's element is made on the thread's
// first Local call, in storage of its own aligned to a cache line (so no two threads' elements
// share one), and stays there until the slots are destroyed, which destroys every element.
class PerThreadSlots {
 public:
  // `kind` must outlive the slots.
  explicit PerThreadSlots(const ElementKind& kind);
  ~PerThreadSlots();
  PerThreadSlots(const PerThreadSlots&) = delete;
  PerThreadSlots& operator=(const PerThreadSlots&) = delete;

  // The calling thread's element, made now when the thread has none yet.
  void* Local();
  // Calls visit(element, context) once for every element made so far; must not overlap Local
  // calls of other threads.
  void ForEach(void (*visit)(void* element, void* context), void* context);

 private:
  alignas(kRoomAlignment) unsigned char slots_[kPerThreadSlotsRoom];
};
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
    last = {id_, static_cast<T*>(slots_.Local())};  // elements never move
    return *last.element;
  }

  template <class F>
  void ForEach(F&& f) {
    using Visitor = std::remove_reference_t<F>;
    slots_.ForEach(
        [](void* element, void* visitor) {
          (*static_cast<Visitor*>(visitor))(*static_cast<T*>(element));
        },
        const_cast<std::remove_const_t<Visitor>*>(&f));
  }

 private:
  const std::uint64_t id_ = detail::NextPerThreadId();
  detail::PerThreadSlots slots_{detail::ElementKindOf<T>::kKind};
};

#endif

}  // namespace sheet::storage
