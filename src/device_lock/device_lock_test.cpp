/*
 * Checks that a device lock has one owner at a time, within a process and between two, and that
 * its files stay in a private folder. Each fixture test works in a folder named after the process
 * id and captures the log. For the second process, TwoProcesses starts this same test binary again
 * with only the disabled helper test selected. The helper takes the lock, serves the pipe and
 * writes one byte on an inherited descriptor; the parent then probes the lock, kills the helper
 * and expects the lock to be free.
 */
#include "device_lock/device_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "device_lock/lock_names.h"
#include "device_lock/pipe_server.h"
#include "sim/lock_pipe_client.h"
#include "util/log.h"

extern char** environ;

namespace tavo::device_lock {
namespace {

constexpr const char* kHelperPath = "TAVO_LOCK_HELPER_PATH";
constexpr const char* kHelperFolder = "TAVO_LOCK_HELPER_FOLDER";
constexpr int kHelperReadyFd = 3;

// The process id keeps test runs at the same time apart. The helper has another id and would
// compute another folder, so it is given the path through its environment.
std::filesystem::path test_folder() {
  return std::filesystem::temp_directory_path() /
         ("tavo-device-lock-test-" + std::to_string(::getpid()));
}

// The process id sits in the third segment, which is part of the key, so it changes the lock's
// name. The braces form a fourth segment, which `key_from_path` drops.
std::string device_path(std::string_view name) {
  return "\\\\?\\usb#vid_1234&pid_0001#" + std::string(name) + "-" + std::to_string(::getpid()) +
         "#{6a4a5c3e-0000-4000-8000-000000000001}";
}

class DeviceLockTest : public ::testing::Test {
 protected:
  void SetUp() override { set_lock_folder_for_tests(test_folder()); }
  // Runs after the test body's locks are destroyed, so no lock file is deleted while one of them
  // still holds it.
  void TearDown() override {
    set_lock_folder_for_tests(std::nullopt);
    std::error_code ignored;
    std::filesystem::remove_all(test_folder(), ignored);
  }
  log::ScopedCapture cap;
};

TEST_F(DeviceLockTest, OneOwnerAtATimeWithinTheProcess) {
  const std::string path = device_path("A");
  EXPECT_TRUE(is_available(path));
  EXPECT_TRUE(is_available(path));  // a probe gives back what it took

  auto owner = create(path);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->name(), semaphore_name(path));
  ASSERT_TRUE(try_acquire(*owner));
  EXPECT_TRUE(owner->held());
  EXPECT_EQ(owner->missed_acquires(), 0u);
  // Comparing the whole list also shows that the two probes above logged nothing at Info.
  EXPECT_EQ(cap->messages(log::Level::Info),
            std::vector<std::string>{"Device lock acquired for " + owner->name()});
  EXPECT_FALSE(is_available(path));

  {
    auto other = create(path);
    ASSERT_TRUE(other);
    auto taken = try_acquire(*other);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(),
              protocol::BridgeError::UnknownOrOther("Failed to acquire device lock"));
    EXPECT_EQ(other->missed_acquires(), 1u);
    auto errors = cap->messages(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Failed to acquire device lock for " + owner->name() +
                                      " error:WIN32_ERROR("))
        << errors[0];
  }
  // The failed lock went without releasing anything.
  EXPECT_FALSE(is_available(path));
  EXPECT_TRUE(is_available(device_path("B")));

  // The lock for C is created first; the move assignment then closes the file of A, which makes A
  // available.
  owner = create(device_path("C"));  // destroys the first owner
  EXPECT_TRUE(is_available(path));
}

TEST_F(DeviceLockTest, LockFilesStayInsideAPrivateFolder) {
  // Without a "#" the whole text is one segment. Its slashes and dots are escaped, so it becomes a
  // single file name instead of a path that climbs out of the folder.
  auto lock = create("../../escape/attempt");
  ASSERT_TRUE(lock);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(test_folder())) {
    ++files;
    EXPECT_EQ(entry.path().parent_path(), test_folder());
  }
  EXPECT_EQ(files, 1u);
  struct stat info {};
  ASSERT_EQ(::stat(test_folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(DeviceLockTest, FolderOpenToOthersIsRefused) {
  // Made in advance so that `create` meets an existing folder. The mode is then set with chmod
  // because the umask would narrow it at creation.
  std::filesystem::create_directories(test_folder());
  ::chmod(test_folder().c_str(), 0777);
  auto lock = create(device_path("D"));
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().text()->starts_with("Failed to create semaphore: "))
      << lock.error().to_string();
  EXPECT_FALSE(is_available(device_path("D")));
}

// Runs in a child process started by TwoProcesses: holds the lock of the
// device named in the environment, serves its pipe, says so on fd 3 and waits
// to be killed.
TEST(DeviceLockHelper, DISABLED_HoldLockUntilKilled) {
  const char* path = std::getenv(kHelperPath);
  const char* folder = std::getenv(kHelperFolder);
  ASSERT_TRUE(path && folder);
  set_lock_folder_for_tests(std::filesystem::path(folder));
  auto lock = create(path);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(try_acquire(*lock));
  ASSERT_TRUE(add_pipe(path));
  ASSERT_TRUE(sim::LockPipeClient::connect(path));  // the pipe is served
  const char ready = '1';
  // Sent last, so the parent can rely on both lock and pipe once it reads the byte.
  ASSERT_EQ(::write(kHelperReadyFd, &ready, 1), 1);
  // `pause` returns after a handled signal, hence the loop. The destructor of `lock` is never
  // reached, which leaves the release to the kernel.
  for (;;) ::pause();
}

TEST_F(DeviceLockTest, TwoProcesses) {
  const std::string path = device_path("E");
  int ready[2];
  // Close-on-exec keeps both pipe ends out of the helper, apart from the copy placed on fd 3
  // below.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);

  std::string filter = "--gtest_filter=DeviceLockHelper.DISABLED_HoldLockUntilKilled";
  std::string also = "--gtest_also_run_disabled_tests";
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), also.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kHelperPath) + "=" + path);
  env_text.push_back(std::string(kHelperFolder) + "=" + test_folder().string());
  // These pointers lead into the strings of `env_text`, which must not grow or change from here
  // until the spawn.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], kHelperReadyFd);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);

  pollfd wait_ready{ready[0], POLLIN, 0};
  char byte = 0;
  // The parent has closed its write end, so a helper that dies early ends the pipe: poll returns
  // without waiting the full 20 s, and read gives 0 instead of 1.
  const bool started = ::poll(&wait_ready, 1, 20000) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  // Cleans up before FAIL, which returns from the test and would leave the child running.
  if (!started) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    FAIL() << "the helper process did not take the lock";
  }

  EXPECT_FALSE(is_available(path));
  {
    auto mine = create(path);
    ASSERT_TRUE(mine);
    EXPECT_FALSE(try_acquire(*mine));
  }
  auto client = sim::LockPipeClient::connect(path);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->request_lock(), "false");
  EXPECT_TRUE(client->send_text("anything else"));
  EXPECT_EQ(client->receive(), "true");

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // The kill only sends the signal. Waiting for the child makes sure its descriptors are closed
  // before the lock is probed.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(is_available(path));
  auto mine = create(path);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(try_acquire(*mine));
  EXPECT_TRUE(sim::LockPipeClient::gone(path));
}

}  // namespace
}  // namespace tavo::device_lock
