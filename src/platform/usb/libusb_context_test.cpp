/*
 * Runs the start of the libusb context down each of its paths: no usbfs folder, an init that
 * fails, and the real library. Options passed to `start` choose the path, and a log capture shows
 * what was warned. The tests on real libusb accept a machine where it cannot start, so they hold
 * with or without USB access. The last test follows ownership from a registration to the context
 * and its listener.
 */
#include "platform/usb/libusb_context.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <filesystem>

#include "util/log.h"

namespace tavo::platform::usb {
namespace {

class LibusbContextTest : public ::testing::Test {
 protected:
  // The start warning appears once per process. Without this reset an earlier test could use it
  // up, and the tests that expect exactly one Warn line would depend on their order.
  void SetUp() override { LibusbContext::reset_start_log_for_tests(); }
  void TearDown() override { LibusbContext::reset_start_log_for_tests(); }
  log::ScopedCapture cap;
};

TEST_F(LibusbContextTest, WithoutUsbfsNothingStartsAndThatIsLoggedOnce) {
  int inits = 0;
  // This init would report success without making a context, so the counter has to show that it is
  // not reached.
  LibusbStartOptions options{.usbfs = "/nonexistent/usbfs", .init = [&](libusb_context**) {
                               ++inits;
                               return 0;
                             }};
  auto first = LibusbContext::start(options);
  auto second = LibusbContext::start(options);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(),
            protocol::BridgeError::BackendNotAvailable(protocol::TransportKind::UsbGeneric));
  EXPECT_FALSE(second);
  // Zero calls after two starts: the usbfs folder is checked before libusb is touched.
  EXPECT_EQ(inits, 0);
  const auto warnings = cap->messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "LibUSB not available (BackendNotAvailable(UsbGeneric)): running without USB "
            "hot-plug and Dravon devices");
}

TEST_F(LibusbContextTest, AFailingInitIsALibusbError) {
  // The temp folder exists, so the start gets past the usbfs check and the failure can come only
  // from init.
  LibusbStartOptions options{.usbfs = std::filesystem::temp_directory_path(),
                             .init = [](libusb_context**) { return LIBUSB_ERROR_ACCESS; }};
  auto started = LibusbContext::start(options);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            protocol::BridgeError::UsbLibusbError(libusb_strerror(LIBUSB_ERROR_ACCESS)));
  EXPECT_EQ(cap->messages(log::Level::Warn).size(), 1u);
}

// Whatever this machine has: either a running context that stops cleanly, or
// a clean failure.
TEST_F(LibusbContextTest, TheRealContextStartsAndStopsOrFailsCleanly) {
  auto started = LibusbContext::start();
  if (!started) {
    EXPECT_TRUE(started.error().kind() == protocol::BridgeError::Kind::BackendNotAvailable ||
                started.error().kind() == protocol::BridgeError::Kind::UsbLibusbError);
    return;
  }
  std::shared_ptr<LibusbContext> context = std::move(*started);
  EXPECT_NE(context->get(), nullptr);
  context.reset();  // joins the event thread
}

class CountingListener final : public HotplugListener {
 public:
  // Holds the counter by reference, so the int must outlive the listener; the test below declares
  // it before the registration for that reason.
  explicit CountingListener(int& destroyed) : destroyed_(destroyed) {}
  ~CountingListener() override { ++destroyed_; }
  void device_arrived(UsbDeviceRef) override {}
  void device_left(UsbDeviceRef) override {}

 private:
  int& destroyed_;
};

// libusb itself, with the usbfs check pointed at a folder that exists: the
// event thread runs, a registration comes and goes, and the context stops.
TEST_F(LibusbContextTest, RegistrationOnTheRealContextEndsBeforeTheContext) {
  auto started = LibusbContext::start(
      LibusbStartOptions{.usbfs = std::filesystem::temp_directory_path(), .init = {}});
  if (!started) GTEST_SKIP() << "libusb does not start here: " << started.error().to_string();
  std::shared_ptr<LibusbContext> context = std::move(*started);
  if (!context->has_hotplug()) GTEST_SKIP() << "libusb has no hot-plug here";
  int destroyed = 0;
  auto registration =
      context->register_listener(0x2d3c, 0x0001, std::make_unique<CountingListener>(destroyed));
  ASSERT_TRUE(registration);
  context.reset();  // the registration keeps the context alive
  // The listener belongs to the registration, so dropping the caller's context pointer must not
  // destroy it.
  EXPECT_EQ(destroyed, 0);
  // The arrow goes through the `expected` to the unique_ptr, so this destroys the registration
  // itself. The listener must be gone by the time it returns.
  registration->reset();
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace tavo::platform::usb
