/*
 * Checks how a device path turns into the names of the lock layer. key_from_path cuts the path to
 * a key, semaphore_name and pipe_name wrap that key, and their results go on into lock_file_name
 * and socket_name, which can refuse a name. The tests compare exact strings, so a changed
 * separator or suffix fails here. The last test changes the socket scope that socket_name reads
 * and puts it back.
 */
#include "device_lock/lock_names.h"

#include <gtest/gtest.h>

namespace tavo::device_lock {
namespace {

TEST(LockNamesTest, NamesFromDevicePaths) {
  struct Case {
    const char* path;
    const char* key;
    const char* semaphore;
    const char* pipe;
  };
  // The expected keys keep at most three '#' parts once `\\?\` is gone, wherever it stood:
  // `USB#x#\\?\y#z` becomes USB#x#y#z and then USB#x#y, while a#b loses nothing.
  const Case cases[] = {
      {R"(\\?\usb#vid_1234&pid_0001#ABC123#{some-guid})", "usb#vid_1234&pid_0001#ABC123",
       R"(Global\usb#vid_1234&pid_0001#ABC123#_Semaphore)",
       R"(\\.\pipe\usb#vid_1234&pid_0001#ABC123_Semaphore_pipe)"},
      {R"(\\?\nohash)", "nohash", R"(Global\nohash#_Semaphore)",
       R"(\\.\pipe\nohash_Semaphore_pipe)"},
      {R"(\\?\a#b)", "a#b", R"(Global\a#b#_Semaphore)", R"(\\.\pipe\a#b_Semaphore_pipe)"},
      {R"(USB#x#\\?\y#z)", "USB#x#y", R"(Global\USB#x#y#_Semaphore)",
       R"(\\.\pipe\USB#x#y_Semaphore_pipe)"},
      {"", "", R"(Global\#_Semaphore)", R"(\\.\pipe\_Semaphore_pipe)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_from_path(c.path), c.key) << c.path;
    // The semaphore name has a '#' between key and suffix, the pipe name has none; even an empty
    // key keeps both frames.
    EXPECT_EQ(semaphore_name(c.path), c.semaphore) << c.path;
    EXPECT_EQ(pipe_name(c.path), c.pipe) << c.path;
  }
}

TEST(LockNamesTest, LockFileNamesAreEscapedAndNeverLeaveTheFolder) {
  EXPECT_EQ(lock_file_name(R"(Global\usb#vid_1234&pid_0001#ABC123#_Semaphore)"),
            "Global%5Cusb%23vid_1234%26pid_0001%23ABC123%23_Semaphore");
  EXPECT_EQ(lock_file_name(".."), "%2E%2E");
  EXPECT_EQ(lock_file_name("../../etc/passwd"), "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd");
  // Control bytes and bytes above ASCII are escaped one by one.
  EXPECT_EQ(lock_file_name("a\nb\xff"), "a%0Ab%FF");
  // Escaping is one-to-one: different names never share a file.
  EXPECT_NE(lock_file_name("a/b"), lock_file_name("a%2Fb"));
  // No 'x' needs escaping, so the length alone causes the refusal.
  EXPECT_FALSE(lock_file_name(std::string(300, 'x')));
  EXPECT_FALSE(lock_file_name(""));
}

TEST(LockNamesTest, SocketNamesFitTheAddress) {
  auto name = socket_name(pipe_name(R"(\\?\usb#vid_1234&pid_0001#ABC123#{g})"));
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->starts_with("tavo-device-lock/"));
  EXPECT_TRUE(name->ends_with(R"(/\\.\pipe\usb#vid_1234&pid_0001#ABC123_Semaphore_pipe)"));
  // A Linux socket address holds 108 bytes of path, so 200 cannot fit.
  EXPECT_FALSE(socket_name(std::string(200, 'p')));
}

TEST(LockNamesTest, AScopeForTestsKeepsTheirPipesApart) {
  const std::string pipe = pipe_name(R"(\\?\usb#vid_1234&pid_0001#ABC123#{g})");
  const auto shared = socket_name(pipe);
  set_socket_scope_for_tests("test-1");
  const auto first = socket_name(pipe);
  set_socket_scope_for_tests("test-2");
  const auto second = socket_name(pipe);
  // Reset before the assertions, since a failing ASSERT_TRUE returns at once and would leave the
  // scope set for later tests.
  set_socket_scope_for_tests(std::nullopt);
  ASSERT_TRUE(shared && first && second);
  EXPECT_NE(*first, *shared);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->ends_with(pipe));
  EXPECT_EQ(socket_name(pipe), shared);
}

}  // namespace
}  // namespace tavo::device_lock
