/*
 * Checks exclusivity, release and refusals in temporary folders. One process is enough to test the
 * conflict: flock belongs to the open file, and each try_acquire opens the file anew.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bridge/temp_dir.h"

namespace tavo::platform {
namespace {

using Kind = InstanceLockError::Kind;

TEST(InstanceLock, OneHolderAtATime) {
  testing::TempDir dir;
  // "locks" must not exist yet, since the 0700 mode checked below is set only on a folder that
  // try_acquire creates.
  auto first = InstanceLock::try_acquire(dir / "locks", "tavo-core");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->path(), dir / "locks" / "tavo-core.lock");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "locks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = InstanceLock::try_acquire(dir / "locks", "tavo-core");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, Kind::WouldBlock);
  EXPECT_EQ(second.error().text, "Named lock would block");

  { auto released = std::move(*first); }
  // The moved-to lock died at the end of its block, so the name is free although `first` still
  // exists, now empty.
  EXPECT_TRUE(InstanceLock::try_acquire(dir / "locks", "tavo-core"));
}

TEST(InstanceLock, RefusesASymbolicLinkAndBadNames) {
  testing::TempDir dir;
  // The link's target does not exist. Had the open followed the link, it would have created
  // "elsewhere", which the last check of this part rules out.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "tavo-core.lock");
  auto linked = InstanceLock::try_acquire(dir.path(), "tavo-core");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, Kind::CreateFailed);
  EXPECT_TRUE(linked.error().text.starts_with("Failed to create named lock: "));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));

  EXPECT_EQ(InstanceLock::try_acquire(dir.path(), "").error().text, "Name must not be empty");
  EXPECT_EQ(InstanceLock::try_acquire(dir.path(), "../x").error().text,
            "Invalid character in name");
}

}  // namespace
}  // namespace tavo::platform
