// The Dravon driver's device interface on a USB device: its two control codes
// and its bulk pipes, served over `platform::usb::UsbDeviceIo` (libusb on
// Linux, the simulated device in tests).
//
//   0x220004  no input; 18 bytes out: the USB device descriptor, read with a
//             GET_DESCRIPTOR control transfer whose lengths and type are checked.
//   0x220010  4 bytes in (string index, language id, both little-endian
//             16-bit); up to 256 bytes out: the string descriptor's UTF-16LE
//             text, its header checked and stripped, padded with zeros.
//   read      one bulk IN transfer of at most the given size, waiting at most
//             kBulkReadTimeout; none when nothing came.
//   write     one bulk OUT transfer of all bytes, at most kBulkWriteTimeout.
//
// The first bulk transfer claims the first interface with a bulk IN and a bulk
// OUT endpoint (found in the configuration descriptor); destroying the port
// releases it and closes the device. Failures are `PortError`s: libusb's codes
// mapped to the Windows system error codes the driver reports, with their
// texts. Owned and used by one device thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/usb/usb_device_io.h"
#include "util/debug_text.h"

namespace tavo::transport::dravon {

inline constexpr std::uint32_t kIoctlDeviceDescriptor = 0x220004;
inline constexpr std::uint32_t kIoctlStringDescriptor = 0x220010;
inline constexpr std::size_t kDeviceDescriptorSize = 18;
inline constexpr std::size_t kStringOutputSize = 256;

// A system error of the port: a Windows system error code and its text.
struct PortError {
  std::uint32_t code = 0;
  std::string message;

  // "<message> (0x<code, 8 hex digits>)"
  void fmt_debug(std::string& out) const;
  friend bool operator==(const PortError&, const PortError&) = default;
};

// Windows system error codes the port reports.
namespace win32 {
inline constexpr std::uint32_t kInvalidFunction = 1;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kNotEnoughMemory = 8;
inline constexpr std::uint32_t kInvalidData = 13;
inline constexpr std::uint32_t kGenFailure = 31;
inline constexpr std::uint32_t kNotSupported = 50;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kSemTimeout = 121;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kBusy = 170;
inline constexpr std::uint32_t kMoreData = 234;
inline constexpr std::uint32_t kOperationAborted = 995;
inline constexpr std::uint32_t kIoDevice = 1117;
inline constexpr std::uint32_t kDeviceNotConnected = 1167;
}  // namespace win32

// A libusb status code as the port's system error.
PortError port_error_from_libusb(int status);

// The interface whose bulk pipes the port uses.
struct BulkInterface {
  int number = 0;
  std::uint8_t in_endpoint = 0;
  std::uint8_t out_endpoint = 0;
  friend bool operator==(const BulkInterface&, const BulkInterface&) = default;
};

// The first interface (alternate setting 0) of a whole configuration
// descriptor with a bulk IN and a bulk OUT endpoint; none when there is none
// or a descriptor's length does not fit.
std::optional<BulkInterface> find_bulk_interface(std::span<const std::uint8_t> configuration);

class DravonPort {
 public:
  static constexpr std::chrono::milliseconds kControlTimeout{1000};
  static constexpr std::chrono::milliseconds kBulkReadTimeout{50};
  static constexpr std::chrono::milliseconds kBulkWriteTimeout{1000};

  explicit DravonPort(std::unique_ptr<platform::usb::UsbDeviceIo> io) : io_(std::move(io)) {}
  ~DravonPort();
  DravonPort(const DravonPort&) = delete;
  DravonPort& operator=(const DravonPort&) = delete;

  // Names the opened device for log lines.
  std::string describe() const { return io_->describe(); }

  // One of the driver's control codes: the number of bytes put in `output`.
  // An unknown code gives kInvalidFunction, malformed input kInvalidParameter,
  // a too small output kInsufficientBuffer.
  std::expected<std::size_t, PortError> device_io_control(std::uint32_t code,
                                                          std::span<const std::uint8_t> input,
                                                          std::span<std::uint8_t> output);
  std::expected<std::vector<std::uint8_t>, PortError> read(std::size_t max_bytes);
  std::expected<std::size_t, PortError> write(std::span<const std::uint8_t> bytes);

 private:
  std::expected<std::size_t, PortError> read_descriptor(std::uint8_t type, std::uint8_t index,
                                                        std::uint16_t language,
                                                        std::span<std::uint8_t> buffer);
  std::expected<std::size_t, PortError> device_descriptor(std::span<std::uint8_t> output);
  std::expected<std::size_t, PortError> string_descriptor(std::span<const std::uint8_t> input,
                                                          std::span<std::uint8_t> output);
  std::expected<BulkInterface, PortError> claimed_interface();

  std::unique_ptr<platform::usb::UsbDeviceIo> io_;
  std::optional<BulkInterface> claimed_;
};

}  // namespace tavo::transport::dravon

template <>
struct fmt::formatter<tavo::transport::dravon::PortError> : tavo::util::DebugFormatter {};
