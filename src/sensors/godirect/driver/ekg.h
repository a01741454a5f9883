// The EKG model: two measurement modes over one device, "EKG" (sensors 1, 2
// and 5) and "EMG" (sensors 3, 4 and 5). The mode lives as long as the
// device thread and starts as "EKG"; starting to sample (which passes no
// mode) puts the device back into "EKG".
#pragma once

#include <cstdint>
#include <string_view>

#include "sensors/godirect/driver/godirect_model.h"

namespace tavo::sensors::godirect::driver::ekg {

inline constexpr std::string_view kOrderPrefix = "GDX-EKG";
inline constexpr std::uint8_t kEkgMask = 0x26;
inline constexpr std::uint8_t kEmgMask = 0x38;
inline constexpr std::uint32_t kStartPeriodUs = 5000;

class EkgModel final : public GoDirectModel {
 public:
  std::string_view model_name() const override { return "Go Direct EKG Sensor"; }
  // Enables the sensors of the current mode, then 5000 us.
  GdResult<void> start_up(GdDevice& device) override;
  // Only "EKG" (or none) and "EMG", compared exactly; any other mode is
  // refused with UnsupportedMode and changes nothing. The mode is recorded
  // before its sensors are enabled. A period must lie within the bounds of
  // the sensors of the mode now set (InvalidParameters otherwise); the
  // current period sends nothing.
  GdResult<void> set_mode(GdDevice& device, std::optional<std::uint32_t> period_us,
                          std::optional<std::string> mode) override;
  // "EKG" then "EMG", each with the records of the device's sensors that the
  // mode uses, enabled or not, in slot order.
  std::vector<protocol::GDMode> modes(const GdDevice& device) const override;

  std::uint8_t mode_mask() const { return mode_mask_; }

 private:
  std::uint8_t mode_mask_ = kEkgMask;
};

}  // namespace tavo::sensors::godirect::driver::ekg
