// Tray icon images: PNG bytes held in the program, decoded to 8-bit RGBA.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tavo::app {

struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

// Decodes a PNG image (any colour type) to RGBA; the decoder's text on failure.
std::expected<IconImage, std::string> decode_icon(std::span<const unsigned char> png);

// `util::load_icon`: as decode_icon, but a broken built-in image ends the program
// with "Failed to open icon path: <error text>".
IconImage load_icon(std::span<const unsigned char> png);

}  // namespace tavo::app
