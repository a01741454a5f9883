// A reference to one USB device as libusb reports it in hot-plug events: its
// bus number, address and identifiers, and (from libusb) the device itself,
// kept referenced while any copy lives. Copies share the reference; safe to
// move between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct libusb_device;

namespace tavo::platform::usb {

class UsbDeviceRef {
 public:
  UsbDeviceRef() = default;
  // A device that exists only as its description (tests, simulators).
  UsbDeviceRef(std::uint8_t bus_number, std::uint8_t address, std::uint16_t vendor_id,
               std::uint16_t product_id)
      : bus_number_(bus_number),
        address_(address),
        vendor_id_(vendor_id),
        product_id_(product_id) {}
  // Takes a new libusb reference on `device` and reads its description.
  static UsbDeviceRef from_libusb(libusb_device* device);

  std::uint8_t bus_number() const { return bus_number_; }
  std::uint8_t address() const { return address_; }
  std::uint16_t vendor_id() const { return vendor_id_; }
  std::uint16_t product_id() const { return product_id_; }
  // The libusb device, or null for a described-only device.
  libusb_device* device() const { return device_.get(); }

  // "Bus 001 Device 007: ID 2d3c:0001"
  void fmt_debug(std::string& out) const;

 private:
  std::shared_ptr<libusb_device> device_;
  std::uint8_t bus_number_ = 0;
  std::uint8_t address_ = 0;
  std::uint16_t vendor_id_ = 0;
  std::uint16_t product_id_ = 0;
};

}  // namespace tavo::platform::usb
