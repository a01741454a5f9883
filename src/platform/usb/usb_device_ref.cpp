/*
 * Builds a device reference from a libusb device, copying its numbers and keeping the device
 * referenced, and prints it as one line.
 */
#include "platform/usb/usb_device_ref.h"

#include <fmt/format.h>
#include <libusb.h>

namespace tavo::platform::usb {

UsbDeviceRef UsbDeviceRef::from_libusb(libusb_device* device) {
  libusb_device_descriptor descriptor{};
  libusb_get_device_descriptor(device, &descriptor);
  UsbDeviceRef ref(libusb_get_bus_number(device), libusb_get_device_address(device),
                   descriptor.idVendor, descriptor.idProduct);
  // libusb_ref_device returns the same pointer with one more reference; the deleter gives that
  // reference back when the last copy goes.
  ref.device_ = std::shared_ptr<libusb_device>(libusb_ref_device(device), libusb_unref_device);
  return ref;
}

void UsbDeviceRef::fmt_debug(std::string& out) const {
  out += fmt::format("Bus {:03} Device {:03}: ID {:04x}:{:04x}", bus_number_, address_, vendor_id_,
                     product_id_);
}

}  // namespace tavo::platform::usb
