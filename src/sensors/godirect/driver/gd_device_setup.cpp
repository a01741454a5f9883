// GdDevice: the set-up dialogue and the device-information query.
#include "sensors/godirect/driver/gd_device.h"
#include "sensors/godirect/protocol/command_packet.h"
#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::sensors::godirect::driver {

using protocol::BridgeError;
using protocol::GoDirectDeviceError;

namespace {

constexpr std::size_t kMaskOffset = wire::kReplyRecordOffset;

}  // namespace

// The device is built as a local and handed out once the whole dialogue has succeeded. On an error
// the local is destroyed on return, and the tests expect a DISCONNECT as the last command even
// then.
GdResult<GdDevice> GdDevice::init(std::unique_ptr<transport::SensorTransport> transport,
                                  util::Clock& clock, transport::DeviceLabels& labels) {
  GdDevice device(std::move(transport), clock);
  if (auto done = device.run_setup(labels); !done) return std::unexpected(done.error());
  return device;
}

GdResult<void> GdDevice::run_setup(transport::DeviceLabels& labels) {
  TAVO_DEBUG("INIT");
  // An INIT without a reply is tolerated: the error is dropped, and GET_STATUS decides whether the
  // device answers at all.
  if (const auto reply = send_command(wire::kInitPayload, false)) {
    TAVO_TRACE("Response: {}", util::debug_text(*reply));
    if (!reply->empty() && (*reply)[0] != wire::kInitReplyKind) {
      TAVO_INFO("Unexpected INIT response, flushing GoDirect ({}) device", name());
      // One read takes one packet off the queue. When a stray packet was taken for the INIT reply,
      // this fetches the real one, which would otherwise still be queued ahead of the status
      // reply.
      const auto flushed = transport_->read(std::nullopt);
      if (!flushed) return std::unexpected(flushed.error());
      if (!flushed->empty())
        TAVO_WARN("GoDirect device ({}) buffers not empty: {}", name(), util::debug_text(*flushed));
    }
  }

  TAVO_DEBUG("GET_STATUS");
  const std::array<std::uint8_t, 1> get_status = {wire::command::kGetStatus};
  const auto status_reply = send_command(get_status, true);
  if (!status_reply) return std::unexpected(status_reply.error());
  TAVO_TRACE("RX: {}", util::debug_text(*status_reply));
  // A status record that does not decode costs a warning only; status_ keeps what it held and
  // set-up goes on.
  if (auto status = wire::decode_status_info(wire::reply_record(*status_reply)))
    status_ = *status;
  else
    TAVO_WARN("GoDirect device ({}) unexpected status info response: {}", name(),
              util::debug_text(*status_reply));

  auto info = get_device_info();
  if (!info) return std::unexpected(info.error());
  const std::string device_name = wire::fixed_text::device_name(*info);
  const auto names = wire::device_names(device_name);
  if (!names) {
    TAVO_ERROR("Unrecognised product name: {}", device_name);
    return std::unexpected(BridgeError::InvalidParameters());
  }
  if (auto done = complete_identity(*names, labels); !done) return done;
  device_info_ = std::move(*info);

  TAVO_DEBUG("GET_AVAILABLE_SENSOR_MASK");
  const auto available = query_mask(wire::command::kGetAvailableSensorMask, "available-sensor");
  if (!available) return std::unexpected(available.error());
  available_mask_ = *available;
  TAVO_DEBUG("Sensor mask: 0x{:08x}", available_mask_);

  if (auto done = read_sensor_table(); !done) return done;
  TAVO_TRACE("Sensors (len = {}): {}", sensors_.size(), util::debug_text(sensors_));

  // Without a typical period measurement_period_ keeps its earlier value; the tests see 20000 us
  // after set-up, while no sensor is enabled.
  if (const auto typical = typical_period()) measurement_period_ = *typical;
  // Set last, so that none of the early returns above marks the device as connected.
  connected_ = true;
  return {};
}

GdResult<void> GdDevice::complete_identity(const wire::DeviceNames& names,
                                           transport::DeviceLabels& labels) {
  // The number is drawn before the check below, so the product gets its entry in the labels even
  // when the transport's identity is already complete.
  const auto device_number = labels.get_device_number(names.product_name, names.serial_text);
  if (!device_number) return std::unexpected(device_number.error());
  transport::SensorId identity = transport_->sensor_id();
  if (!identity.awaiting_identity()) return {};
  TAVO_DEBUG("Updating GoDirect sensor info for: {}", identity.instance_id);
  identity.product_name = names.product_name;
  identity.serial_number = names.serial_text;
  identity.device_number = *device_number;
  identity.incomplete.reset();
  return transport_->update_sensor_info(std::move(identity));
}

