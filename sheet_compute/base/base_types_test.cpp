/*
 * Tests the reference count with its RefPtr, the process heap with its blocks, and the messages
 * that XOVM builds from an error code. Lifetimes are checked by counting, either destroyed objects
 * or references held. The process heap is shared, so its count is compared with a value taken
 * beforehand rather than with a fixed number.
 */
#include <gtest/gtest.h>

#include "base/heap.h"
#include "base/reference_count.h"
#include "base/xovm.h"
#include "platform/string_table.h"

namespace sheet::base {
namespace {

// Adds to a counter owned by the test, which can still be read once the object is gone.
class Probe : public CReferenceCount {
 public:
  explicit Probe(int* destroyed) : destroyed_(destroyed) {}
  ~Probe() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST(ReferenceCountTest, ReleaseAtOneDeletesAndRefPtrHolds) {
  int destroyed = 0;
  auto* p = new Probe(&destroyed);
  // A new object starts with no reference, so a raw pointer has to take its own.
  EXPECT_EQ(p->GetRefCount(), 0);
  p->AddRef();
  p->AddRef();
  EXPECT_EQ(p->GetRefCount(), 2);
  EXPECT_EQ(p->Release(), 1);
  {
    // The holder adds a reference (1 to 2). Releasing the raw one leaves the holder with the last,
    // and the end of the scope deletes the object.
    RefPtr<Probe> holder(p);
    EXPECT_EQ(p->GetRefCount(), 2);
    EXPECT_EQ(p->Release(), 1);
  }
  EXPECT_EQ(destroyed, 1);

  RefPtr<Probe> made = MakeRef<Probe>(&destroyed);
  EXPECT_EQ(made->GetRefCount(), 1);
  made->AddRef();
  // Delete destroys the object although two references are counted, so the detach must follow, or
  // made would release an object that is gone.
  made.get()->Delete();
  made.detach();
  EXPECT_EQ(destroyed, 2);
}

TEST(HeapTest, StdHeapBlocksAndInterfaces) {
  StdHeap* heap = ProcessHeap();
  // Starts as non-null to show that a refused interface also clears the pointer.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(heap->QueryInterface(platform::IID_IUnknown, &out), platform::E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  const std::int32_t before = heap->RefCount();
  EXPECT_EQ(heap->QueryInterface(IID_IHeap, &out), platform::S_OK);
  EXPECT_EQ(out, static_cast<IHeap*>(heap));
  // Expects the count from before the drop, unlike the Probe above, whose Release answers the
  // count that is left.
  EXPECT_EQ(heap->Release(), static_cast<ULONG>(before + 1));

  {
    CSpreadsheetHeapImpl a(heap);
    EXPECT_EQ(heap->RefCount(), before + 1);
    HeapHandle handle = nullptr;
    EXPECT_EQ(a.Allocate(100, &handle), platform::S_OK);
    ASSERT_NE(handle, nullptr);
    // The requested size is kept eight bytes ahead of the block's start.
    EXPECT_EQ(static_cast<std::uint32_t*>(handle)[-2], 100u);
    EXPECT_EQ(a.Query(&handle), handle);
    a.Notify(handle);
    a.Free(handle);
    a.Free(nullptr);
    EXPECT_EQ(a.Query(nullptr), nullptr);
  }
  EXPECT_EQ(heap->RefCount(), before);

  MemoryStatusRecord status{};
  EXPECT_EQ(heap->GetMemoryStatus(nullptr), platform::E_FAIL);
  EXPECT_EQ(heap->GetMemoryStatus(&status), platform::S_OK);
  EXPECT_EQ(status.kind, 3u);
  EXPECT_GT(status.total, 0u);
}

TEST(XovmTest, MessagesByCode) {
  platform::StringTableModule module;
  module.Add(57345, u"Own facility text");
  struct Case {
    std::uint32_t code;
    const char* want;
  };
  // Code 0 and InternalErrorCode leave the message alone. The other codes add a line break, even
  // where no text is found for them.
  for (const Case& c : {
           Case{InternalErrorCode, "Invalid sheet requested"},
           Case{0, "Invalid sheet requested"},
           Case{0x80070005u, "Invalid sheet requested\nAccess is denied."},
           Case{0xA0048200u, "Invalid sheet requested\nOwn facility text"},
           Case{0xA0048201u, "Invalid sheet requested\n"},  // no entry 57346 in the module
           Case{0xA004820Au, "Invalid sheet requested\n"},  // entry 0 in the id table
           Case{0x80004005u, "Invalid sheet requested\nUnspecified error."},
           Case{0x8123ABCDu, "Invalid sheet requested\n"},
       }) {
    const XOVM e(OVMString(u"Invalid sheet requested"), c.code, &module);
    EXPECT_STREQ(e.what(), c.want) << std::hex << c.code;
    // Compares pointers, so the text must be built once and kept, not made anew on each call.
    EXPECT_EQ(e.what(), e.what());
  }
  try {
    throw XOVM(u"Stack unexpectedly empty");
  } catch (const XOVM& e) {
    EXPECT_EQ(e.GetCode(), InternalErrorCode);
    EXPECT_EQ(e.GetMessage().View(), u"Stack unexpectedly empty");
  }
}

}  // namespace
}  // namespace sheet::base
