#include "sensors/families.h"

#include "sensors/godirect/family.h"
#include "sensors/ky/family.h"

namespace tavo::sensors {

// Builds a new list on each call, giving both registrations the same clock.
std::vector<transport::SensorFamily> families(util::Clock& clock) {
  return {
      ky::family(clock),
      godirect::family(clock),
  };
}

}  // namespace tavo::sensors
