/*
 * Keeps the product table as constant data and answers lookups by scanning it from the top.
 * find_product strips the prefix, checks the length and then compares the name with both codes of
 * a row. The pointer and the span handed out refer to the one static table, so they stay valid
 * while the program runs.
 */
#include "sensors/ky/protocol/product_table.h"

#include <array>

namespace tavo::sensors::ky::wire {

namespace {

constexpr std::size_t kCodeLength = 6;
constexpr std::string_view kZrnPrefix = "ZRN-";

using enum FirmwareImage;
using enum StaticInfoQuery;

// The defaults serve the plain rows. A row with a second code must spell out every argument before
// it, as JQ-TIB does with std::nullopt.
constexpr ProductEntry row(std::string_view code, std::optional<FirmwareImage> image,
                           bool starts_at_sof, StaticInfoQuery static_info = None,
                           std::optional<std::uint32_t> prepare_override = std::nullopt,
                           std::string_view second_code = {}) {
  return ProductEntry{code, second_code, image, starts_at_sof, static_info, prepare_override};
}

// The scan returns the first match, so a code entered twice would hide the later row.
constexpr std::array kTable = {
    row("KY-WOK", BioPotential, false),
    row("KY-MEV", BioPotential, false, None, 300000),
    row("KY-RUZ", BioPotential, false),
    row("KY-DAL", BioPotential, false),
    row("KY-NIB", BioPotential, false),
    row("KY-HOX", BioPotential, false),
    row("KY-VEQ", BioPotential, false),
    row("KY-LUN", BioPotential, false),
    row("KY-YOD", BioPotential, false, OffsetWait),
    row("JQ-LUN", BioPotential, false),
    row("JQ-VEQ", BioPotential, false),
    row("JQ-WOK", BioPotential, false),
    row("JQ-DAL", BioPotential, false),
    row("JQ-NIB", BioPotential, false),
    row("JQ-HOX", BioPotential, false),
    row("JQ-RUZ", BioPotential, false),
    row("JQ-MEV", std::nullopt, true),
    row("JQ-PIM", BioPotential, false),
    row("JQ-ZUL", Force500gV2, true, OffsetWait),
    row("JQ-ZUR", Force500gV2, true, OffsetWait),
    row("JQ-TIB", BioPotential, false, OffsetWait, std::nullopt, "JQ-TIC"),
    row("JQ-BEW", GalvanicSkinResponse, true, OffsetWait),
    row("JQ-DOJ", BioPotential, false),
    row("JQ-YOD", Force500gV2, true, OffsetWait),
    row("JQ-MAF", Stimulator, true, AnalogOutDescription),
};

}  // namespace

std::string_view firmware_image_file(FirmwareImage image) {
  switch (image) {
    case BioPotential:
      return "KyBioPotentialSensor.zrnfw";
    case Force500gV2:
      return "JQForce500gSensorV2.zrnfw";
    case GalvanicSkinResponse:
      return "JQGalvanicSkinResponse.zrnfw";
    case Stimulator:
      return "JQStimulator.zrnfw";
  }
  // Reached only by a value that is none of the enumerators; the file name is then empty.
  return {};
}

std::span<const ProductEntry> product_table() { return kTable; }

const ProductEntry* find_product(std::string_view product_name) {
  // One prefix is removed, not several: "ZRN-ZRN-KY-MEV" leaves ten bytes and fails the length
  // check.
  if (product_name.starts_with(kZrnPrefix)) product_name.remove_prefix(kZrnPrefix.size());
  // Without this check an empty name, or "ZRN-" alone, would equal the empty second_code of the
  // first row and find KY-WOK.
  if (product_name.size() != kCodeLength) return nullptr;
  for (const auto& entry : kTable) {
    if (entry.code == product_name || entry.second_code == product_name) return &entry;
  }
  return nullptr;
}

}  // namespace tavo::sensors::ky::wire
