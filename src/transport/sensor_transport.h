// The byte transport of one opened device, through which a device handler
// talks to its sensor, and which carries the sensor's identity.
//
// A transport is owned by the one device handler that received it and used
// only on that handler's thread; destroying it closes the device. Copies of
// the identity handed out by `sensor_id` share the completion cell of the
// stored one, so a completion made through any copy is seen by all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "protocol/bridge_error.h"
#include "transport/sensor_id.h"
#include "util/clock.h"

namespace tavo::transport {

class SensorTransport {
 public:
  using Bytes = std::vector<std::uint8_t>;

  virtual ~SensorTransport() = default;

  // The next bytes from the device (possibly none), waiting at most `timeout`
  // where the transport uses one (none: the transport's own default).
  virtual std::expected<Bytes, protocol::BridgeError> read(
      std::optional<util::Clock::Duration> timeout) = 0;
  // Writes one message; the number of bytes the layer below reports written.
  virtual std::expected<std::size_t, protocol::BridgeError> write(
      std::span<const std::uint8_t> bytes) = 0;
  // A copy of the stored identity (sharing its completion).
  virtual SensorId sensor_id() const = 0;
  // Hands the transport a newer identity: merged into (HID) or replacing
  // (Dravon) the stored one.
  virtual std::expected<void, protocol::BridgeError> update_sensor_info(SensorId sensor_id) = 0;
  // False once the device no longer answers.
  virtual bool is_connected() = 0;
  // The transport's response time-out (HID 250 ms, Dravon 50 ms).
  virtual util::Clock::Duration io_timeout() const = 0;
};

}  // namespace tavo::transport
