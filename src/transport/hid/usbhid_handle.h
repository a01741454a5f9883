// `UsbHidHandle`: the byte transport of one GoDirect device over HID.
//
// Writes go out as one 65-byte output report (report number 0, payload
// length, payload, zeros); a payload of more than 63 bytes does not fit and is
// refused, never cut. A read assembles one packet from consecutive input
// reports (chunk length first, the packet's total length in its second byte):
// it waits at most one time-out for the first report and, once that came, at
// most one time-out from its arrival for the rest, so a packet that begins
// late in the wait is not cut. A report whose chunk length claims more bytes
// than it brought is line noise: it is skipped as if it had not come (one Warn
// per run of them, held back when runs keep coming), and the read waits on for
// the packet within its time-out.
//
// Owned and used by one device thread; destroying it closes the device.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "transport/hid/hid_api.h"
#include "transport/sensor_transport.h"
#include "util/log_limiter.h"

namespace tavo::transport::usbhid {

class UsbHidHandle final : public SensorTransport {
 public:
  static constexpr std::chrono::milliseconds kIoTimeout{250};
  static constexpr std::size_t kReportSize = 65;
  static constexpr std::size_t kMaxPayload = 63;

  UsbHidHandle(const UsbHidHandle&) = delete;
  UsbHidHandle& operator=(const UsbHidHandle&) = delete;
  // Summarises the noise Warns that were held back.
  ~UsbHidHandle() override;

  // The handle, or InvalidSensorBackend (logged) when `sensor_id` is not of
  // transport UsbHidApi; `clock` (which must outlive the handle) times reads.
  static std::expected<std::unique_ptr<UsbHidHandle>, protocol::BridgeError> create(
      SensorId sensor_id, std::unique_ptr<hid::HidDevice> device,
      tavo::util::Clock& clock = tavo::util::steady_clock());

  std::expected<Bytes, protocol::BridgeError> read(
      std::optional<tavo::util::Clock::Duration> timeout) override;
  std::expected<std::size_t, protocol::BridgeError> write(
      std::span<const std::uint8_t> bytes) override;
  SensorId sensor_id() const override { return sensor_id_; }
  std::expected<void, protocol::BridgeError> update_sensor_info(SensorId sensor_id) override;
  bool is_connected() override { return true; }
  tavo::util::Clock::Duration io_timeout() const override { return kIoTimeout; }

 private:
  UsbHidHandle(SensorId sensor_id, std::unique_ptr<hid::HidDevice> device, tavo::util::Clock& clock)
      : sensor_id_(std::move(sensor_id)), device_(std::move(device)), clock_(clock) {}

  // One report into `report`: its byte count, 0 when none came.
  std::expected<std::size_t, protocol::BridgeError> read_report(
      std::array<std::uint8_t, kReportSize>& report, int timeout_ms);
  // Whether the chunk of `report`, `n` bytes long, fits in it; a report that
  // does not is noted as noise.
  bool chunk_fits(const std::array<std::uint8_t, kReportSize>& report, std::size_t n);
  void warn_limited(std::string text);

  SensorId sensor_id_;
  std::unique_ptr<hid::HidDevice> device_;
  tavo::util::Clock& clock_;
  bool in_noise_run_ = false;  // the last report that came was noise
  tavo::log::RepeatLimiter noise_warnings_{std::chrono::seconds(10), 10};
};

}  // namespace tavo::transport::usbhid
