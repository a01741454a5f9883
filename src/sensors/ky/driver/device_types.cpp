/*
 * Turns a product name into the object that answers for that model. The name is looked up in the
 * product table, and the row decides between the stimulator's own class, a type that reads its
 * answers from the row, and the base type. The base operations succeed without touching the
 * sensor, so a caller can run any of them on any model without first asking what it supports.
 */
#include "sensors/ky/driver/device_types.h"

#include "sensors/ky/driver/dravon_t1.h"
#include "sensors/ky/driver/static_info.h"

namespace tavo::sensors::ky::driver {

IncludedFirmware KyDeviceType::included_firmware() const { return IncludedFirmware::no_image(); }

bool KyDeviceType::starts_at_sof() const { return false; }

KyResult<void> KyDeviceType::device_static_info(KySensor&, protocol::DeviceStaticInfo&) {
  return {};
}

KyResult<void> KyDeviceType::analog_out_samples(KySensor&, SamplesAction, std::uint8_t,
                                                std::uint32_t, std::vector<std::int16_t>) {
  return {};
}

KyResult<void> KyDeviceType::prepare_analog_out(KySensor&) { return {}; }

KyResult<void> KyDeviceType::fill_analog_out(KySensor&, const transport::EventSender&) {
  return {};
}

KyResult<void> KyDeviceType::start_analog_out(
    KySensor&, const std::optional<protocol::StartAnalogOutChannel>&) {
  return {};
}

std::optional<std::string> KyDeviceType::analog_out_info() const { return std::nullopt; }

std::optional<std::uint32_t> KyDeviceType::sampler_prepare_override() const { return std::nullopt; }

IncludedFirmware ProductDeviceType::included_firmware() const {
  // The image is optional in the row, so it is tested before it is dereferenced.
  if (!entry_->image) return IncludedFirmware::no_image();
  return IncludedFirmware::of_image(*entry_->image);
}

KyResult<void> ProductDeviceType::device_static_info(KySensor& sensor,
                                                     protocol::DeviceStaticInfo& info) {
  // Only a row marked OffsetWait costs an exchange with the sensor here.
  if (entry_->static_info == wire::StaticInfoQuery::OffsetWait)
    return static_info::query_offset_wait(sensor, info);
  return KyDeviceType::device_static_info(sensor, info);
}

std::unique_ptr<KyDeviceType> default_device_type() { return std::make_unique<KyDeviceType>(); }

std::unique_ptr<KyDeviceType> device_type_for_product(std::string_view product_name) {
  const wire::ProductEntry* entry = wire::find_product(product_name);
  // This test has to come first, because the lines below dereference the row.
  if (!entry) return default_device_type();
  if (entry->is_stimulator()) return std::make_unique<DravonT1>(*entry);
  return std::make_unique<ProductDeviceType>(*entry);
}

}  // namespace tavo::sensors::ky::driver
