#include "util/memory_release.h"

#include <atomic>

namespace tavo::util {
namespace {

std::atomic<MemoryReleaser> g_releaser{nullptr};

}  // namespace

void set_memory_releaser(MemoryReleaser releaser) { g_releaser.store(releaser); }

void release_free_memory() {
  if (const MemoryReleaser releaser = g_releaser.load()) releaser();
}

}  // namespace tavo::util
