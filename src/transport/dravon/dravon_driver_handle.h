// `DravonDriverHandle`: the byte transport of one Ky sensor behind the Dravon
// driver, and `dravon::driver::open`, which opens it and completes the
// sensor's identity from the serial number the device reports.
//
// A read is one bulk IN transfer of at most 2048 bytes that waits at most the
// port's read time-out (the time-out argument is not used) and may bring no
// bytes; a write is one bulk OUT transfer of all bytes. Owned and used by one
// device thread; destroying it closes the port.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "transport/dravon/dravon_platform.h"
#include "transport/sensor_family.h"
#include "transport/sensor_transport.h"

namespace tavo::transport::dravon::driver {

class DravonDriverHandle final : public SensorTransport {
 public:
  static constexpr std::size_t kReadSize = 2048;
  static constexpr std::chrono::milliseconds kIoTimeout{50};

  DravonDriverHandle(SensorId sensor_id, std::unique_ptr<DravonPort> port)
      : sensor_id_(std::move(sensor_id)), port_(std::move(port)) {}

  std::expected<Bytes, protocol::BridgeError> read(
      std::optional<tavo::util::Clock::Duration> timeout) override;
  std::expected<std::size_t, protocol::BridgeError> write(
      std::span<const std::uint8_t> bytes) override;
  SensorId sensor_id() const override { return sensor_id_; }
  // Replaces the stored identity; always succeeds.
  std::expected<void, protocol::BridgeError> update_sensor_info(SensorId sensor_id) override;
  // True while the device answers a device-descriptor request.
  bool is_connected() override;
  tavo::util::Clock::Duration io_timeout() const override { return kIoTimeout; }

 private:
  SensorId sensor_id_;
  std::unique_ptr<DravonPort> port_;
};

// Opens the sensor at interface `path` (NUL-terminated, as listed), reads its
// device descriptor and serial number, names its product with `product_name_of`
// (its family's), numbers it and merges the device's identity into `sensor_id`
// (whose completion every copy shares). Fails with
// Win: the system error's text when the port cannot be opened, its decimal
// code when a control request fails; or with the device-number table's error.
std::expected<std::unique_ptr<DravonDriverHandle>, protocol::BridgeError> open(
    DravonPlatform& platform, std::u16string_view path, SensorId sensor_id,
    const ProductNamer& product_name_of);

// The serial number in a string-descriptor output: all of it decoded as
// UTF-16LE, trailing NULs removed.
std::string serial_from_string_output(std::span<const std::uint8_t> output);

}  // namespace tavo::transport::dravon::driver
