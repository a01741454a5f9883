/*
 * Keeps a mutex-guarded list of attached interfaces, each pairing a listing result with the
 * simulated device behind it. Listing copies the results in attach order, and opening looks up a
 * path and wraps a new handle from the device in a port. The path returned on attaching is the key
 * for opening and detaching.
 */
#include "sim/sim_dravon_platform.h"

#include "transport/dravon/dravon_text.h"
#include "transport/usb_ids.h"

namespace sim {

namespace dravon = tavo::transport::dravon;
using tavo::protocol::BridgeError;

std::u16string SimDravonPlatform::attach(std::string_view serial,
                                         std::shared_ptr<SimUsbDevice> device,
                                         std::optional<std::vector<std::string>> location_paths) {
  std::u16string path = dravon::interface_path(tavo::transport::kMakerVendorId,
                                               tavo::transport::kDravonProductId, serial);
  std::lock_guard lock(mutex_);
  entries_.push_back(
      Entry{dravon::DravonInterface{path, std::move(location_paths)}, std::move(device)});
  return path;
}

std::u16string SimDravonPlatform::attach_path(
    std::string_view path_text, std::shared_ptr<SimUsbDevice> device,
    std::optional<std::vector<std::string>> location_paths) {
  std::u16string path = dravon::encode_utf16(path_text);
  // The NUL becomes part of the stored string, and open and detach compare whole strings, so
  // callers must pass the path including it.
  path.push_back(u'\0');
  std::lock_guard lock(mutex_);
  entries_.push_back(
      Entry{dravon::DravonInterface{path, std::move(location_paths)}, std::move(device)});
  return path;
}

void SimDravonPlatform::attach_unreadable(BridgeError error) {
  std::lock_guard lock(mutex_);
  // This entry has neither a path nor a device, so it shows up in listings but open and detach
  // pass over it.
  entries_.push_back(Entry{std::unexpected(std::move(error)), nullptr});
}

void SimDravonPlatform::detach(std::u16string_view path) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& entry) {
    // The check of listed must come first, since an entry holding an error has no path to read.
    if (!entry.listed || entry.listed->path != path) return false;
    // Dropping the entry only releases this list's reference; unplugging also tells whoever else
    // still shares the device.
    if (entry.device) entry.device->unplug();
    return true;
  });
}

void SimDravonPlatform::fail_listing(std::optional<BridgeError> error) {
  std::lock_guard lock(mutex_);
  listing_error_ = std::move(error);
}

std::size_t SimDravonPlatform::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::expected<std::vector<std::expected<dravon::DravonInterface, BridgeError>>, BridgeError>
SimDravonPlatform::list_interfaces() {
  std::lock_guard lock(mutex_);
  // The error is copied, not moved out, so each listing fails until fail_listing clears it.
  if (listing_error_) return std::unexpected(*listing_error_);
  std::vector<std::expected<dravon::DravonInterface, BridgeError>> listed;
  // An unreadable interface becomes an error element inside a listing that itself succeeds.
  for (const auto& entry : entries_) listed.push_back(entry.listed);
  return listed;
}

std::expected<std::unique_ptr<dravon::DravonPort>, dravon::PortError> SimDravonPlatform::open(
    std::u16string_view path) {
  std::lock_guard lock(mutex_);
  // Counted before the lookup, so attempts that find nothing are included in opens().
  ++opens_;
  for (const auto& entry : entries_) {
    // The first match in attach order wins, and an entry attached with a null device is treated as
    // not found.
    if (entry.listed && entry.listed->path == path && entry.device)
      return std::make_unique<dravon::DravonPort>(entry.device->open());
  }
  return std::unexpected(dravon::PortError{dravon::win32::kFileNotFound,
                                           "The system cannot find the file specified."});
}

}  // namespace sim
