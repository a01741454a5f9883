// The model of every GoDirect device whose order code has no model of its
// own: its default sensors at 50000 us, announced with a Warn line.
#pragma once

#include "sensors/godirect/driver/godirect_model.h"

namespace tavo::sensors::godirect::driver::generic {

class GenericModel final : public GoDirectModel {
 public:
  std::string_view model_name() const override { return "Go Direct Generic or Unknown Sensor"; }
  GdResult<void> start_up(GdDevice& device) override;
};

}  // namespace tavo::sensors::godirect::driver::generic
