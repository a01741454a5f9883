// Ky device types: the per-model behaviour of a Ky sensor, picked by product
// code from the product table.
//
// Each sensor owns one `KyDeviceType` (the default type from construction,
// replaced whole once the sensor is identified) and calls it on the sensor's
// thread only. Every type but the stimulator (`DravonT1`, dravon_t1.h) holds
// no state: it answers from its row of the product table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/command.h"
#include "protocol/device_records.h"
#include "sensors/ky/driver/ky_sensor.h"
#include "sensors/ky/protocol/product_table.h"
#include "transport/device_channels.h"

namespace tavo::sensors::ky::driver {

// Which carried firmware fits a type: one of the carried images, none
// carried, or a type that never needs an update.
struct IncludedFirmware {
  enum class Kind : std::uint8_t { Image, NoImage, NoUpdateNeeded };

  Kind kind = Kind::NoImage;
  std::optional<wire::FirmwareImage> image;  // present exactly for Image

  static IncludedFirmware of_image(wire::FirmwareImage image) { return {Kind::Image, image}; }
  static IncludedFirmware no_image() { return {Kind::NoImage, std::nullopt}; }
  static IncludedFirmware no_update_needed() { return {Kind::NoUpdateNeeded, std::nullopt}; }
  bool operator==(const IncludedFirmware&) const = default;
};

// How new analogue-output samples are placed on the device: after those
// already queued there, or over what waits there.
enum class SamplesAction : std::uint8_t { Append = 0, Replace = 1 };

class KyDeviceType {
 public:
  virtual ~KyDeviceType() = default;

  // Default: NoImage.
  virtual IncludedFirmware included_firmware() const;
  // Whether sampling starts on an agreed USB frame number. Default: false.
  virtual bool starts_at_sof() const;
  // Completes `info` with the facts the model reports once after connection.
  // Default: success, `info` unchanged.
  virtual KyResult<void> device_static_info(KySensor& sensor, protocol::DeviceStaticInfo& info);
  // Default: discards the samples.
  virtual KyResult<void> analog_out_samples(KySensor& sensor, SamplesAction action,
                                            std::uint8_t channel, std::uint32_t samples_generation,
                                            std::vector<std::int16_t> samples);
  virtual KyResult<void> prepare_analog_out(KySensor& sensor);
  virtual KyResult<void> fill_analog_out(KySensor& sensor, const transport::EventSender& events);
  virtual KyResult<void> start_analog_out(
      KySensor& sensor, const std::optional<protocol::StartAnalogOutChannel>& channel);
  // Default: absent.
  virtual std::optional<std::string> analog_out_info() const;
  // Replaces the sampler preparation time the sensor reports, in
  // microseconds. Default: absent.
  virtual std::optional<std::uint32_t> sampler_prepare_override() const;
};

// A model of the product table without state of its own.
class ProductDeviceType : public KyDeviceType {
 public:
  // `entry` is a row of product_table(), which lives as long as the program.
  explicit ProductDeviceType(const wire::ProductEntry& entry) : entry_(&entry) {}

  const wire::ProductEntry& entry() const { return *entry_; }

  IncludedFirmware included_firmware() const override;
  bool starts_at_sof() const override { return entry_->starts_at_sof; }
  KyResult<void> device_static_info(KySensor& sensor, protocol::DeviceStaticInfo& info) override;
  std::optional<std::uint32_t> sampler_prepare_override() const override {
    return entry_->sampler_prepare_override;
  }

 private:
  const wire::ProductEntry* entry_;
};

// The type of a sensor not identified yet, or of a product outside the table.
std::unique_ptr<KyDeviceType> default_device_type();

// A new device type for `product_name` (the SensorId's product name, with or
// without "ZRN-"): the type of its row, `DravonT1` for the stimulator, the
// default type for any name outside the table. Never fails.
std::unique_ptr<KyDeviceType> device_type_for_product(std::string_view product_name);

}  // namespace tavo::sensors::ky::driver
