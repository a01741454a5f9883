// What a simulated device does with the bytes the host sends it.
//
// The simulated transports (the in-memory Dravon port, the fake hidapi device)
// carry bytes and model cables: chunking, unplugging, transcripts. What the
// device answers is a model behind one of these two interfaces: the Ky sensor
// simulator implements `BulkDeviceModel`, the GoDirect simulator
// `HidDeviceModel`. A model is called from one thread at a time (the
// transport's lock is held) and keeps no clock of its own: `now` is the
// simulation's time, from the test's manual clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/clock.h"

namespace sim {

// Which way bytes crossed a simulated cable.
enum class CableDirection { ToDevice, ToHost };

// Hears the bytes of every transfer or report a simulated cable carries, in
// order, at the simulation's time. Called with the cable's lock held: it must
// not call back into the device.
using CableTap = std::function<void(CableDirection direction, std::span<const std::uint8_t> bytes,
                                    tavo::util::Clock::TimePoint at)>;

// The device side of a USB device with one bulk OUT and one bulk IN pipe.
class BulkDeviceModel {
 public:
  virtual ~BulkDeviceModel() = default;

  // The host wrote `bytes` to the bulk OUT pipe.
  virtual void on_bulk_out(std::span<const std::uint8_t> bytes,
                           tavo::util::Clock::TimePoint now) = 0;
  // Bytes the device has ready on the bulk IN pipe at `now`, at most `max`;
  // none when it has nothing (the port then waits or times out).
  virtual std::vector<std::uint8_t> read_bulk_in(std::size_t max,
                                                 tavo::util::Clock::TimePoint now) = 0;
  // When the model, left alone, will next have bytes ready (at `now` or later);
  // none when it does not know (a read then waits out its time-out). A read with
  // nothing ready wakes then, as a real read wakes when the device answers.
  virtual std::optional<tavo::util::Clock::TimePoint> next_bulk_at(
      tavo::util::Clock::TimePoint /*now*/) const {
    return std::nullopt;
  }
  // The USB device descriptor (18 bytes) and string descriptors by index
  // (UTF-16LE text without the two-byte header); an unknown index gives none.
  virtual std::array<std::uint8_t, 18> device_descriptor() const = 0;
  virtual std::optional<std::u16string> string_descriptor(std::uint8_t index) const = 0;
};

// The device side of a HID device with 64-byte reports.
class HidDeviceModel {
 public:
  virtual ~HidDeviceModel() = default;

  // The host wrote an output report (report id first, as hid_write sees it).
  virtual void on_output_report(std::span<const std::uint8_t> report,
                                tavo::util::Clock::TimePoint now) = 0;
  // The next 64-byte input report ready at `now`, if any.
  virtual std::optional<std::array<std::uint8_t, 64>> next_input_report(
      tavo::util::Clock::TimePoint now) = 0;
  // When the model, left alone, will next have a report ready (at `now` or
  // later); none when it does not know (a read then waits out its time-out).
  // A cable waiting for a report wakes then, as a real read wakes when a
  // report arrives.
  virtual std::optional<tavo::util::Clock::TimePoint> next_report_at(
      tavo::util::Clock::TimePoint /*now*/) const {
    return std::nullopt;
  }
};

}  // namespace sim
