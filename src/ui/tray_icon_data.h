// The tray icons, 32 x 32 RGBA PNG files held in the program (icons/make_icons.py).
#pragma once

#include <cstddef>
#include <span>

namespace tavo::ui::icons {

extern const unsigned char normal_png[];
extern const std::size_t normal_png_size;
extern const unsigned char error_png[];
extern const std::size_t error_png_size;

inline std::span<const unsigned char> normal() { return {normal_png, normal_png_size}; }
inline std::span<const unsigned char> error() { return {error_png, error_png_size}; }

}  // namespace tavo::ui::icons
