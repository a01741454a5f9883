// A sensor's reading of its device clock, carried in its start report when it
// started sampling on a USB frame. The sensor's family fills it in behind
// `ClockReading::Face`; the transports, the back end and the start-time offsets
// carry it, print it and compare it without knowing the family, and place the
// starts of the sensors that share a root hub's frame clock on the host clock
// through it (`start_instants`).
//
// `ClockReading` is a value: copies share one immutable reading, so it may
// travel between threads. Its debug text is the family's.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device_sync/frame_reading.h"
#include "util/debug_text.h"

namespace tavo::device_sync {

struct HubClockReading;

class ClockReading {
 public:
  // What a family implements for its readings.
  class Face {
   public:
    virtual ~Face() = default;
    virtual void fmt_debug(std::string& out) const = 0;
    // Whether `other` (of any family) is the same reading.
    virtual bool same_as(const Face& other) const = 0;
    // One host start instant per entry of `readings`, in their order; every
    // entry's reading is of this face's own type. Pure; any thread.
    virtual std::vector<Instant> start_instants(
        std::span<const HubClockReading> readings) const = 0;
  };

  // A reading that holds nothing: prints "null", equals only another such one.
  ClockReading() = default;
  explicit ClockReading(std::shared_ptr<const Face> face) : face_(std::move(face)) {}
  // Out of line: inlined into the moves of the variants that carry a reading,
  // the shared pointer's swap trips GCC 12's maybe-uninitialized warning.
  ClockReading(const ClockReading& other);
  ClockReading(ClockReading&& other) noexcept;
  ClockReading& operator=(const ClockReading& other);
  ClockReading& operator=(ClockReading&& other) noexcept;
  ~ClockReading();

  // The family's reading; null for a default reading.
  const Face* face() const { return face_.get(); }

  void fmt_debug(std::string& out) const;
  friend bool operator==(const ClockReading& a, const ClockReading& b);

 private:
  std::shared_ptr<const Face> face_;
};

// A reading with the index of the root hub its sensor hangs on.
struct HubClockReading {
  ClockReading reading;
  std::uint8_t usb_root_hub = 0;
  friend bool operator==(const HubClockReading&, const HubClockReading&) = default;
};

// One host start instant per entry of `readings`, in their order: the
// readings of each family (the same face type) go to that family's
// `start_instants` once, in their order. Default readings get the zero instant.
std::vector<Instant> start_instants(std::span<const HubClockReading> readings);

}  // namespace tavo::device_sync
