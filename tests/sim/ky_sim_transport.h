// A SensorTransport straight onto a simulated Ky sensor, for the Ky driver's
// tests: each read takes what the sensor has ready at the clock's now (at
// most 2048 bytes, never waiting), each write hands the bytes to the sensor.
//
// Like the Dravon transport it replaces the stored identity whole and has a
// 50 ms response time-out. Once the sensor leaves the bus the transport stays
// disconnected: reads and writes fail with UnknownOrOther ("Read failed. ..."
// / "Write failed. ...", logged at Error), as a closed device handle would.
// Safe from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "sim/ky_sensor_sim.h"
#include "transport/sensor_transport.h"

namespace sim {

class KySimTransport final : public tavo::transport::SensorTransport {
 public:
  static constexpr std::size_t kReadSize = 2048;

  // `clock` must outlive the transport.
  KySimTransport(std::shared_ptr<KySensorSim> sensor, tavo::util::Clock& clock,
                 tavo::transport::SensorId identity);

  std::expected<Bytes, tavo::protocol::BridgeError> read(
      std::optional<tavo::util::Clock::Duration> timeout) override;
  std::expected<std::size_t, tavo::protocol::BridgeError> write(
      std::span<const std::uint8_t> bytes) override;
  tavo::transport::SensorId sensor_id() const override;
  std::expected<void, tavo::protocol::BridgeError> update_sensor_info(
      tavo::transport::SensorId sensor_id) override;
  bool is_connected() override;
  tavo::util::Clock::Duration io_timeout() const override;

 private:
  bool connected_locked();

  std::shared_ptr<KySensorSim> sensor_;
  tavo::util::Clock& clock_;
  mutable std::mutex mutex_;
  tavo::transport::SensorId identity_;
  bool lost_ = false;
};

// The identity the Dravon transport gives a sensor it opened: its serial
// number, the product code taken from it, device number 1, the maker's ids.
tavo::transport::SensorId ky_sim_sensor_id(const KySensorSim& sensor);

std::unique_ptr<KySimTransport> make_ky_sim_transport(std::shared_ptr<KySensorSim> sensor,
                                                      tavo::util::Clock& clock);

}  // namespace sim
