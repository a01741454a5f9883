// How the back end learns which sensors exist, connects the new ones, retires
// the ones that have gone, and reaches its device threads.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/backend.h"
#include "transport/device_labels.h"
#include "transport/dravon/dravon_driver.h"
#include "util/log.h"

namespace tavo::backend {

namespace {

using protocol::BridgeError;
using protocol::Command;
using tavo::util::debug_text;

bool contains_id(const std::vector<transport::SensorId>& list, std::string_view instance_id) {
  return std::any_of(list.begin(), list.end(),
                     [&](const transport::SensorId& id) { return id.instance_id == instance_id; });
}

std::vector<std::string> instance_ids(const std::vector<transport::SensorId>& list) {
  std::vector<std::string> ids;
  for (const transport::SensorId& id : list) ids.push_back(id.instance_id);
  return ids;
}

}  // namespace

// Refreshes the facts of known sensors, scans the transports and compares the result with
// visible_: what is gone moves to removed_, what is new and not put off is added. The caller gets
// a copy, so it may move elements out without touching visible_.
std::expected<std::vector<transport::SensorId>, BridgeError> Backend::current_sensors() {
  TAVO_TRACE("TAVO backend -- getting current sensors");
  for (ActiveSensor& sensor : active_) {
    transport::sensor::update_info(sensor.sensor_id);
    TAVO_TRACE("Connected: {} (s/n: {})", debug_text(sensor.sensor_id.instance_id),
               debug_text(sensor.sensor_id.serial_number));
  }
  for (transport::SensorId& id : visible_) transport::sensor::update_info(id);
  // With scanning off, visible_ and removed_ stay as the last scan left them, so nothing counts as
  // new or gone.
  if (!scanning_) {
    TAVO_DEBUG("Backend not currently scanning");
    return visible_;
  }

  std::vector<transport::SensorId> scanned;
  if (usbhid_) {
    auto found = usbhid_->get_sensors();
    // Leaves before visible_ and removed_ change: a failed scan must not look like every sensor
    // having been unplugged.
    if (!found) return std::unexpected(found.error());
    scanned = std::move(*found);
  }
  if (dravon_) {
    auto found = dravon_->scan();
    if (!found) return std::unexpected(found.error());
    scanned.insert(scanned.end(), std::make_move_iterator(found->begin()),
                   std::make_move_iterator(found->end()));
  }
  TAVO_TRACE("Visible: {}", debug_text(instance_ids(scanned)));
  if constexpr (log::enabled(log::Level::Trace)) {
    if (auto labels = transport::device_labels::labels())
      TAVO_TRACE("Labelled: {}", debug_text(*labels));
  }

  removed_.clear();
  std::erase_if(visible_, [&](const transport::SensorId& id) {
    if (contains_id(scanned, id.instance_id)) return false;
    removed_.push_back(id);
    return true;
  });
  // Entries past their deadline hide nothing any more.
  const device_sync::Instant at = now();
  put_off_.expire(at);
  for (transport::SensorId& id : scanned) {
    // Besides put-off sensors this skips known ones, and also an identifier that occurs twice in
    // one scan, since the first occurrence is in visible_ by then.
    if (put_off_.hides(id.instance_id, at) || contains_id(visible_, id.instance_id)) continue;
    visible_.push_back(std::move(id));
  }
  return visible_;
}

// One pass of the connection policy: sorts unconnected sensors by serial number, closes those that
// have gone and then connects the fresh ones. An error return ends the pass for all sensors;
// trouble with a single sensor is logged and the loop goes on.
std::expected<void, BridgeError> Backend::connect_new_sensors(const shared::UiProxy& ui_proxy,
                                                              DeviceThreadScope& scope) {
  auto sensors = current_sensors();
  if (!sensors) return std::unexpected(sensors.error());

  std::vector<transport::SensorId> found;
  for (transport::SensorId& id : *sensors) {
    const bool connected = std::any_of(active_.begin(), active_.end(), [&](const ActiveSensor& a) {
      return a.sensor_id.instance_id == id.instance_id;
    });
    if (!connected) found.push_back(std::move(id));
  }
  TAVO_TRACE("Sensors found: {}", debug_text(found));
  // Takes the unconnected sensors out again so that the next scan offers them anew, or hides them
  // if they are put off. A sensor connected in this pass re-enters visible_ at the next scan and
  // then stays, which is how a later scan notices that it has gone.
  std::erase_if(visible_,
                [&](const transport::SensorId& id) { return contains_id(found, id.instance_id); });

  std::vector<transport::SensorId> fresh;
  for (transport::SensorId& f : found) {
    // A serial number already in use means the same physical sensor under another identifier, so
    // it must not get a second device thread.
    const auto a = find_sensor(f.serial_number);
    if (!a) {
      fresh.push_back(std::move(f));
      continue;
    }
    TAVO_DEBUG("Sensor already connected: {}", debug_text(f.instance_id));
    if (a->transport != f.transport) {
      TAVO_DEBUG("Sensor connected via alternate transport: {}", debug_text(a->transport));
      put_off_.put_off(f);
    } else if (a->instance_id != f.instance_id) {
      TAVO_DEBUG("Instance identifier has changed (USB bus-address?): OLD: {} vs NEW: {}",
                 debug_text(a->instance_id), debug_text(f.instance_id));
      // Only the old entry is dealt with now. If the sensor was connected as A and now shows up as
      // B, this pass closes A and leaves B out of fresh; the next scan finds B with no active
      // sensor of that serial number and connects it.
      removed_.push_back(*a);
    }
  }

  for (const transport::SensorId& r : removed_) {
    TAVO_INFO("Removing sensor: {}", debug_text(r.instance_id));
    // Must run before the erase below, because forward_to() looks the sensor up in active_. For a
    // sensor that was never connected it finds nothing and reports success.
    if (auto sent =
            forward_to(r.instance_id,
                       transport::SensorMessage{Command{Command::CloseDevice{r.serial_number}}});
        !sent)
      TAVO_INFO("Not connected: '{}' (id: {})", sent.error(), r.instance_id);
  }
  std::erase_if(active_, [&](const ActiveSensor& a) {
    return contains_id(removed_, a.sensor_id.instance_id);
  });

  for (const transport::SensorId& n : fresh) {
    // The same sensor may have been connected through another transport
    // earlier in this pass: it is put off as at the next pass.
    if (const auto a = find_sensor(n.serial_number); a && a->transport != n.transport) {
      TAVO_DEBUG("Sensor connected via alternate transport: {}", debug_text(a->transport));
      put_off_.put_off(n);
      continue;
    }
    if (n.transport == protocol::TransportKind::UsbDravon) {
      const auto status = transport::dravon::driver::driver_status();
      if (status == protocol::DriverStatus::NotInstalled ||
          status == protocol::DriverStatus::NotChecked) {
        // Finding a sensor through this driver shows that it is installed. Storing the status
        // first means that the next such sensor does not send the response again.
        transport::dravon::driver::set_driver_status(protocol::DriverStatus::Installed);
        if (!responses_.send(
                BackendResponse{BackendResponse::DriverStatus{protocol::DriverStatus::Installed}}))
          return std::unexpected(protocol::backend_failed_closed_channel());
      }
    }
    auto handler = create_handler(n, ui_proxy);
    // No put-off here: a sensor whose handler cannot be created is tried again at the next scan,
    // unlike one that fails in spawn_handler() below.
    if (!handler) continue;
    if (auto spawned = spawn_handler(handler->first, std::move(handler->second), scope); !spawned) {
      // A fatal error concerns the whole back end and ends the pass; any other failure hides just
      // this sensor for a while.
      if (fatal_) return std::unexpected(*fatal_);
      TAVO_ERROR("Failed to connect: {}, with error: {}", debug_text(n.instance_id),
                 spawned.error());
      put_off_.put_off(n);
    }
  }
  return {};
}

// Compares `id` with the instance identifier, not the serial number. A failed scan or an unknown
// identifier ends the call without connecting anything, and a failed start is only logged, without
// putting the sensor off.
void Backend::connect_by_serial(std::string_view id, const shared::UiProxy& ui_proxy,
                                DeviceThreadScope& scope) {
  auto sensors = current_sensors();
  if (!sensors) return;
  const auto sensor =
      std::find_if(sensors->begin(), sensors->end(),
                   [&](const transport::SensorId& s) { return s.instance_id == id; });
  if (sensor == sensors->end()) return;
  auto handler = create_handler(*sensor, ui_proxy);
  if (!handler) return;
  if (auto spawned = spawn_handler(handler->first, std::move(handler->second), scope); !spawned)
    TAVO_ERROR("Failed to connect: {}", spawned.error());
}

// Handles the notice that a device thread sends when it ends. The list of devices goes out in both
// branches, so clients hear of the change even if the entry was dropped earlier.
void Backend::process_disconnection(const std::string& instance_id) {
  TAVO_INFO("Processing disconnection event (id: {})", instance_id);
  const auto same_thread = [&](const ActiveSensor& a) {
    return a.sensor_id.instance_id == instance_id;
  };
  if (std::any_of(active_.begin(), active_.end(), same_thread)) {
    TAVO_INFO("DISCONNECT: {}", debug_text(instance_id));
    std::erase_if(active_, same_thread);
    std::erase_if(removed_,
                  [&](const transport::SensorId& id) { return id.instance_id == instance_id; });
  } else {
    // Also reached after an ordinary unplugging: connect_new_sensors() takes a retired sensor out
    // of active_ itself, so the later notice finds no entry.
    TAVO_WARN("Failed to remove device instance: '{}', already deleted?", instance_id);
    std::vector<std::string> ids;
    for (const ActiveSensor& a : active_) ids.push_back(a.sensor_id.instance_id);
    TAVO_DEBUG("Current sensors: {}", debug_text(ids));
  }
  if (auto sent = send_devices_info(); !sent)
    TAVO_WARN("Sensor ({}) error during disconnection: {}", instance_id, sent.error());
}

std::expected<void, BridgeError> Backend::send_devices_info() {
  // A device thread that has ended has closed its message channel and sends
  // its own disconnect notice: it is dropped here rather than listed.
  std::erase_if(active_, [&](const ActiveSensor& a) {
    if (a.messages.is_connected()) return false;
    // An end that was expected, because the entry is marked ended or the sensor is in removed_, is
    // dropped without a warning.
    if (!a.ended && !contains_id(removed_, a.sensor_id.instance_id))
      TAVO_WARN("Sensor handler for {} has terminated, with error: Disconnected",
                debug_text(a.sensor_id.instance_id));
    return true;
  });
  std::vector<std::string> ids;
  for (const ActiveSensor& a : active_) ids.push_back(a.sensor_id.instance_id);
  TAVO_DEBUG("Send devices info for: {}", debug_text(ids));
  // The list goes out before the requests below, so clients know the identifiers before the single
  // records arrive.
  if (!events_.send(protocol::ClientEvent::ok(protocol::OkEvent::DevicesInfo{ids})))
    return std::unexpected(BridgeError::WebsocketError());
  // Goes over the copied identifiers and not active_, so the loop does not depend on active_
  // staying unchanged while messages are sent. A request that fails is only logged; the method
  // still reports success.
  for (const std::string& id : ids) {
    auto sent = forward_to(id, transport::SensorMessage{Command{Command::DevicesInfo{}}});
    if (sent) {
      TAVO_DEBUG("Requested device-info for: {}", id);
    } else if (sent.error().kind() == BridgeError::Kind::SensorHasDisconnected) {
      // The failed send has announced the disconnection already.
      TAVO_WARN("Sensor has disconnected: {}", *sent.error().text());
    } else {
      TAVO_ERROR("Request device-info failed: {}, error: {}", id, sent.error());
    }
  }
  return {};
}

std::expected<void, BridgeError> Backend::broadcast(const transport::SensorMessage& message,
                                                    Admission admission) {
  for (ActiveSensor& sensor : active_) {
    // Stops at the first failure: sensors later in active_ do not get the message, and the caller
    // gets that sensor's error.
    if (auto sent = delivery_.deliver(sensor, message, admission); !sent) return sent;
  }
  return {};
}

std::expected<void, BridgeError> Backend::forward_to(std::string_view instance_id,
                                                     transport::SensorMessage message,
                                                     Admission admission) {
  const auto sensor = std::find_if(active_.begin(), active_.end(), [&](const ActiveSensor& a) {
    return a.sensor_id.instance_id == instance_id;
  });
  // An identifier that is not active counts as success, so a caller cannot tell from the result
  // whether a message was delivered.
  if (sensor == active_.end()) return {};
  return delivery_.deliver(*sensor, std::move(message), admission);
}

std::optional<transport::SensorId> Backend::find_sensor(std::string_view serial_number) const {
  for (const ActiveSensor& a : active_) {
    if (a.sensor_id.serial_number == serial_number) {
      TAVO_DEBUG("Found: {}", debug_text(serial_number));
      // Returns a copy, which stays valid when the caller later erases the entry from active_.
      return a.sensor_id;
    }
  }
  return std::nullopt;
}

}  // namespace tavo::backend
