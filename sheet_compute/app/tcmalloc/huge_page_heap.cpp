// Links into sheet_compute only where tcmalloc is its allocator (not in sanitizer builds).
//
// The engine touches most of its memory once, while it loads: on a large workbook the page
// faults of fresh heap memory took a large share of the load's time, one fault per 4 KiB page.
// Memory that tcmalloc takes from the system from here on is marked for transparent huge pages
// (the kernel then maps it 2 MiB at a time where it can; with huge pages off the mark does
// nothing), and tcmalloc keeps the memory it frees instead of handing it back page by page while
// the program runs, so that it is not faulted in again when it is reused.
#include <gperftools/malloc_extension.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace {

// Hands tcmalloc its memory from regions of at least 64 MiB, aligned to and marked for huge
// pages, so that the kernel can map whole 2 MiB pages of them; tcmalloc's own growth comes in
// pieces too small and scattered for that. Regions are mapped without being touched (they cost
// no resident memory until used) and, as all of tcmalloc's system memory, never unmapped.
// tcmalloc calls Alloc under its page-heap lock; the mutex only keeps that assumption out.
class CHugePageSysAllocator final : public SysAllocator {
 public:
  explicit CHugePageSysAllocator(SysAllocator* system) : system_(system) {}

  void* Alloc(size_t size, size_t* actualSize, size_t alignment) override {
    if (size == 0 || size > kMaxCarved || alignment > kHugePage) {
      return system_->Alloc(size, actualSize, alignment);
    }
    std::lock_guard lock(mutex_);
    std::uintptr_t at = AlignUp(next_, std::max<size_t>(alignment, 1));
    if (next_ == 0 || at + size > end_) {
      if (!MapRegion(std::max(kRegion, AlignUp(size, kHugePage)))) {
        return system_->Alloc(size, actualSize, alignment);
      }
      at = next_;
    }
    next_ = at + size;
    if (actualSize != nullptr) *actualSize = size;
    return reinterpret_cast<void*>(at);
  }

 private:
  static constexpr size_t kHugePage = size_t{2} << 20;
  static constexpr size_t kRegion = size_t{64} << 20;
  static constexpr size_t kMaxCarved = size_t{1} << 30;

  static std::uintptr_t AlignUp(std::uintptr_t value, size_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
  }

  bool MapRegion(size_t bytes) {
    const size_t mapped = bytes + kHugePage;
    void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return false;
    const auto begin = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = AlignUp(begin, kHugePage);
    if (aligned > begin) munmap(raw, aligned - begin);
    const std::uintptr_t tail = begin + mapped - (aligned + bytes);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    // Advice only: where the kernel refuses it, the memory stays in small pages.
    madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    next_ = aligned;
    end_ = aligned + bytes;
    return true;
  }

  SysAllocator* system_;
  std::mutex mutex_;
  std::uintptr_t next_ = 0;
  std::uintptr_t end_ = 0;
};

struct CHugePageHeapSetUp {
  CHugePageHeapSetUp() {
    MallocExtension* extension = MallocExtension::instance();
    SysAllocator* system = extension->GetSystemAllocator();
    if (system == nullptr) return;
    // Never destroyed: tcmalloc may grow its heap until the process ends, after static
    // destructors have run.
    extension->SetSystemAllocator(new CHugePageSysAllocator(system));
    extension->SetMemoryReleaseRate(0);
  }
};

// Before main, on the only thread there is then.
const CHugePageHeapSetUp setUp;

}  // namespace
