// The Dravon T1 stimulator's device type: the product row "JQ-MAF" and the
// state of its analogue output.
//
// A new object has no output channel configured. Until the stimulator's
// output is driven, its analogue-output operations behave as the default
// type's: uploaded samples are discarded.
#pragma once

#include "sensors/ky/device_types.h"

namespace tavo::sensors::ky {

class DravonT1 final : public ProductDeviceType {
 public:
  explicit DravonT1(const ProductEntry& entry) : ProductDeviceType(entry) {}
};

}  // namespace tavo::sensors::ky
