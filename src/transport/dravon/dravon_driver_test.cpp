/*
 * Checks the status cache with a probe that counts its calls, and the udev probe with rule files
 * in temporary folders. The cache belongs to the whole process, so the fixture resets it around
 * each test. The last test compares the generated rule text with the packaged rule file.
 */
#include "transport/dravon/dravon_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

namespace tavo::transport::dravon::driver {
namespace {

// Gives a fixed answer; the call count shows whether detection asked at all or used the cache.
class CountingProbe final : public DriverProbe {
 public:
  explicit CountingProbe(bool installed) : installed_(installed) {}
  bool compatible_driver_installed() override {
    ++calls;
    return installed_;
  }
  int calls = 0;

 private:
  bool installed_;
};

class DravonDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_for_tests(); }
  void TearDown() override { reset_for_tests(); }
};

TEST_F(DravonDriverTest, DetectStoresTheAnswerAndInstalledSticks) {
  EXPECT_EQ(driver_status(), DriverStatus::NotChecked);
  CountingProbe missing(false);
  EXPECT_EQ(detect_driver_status(missing), DriverStatus::NotInstalled);
  EXPECT_EQ(driver_status(), DriverStatus::NotInstalled);

  CountingProbe present(true);
  // A cached NotInstalled does not stick: detection asks again and finds the driver installed
  // since.
  EXPECT_EQ(detect_driver_status(present), DriverStatus::Installed);
  EXPECT_EQ(detect_driver_status(present), DriverStatus::Installed);
  EXPECT_EQ(present.calls, 1);  // once Installed, no further look
  // This probe would say no, but it is not asked because Installed is cached.
  EXPECT_EQ(detect_driver_status(missing), DriverStatus::Installed);
  EXPECT_EQ(windows_version(), 0u);

  // Setting the status directly replaces even Installed.
  set_driver_status(DriverStatus::NotRequired);
  EXPECT_EQ(driver_status(), DriverStatus::NotRequired);
}

TEST_F(DravonDriverTest, BusyCacheIsNeverWaitedFor) {
  // Installed differs from what the busy calls return and from what the skipped store would write,
  // so the last check can tell that nothing changed.
  set_driver_status(DriverStatus::Installed);
  std::promise<void> held;
  std::promise<void> release;
  // The mutex is held by another thread because trying a std::mutex the same thread already owns
  // is undefined.
  std::jthread holder([&] {
    auto lock = hold_for_tests();
    held.set_value();
    release.get_future().wait();
  });
  // Without this wait the checks could run before the holder has the lock.
  held.get_future().wait();
  EXPECT_EQ(driver_status(), DriverStatus::NotChecked);
  set_driver_status(DriverStatus::NotInstalled);  // skipped
  CountingProbe missing(false);
  EXPECT_EQ(detect_driver_status(missing), DriverStatus::NotChecked);
  EXPECT_EQ(missing.calls, 1);  // a busy cache does not stop the check
  // Has to come before the join, as the holder waits for it. After the join the mutex is free
  // again.
  release.set_value();
  holder.join();
  EXPECT_EQ(driver_status(), DriverStatus::Installed);
}

TEST(UdevRuleProbeTest, FindsOurRuleForTheVendorId) {
  // The process id keeps test processes running at the same time out of each other's folders.
  const auto root =
      std::filesystem::temp_directory_path() / ("tavo-udev-test-" + std::to_string(::getpid()));
  const auto etc = root / "etc";
  const auto lib = root / "lib";
  std::filesystem::create_directories(etc);
  std::filesystem::create_directories(lib);
  UdevRuleProbe probe({etc, lib});
  EXPECT_FALSE(probe.compatible_driver_installed());

  // Right file name, wrong vendor id. The temporary stream closes at the end of the statement, so
  // the probe sees the full text.
  std::ofstream(lib / kUdevRuleFileName) << "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"0000\"\n";
  EXPECT_FALSE(probe.compatible_driver_installed());
  // Right text under another file name, which the probe does not open.
  std::ofstream(etc / "99-other.rules") << udev_rule_text();
  EXPECT_FALSE(probe.compatible_driver_installed());
  // Overwrites the earlier file. It lies in the second folder, so the probe has to go on past the
  // first.
  std::ofstream(lib / kUdevRuleFileName) << udev_rule_text();
  EXPECT_TRUE(probe.compatible_driver_installed());
  std::filesystem::remove_all(root);
}

TEST(UdevRuleProbeTest, RuleTextNamesTheVendorId) {
  EXPECT_NE(udev_rule_text().find("ATTRS{idVendor}==\"2d3c\""), std::string::npos);
}

}  // namespace
}  // namespace tavo::transport::dravon::driver

namespace tavo::transport::dravon::driver {
namespace {

// The rule file we ship must be the one the probe looks for.
TEST(UdevRuleProbeTest, ShippedRuleFileMatchesTheRuleText) {
  // The source tree: PROJECT_SOURCE_DIR when set, else three levels above this file.
  const char* root_env = std::getenv("PROJECT_SOURCE_DIR");
  const std::filesystem::path root =
      root_env ? std::filesystem::path(root_env)
               : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  if (!std::filesystem::is_directory(root / "packaging"))
    GTEST_SKIP() << "source tree not found at " << root;
  std::ifstream file(root / "packaging/udev" / kUdevRuleFileName);
  ASSERT_TRUE(file) << "packaging/udev/" << kUdevRuleFileName << " is missing";
  // The extra parentheses stop the compiler from reading this as a function declaration.
  const std::string shipped((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
  EXPECT_EQ(shipped, udev_rule_text());
}

}  // namespace
}  // namespace tavo::transport::dravon::driver
