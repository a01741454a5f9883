/*
 * Decodes PNG bytes from memory through libpng's simplified API, either returning the error text
 * or ending the process with it.
 */
#include "app/icon.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavo::app {

std::expected<IconImage, std::string> decode_icon(std::span<const unsigned char> png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    return std::unexpected(std::string(image.message));
  image.format = PNG_FORMAT_RGBA;
  IconImage icon;
  icon.width = image.width;
  icon.height = image.height;
  // PNG_IMAGE_SIZE depends on the format, which is therefore set first; 32 by 32 RGBA pixels give
  // 4096 bytes.
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
    // Copied before the image is released.
    std::string message(image.message);
    png_image_free(&image);
    return std::unexpected(message);
  }
  return icon;
}

IconImage load_icon(std::span<const unsigned char> png) {
  auto icon = decode_icon(png);
  if (!icon) {
    std::fprintf(stderr, "Failed to open icon path: %s\n", icon.error().c_str());
    std::exit(1);
  }
  return std::move(*icon);
}

}  // namespace tavo::app
