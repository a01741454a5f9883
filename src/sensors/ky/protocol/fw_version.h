// Firmware version texts of Ky sensors: how a version a sensor reports
// ("1.4.0 R 12", "2.1.3 beta 7", "none") becomes an `FWVersion`, and how one is
// shown. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/device_records.h"

namespace tavo::sensors::ky::wire {

// Parts split at every ' ' and '.': major, minor, release, stage, build; a
// number part outside 0 to 255 or missing reads 0; the stage is the first
// character of part 4 ('A' alpha 1, 'B' beta 2, 'F' fc 3, 'R' or none release
// 4, anything else dev 0). An empty text, "None", "none" or "^No application
// image" gives 0.0.0 without pack time (Warn). The pack time loses its trailing
// NUL characters and is absent when nothing remains.
protocol::FWVersion parse_fw_version(std::string_view text,
                                     std::optional<std::string_view> pack_time);

// The version an image header states: `maj` and `min` as given, then
// `release` / 1000 as the release, (`release` mod 1000) / 100 as the stage and
// `release` mod 100 as the build; the pack-time bytes read as UTF-8 (invalid
// sequences replaced) less trailing NUL characters, always present.
protocol::FWVersion fw_version_from_header(std::uint8_t maj, std::uint8_t min,
                                           std::uint16_t release,
                                           std::span<const std::uint8_t> pack_time);

// "1.4.0" for a release; "1.4.0 beta 7" otherwise, followed by " <pack time>"
// when one is known.
std::string fw_version_text(const protocol::FWVersion& version);

}  // namespace tavo::sensors::ky::wire
