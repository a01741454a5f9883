// `UsbDeviceIo` on libusb: one opened device, found by its bus number and
// address. Kernel drivers are detached from an interface while it is claimed.
// The device keeps the libusb context alive; used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "platform/usb/libusb_context.h"
#include "platform/usb/usb_device_io.h"

struct libusb_device_handle;

namespace tavo::platform::usb {

class LibusbDeviceIo final : public UsbDeviceIo {
 public:
  // Opens the device at `bus_number`/`address`: LIBUSB_ERROR_NO_DEVICE when no
  // such device is attached, else libusb's error of libusb_open.
  static std::expected<std::unique_ptr<UsbDeviceIo>, int> open(
      std::shared_ptr<LibusbContext> context, std::uint8_t bus_number, std::uint8_t address);

  ~LibusbDeviceIo() override;

  std::string describe() const override;
  TransferResult control_in(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                            std::uint16_t index, std::span<std::uint8_t> data,
                            std::chrono::milliseconds timeout) override;
  TransferResult bulk_in(std::uint8_t endpoint, std::span<std::uint8_t> data,
                         std::chrono::milliseconds timeout) override;
  TransferResult bulk_out(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                          std::chrono::milliseconds timeout) override;
  int claim_interface(int number) override;
  int release_interface(int number) override;

 private:
  LibusbDeviceIo(std::shared_ptr<LibusbContext> context, libusb_device_handle* handle,
                 std::uint8_t bus_number, std::uint8_t address)
      : context_(std::move(context)), handle_(handle), bus_number_(bus_number), address_(address) {}

  std::shared_ptr<LibusbContext> context_;
  libusb_device_handle* handle_;
  std::uint8_t bus_number_;
  std::uint8_t address_;
};

}  // namespace tavo::platform::usb
