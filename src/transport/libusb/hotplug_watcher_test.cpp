/*
 * Checks the watcher with a fake hot-plug source: opening is refused for two kinds of identity,
 * and a repeated `ensure_watch` keeps a single listener whose queue can be emptied.
 */
#include "transport/libusb/hotplug_watcher.h"

#include <gtest/gtest.h>

#include "sim/fake_hotplug_source.h"
#include "transport/usb_ids.h"
#include "util/log.h"

namespace tavo::transport::libusb {
namespace {

using protocol::BridgeError;

TEST(HotplugWatcher, NeverOpensASensor) {
  log::ScopedCapture cap;
  SensorId id;
  id.transport = TransportKind::UsbGeneric;
  EXPECT_EQ(connect(id).error(), BridgeError::InvalidSensorBackend());
  id.transport = TransportKind::UsbHidApi;
  EXPECT_EQ(connect(id).error(), BridgeError::InvalidSensorBackend());
  EXPECT_EQ(cap->messages(log::Level::Error),
            (std::vector<std::string>{
                "Attempt to connect an KySensor using 'libusb', instead of the Dravon driver!",
                "Incorrect sensor id for libusb backend"}));
}

TEST(HotplugWatcher, WatchesOnceAndDropsItsLoggedNotices) {
  log::ScopedCapture cap;
  auto source = std::make_shared<sim::FakeHotplugSource>();
  HotplugWatcher backend;
  backend.source = source;
  // The second call must find the watch in place; registering again would add a listener or
  // replace the queue.
  backend.ensure_watch();
  backend.ensure_watch();
  EXPECT_EQ(source->listeners(), 1u);
  // The identifiers must match those `ensure_watch` registers for, or no notice would be queued to
  // discard.
  source->attach(platform::usb::UsbDeviceRef(1, 4, kMakerVendorId, kDravonProductId));
  ASSERT_TRUE(backend.watch);
  EXPECT_EQ(backend.watch->events.size(), 1u);
  backend.discard_notices();
  EXPECT_EQ(backend.watch->events.size(), 0u);
}

}  // namespace
}  // namespace tavo::transport::libusb
