// The bytes of the Ky firmware image files built into the program. The
// definition is generated at build time (make_ky_firmware_images): the
// build's own stand-in images, or the files of the folder named by the CMake
// option TAVO_KY_FIRMWARE_DIR. The bytes are read-only and live as long as
// the program; callable from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "sensors/ky/product_table.h"

namespace tavo::sensors::ky {

// The whole file of `image`, unchecked.
std::span<const std::uint8_t> carried_image_file(FirmwareImage image);

}  // namespace tavo::sensors::ky
