/*
 * Carries packets over fixed-size HID reports. A write puts its bytes into one zero-padded report;
 * a read joins the chunks of as many reports as the packet's length byte asks for. In a received
 * report byte 0 is the chunk length and the chunk starts at byte 1; in the first report of a
 * packet byte 2 is the packet length. Reports whose chunk length cannot be true are skipped as
 * noise, with limited warnings. The handle also holds the sensor's identity, which the driver
 * completes through update_sensor_info.
 */
#include "transport/hid/usbhid_handle.h"

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <string>
#include <utility>

#include "util/log.h"

namespace tavo::transport::usbhid {

namespace {

using protocol::BridgeError;
using Duration = tavo::util::Clock::Duration;

// The lower bound matters because hidapi takes a negative time-out as wait forever: an overrun
// deadline becomes 0, a plain poll.
int clamp_ms(std::chrono::milliseconds ms) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(ms.count(), 0, INT_MAX));
}

// Whole milliseconds of `span`, rounded down.
int floor_ms(Duration span) {
  // 1.9 ms becomes 1, and anything under 1 ms becomes 0, which ends the noise loop in `read`.
  return clamp_ms(std::chrono::duration_cast<std::chrono::milliseconds>(span));
}

// Whole milliseconds of `span`, rounded up, so a short rest still waits.
int ceil_ms(Duration span) { return clamp_ms(std::chrono::ceil<std::chrono::milliseconds>(span)); }

// One summary line for noise Warns that were held back.
void log_held(const log::RepeatLimiter::Held& held) {
  if (held.identical)
    TAVO_WARN("{} ... repeated {} times", held.last, held.count);
  else
    TAVO_WARN("{} ... and {} similar entries", held.last, held.count);
}

}  // namespace

std::expected<std::unique_ptr<UsbHidHandle>, BridgeError> UsbHidHandle::create(
    SensorId sensor_id, std::unique_ptr<hid::HidDevice> device, tavo::util::Clock& clock) {
  if (sensor_id.transport != TransportKind::UsbHidApi) {
    TAVO_ERROR("Invalid transport for USB HID sensor-handle: {}", sensor_id.transport);
    return std::unexpected(BridgeError::InvalidSensorBackend());
  }
  return std::unique_ptr<UsbHidHandle>(
      new UsbHidHandle(std::move(sensor_id), std::move(device), clock));
}

std::expected<std::size_t, BridgeError> UsbHidHandle::read_report(
    std::array<std::uint8_t, kReportSize>& report, int timeout_ms) {
  auto count = device_->read_timeout(report, timeout_ms);
  if (!count) return std::unexpected(protocol::hidapi_error(count.error()));
  // Bounds the count, so the callers can index `report` with it.
  const std::size_t n = std::min(*count, report.size());
  TAVO_TRACE("HID read {} bytes (response: {})", n,
             tavo::util::debug_text(std::span<const std::uint8_t>(report.data(), n)));
  return n;
}

UsbHidHandle::~UsbHidHandle() {
  // Warnings still held back would otherwise be lost with the limiter.
  for (const auto& held : noise_warnings_.drain()) log_held(held);
}

void UsbHidHandle::warn_limited(std::string text) {
  std::optional<log::RepeatLimiter::Held> ended;
  const bool write = noise_warnings_.admit("chunk", text, clock_.now(), ended);
  // The summary of the held lines goes out before the new text, so the log keeps the order of
  // events.
  if (ended) log_held(*ended);
  if (write) TAVO_WARN("{}", text);
}

bool UsbHidHandle::chunk_fits(const std::array<std::uint8_t, kReportSize>& report,
                              std::size_t n) {
  const std::size_t chunk = report[0];
  // `n` must be at least 1, or n - 1 would wrap around. Of 65 bytes received 64 can be chunk: a
  // length of 64 fits, 70 is noise.
  if (chunk <= n - 1) {
    in_noise_run_ = false;
    return true;
  }
  // Only the first bad report of a run warns. The flag outlives a single `read` and is reset by
  // the next report that fits.
  if (!in_noise_run_) {
    in_noise_run_ = true;
    warn_limited(fmt::format(
        "HID id ({}) report chunk length {} exceeds the {} bytes received: skipping such reports",
        sensor_id_.instance_id, chunk, n - 1));
  }
  return false;
}

