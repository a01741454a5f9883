// GdDevice: lifetime, send_command and DISCONNECT.
#include <chrono>

#include "sensors/godirect/driver/gd_device.h"
#include "sensors/godirect/protocol/command_packet.h"
#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::sensors::godirect::driver {

using protocol::BridgeError;
using protocol::GoDirectDeviceError;

namespace {

// Drops the fraction: 1999 us becomes 1 ms.
std::int64_t whole_millis(util::Clock::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

GdDevice::GdDevice(std::unique_ptr<transport::SensorTransport> transport, util::Clock& clock)
    : transport_(std::move(transport)), clock_(&clock) {}

// Moving the unique_ptr leaves the source without a transport, which is what its destructor tests
// before sending anything.
GdDevice::GdDevice(GdDevice&& other) noexcept
    : transport_(std::move(other.transport_)),
      clock_(other.clock_),
      sensors_(std::move(other.sensors_)),
      device_info_(std::move(other.device_info_)),
      status_(other.status_),
      available_mask_(other.available_mask_),
      enabled_mask_(other.enabled_mask_),
      measurement_period_(other.measurement_period_),
      connected_(other.connected_),
      sequence_(other.sequence_) {
  other.connected_ = false;
}

GdDevice::~GdDevice() {
  if (!transport_) return;
  // DISCONNECT needs the transport for both the write and the name in the log, so it comes before
  // the reset.
  disconnect();
  transport_.reset();
}

std::string GdDevice::name() const { return transport_->sensor_id().instance_id; }

GdResult<Bytes> GdDevice::send_command(std::span<const std::uint8_t> payload, bool awaits_reply) {
  // Advanced before the write, so a failed command also uses up its number and the next packet
  // gets a different one.
  sequence_ = wire::next_sequence(sequence_);
  const Bytes packet = wire::build_command_packet(payload, sequence_);

  const auto unexpected_error = [&](const BridgeError& error) {
    TAVO_ERROR("GoDirect device ({}) reading command-response, unexpected error: {}", name(),
               util::debug_text(error));
  };

  const auto written = transport_->write(packet);
  if (!written) {
    unexpected_error(written.error());
    return std::unexpected(written.error());
  }
  TAVO_TRACE("GDX WRITE {} bytes", *written);

  const int attempts = awaits_reply ? wire::kReplyAttempts : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // No timeout is passed here; the log line below reports the transport's own io_timeout.
    auto reply = transport_->read(std::nullopt);
    if (!reply) {
      if (reply.error().kind() == BridgeError::Kind::SensorReadTimeout) {
        // With no reply awaited, silence is the normal outcome and counts as success.
        if (!awaits_reply) return Bytes{};
        TAVO_ERROR("Timeout (GoDirect device ({}), t: {} ms) in 'send_command()'", name(),
                   whole_millis(transport_->io_timeout()));
      } else {
        unexpected_error(reply.error());
      }
      // A timeout or other read error ends the command at once; the remaining attempts are for
      // empty packets.
      return std::unexpected(reply.error());
    }
    // An empty packet uses up one attempt: two of them and then data still succeeds when a reply
    // is awaited.
    if (reply->empty()) continue;
    TAVO_TRACE("GDX WRITE RESPONSE: {} (bytes = {})", util::debug_text(*reply), reply->size());
    return std::move(*reply);
  }
  // Reached when every attempt brought an empty packet.
  if (awaits_reply)
    return std::unexpected(GoDirectDeviceError::DeviceResponseError(
        fmt::format("Failed to get WRITE RESPONSE for {}", name())));
  return Bytes{};
}

void GdDevice::disconnect() {
  const std::array<std::uint8_t, 1> payload = {wire::command::kDisconnect};
  // Not awaiting a reply keeps a device that stays silent from being logged as an error.
  const auto reply = send_command(payload, false);
  if (reply)
    TAVO_INFO("DISCONNECT (id: {}, resp: {})", name(), util::debug_text(*reply));
  else
    TAVO_ERROR("GoDirect ({}) DISCONNECT error: {}", name(), util::debug_text(reply.error()));
  // Cleared even when the command failed, so the flag does not show that the device received it.
  connected_ = false;
}

}  // namespace tavo::sensors::godirect::driver
