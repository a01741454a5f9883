/*
 * Runs `register_callback` and its handler against a fake source. Devices are attached and
 * detached there, and the tests compare the log lines, the queued events and the number of
 * listeners. Closed queues, absent hot-plug support and refused registrations are covered as well.
 */
#include "transport/libusb/libusb_hotplug.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include "sim/fake_hotplug_source.h"
#include "transport/usb_ids.h"
#include "util/log.h"

namespace tavo::transport::hotplug {
namespace {

using platform::usb::UsbDeviceRef;
using protocol::BridgeError;

TEST(HotplugTest, PresentDevicesArriveBeforeRegistrationReturns) {
  log::ScopedCapture cap;
  sim::FakeHotplugSource source;
  source.attach(UsbDeviceRef(1, 7, kMakerVendorId, kDravonProductId));
  source.attach(UsbDeviceRef(1, 8, 0x046d, 0xc52b));  // someone else's device
  source.attach(UsbDeviceRef(2, 3, kMakerVendorId, kDravonProductId));

  // Three devices are attached but two match the identifiers, so two arrivals are logged and
  // queued by the time this returns.
  auto watch = register_callback(source, kMakerVendorId, kDravonProductId);
  ASSERT_TRUE(watch);
  EXPECT_EQ(
      cap->messages(log::Level::Info),
      (std::vector<std::string>{"Sensor detection (VID: 0x2d3c, PID: 0x0001) via LibUSB HOTPLUG",
                                "Sensor arrived (Bus 001 Device 007: ID 2d3c:0001)",
                                "Sensor arrived (Bus 002 Device 003: ID 2d3c:0001)"}));
  ASSERT_EQ(watch->events.size(), 2u);

  source.detach(1, 7);
  EXPECT_EQ(cap->messages(log::Level::Info).back(), "Sensor left Bus 001 Device 007: ID 2d3c:0001");
  // Events come out in order, so the two arrivals are taken off first to reach the departure.
  watch->events.try_recv();
  watch->events.try_recv();
  auto left = watch->events.try_recv();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->kind, HotplugEvent::Kind::Left);
  EXPECT_EQ(left->device.address(), 7);

  // The registration ends with the watch; the source forgets the listener.
  watch->registration.reset();
  EXPECT_EQ(source.listeners(), 0u);
}

// Losing the receiver while the registration lives on must not stop the handler.
TEST(HotplugTest, EventsThatCannotBeQueuedAreLoggedAndDropped) {
  log::ScopedCapture cap;
  sim::FakeHotplugSource source;
  auto watch = register_callback(source, kMakerVendorId, kDravonProductId);
  ASSERT_TRUE(watch);
  { auto gone = std::move(watch->events); }
  // The receiver was moved into the block above and destroyed there, which closed the channel;
  // both sends now fail, and each logs its own Error.
  source.attach(UsbDeviceRef(1, 9, kMakerVendorId, kDravonProductId));
  source.detach(1, 9);
  EXPECT_EQ(cap->messages(log::Level::Error),
            (std::vector<std::string>{
                "LibUSB hotplug handler cannot send new device (Bus 001 Device 009: ID 2d3c:0001): "
                "sending on a closed channel",
                "LibUSB hotplug handler cannot send disconnect (Bus 001 Device 009: ID 2d3c:0001): "
                "sending on a closed channel"}));
}

TEST(HotplugTest, WithoutHotplugSupportNothingIsRegistered) {
  log::ScopedCapture cap;
  sim::FakeHotplugSource source;
  source.set_has_hotplug(false);
  // The second attempt shows that a refusal is not remembered: support is asked for again and the
  // Info line is logged again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto watch = register_callback(source, kMakerVendorId, kDravonProductId);
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error(), BridgeError::BackendNotAvailable(protocol::TransportKind::UsbGeneric));
  }
  EXPECT_EQ(cap->messages(log::Level::Info),
            (std::vector<std::string>(2, "Hotplug support for LibUSB not available")));
  EXPECT_EQ(source.listeners(), 0u);
}

// Two codes have their own bridge error; the third stands for the default branch, which keeps
// libusb's text.
TEST(HotplugTest, RefusedRegistrationsBecomeBridgeErrors) {
  log::ScopedCapture cap;
  const std::pair<int, BridgeError> cases[] = {
      {LIBUSB_ERROR_INVALID_PARAM, BridgeError::InvalidParameters()},
      {LIBUSB_ERROR_TIMEOUT, BridgeError::SensorReadTimeout(std::nullopt)},
      {LIBUSB_ERROR_NOT_SUPPORTED,
       BridgeError::UsbLibusbError(libusb_strerror(LIBUSB_ERROR_NOT_SUPPORTED))},
  };
  for (const auto& [code, expected] : cases) {
    sim::FakeHotplugSource source;
    // A fresh source for each code keeps one refusal from affecting the next.
    source.fail_registration(code);
    auto watch = register_callback(source, kMakerVendorId, kDravonProductId);
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error(), expected);
  }
}

}  // namespace
}  // namespace tavo::transport::hotplug