std::expected<SensorTransport::Bytes, BridgeError> UsbHidHandle::read(
    std::optional<Duration> timeout) {
  const Duration limit = timeout.value_or(kIoTimeout);
  std::array<std::uint8_t, kReportSize> report{};

  // The first report that fits begins the packet; noise before it only costs
  // time out of the same wait.
  const auto start = clock_.now();
  std::size_t n = 0;
  for (int wait_ms = floor_ms(limit);;) {
    auto first = read_report(report, wait_ms);
    if (!first) return std::unexpected(first.error());
    n = *first;
    // Silence is not an error: an empty packet tells the caller that nothing began in time.
    if (n == 0) return Bytes{};
    if (n < 5) return std::unexpected(BridgeError::IncompleteRead(5));
    if (chunk_fits(report, n)) break;
    // With a limit of 250 ms and noise after 100 ms, the next wait is 150 ms, so steady noise
    // cannot prolong the wait.
    wait_ms = floor_ms(limit - (clock_.now() - start));
    if (wait_ms <= 0) return Bytes{};
  }

  const std::size_t expected = report[2];
  TAVO_TRACE("HID Report ID: '{}', chunk length: {} bytes, packet length: {} bytes", report[1],
             report[0], expected);
  // The chunk-length byte is left out; the packet begins with byte 1. chunk_fits has made sure
  // that the chunk lies within the bytes received.
  Bytes packet(report.begin() + 1, report.begin() + 1 + report[0]);

  // The rest of the packet gets one whole time-out from the arrival of its
  // first report: a device sends a packet's reports back to back, so a packet
  // that began late in the wait is still complete moments later, and cutting
  // it would leave its remaining reports to be taken for the next packet.
  const auto first_at = clock_.now();
  while (packet.size() < expected) {
    const Duration waited = clock_.now() - first_at;
    if (waited >= limit) break;
    auto next = read_report(report, ceil_ms(limit - waited));
    if (!next) return std::unexpected(next.error());
    // The check for 0 has to come first, since chunk_fits needs at least one byte. Skipped reports
    // still use up the time left.
    if (*next > 0 && chunk_fits(report, *next))
      packet.insert(packet.end(), report.begin() + 1, report.begin() + 1 + report[0]);
  }

  if (packet.size() > expected) {
    TAVO_WARN("HID id ({}) received more bytes ({}) than requested: {}", sensor_id_.instance_id,
              packet.size(), expected);
    // The last chunk may run past the packet's end: for 70 expected bytes, chunks of 64 and 64
    // give 128, and the last 58 are cut.
    packet.resize(expected);
    return packet;
  }
  if (packet.size() == expected) return packet;
  TAVO_ERROR("HID id ({}) packet length expected: {}, received: {}", sensor_id_.instance_id,
             expected, packet.size());
  return std::unexpected(
      BridgeError::SensorReadTimeout(std::chrono::duration_cast<std::chrono::nanoseconds>(limit)));
}

std::expected<std::size_t, BridgeError> UsbHidHandle::write(std::span<const std::uint8_t> bytes) {
  TAVO_TRACE("HID WRITE (to: {}): {}", sensor_id_.instance_id, tavo::util::debug_text(bytes));
  // A payload is not split over several reports, so a longer one is refused before anything is
  // sent.
  if (bytes.size() > kMaxPayload) {
    TAVO_ERROR("HID id ({}) write of {} bytes refused: one report carries at most {}",
               sensor_id_.instance_id, bytes.size(), kMaxPayload);
    return std::unexpected(BridgeError::InvalidParameters());
  }
  std::array<std::uint8_t, kReportSize> report{};
  // Byte 0 stays 0, the report number hidapi expects first. A payload of one byte 0x55 is sent as
  // 0, 1, 0x55 and zeros up to the report size.
  report[1] = static_cast<std::uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), report.begin() + 2);
  auto written = device_->write(report);
  if (!written) return std::unexpected(protocol::hidapi_error(written.error()));
  return *written;
}

std::expected<void, BridgeError> UsbHidHandle::update_sensor_info(SensorId new_id) {
  TAVO_INFO("Updating USB HID sensor info: {}", new_id);
  sensor::merge_sensor_info(sensor_id_, new_id);
  // Checked after the merge, so on this error `sensor_id_` already holds whatever the merge took
  // over from `new_id`.
  if (sensor_id_.awaiting_identity()) {
    TAVO_ERROR("HID failed to update sensor info ('{}') for existing sensor: {}", new_id,
               sensor_id_);
    return std::unexpected(BridgeError::InvalidParameters());
  }
  return {};
}

}  // namespace tavo::transport::usbhid
