// One opened USB device as the layers above see it: control transfers from the
// device, bulk transfers on its endpoints and interface claims.
//
// Results carry libusb's status codes (LIBUSB_SUCCESS or a LIBUSB_ERROR_*
// value) whatever the implementation: libusb on Linux (libusb_device_io.h), the
// simulated device in tests. Every transfer waits at most its time-out. An
// object is used by one thread at a time; destroying it closes the device.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tavo::platform::usb {

struct TransferResult {
  int status = 0;               // LIBUSB_SUCCESS or a LIBUSB_ERROR_* code
  std::size_t transferred = 0;  // bytes moved, also when the transfer timed out
};

class UsbDeviceIo {
 public:
  virtual ~UsbDeviceIo() = default;

  // Names the opened device for log lines ("usb 1-4 (bus 1, address 7)").
  virtual std::string describe() const = 0;

  // A control transfer from the device (`request_type` has the IN bit set) of
  // at most `data.size()` bytes.
  virtual TransferResult control_in(std::uint8_t request_type, std::uint8_t request,
                                    std::uint16_t value, std::uint16_t index,
                                    std::span<std::uint8_t> data,
                                    std::chrono::milliseconds timeout) = 0;
  virtual TransferResult bulk_in(std::uint8_t endpoint, std::span<std::uint8_t> data,
                                 std::chrono::milliseconds timeout) = 0;
  virtual TransferResult bulk_out(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                                  std::chrono::milliseconds timeout) = 0;

  // Claims or releases an interface for this handle: a libusb status code.
  virtual int claim_interface(int number) = 0;
  virtual int release_interface(int number) = 0;
};

}  // namespace tavo::platform::usb
