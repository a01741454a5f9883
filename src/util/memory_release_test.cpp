/*
 * Counts the runs of a test releaser before one is installed, while it is installed and after null
 * removes it.
 */
#include "util/memory_release.h"

#include <gtest/gtest.h>

namespace tavo::util {
namespace {

// At namespace scope because a lambda passed as a plain function pointer cannot capture a local.
int g_releases = 0;

TEST(MemoryRelease, RunsTheInstalledReleaserOnlyWhileOneIsInstalled) {
  g_releases = 0;
  release_free_memory();  // none installed: nothing happens
  set_memory_releaser([] { ++g_releases; });
  release_free_memory();
  release_free_memory();
  EXPECT_EQ(g_releases, 2);
  set_memory_releaser(nullptr);
  release_free_memory();
  EXPECT_EQ(g_releases, 2);
}

}  // namespace
}  // namespace tavo::util
