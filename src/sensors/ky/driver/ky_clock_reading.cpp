/*
 * Wraps a `KySync` in the family-neutral `ClockReading` and recovers it by a dynamic cast on the
 * face, so code that handles start reports needs no Ky types.
 */
#include "sensors/ky/driver/ky_clock_reading.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sensors/ky/driver/sync_time.h"

namespace tavo::sensors::ky::driver {

namespace {

class KyClockReading final : public device_sync::ClockReading::Face {
 public:
  explicit KyClockReading(const KySync& ky_sync) : ky_sync_(ky_sync) {}

  const KySync& ky_sync() const { return ky_sync_; }

  void fmt_debug(std::string& out) const override { ky_sync_.fmt_debug(out); }

  // A face of another family fails the cast and compares unequal.
  bool same_as(const Face& other) const override {
    const auto* ky = dynamic_cast<const KyClockReading*>(&other);
    return ky && ky->ky_sync_ == ky_sync_;
  }

  std::vector<device_sync::Instant> start_instants(
      std::span<const device_sync::HubClockReading> readings) const override {
    std::vector<sync_time::KySyncRecord> records;
    records.reserve(readings.size());
    for (const auto& r : readings) {
      // Readings that are not Ky are left out, so positions in `records` can differ from those in
      // `readings`.
      if (const KySync* ky = ky_sync_of(r.reading)) records.push_back({*ky, r.usb_root_hub});
    }
    return sync_time::hub_start_offsets(records);
  }

 private:
  KySync ky_sync_;
};

}  // namespace

device_sync::ClockReading clock_reading(const KySync& ky_sync) {
  return device_sync::ClockReading(std::make_shared<const KyClockReading>(ky_sync));
}

// The pointer leads into the face that `reading` holds and must not outlive it.
const KySync* ky_sync_of(const device_sync::ClockReading& reading) {
  const auto* ky = dynamic_cast<const KyClockReading*>(reading.face());
  return ky ? &ky->ky_sync() : nullptr;
}

}  // namespace tavo::sensors::ky::driver
