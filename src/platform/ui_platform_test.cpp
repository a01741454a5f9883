#include "platform/ui_platform.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "bridge/temp_dir.h"
#include "platform/close_signals.h"

namespace tavo::platform {
namespace {

// A line of the child's /proc status: "SigBlk:\t..." and "SigIgn:\t..." hold its signal state.
std::string child_status_line(const std::filesystem::path& out, const std::string& key) {
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return line.substr(key.size());
  return "";
}

TEST(RunAndWait, ChildStartsWithDefaultSignals) {
  // The bridge blocks SIGINT/SIGTERM and ignores SIGPIPE; programs it starts
  // must not inherit either.
  struct RestoreMask {
    sigset_t saved;
    RestoreMask() { pthread_sigmask(SIG_SETMASK, nullptr, &saved); }
    ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
  } restore;
  block_close_signals();
  testing::TempDir dir;
  const auto out = dir / "status";
  // The started program copies its own status (a shell would report its own mask).
  ASSERT_TRUE(run_and_wait({"dd", "if=/proc/self/status", "of=" + out.string(), "status=none"}));
  const auto blocked = std::stoull(child_status_line(out, "SigBlk:"), nullptr, 16);
  const auto ignored = std::stoull(child_status_line(out, "SigIgn:"), nullptr, 16);
  EXPECT_EQ(blocked & ((1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1))), 0u);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(RunAndWait, MissingProgramIsAnError) {
  EXPECT_FALSE(run_and_wait({"/nonexistent/xdg-open", "x"}));
  EXPECT_FALSE(run_and_wait({}));
}

}  // namespace
}  // namespace tavo::platform