GdResult<std::uint8_t> GdDevice::query_mask(std::uint8_t command, std::string_view what) {
  const std::array<std::uint8_t, 1> payload = {command};
  const auto reply = send_command(payload, true);
  if (!reply) return std::unexpected(reply.error());
  TAVO_TRACE("Received mask info: {}", util::debug_text(*reply));
  // The offset is an index, hence the <=: the tests have a 6-byte reply refused, whose bytes end
  // just before the mask.
  if (reply->size() <= kMaskOffset) {
    const std::string text = fmt::format("{} mask reply of {} bytes holds no mask: {}", what,
                                         reply->size(), util::debug_text(*reply));
    TAVO_ERROR("GoDirect device ({}) {}", name(), text);
    return std::unexpected(BridgeError::ResponseDecodeError(text));
  }
  return (*reply)[kMaskOffset];
}

GdResult<void> GdDevice::read_sensor_table() {
  for (std::uint8_t n = 0; n < wire::kMaxSensors; ++n) {
    sensors_[n].reset();
    // Bit n stands for sensor n: the mask 0x0E asks for sensors 1, 2 and 3 and skips the rest.
    // Slot n has been cleared by then, so a sensor that is no longer offered does not linger in
    // the table.
    if (!(available_mask_ & (std::uint32_t{1} << n))) continue;
    TAVO_DEBUG("GET_SENSOR_INFO");
    const auto reply = send_command(wire::get_sensor_info_payload(n), true);
    if (!reply) return std::unexpected(reply.error());
    const auto info = wire::decode_sensor_info(wire::reply_record(*reply));
    if (!info) return std::unexpected(BridgeError::ResponseDecodeError(info.error()));
    if (info->sensor_number >= wire::kMaxSensors) {
      TAVO_WARN("GoDirect device ({}) sensor {} reported as sensor number {}, dropped", name(), n,
                info->sensor_number);
      continue;
    }
    // The slot is the number the device reports, not the n that was asked for, which is why the
    // range check has to come before this index.
    sensors_[n] = wire::to_gd_sensor(*info);
  }
  return {};
}

// Used by set-up and by the device thread's status check. Packets waiting ahead of the reply are
// thrown away, samples included, so it must not be called while samples are wanted.
GdResult<wire::GDDeviceInfoData> GdDevice::get_device_info() {
  TAVO_DEBUG("GET_DEVICE_INFO");
  const std::array<std::uint8_t, 1> payload = {wire::command::kGetDeviceInfo};
  auto packet = send_command(payload, true);
  if (!packet) return std::unexpected(packet.error());
  // A device left measuring (its host gone without stopping it) may have any
  // number of packets queued ahead of the reply, or keep sending them: they
  // are discarded for as long as a reply may take to come, then it is over.
  const auto give_up = clock_->now() + wire::kReplyAttempts * transport_->io_timeout();
  for (;;) {
    // The reply is told from other packets by its length alone, 158 bytes in the tests. This check
    // comes before the deadline's, so a reply read late is still accepted.
    if (packet->size() == wire::kDeviceInfoReplySize) {
      TAVO_TRACE("Received sensor info: {}", util::debug_text(*packet));
      auto info = wire::decode_device_info(wire::reply_record(*packet));
      if (!info) return std::unexpected(BridgeError::ResponseDecodeError(info.error()));
      return *info;
    }
    // An empty packet means that the read found nothing, so waiting on is pointless. With three
    // attempts of 250 ms, as in the tests, the deadline lies 750 ms after send_command() returned.
    if (packet->empty() || clock_->now() >= give_up) {
      TAVO_ERROR("GoDirect device ({}) expected {} bytes, received (len = {}): {}", name(),
                 wire::kDeviceInfoReplySize, packet->size(), util::debug_text(*packet));
      return std::unexpected(GoDirectDeviceError::DeviceResponseError(
          fmt::format("Failed to get device info, received: {}", util::debug_text(*packet))));
    }
    TAVO_WARN("GoDirect device ({}) buffers not empty: {}", name(), util::debug_text(*packet));
    packet = transport_->read(std::nullopt);
    if (!packet) return std::unexpected(packet.error());
  }
}

}  // namespace tavo::sensors::godirect::driver
