// A scripted SensorTransport for tests of device code and back ends.
//
// `make_fake_transport` gives the transport (to hand to the code under test)
// and a control handle that the test keeps: it queues what `read` returns,
// answers writes through a responder, sees every write, and can fail reads and
// writes or report the device gone. `read` never blocks: with nothing queued it
// returns no bytes. All calls are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "transport/sensor_transport.h"

namespace sim {

class FakeTransportControl;

class FakeTransport final : public tavo::transport::SensorTransport {
 public:
  // How `update_sensor_info` treats a newer identity.
  enum class IdentityUpdate {
    Replace,  // stores it whole (as the Dravon transport does)
    Merge,    // merges it into the stored one and fails with InvalidParameters
              // when that stays incomplete (as the HID transport does)
  };

  FakeTransport(std::shared_ptr<FakeTransportControl> control, IdentityUpdate mode,
                tavo::util::Clock::Duration io_timeout);
  ~FakeTransport() override;

  std::expected<Bytes, tavo::protocol::BridgeError> read(
      std::optional<tavo::util::Clock::Duration> timeout) override;
  std::expected<std::size_t, tavo::protocol::BridgeError> write(
      std::span<const std::uint8_t> bytes) override;
  tavo::transport::SensorId sensor_id() const override;
  std::expected<void, tavo::protocol::BridgeError> update_sensor_info(
      tavo::transport::SensorId sensor_id) override;
  bool is_connected() override;
  tavo::util::Clock::Duration io_timeout() const override { return io_timeout_; }

 private:
  std::shared_ptr<FakeTransportControl> control_;
  IdentityUpdate mode_;
  tavo::util::Clock::Duration io_timeout_;
};

class FakeTransportControl {
 public:
  using Bytes = tavo::transport::SensorTransport::Bytes;
  // Replies to one written message, queued for later reads.
  using Responder = std::function<std::vector<Bytes>(std::span<const std::uint8_t> written)>;

  void push_read(Bytes bytes);
  void push_read_error(tavo::protocol::BridgeError error);
  void set_responder(Responder responder);
  // Every later write fails with `error` (none: writes succeed again).
  void fail_writes(std::optional<tavo::protocol::BridgeError> error);
  void set_connected(bool connected);

  std::vector<Bytes> writes() const;
  // The time-outs passed to each read, in order.
  std::vector<std::optional<tavo::util::Clock::Duration>> read_timeouts() const;
  // The identity the transport holds now.
  tavo::transport::SensorId identity() const;
  std::size_t identity_updates() const;
  bool destroyed() const;

 private:
  friend class FakeTransport;
  friend std::pair<std::unique_ptr<FakeTransport>, std::shared_ptr<FakeTransportControl>>
      make_fake_transport(tavo::transport::SensorId, FakeTransport::IdentityUpdate,
                          tavo::util::Clock::Duration);
  mutable std::mutex mutex_;
  std::deque<std::variant<Bytes, tavo::protocol::BridgeError>> reads_;
  Responder responder_;
  std::optional<tavo::protocol::BridgeError> write_error_;
  bool connected_ = true;
  std::vector<Bytes> writes_;
  std::vector<std::optional<tavo::util::Clock::Duration>> read_timeouts_;
  tavo::transport::SensorId identity_;
  std::size_t identity_updates_ = 0;
  bool destroyed_ = false;
};

std::pair<std::unique_ptr<FakeTransport>, std::shared_ptr<FakeTransportControl>>
make_fake_transport(tavo::transport::SensorId identity,
                    FakeTransport::IdentityUpdate mode = FakeTransport::IdentityUpdate::Replace,
                    tavo::util::Clock::Duration io_timeout = std::chrono::milliseconds(50));

}  // namespace sim
