// A SensorTransport over a simulated HID device model, assembling packets from
// input reports the way the bridge's HID transport does: one 65-byte output
// report per written packet (report id 0, length, packet); a read takes input
// reports (byte 0 the chunk length) until the packet's length byte (packet
// byte 1) is reached or the time-out (250 ms by default) has passed since the
// read began, polling the model every millisecond on the given clock.
//
// For tests of GoDirect device code until they run over the hidapi fake.
#pragma once

#include <memory>

#include "sim/device_model.h"
#include "transport/sensor_transport.h"

namespace sim {

class GoDirectHidLink final : public tavo::transport::SensorTransport {
 public:
  // `clock` must outlive the link; the link shares the model with the test.
  GoDirectHidLink(std::shared_ptr<HidDeviceModel> device, tavo::util::Clock& clock,
                  tavo::transport::SensorId identity);

  std::expected<Bytes, tavo::protocol::BridgeError> read(
      std::optional<tavo::util::Clock::Duration> timeout) override;
  std::expected<std::size_t, tavo::protocol::BridgeError> write(
      std::span<const std::uint8_t> bytes) override;
  tavo::transport::SensorId sensor_id() const override { return identity_; }
  std::expected<void, tavo::protocol::BridgeError> update_sensor_info(
      tavo::transport::SensorId sensor_id) override;
  bool is_connected() override { return true; }
  tavo::util::Clock::Duration io_timeout() const override;

 private:
  // The next report within `wait`, polling on the clock.
  std::optional<std::array<std::uint8_t, 64>> next_report(tavo::util::Clock::Duration wait);

  std::shared_ptr<HidDeviceModel> device_;
  tavo::util::Clock& clock_;
  tavo::transport::SensorId identity_;
};

// The identity the HID transport gives a device it has just found: product
// "unknown", serial "unknown", no device number, an empty completion cell.
tavo::transport::SensorId provisional_hid_identity(std::string path = "/dev/hidraw0");

}  // namespace sim
