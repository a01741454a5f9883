// The out-of-line half of sync_aliases.h: the only file that compiles oneTBB's headers for the
// engine's mutexes and per-thread storage.
#include "storage/common/sync_aliases.h"

#include <atomic>
#include <cstdint>

#ifndef PROJECT_STD_SYNC
#include <oneapi/tbb/cache_aligned_allocator.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/queuing_mutex.h>
#include <oneapi/tbb/queuing_rw_mutex.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>
#endif

namespace sheet::storage {

std::uint64_t detail::NextPerThreadId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

#ifndef PROJECT_STD_SYNC

namespace {

// Makes the engine's object in a wrapper's room, which must be large and aligned enough for it.
template <class Object, std::size_t Room, class... Args>
Object* ConstructIn(unsigned char (&room)[Room], Args&&... args) {
  static_assert(sizeof(Object) <= Room, "the room in sync_aliases.h is too small");
  static_assert(alignof(Object) <= detail::kRoomAlignment,
                "the room in sync_aliases.h is not aligned enough");
  return ::new (static_cast<void*>(room)) Object(std::forward<Args>(args)...);
}
// The engine's object that ConstructIn made in `room`.
template <class Object, std::size_t Room>
Object& ObjectIn(unsigned char (&room)[Room]) {
  return *std::launder(reinterpret_cast<Object*>(room));
}

using TbbMutex = tbb::queuing_mutex;
using TbbRwMutex = tbb::queuing_rw_mutex;

// Elements start on a line of their own and fill whole lines, so no two threads' elements, and
// nothing else, share a cache line (oneTBB's span: two lines, for the adjacent-line prefetcher).
constexpr std::size_t kFalseSharingSpan = 128;

// One thread's element of a PerThreadSlots: made and value-initialised on construction,
// destroyed with the holder. Moving the holder moves the ownership, never the element.
class ErasedElement {
 public:
  explicit ErasedElement(const detail::ElementKind& kind)
      : kind_(&kind), alignment_(std::max(kind.alignment, kFalseSharingSpan)) {
    const std::size_t size =
        (kind.size + kFalseSharingSpan - 1) / kFalseSharingSpan * kFalseSharingSpan;
    void* storage = ::operator new (size, std::align_val_t{alignment_});
    try {
      kind.construct(storage);
    } catch (...) {
      ::operator delete (storage, std::align_val_t{alignment_});
      throw;
    }
    element_ = storage;
  }
  ErasedElement(ErasedElement&& other) noexcept
      : kind_(other.kind_),
        alignment_(other.alignment_),
        element_(std::exchange(other.element_, nullptr)) {}
  ErasedElement& operator=(ErasedElement&&) = delete;
  ~ErasedElement() {
    if (element_ == nullptr) return;
    kind_->destroy(element_);
    ::operator delete (element_, std::align_val_t{alignment_});
  }

  void* Get() const { return element_; }

 private:
  const detail::ElementKind* kind_;
  std::size_t alignment_;
  void* element_ = nullptr;
};

// Makes a thread's first element for the thread-specific table.
struct MakeElement {
  const detail::ElementKind* kind;
  ErasedElement operator()() const { return ErasedElement(*kind); }
};

using EngineSlots =
    tbb::enumerable_thread_specific<ErasedElement, tbb::cache_aligned_allocator<ErasedElement>,
                                    tbb::ets_key_per_instance>;

}  // namespace

QueuingMutex::QueuingMutex() { ConstructIn<TbbMutex>(mutex_); }
QueuingMutex::~QueuingMutex() { ObjectIn<TbbMutex>(mutex_).~TbbMutex(); }
QueuingMutex::scoped_lock::scoped_lock(QueuingMutex& m) {
  ConstructIn<TbbMutex::scoped_lock>(lock_, ObjectIn<TbbMutex>(m.mutex_));
}
QueuingMutex::scoped_lock::~scoped_lock() {
  using Lock = TbbMutex::scoped_lock;
  ObjectIn<Lock>(lock_).~Lock();
}

QueuingRwMutex::QueuingRwMutex() { ConstructIn<TbbRwMutex>(mutex_); }
QueuingRwMutex::~QueuingRwMutex() { ObjectIn<TbbRwMutex>(mutex_).~TbbRwMutex(); }
QueuingRwMutex::scoped_lock::scoped_lock(QueuingRwMutex& m, bool write) {
  ConstructIn<TbbRwMutex::scoped_lock>(lock_, ObjectIn<TbbRwMutex>(m.mutex_), write);
}
QueuingRwMutex::scoped_lock::~scoped_lock() {
  using Lock = TbbRwMutex::scoped_lock;
  ObjectIn<Lock>(lock_).~Lock();
}

detail::PerThreadSlots::PerThreadSlots(const ElementKind& kind) {
  ConstructIn<EngineSlots>(slots_, MakeElement{&kind});
}
detail::PerThreadSlots::~PerThreadSlots() { ObjectIn<EngineSlots>(slots_).~EngineSlots(); }

void* detail::PerThreadSlots::Local() { return ObjectIn<EngineSlots>(slots_).local().Get(); }

void detail::PerThreadSlots::ForEach(void (*visit)(void* element, void* context), void* context) {
  for (ErasedElement& element : ObjectIn<EngineSlots>(slots_)) visit(element.Get(), context);
}

#endif

}  // namespace sheet::storage
