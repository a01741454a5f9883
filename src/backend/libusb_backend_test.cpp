/*
 * Checks that the libusb back end refuses to open a sensor, and that it keeps a single hot-plug
 * registration whose queued notices can be dropped while the watch stays in place.
 */
#include "backend/libusb_backend.h"

#include <gtest/gtest.h>

#include "backend/usb_ids.h"
#include "sim/fake_hotplug_source.h"
#include "util/log.h"

namespace tavo::backend::libusb {
namespace {

using protocol::BridgeError;

TEST(LibusbBackend, NeverOpensASensor) {
  log::ScopedCapture cap;
  SensorId id;
  id.transport = TransportKind::UsbGeneric;
  EXPECT_EQ(connect(id).error(), BridgeError::InvalidSensorBackend());
  // The transport changes only the log text; the returned error is the same.
  id.transport = TransportKind::UsbHidApi;
  EXPECT_EQ(connect(id).error(), BridgeError::InvalidSensorBackend());
  EXPECT_EQ(cap->messages(log::Level::Error),
            (std::vector<std::string>{
                "Attempt to connect an KySensor using 'libusb', instead of the Dravon driver!",
                "Incorrect sensor id for libusb backend"}));
}

TEST(LibusbBackend, WatchesOnceAndDropsItsLoggedNotices) {
  log::ScopedCapture cap;
  auto source = std::make_shared<sim::FakeHotplugSource>();
  LibusbBackend backend;
  backend.source = source;
  backend.ensure_watch();
  // The repeated call must find the existing watch and add no second listener.
  backend.ensure_watch();
  EXPECT_EQ(source->listeners(), 1u);
  source->attach(platform::usb::UsbDeviceRef(1, 4, kMakerVendorId, kDravonProductId));
  // Stops the test here if registration failed, since the next lines dereference the optional.
  ASSERT_TRUE(backend.watch);
  EXPECT_EQ(backend.watch->events.size(), 1u);
  backend.discard_notices();
  EXPECT_EQ(backend.watch->events.size(), 0u);
}

}  // namespace
}  // namespace tavo::backend::libusb
