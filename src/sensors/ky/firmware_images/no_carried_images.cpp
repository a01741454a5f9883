// The image set of a tavo_core built without the maker's image files: no Ky
// firmware image is carried, so no sensor is ever offered or given an update.
#include "sensors/ky/protocol/carried_image_files.h"

namespace tavo::sensors::ky::wire {

std::span<const std::uint8_t> carried_image_file(FirmwareImage) { return {}; }

}  // namespace tavo::sensors::ky::wire
