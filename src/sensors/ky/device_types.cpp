/*
 * Supplies the default behaviour that device types inherit: output operations succeed without
 * doing anything, and optional details are absent. A derived type overrides just what its product
 * supports.
 */
#include "sensors/ky/device_types.h"

namespace tavo::sensors::ky {

IncludedFirmware KyDeviceType::included_firmware() const { return IncludedFirmware::no_image(); }

bool KyDeviceType::starts_at_sof() const { return false; }

KyResult<void> KyDeviceType::device_static_info(KySensor&, protocol::DeviceStaticInfo&) {
  return {};
}

// The samples arrive by value and are discarded on return, yet the caller sees success.
KyResult<void> KyDeviceType::analog_out_samples(KySensor&, SamplesAction, std::uint8_t,
                                                std::uint32_t, std::vector<std::int16_t>) {
  return {};
}

KyResult<void> KyDeviceType::prepare_analog_out(KySensor&) { return {}; }

KyResult<void> KyDeviceType::fill_analog_out(KySensor&, const backend::EventSender&) { return {}; }

KyResult<void> KyDeviceType::start_analog_out(
    KySensor&, const std::optional<protocol::StartAnalogOutChannel>&) {
  return {};
}

std::optional<std::string> KyDeviceType::analog_out_info() const { return std::nullopt; }

std::optional<std::uint32_t> KyDeviceType::sampler_prepare_override() const { return std::nullopt; }

// Creates the base class itself, so it must stay concrete: a pure virtual method would break this
// line.
std::unique_ptr<KyDeviceType> default_device_type() { return std::make_unique<KyDeviceType>(); }

}  // namespace tavo::sensors::ky
