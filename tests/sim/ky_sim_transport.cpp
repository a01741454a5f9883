/*
 * Puts a shared simulated sensor behind the transport interface, stamping each read and write with
 * the current time of the given clock. Both calls take the mutex and go through `connected_locked`
 * first, so a lost connection is seen before the sensor is touched. The free functions at the end
 * derive an identity from the sensor's serial number and build a transport around it.
 */
#include "sim/ky_sim_transport.h"

#include <fmt/format.h>

#include <chrono>

#include "sensors/ky/protocol/product_name.h"
#include "transport/usb_ids.h"
#include "util/log.h"

namespace sim {

using tavo::protocol::BridgeError;

KySimTransport::KySimTransport(std::shared_ptr<KySensorSim> sensor, tavo::util::Clock& clock,
                               tavo::transport::SensorId identity)
    : sensor_(std::move(sensor)), clock_(clock), identity_(std::move(identity)) {}

// The caller must hold `mutex_`. `lost_` is tested first and never reset, so after one failed
// check the sensor is no longer asked and its return to the bus does not revive this transport.
bool KySimTransport::connected_locked() {
  if (!lost_ && !sensor_->on_bus(clock_.now())) lost_ = true;
  return !lost_;
}

// The time-out argument is unnamed and unused: the sensor is asked once, at the clock's present
// time.
std::expected<KySimTransport::Bytes, BridgeError> KySimTransport::read(
    std::optional<tavo::util::Clock::Duration>) {
  std::lock_guard lock(mutex_);
  if (!connected_locked()) {
    auto text = fmt::format("Read failed. KySensor ({}). Err: {}", identity_.serial_number,
                            "The device is not connected.");
    TAVO_ERROR("{}", text);
    return std::unexpected(BridgeError::UnknownOrOther(std::move(text)));
  }
  return sensor_->read_bulk_in(kReadSize, clock_.now());
}

std::expected<std::size_t, BridgeError> KySimTransport::write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (!connected_locked()) {
    auto text = fmt::format("Write failed. KySensor ({}). Err: {}", identity_.serial_number,
                            "The device is not connected.");
    TAVO_ERROR("{}", text);
    return std::unexpected(BridgeError::UnknownOrOther(std::move(text)));
  }
  sensor_->on_bulk_out(bytes, clock_.now());
  // A connected write reports the full size, so callers never see a partial write.
  return bytes.size();
}

// Returns a copy, because `update_sensor_info` may replace the identity from another thread.
tavo::transport::SensorId KySimTransport::sensor_id() const {
  std::lock_guard lock(mutex_);
  return identity_;
}

std::expected<void, BridgeError> KySimTransport::update_sensor_info(
    tavo::transport::SensorId sensor_id) {
  std::lock_guard lock(mutex_);
  identity_ = std::move(sensor_id);
  return {};
}

bool KySimTransport::is_connected() {
  std::lock_guard lock(mutex_);
  return connected_locked();
}

tavo::util::Clock::Duration KySimTransport::io_timeout() const {
  return std::chrono::milliseconds(50);
}

tavo::transport::SensorId ky_sim_sensor_id(const KySensorSim& sensor) {
  const std::string& serial = sensor.serial_number();
  // `{:04X}` pads the ids to four upper-case hex digits, so 0x4D8 would appear as 04D8.
  return tavo::transport::SensorId{
      .instance_id = fmt::format("USB\\VID_{:04X}&PID_{:04X}\\{}", tavo::transport::kMakerVendorId,
                                 tavo::transport::kDravonProductId, serial),
      .transport = tavo::protocol::TransportKind::UsbDravon,
      .product_name = tavo::sensors::ky::wire::product_name_from_serial(serial),
      .device_number = 1,
      .serial_number = serial,
      .vendor_id = tavo::transport::kMakerVendorId,
      .product_id = tavo::transport::kDravonProductId,
      .incomplete = nullptr,
  };
}

std::unique_ptr<KySimTransport> make_ky_sim_transport(std::shared_ptr<KySensorSim> sensor,
                                                      tavo::util::Clock& clock) {
  // Must come before the call below: argument evaluation order is unspecified, so `*sensor` could
  // otherwise be read after the pointer was moved away.
  auto identity = ky_sim_sensor_id(*sensor);
  return std::make_unique<KySimTransport>(std::move(sensor), clock, std::move(identity));
}

}  // namespace sim
