/*
 * Finds a device by bus number and address, opens it with libusb and runs blocking transfers on
 * the handle. Both bulk directions share one helper that fits sizes and time-outs into libusb's
 * types, and the direction bit is forced here whatever the caller passed. Failures come back as
 * libusb status codes. The object owns the handle and a share of the context, and the handle must
 * go first.
 */
#include "platform/usb/libusb_device_io.h"

#include <fmt/format.h>
#include <libusb.h>

#include <climits>

namespace tavo::platform::usb {

namespace {

unsigned int timeout_ms(std::chrono::milliseconds timeout) {
  // libusb treats 0 as "no time-out": every transfer here waits at least 1 ms.
  if (timeout.count() < 1) return 1;
  // Capped because a plain cast could wrap: 4294967296 ms would become 0, which means waiting
  // without limit.
  return timeout.count() > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(timeout.count());
}

TransferResult bulk(libusb_device_handle* handle, std::uint8_t endpoint, std::uint8_t* data,
                    std::size_t size, std::chrono::milliseconds timeout) {
  if (size > INT_MAX) return {LIBUSB_ERROR_INVALID_PARAM, 0};  // refused, never cut
  int transferred = 0;
  const int status = libusb_bulk_transfer(handle, endpoint, data, static_cast<int>(size),
                                          &transferred, timeout_ms(timeout));
  // The byte count is returned with an error status too, since a bulk transfer that times out may
  // already have moved part of the data.
  return {status, transferred > 0 ? static_cast<std::size_t>(transferred) : 0};
}

}  // namespace

// Walks libusb's current device list and tries only the first entry that matches both numbers. Bus
// and address are reused after a replug, so they should come from a recent listing.
std::expected<std::unique_ptr<UsbDeviceIo>, int> LibusbDeviceIo::open(
    std::shared_ptr<LibusbContext> context, std::uint8_t bus_number, std::uint8_t address) {
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context->get(), &list);
  if (count < 0) return std::unexpected(static_cast<int>(count));
  libusb_device_handle* handle = nullptr;
  // Stays in place when no entry matches, so a device that is gone needs no separate check after
  // the loop.
  int status = LIBUSB_ERROR_NO_DEVICE;
  for (ssize_t i = 0; i < count; ++i) {
    if (libusb_get_bus_number(list[i]) == bus_number &&
        libusb_get_device_address(list[i]) == address) {
      status = libusb_open(list[i], &handle);
      break;
    }
  }
  // The 1 also drops the list's reference on each device. This must come after libusb_open, which
  // takes its own reference on the one opened.
  libusb_free_device_list(list, 1);
  if (status != LIBUSB_SUCCESS) return std::unexpected(status);
  // Set before any claim is made, so that claiming an interface detaches its kernel driver and
  // releasing it attaches the driver again.
  libusb_set_auto_detach_kernel_driver(handle, 1);
  // The constructor is private, so make_unique cannot be used here.
  return std::unique_ptr<UsbDeviceIo>(
      new LibusbDeviceIo(std::move(context), handle, bus_number, address));
}

// The body runs before the members are destroyed, so the handle is closed while `context_` still
// keeps libusb running.
LibusbDeviceIo::~LibusbDeviceIo() { libusb_close(handle_); }

std::string LibusbDeviceIo::describe() const {
  return fmt::format("libusb bus {} address {}", bus_number_, address_);
}

TransferResult LibusbDeviceIo::control_in(std::uint8_t request_type, std::uint8_t request,
                                          std::uint16_t value, std::uint16_t index,
                                          std::span<std::uint8_t> data,
                                          std::chrono::milliseconds timeout) {
  // A control transfer's length field has 16 bits: a 70000-byte buffer asks for 65535 bytes and
  // its rest stays untouched.
  const std::uint16_t length =
      data.size() > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(data.size());
  // libusb returns one int that is either a negative error or the byte count; the lines below
  // split it into status and size.
  const int result =
      libusb_control_transfer(handle_, request_type | LIBUSB_ENDPOINT_IN, request, value, index,
                              data.data(), length, timeout_ms(timeout));
  if (result < 0) return {result, 0};
  return {LIBUSB_SUCCESS, static_cast<std::size_t>(result)};
}

TransferResult LibusbDeviceIo::bulk_in(std::uint8_t endpoint, std::span<std::uint8_t> data,
                                       std::chrono::milliseconds timeout) {
  // Setting the bit makes endpoint 1 and 0x81 the same request, 0x81; `bulk_out` clears it, so
  // 0x81 would become 0x01.
  return bulk(handle_, endpoint | LIBUSB_ENDPOINT_IN, data.data(), data.size(), timeout);
}

TransferResult LibusbDeviceIo::bulk_out(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                                        std::chrono::milliseconds timeout) {
  // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
  return bulk(handle_, endpoint & ~LIBUSB_ENDPOINT_IN, const_cast<std::uint8_t*>(data.data()),
              data.size(), timeout);
}

int LibusbDeviceIo::claim_interface(int number) { return libusb_claim_interface(handle_, number); }

int LibusbDeviceIo::release_interface(int number) {
  return libusb_release_interface(handle_, number);
}

}  // namespace tavo::platform::usb
