// What a GoDirect device test needs around the code under test: a manual
// clock, a device-number table of its own, a simulated device, and transports
// to it (over simulated HID, or packet by packet).
#pragma once

#include <memory>
#include <string>

#include "sim/godirect_hid_link.h"
#include "sim/godirect_packet_fake.h"
#include "sim/godirect_simulator.h"
#include "transport/device_labels.h"
#include "util/clock.h"

namespace sim {

// The instance id that a testbed's device gets by default.
inline const std::string kTestbedInstanceId = provisional_hid_identity().instance_id;

struct GoDirectTestbed {
  explicit GoDirectTestbed(const GoDirectProfile& profile, std::string serial = "0K1001D7")
      : device(std::make_shared<GoDirectSimulator>(profile, std::move(serial))) {}

  std::unique_ptr<GoDirectHidLink> hid_link(
      tavo::transport::SensorId identity = provisional_hid_identity()) {
    return std::make_unique<GoDirectHidLink>(device, clock, std::move(identity));
  }
  std::pair<std::unique_ptr<FakeTransport>, std::shared_ptr<FakeTransportControl>> packet_fake(
      tavo::transport::SensorId identity = provisional_hid_identity()) {
    return make_godirect_packet_fake(device, clock, std::move(identity));
  }

  tavo::util::ManualClock clock;
  tavo::transport::DeviceLabels labels{clock};
  std::shared_ptr<GoDirectSimulator> device;
};

}  // namespace sim
