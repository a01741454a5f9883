// Whole-program tests of tavo_core: the real binary, run with its home and XDG
// folders in a temporary folder, headless, its data service pointed at loopback.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "bridge/temp_dir.h"

namespace tavo::app {
namespace {

using namespace std::chrono_literals;

// Looks beside the running test binary, so the working directory does not matter.
std::filesystem::path program() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tavo_core";
}

using tavo::testing::read_file;

// One child process with its output captured in two files. The exit status can be collected only
// once, so wait keeps it in exit_code_; the destructor kills and reaps a child whose status was
// not collected.
class Bridge {
 public:
  Bridge(const testing::TempDir& dir, const std::string& name)
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    // This is the child's whole environment; nothing is inherited from the test runner. TZ=UTC0
    // gives the +00:00 offset that the log pattern below expects.
    const std::vector<std::string> env = {
        "HOME=" + (dir / "home").string(),
        "XDG_RUNTIME_DIR=" + (dir / "run").string(),
        "XDG_DATA_HOME=" + (dir / "data").string(),
        "XDG_CACHE_HOME=" + (dir / "cache").string(),
        "TAVO_DATA_SERVICE_HOST=127.0.0.1",
        "TAVO_LISTEN_HOST=localhost",
        "TZ=UTC0",
        "PATH=/usr/bin:/bin",
    };
    std::vector<char*> envp;
    // The pointers borrow the strings in env, which must stay unchanged until posix_spawn has
    // returned.
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string path = program().string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A signal mask survives exec, so a SIGTERM or SIGINT blocked in the runner would start out
    // blocked in the child. The empty mask prevents that, and it takes effect only with the
    // SETSIGMASK flag.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // posix_spawn returns an error number on failure; pid_ then goes back to -1, so started() is
    // false and the destructor sends no signal.
    if (posix_spawn(&pid_, path.c_str(), &actions, &attr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Bridge() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  // Call only after started() is true: kill with a pid of -1 addresses every process the caller
  // may signal.
  void signal(int sig) const { ::kill(pid_, sig); }

  // The exit code, or none when the program is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exit_code_ && std::chrono::steady_clock::now() < end) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child runs, so the loop sleeps and asks again.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Death by signal is reported the way shells do it: SIGKILL, number 9, gives 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return exit_code_;
  }

  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// True once some process holds a flock on `file` (read from /proc/locks, so the
// test never competes for the lock itself).
bool flock_held(const std::filesystem::path& file) {
  struct stat st {};
  // The lock file may not exist yet; that counts as not held, so callers can poll from the start.
  if (::stat(file.c_str(), &st) != 0) return false;
  // /proc/locks writes a file as major:minor:inode and then a space. The colon and space keep
  // inode 12 from matching 123 or 512.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
      return true;
  return false;
}

// Gives each test its own home and runtime folders, and skips the test when the binary has not
// been built.
class TavoCoreProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(program())) GTEST_SKIP() << "tavo_core is not built";
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  }
  std::filesystem::path log_file() const {
    return dir_ / "data" / "Quorvane" / "Ky Sampling" / "data" / "logs" / "tavo_core_rCURRENT.log";
  }
  // tavo_main blocks the close signals before it takes the lock, so once this returns true a test
  // may send SIGTERM or SIGINT.
  bool wait_for_lock(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (flock_held(dir_ / "run" / "tavo-core.lock")) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  testing::TempDir dir_;
};

TEST_F(TavoCoreProcess, SecondInstanceIsRefusedAndSigtermEndsTheFirst) {
  Bridge first(dir_, "first");
  ASSERT_TRUE(first.started());
  // The second instance starts only after the first holds the lock, which settles which of them is
  // refused.
  ASSERT_TRUE(wait_for_lock(10s));

  Bridge second(dir_, "second");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(10s), 1);
  const std::string refusal = "Cannot obtain exclusive lock, is Ky Sampling already running?";
  EXPECT_THAT(second.err(), ::testing::HasSubstr(refusal));
  EXPECT_FALSE(first.wait(0ms)) << "the first instance must keep running";

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(10s), 0);

  // One log file, nothing rotated away, both instances' lines in the line format.
  const auto logs = log_file().parent_path();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(logs))
    names.push_back(e.path().filename().string());
  // The refused instance returns before it enables rotation, so the current log must be the only
  // file in the folder.
  EXPECT_THAT(names, ::testing::ElementsAre("tavo_core_rCURRENT.log"));

  const auto text = read_file(log_file());
  const std::string stamp =
      R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \+00:00\])";
  // The refusal comes from the second process and the INFO lines below from the first, so the
  // shared file must hold lines from both.
  EXPECT_THAT(text, ::testing::ContainsRegex(
                        stamp + " ERROR src/app/startup\\.cpp:[0-9]+: " +
                        "Cannot obtain exclusive lock, is Ky Sampling already running\\?"));
  EXPECT_THAT(
      text,
      ::testing::ContainsRegex(
          stamp + " INFO src/app/tray_controller\\.cpp:[0-9]+: Close requested\\. Exiting\\."));
  // This line comes from the command handler, so it shows that the exit command got from the tray
  // controller to the command loop.
  EXPECT_THAT(
      text, ::testing::ContainsRegex(
                stamp + " INFO src/server/command_handler\\.cpp:[0-9]+: TAVo exiting \\.\\.\\."));
  EXPECT_THAT(first.out(),
              ::testing::Not(::testing::HasSubstr("INFO")));  // only Error and Warn copies
}

// Follows the same path as SIGTERM: a close request, the exit command, then exit code 0.
TEST_F(TavoCoreProcess, SigintIsACloseRequestToo) {
  Bridge bridge(dir_, "bridge");
  ASSERT_TRUE(bridge.started());
  ASSERT_TRUE(wait_for_lock(10s));
  bridge.signal(SIGINT);
  EXPECT_EQ(bridge.wait(10s), 0);
  EXPECT_THAT(read_file(log_file()), ::testing::HasSubstr("Close requested. Exiting."));
}

}  // namespace
}  // namespace tavo::app
