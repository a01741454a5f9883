/*
 * Prints sensor identities as debug text and completes provisional ones. merge_sensor_info checks
 * an offered identity, puts its facts into the completion cell that the copies share, then calls
 * update_info, which copies the facts into this one SensorId and drops its handle to the cell.
 * Other copies keep their old fields until update_info runs on them.
 */
#include "transport/sensor_id.h"

#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::transport {

void UniqueId::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "UniqueId")
      .field("product_name", product_name)
      .field("device_number", device_number)
      .field("serial_number", serial_number);
}

void SensorId::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "SensorId")
      .field("instance_id", instance_id)
      .field("transport", transport)
      .field("product_name", product_name)
      .field("device_number", device_number)
      .field("serial_number", serial_number)
      .field("vendor_id", vendor_id)
      .field("product_id", product_id)
      .field_with("incomplete", [&](std::string& o) {
        if (!incomplete) {
          o.append("None");
          return;
        }
        o.append("Some(");
        incomplete->fmt_debug(o);
        o.push_back(')');
      });
}

namespace sensor {

void update_info(SensorId& sensor_id) {
  // Null both for a copy without a cell and for a cell that is not set yet; neither case changes a
  // field.
  const UniqueId* facts = sensor_id.incomplete ? sensor_id.incomplete->get() : nullptr;
  if (!facts) {
    TAVO_TRACE("No new sensor info for: {}", sensor_id.instance_id);
    return;
  }
  TAVO_DEBUG("Updating sensor info for: {}", sensor_id.instance_id);
  sensor_id.product_name = facts->product_name;
  sensor_id.device_number = facts->device_number;
  sensor_id.serial_number = facts->serial_number;
  // This must come last: facts points into the cell, and this handle may be the last one keeping
  // it alive.
  sensor_id.incomplete.reset();
}

void merge_sensor_info(SensorId& sensor_id, const SensorId& other) {
  if (sensor_id.transport != other.transport || sensor_id.vendor_id != other.vendor_id ||
      sensor_id.product_id != other.product_id) {
    TAVO_ERROR("Attempt to set incorrect sensor info, orig: {}, other: {}",
               util::debug_text(sensor_id), util::debug_text(other));
    TAVO_INFO("Sensor-update request ignored. orig {}", util::debug_text(sensor_id));
    return;
  }
  if (!sensor_id.incomplete || other.incomplete) {
    TAVO_ERROR("Incomplete sensor info given: {}", util::debug_text(other));
    return;
  }
  UniqueId facts{other.product_name, other.device_number, other.serial_number};
  // A refused set does not return early: update_info still runs, so a late caller ends up with the
  // identity stored first.
  if (auto stored = sensor_id.incomplete->set(std::move(facts)); !stored) {
    TAVO_ERROR("SensorId contents already set ('{}') for: {}", util::debug_text(stored.error()),
               util::debug_text(other));
  }
  update_info(sensor_id);
}

}  // namespace sensor

}  // namespace tavo::transport
