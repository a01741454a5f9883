// The bytes of the Ky firmware image files that the program carries. The
// definition is chosen when the program is linked
// (sensors/ky/firmware_images/CarriedImages.cmake): tavo_core carries the
// maker's files of the folder named by TAVO_KY_FIRMWARE_DIR, or none without
// it; only test programs carry the build's stand-in images. The bytes are
// read-only and live as long as the program; callable from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "sensors/ky/protocol/product_table.h"

namespace tavo::sensors::ky::wire {

// The whole file of `image`, unchecked; empty when the program carries none.
std::span<const std::uint8_t> carried_image_file(FirmwareImage image);

}  // namespace tavo::sensors::ky::wire
