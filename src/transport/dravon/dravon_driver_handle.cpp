/*
 * Opens a sensor's port, asks the device for its serial number and builds the full identity from
 * it, then hands port and identity to the handle. Afterwards reads, writes and the connection
 * check go straight to the port, and the handle's part is to log failures and turn port errors
 * into bridge errors.
 */
#include "transport/dravon/dravon_driver_handle.h"

#include <array>

#include "transport/device_labels.h"
#include "transport/dravon/dravon_text.h"
#include "transport/usb_ids.h"
#include "util/log.h"

namespace tavo::transport::dravon::driver {

namespace {

using protocol::BridgeError;

constexpr std::uint16_t kLanguageEnglishUs = 0x0409;
// Offset of iSerialNumber in the standard USB device descriptor: the byte is the index of the
// serial string, not the serial itself.
constexpr std::size_t kSerialIndexOffset = 16;

// The full error text goes to the log; the caller gets just the decimal code, such as "13".
BridgeError control_failed(const PortError& error) {
  TAVO_ERROR("Device IO control failed: {}", error);
  return BridgeError::Win(std::to_string(error.code));
}

}  // namespace

std::string serial_from_string_output(std::span<const std::uint8_t> output) {
  std::string text = decode_utf16le(output);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::expected<std::unique_ptr<DravonDriverHandle>, BridgeError> open(
    DravonPlatform& platform, std::u16string_view path, SensorId sensor_id,
    const ProductNamer& product_name_of) {
  const std::string path_text = decode_utf16(path);
  auto port = platform.open(path);
  if (!port) return std::unexpected(BridgeError::Win(tavo::util::debug_text(port.error())));
  // Logged before the control requests, so an open that fails further down still leaves this line
  // in the log.
  TAVO_INFO("Opened handle: {}. Path: {}", (*port)->describe(), path_text);

  std::array<std::uint8_t, kDeviceDescriptorSize> descriptor{};
  // On this and later failures the early return destroys the port, which closes it.
  if (auto got = (*port)->device_io_control(kIoctlDeviceDescriptor, {}, descriptor); !got)
    return std::unexpected(control_failed(got.error()));

  const std::uint8_t serial_index = descriptor[kSerialIndexOffset];
  // The language id goes low byte first: 0x0409 becomes 0x09, 0x04.
  const std::array<std::uint8_t, 4> request{serial_index, 0, kLanguageEnglishUs & 0xFF,
                                            kLanguageEnglishUs >> 8};
  std::array<std::uint8_t, kStringOutputSize> output{};
  if (auto got = (*port)->device_io_control(kIoctlStringDescriptor, request, output); !got)
    return std::unexpected(control_failed(got.error()));
  std::string serial = serial_from_string_output(output);

  // The order matters: the product name is derived from the serial, the number from both, and both
  // strings are moved away into the identity below.
  std::string product_name = product_name_of(serial);
  auto device_number = device_labels::get_device_number(product_name, serial);
  if (!device_number) return std::unexpected(device_number.error());

  const SensorId device_identity{
      .instance_id = path_text,
      .transport = TransportKind::UsbDravon,
      .product_name = std::move(product_name),
      .device_number = *device_number,
      .serial_number = std::move(serial),
      .vendor_id = kMakerVendorId,
      .product_id = kDravonProductId,
      .incomplete = nullptr,
  };
  // Must come before the move into the handle. The caller's copies share the completion and can
  // pick up the merged identity from it.
  sensor::merge_sensor_info(sensor_id, device_identity);
  return std::make_unique<DravonDriverHandle>(std::move(sensor_id), std::move(*port));
}

std::expected<SensorTransport::Bytes, BridgeError> DravonDriverHandle::read(
    std::optional<tavo::util::Clock::Duration>) {
  auto bytes = port_->read(kReadSize);
  if (!bytes) {
    // Unlike a failed write, which gives a Win error with the bare code, a failed read gives
    // UnknownOrOther with the whole sentence.
    std::string text = fmt::format("Read failed. KySensor ({}). Err: WIN32_ERROR({})",
                                   sensor_id_.instance_id, bytes.error().code);
    TAVO_ERROR("{}", text);
    return std::unexpected(BridgeError::UnknownOrOther(std::move(text)));
  }
  return std::move(*bytes);
}

std::expected<std::size_t, BridgeError> DravonDriverHandle::write(
    std::span<const std::uint8_t> bytes) {
  auto written = port_->write(bytes);
  if (!written) {
    TAVO_ERROR("Write failed. KySensor ({}). Err: {}", sensor_id_.instance_id, written.error());
    return std::unexpected(BridgeError::Win(std::to_string(written.error().code)));
  }
  return *written;
}

std::expected<void, BridgeError> DravonDriverHandle::update_sensor_info(SensorId sensor_id) {
  sensor_id_ = std::move(sensor_id);
  return {};
}

bool DravonDriverHandle::is_connected() {
  // The descriptor's content is ignored; what counts is that the device answered.
  std::array<std::uint8_t, kDeviceDescriptorSize> descriptor{};
  if (auto got = port_->device_io_control(kIoctlDeviceDescriptor, {}, descriptor); !got) {
    TAVO_ERROR("Device IO control failed: {}", got.error());
    return false;
  }
  return true;
}

}  // namespace tavo::transport::dravon::driver
