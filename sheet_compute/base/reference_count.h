// Intrusive reference counting of engine objects.
//
// Every engine interface begins with IReferenceCount. A counted object starts at 0; its creator
// or first holder takes the first reference, and the Release that brings the count to 0 deletes
// the object through its virtual destructor. AddRef/Release are atomic, so references may be
// taken and dropped on any thread. Holders keep RefPtr<T> (boost::intrusive_ptr).
#pragma once

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <utility>

namespace sheet::base {

class IReferenceCount {
 public:
  virtual void AddRef() = 0;
  // Returns the new count; at 0 the object has been deleted.
  virtual std::int32_t Release() = 0;
  virtual std::int32_t GetRefCount() const = 0;
  // Deletes the object at once, whatever the count.
  virtual void Delete() = 0;
  virtual ~IReferenceCount() = default;
};

// Implements the counting operations for an interface that derives from IReferenceCount.
template <class Interface>
class CReferenceCountImpl : public Interface {
 public:
  void AddRef() override { count_.fetch_add(1, std::memory_order_relaxed); }
  std::int32_t Release() override {
    const std::int32_t now = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (now == 0) delete this;
    return now;
  }
  std::int32_t GetRefCount() const override { return count_.load(std::memory_order_acquire); }
  void Delete() override { delete this; }
  // Sets the count of a new object that nothing holds yet (a record loaded with its holders).
  void InitRefCount(std::int32_t count) { count_.store(count, std::memory_order_release); }

 protected:
  using Interface::Interface;
  CReferenceCountImpl() = default;
  CReferenceCountImpl(const CReferenceCountImpl&) : Interface() {}
  CReferenceCountImpl& operator=(const CReferenceCountImpl&) { return *this; }

 private:
  std::atomic<std::int32_t> count_{0};
};

// Concrete counted base for internal classes that implement no counted interface.
class CReferenceCount : public CReferenceCountImpl<IReferenceCount> {};

// Boost.intrusive_ptr hooks, found by argument-dependent lookup for every class derived from
// IReferenceCount.
inline void intrusive_ptr_add_ref(const IReferenceCount* p) {
  const_cast<IReferenceCount*>(p)->AddRef();
}
inline void intrusive_ptr_release(const IReferenceCount* p) {
  const_cast<IReferenceCount*>(p)->Release();
}

template <class T>
using RefPtr = boost::intrusive_ptr<T>;

// Creates a counted object and hands it out with one reference held by the result.
template <class T, class... Args>
RefPtr<T> MakeRef(Args&&... args) {
  return RefPtr<T>(new T(std::forward<Args>(args)...));
}

// Releases the held object when not null and clears the pointer.
template <class T>
void IntrusivePtrRelease(T*& object) {
  if (object != nullptr) {
    object->Release();
    object = nullptr;
  }
}

}  // namespace sheet::base
