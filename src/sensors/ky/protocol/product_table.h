// The Ky product table: what sets one Ky model apart from another, looked up
// by product code. Pure data and pure functions, callable from any thread.
//
// A product code is six bytes: a line prefix "KY-" or "JQ-" and a three-letter
// model code. A product name may carry a further "ZRN-" in front.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tavo::sensors::ky::wire {

// The firmware images the program carries for Ky sensors.
enum class FirmwareImage : std::uint8_t {
  BioPotential,          // KyBioPotentialSensor.zrnfw
  Force500gV2,           // JQForce500gSensorV2.zrnfw
  GalvanicSkinResponse,  // JQGalvanicSkinResponse.zrnfw
  Stimulator,            // JQStimulator.zrnfw
};

// The image's file name, e.g. "KyBioPotentialSensor.zrnfw".
std::string_view firmware_image_file(FirmwareImage image);

// Which fixed facts a model reports once after connection.
enum class StaticInfoQuery : std::uint8_t {
  None,                  // nothing beyond the identity
  OffsetWait,            // "?in/sampler/offsetwait"
  AnalogOutDescription,  // the stimulator's output channels
};

struct ProductEntry {
  std::string_view code;
  std::string_view second_code;  // a second code served by the same row, or empty
  std::optional<FirmwareImage> image;
  bool starts_at_sof = false;  // starts sampling on an agreed USB frame number
  StaticInfoQuery static_info = StaticInfoQuery::None;
  // Replaces the sampler preparation time the sensor reports, in microseconds.
  std::optional<std::uint32_t> sampler_prepare_override;

  bool is_stimulator() const { return static_info == StaticInfoQuery::AnalogOutDescription; }
};

// Every row, in table order (25 rows).
std::span<const ProductEntry> product_table();

// The row of `product_name`: the name less a leading "ZRN-" must be exactly a
// code of the table (case-sensitive). None for any other name.
const ProductEntry* find_product(std::string_view product_name);

}  // namespace tavo::sensors::ky::wire
