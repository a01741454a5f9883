/*
 * Holds two independent process-wide function pointers, one per kind of release; the setters
 * overwrite them, and the release calls load and run them.
 */
#include "util/memory_release.h"

#include <atomic>

namespace tavo::util {
namespace {

std::atomic<MemoryReleaser> g_releaser{nullptr};
std::atomic<MemoryReleaser> g_thread_cache_releaser{nullptr};

}  // namespace

void set_memory_releaser(MemoryReleaser releaser) { g_releaser.store(releaser); }

void release_free_memory() {
  // Loaded once, so the pointer tested for null is the very one called.
  if (const MemoryReleaser releaser = g_releaser.load()) releaser();
}

void set_thread_cache_releaser(MemoryReleaser releaser) { g_thread_cache_releaser.store(releaser); }

void release_thread_cache() {
  if (const MemoryReleaser releaser = g_thread_cache_releaser.load()) releaser();
}

}  // namespace tavo::util
