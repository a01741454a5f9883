/*
 * Delivers USB arrivals and departures to listeners on the thread that calls attach, detach or
 * register_listener. Attached devices are remembered, so a listener registered later hears of them
 * too. The returned FakeRegistration ends the listening when it is destroyed, so the source must
 * outlive it.
 */
#include "sim/fake_hotplug_source.h"

#include <algorithm>

namespace sim {

using tavo::platform::usb::UsbDeviceRef;

class FakeRegistration final : public tavo::platform::usb::HotplugRegistration {
 public:
  FakeRegistration(FakeHotplugSource& source, const FakeHotplugSource::Registered* registered)
      : source_(source), registered_(registered) {}
  ~FakeRegistration() override { source_.remove(registered_); }

 private:
  FakeHotplugSource& source_;
  const FakeHotplugSource::Registered* registered_;
};

void FakeHotplugSource::attach(UsbDeviceRef device) {
  std::lock_guard lock(mutex_);
  present_.push_back(device);
  for (const auto& r : registered_)
    if (r->vendor_id == device.vendor_id() && r->product_id == device.product_id())
      r->listener->device_arrived(device);
}

void FakeHotplugSource::detach(std::uint8_t bus_number, std::uint8_t address) {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(present_.begin(), present_.end(), [&](const UsbDeviceRef& d) {
    return d.bus_number() == bus_number && d.address() == address;
  });
  if (found == present_.end()) return;
  // Copied because erase invalidates `found`, while the listeners still need the device.
  const UsbDeviceRef device = *found;
  present_.erase(found);
  for (const auto& r : registered_)
    if (r->vendor_id == device.vendor_id() && r->product_id == device.product_id())
      r->listener->device_left(device);
}

std::size_t FakeHotplugSource::listeners() const {
  std::lock_guard lock(mutex_);
  return registered_.size();
}

std::expected<std::unique_ptr<tavo::platform::usb::HotplugRegistration>, int>
FakeHotplugSource::register_listener(
    std::uint16_t vendor_id, std::uint16_t product_id,
    std::unique_ptr<tavo::platform::usb::HotplugListener> listener) {
  std::lock_guard lock(mutex_);
  if (registration_error_) return std::unexpected(*registration_error_);
  auto registered =
      std::make_unique<Registered>(Registered{vendor_id, product_id, std::move(listener)});
  // Present devices are delivered before the entry joins registered_, all under one lock, so an
  // attach on another thread reaches the new listener once: through this loop or through its own.
  for (const auto& device : present_)
    if (device.vendor_id() == vendor_id && device.product_id() == product_id)
      registered->listener->device_arrived(device);
  // The pointer stays valid when the vector grows, since only the owning unique_ptrs move.
  const Registered* handle = registered.get();
  registered_.push_back(std::move(registered));
  return std::make_unique<FakeRegistration>(*this, handle);
}

void FakeHotplugSource::remove(const Registered* registered) {
  // Declared before the lock so that it is destroyed after it: the listener's destructor runs once
  // this call has released the mutex.
  std::unique_ptr<Registered> dropped;
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(registered_.begin(), registered_.end(),
                                  [&](const auto& r) { return r.get() == registered; });
  if (found == registered_.end()) return;
  dropped = std::move(*found);
  registered_.erase(found);
}

}  // namespace sim
