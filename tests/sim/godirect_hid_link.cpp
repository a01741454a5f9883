/*
 * Gives device code a packet interface over a simulated HID model by cutting written packets into
 * reports and joining input reports back into packets. A write goes to the model at once. A read
 * polls through next_report(), takes the expected size from the first report and gathers chunks
 * until that size is reached or time runs out. All timing comes from the caller's clock, which
 * also dates what the model sees.
 */
#include "sim/godirect_hid_link.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "util/debug_text.h"
#include "util/log.h"

namespace sim {

using tavo::protocol::BridgeError;
using tavo::transport::SensorId;
using namespace std::chrono_literals;

namespace {

constexpr auto kDefaultTimeout = 250ms;
constexpr auto kPollStep = 1ms;
// A 64-byte report less its leading chunk-length byte. On output the report id makes the buffer 65
// bytes, but the room for the packet is the same 63.
constexpr std::size_t kMaxPacketInReport = 63;
constexpr std::uint16_t kVendorId = 0x3A7C;
constexpr std::uint16_t kProductId = 0x0010;

}  // namespace

GoDirectHidLink::GoDirectHidLink(std::shared_ptr<HidDeviceModel> device, tavo::util::Clock& clock,
                                 SensorId identity)
    : device_(std::move(device)), clock_(clock), identity_(std::move(identity)) {}

tavo::util::Clock::Duration GoDirectHidLink::io_timeout() const { return kDefaultTimeout; }

std::optional<std::array<std::uint8_t, 64>> GoDirectHidLink::next_report(
    tavo::util::Clock::Duration wait) {
  // The model is asked before the deadline is tested, so even a zero wait polls once and a report
  // that is already queued is still delivered.
  const auto deadline = clock_.now() + wait;
  for (;;) {
    if (auto report = device_->next_input_report(clock_.now())) return report;
    if (clock_.now() >= deadline) return std::nullopt;
    clock_.sleep(kPollStep);
  }
}

std::expected<GoDirectHidLink::Bytes, BridgeError> GoDirectHidLink::read(
    std::optional<tavo::util::Clock::Duration> timeout) {
  const auto wait = timeout.value_or(kDefaultTimeout);
  const auto started = clock_.now();
  // Returns a view into the report, so the report must stay alive until the bytes are copied. The
  // count is capped at 63 so that a large byte 0 cannot reach past the array.
  const auto chunk_of = [](const std::array<std::uint8_t, 64>& report) {
    const std::size_t n = std::min<std::size_t>(report[0], report.size() - 1);
    return std::span<const std::uint8_t>(report).subspan(1, n);
  };

  // A model's reports are always whole 64-byte reports, so the too-short
  // first report of a real device cannot occur here.
  const auto first = next_report(wait);
  // Silence is not an error: no report at all gives an empty packet, while a packet that starts
  // and then stalls gives SensorReadTimeout below.
  if (!first) return Bytes{};
  const auto chunk = chunk_of(*first);
  Bytes packet(chunk.begin(), chunk.end());
  // Byte 0 of the report is the chunk length, so report byte 2 is packet byte 1, the packet's full
  // length. A 158-byte packet in 63-byte chunks arrives as 63, 63 and 32.
  const std::size_t length = (*first)[2];
  while (packet.size() < length && clock_.now() - started < wait) {
    if (const auto report = next_report(wait)) {
      const auto more = chunk_of(*report);
      packet.insert(packet.end(), more.begin(), more.end());
    }
  }
  if (packet.size() > length) {
    TAVO_WARN("HID id ({}) received more bytes ({}) than requested: {}", identity_.instance_id,
              packet.size(), length);
    // The last chunk may carry bytes beyond the stated length. They are dropped here and not kept
    // for the next read.
    packet.resize(length);
  }
  if (packet.size() < length) {
    TAVO_ERROR("HID id ({}) packet length expected: {}, received: {}", identity_.instance_id,
               length, packet.size());
    return std::unexpected(BridgeError::SensorReadTimeout(wait));
  }
  return packet;
}

std::expected<std::size_t, BridgeError> GoDirectHidLink::write(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxPacketInReport)
    return std::unexpected(BridgeError::HidApiErrorString("packet does not fit one report"));
  // Value-initialised, so byte 0 is report id 0 and the space after a short packet is zero
  // padding. The size check above keeps the copy within bytes 2 to 64.
  std::array<std::uint8_t, 65> report{};
  report[1] = static_cast<std::uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), report.begin() + 2);
  device_->on_output_report(report, clock_.now());
  // Success returns the 65 bytes of the whole report, not the size of the packet passed in.
  return report.size();
}

std::expected<void, BridgeError> GoDirectHidLink::update_sensor_info(SensorId sensor_id) {
  TAVO_INFO("Updating USB HID sensor info: {}", tavo::util::debug_text(sensor_id));
  tavo::transport::sensor::merge_sensor_info(identity_, sensor_id);
  // The test is made on the stored identity after the merge, so what counts is whether the link's
  // own identity is still waiting, not whether the argument was complete by itself.
  if (identity_.awaiting_identity()) {
    TAVO_ERROR("HID failed to update sensor info ('{}') for existing sensor: {}",
               tavo::util::debug_text(sensor_id), tavo::util::debug_text(identity_));
    return std::unexpected(BridgeError::InvalidParameters());
  }
  return {};
}

SensorId provisional_hid_identity(std::string path) {
  SensorId id;
  // The ids are formatted in decimal, so the default path gives
  // "usbhid:if=0:vid=14972:pid=16:path=/dev/hidraw0".
  id.instance_id = fmt::format("usbhid:if=0:vid={}:pid={}:path={}", kVendorId, kProductId, path);
  id.transport = tavo::protocol::TransportKind::UsbHidApi;
  id.product_name = "unknown";
  id.device_number = SensorId::kUnassignedDeviceNumber;
  id.serial_number = "unknown";
  id.vendor_id = kVendorId;
  id.product_id = kProductId;
  id.incomplete = SensorId::new_completion();
  return id;
}

}  // namespace sim
