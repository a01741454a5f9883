// An in-memory Dravon platform: the Ky sensors attached to it are listed with
// Windows-shaped interface and location paths and opened as `DravonPort`s over
// their `SimUsbDevice`. Detaching a sensor unplugs it and drops it from the
// listing. Safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_usb_device.h"
#include "transport/dravon/dravon_platform.h"

namespace sim {

class SimDravonPlatform final : public tavo::transport::dravon::DravonPlatform {
 public:
  // Attaches `device` at the interface path made from `serial` (lower-cased,
  // as a Windows path) and returns that path with its NUL.
  std::u16string attach(std::string_view serial, std::shared_ptr<SimUsbDevice> device,
                        std::optional<std::vector<std::string>> location_paths =
                            std::vector<std::string>{"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)"});
  // Attaches at an interface path given as text (a NUL is appended).
  std::u16string attach_path(std::string_view path_text, std::shared_ptr<SimUsbDevice> device,
                             std::optional<std::vector<std::string>> location_paths);
  // An interface whose details cannot be read: listed as `error`.
  void attach_unreadable(tavo::protocol::BridgeError error);
  // Unplugs the device at `path` and drops it from the listing.
  void detach(std::u16string_view path);
  // Later listings fail with `error` (none: they work again).
  void fail_listing(std::optional<tavo::protocol::BridgeError> error);
  std::size_t opens() const;

  std::expected<std::vector<std::expected<tavo::transport::dravon::DravonInterface,
                                          tavo::protocol::BridgeError>>,
                tavo::protocol::BridgeError>
  list_interfaces() override;
  std::expected<std::unique_ptr<tavo::transport::dravon::DravonPort>,
                tavo::transport::dravon::PortError>
  open(std::u16string_view path) override;

 private:
  struct Entry {
    std::expected<tavo::transport::dravon::DravonInterface, tavo::protocol::BridgeError> listed;
    std::shared_ptr<SimUsbDevice> device;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::optional<tavo::protocol::BridgeError> listing_error_;
  std::size_t opens_ = 0;
};

}  // namespace sim
