// Where the Dravon transport finds and opens its sensors: the device interfaces
// of the Dravon driver and the ports behind them. On Linux, sysfs and libusb
// (dravon_linux_platform.h); in tests, the simulated platform of tests/sim.
//
// An interface path has the Windows shape
//   \\?\usb#vid_<vid>&pid_<pid>#<serial, lower case>#{<interface class>}
// with its terminating NUL, so instance ids, lock keys and serial extraction
// work alike everywhere. Location paths are Windows-shaped too
// ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)"). Used by the back-end thread
// (listing, opening); an opened port belongs to its device thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bridge_error.h"
#include "transport/dravon/dravon_port.h"

namespace tavo::transport::dravon {

struct DravonInterface {
  std::u16string path;  // terminating NUL included
  // The device's location paths in the system's order; none when unreadable.
  std::optional<std::vector<std::string>> location_paths;
};

class DravonPlatform {
 public:
  virtual ~DravonPlatform() = default;

  // Every present device interface of the driver; an interface whose details
  // cannot be read is an error of its own. Fails (Win) when the listing itself
  // cannot be made.
  virtual std::expected<std::vector<std::expected<DravonInterface, protocol::BridgeError>>,
                        protocol::BridgeError>
  list_interfaces() = 0;
  // Opens the device behind an interface path (terminating NUL included).
  virtual std::expected<std::unique_ptr<DravonPort>, PortError> open(std::u16string_view path) = 0;
};

// The interface path, in lower case and NUL-terminated, of the device whose
// instance part (its serial number, or a text the platform makes up) is `instance`.
std::u16string interface_path(std::uint16_t vendor_id, std::uint16_t product_id,
                              std::string_view instance);

// The Dravon driver's device-interface class identifier.
inline constexpr std::string_view kInterfaceClass = "{5b1f4d2e-8c3a-4e71-9a06-2d3c00010001}";

}  // namespace tavo::transport::dravon
