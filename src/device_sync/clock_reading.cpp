/*
 * Copies, prints and compares readings whose family is known only through a virtual face, and
 * places a mixed list of them on the host clock. Placing groups the readings by the dynamic type
 * of their face, asks one face of each group, and scatters the answers back to the original
 * positions.
 */
#include "device_sync/clock_reading.h"

#include <cstddef>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace tavo::device_sync {

ClockReading::ClockReading(const ClockReading& other) = default;
ClockReading::ClockReading(ClockReading&& other) noexcept = default;
ClockReading& ClockReading::operator=(const ClockReading& other) = default;
ClockReading& ClockReading::operator=(ClockReading&& other) noexcept = default;
ClockReading::~ClockReading() = default;

void ClockReading::fmt_debug(std::string& out) const {
  if (face_)
    face_->fmt_debug(out);
  else
    out.append("null");
}

bool operator==(const ClockReading& a, const ClockReading& b) {
  if (!a.face_ || !b.face_) return !a.face_ && !b.face_;
  // Copies share one face, so equal pointers settle it without the virtual call; separate faces
  // are left to the family.
  return a.face_ == b.face_ || a.face_->same_as(*b.face_);
}

std::vector<Instant> start_instants(std::span<const HubClockReading> readings) {
  // Each slot begins as the zero instant, which an empty reading keeps because it joins no group.
  std::vector<Instant> starts(readings.size());
  // The positions of each family's readings, families in order of first appearance.
  std::vector<std::pair<std::type_index, std::vector<std::size_t>>> families;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const ClockReading::Face* face = readings[i].reading.face();
    if (!face) continue;
    const std::type_index type(typeid(*face));
    auto it = families.begin();
    while (it != families.end() && it->first != type) ++it;
    if (it == families.end()) it = families.insert(families.end(), {type, {}});
    it->second.push_back(i);
  }
  for (const auto& [type, positions] : families) {
    std::vector<HubClockReading> own;
    own.reserve(positions.size());
    for (std::size_t i : positions) own.push_back(readings[i]);
    const auto family_starts = own.front().reading.face()->start_instants(own);
    // With positions {0, 3}, answer 1 lands in starts[3]. The second bound leaves zero instants
    // where a family returns too few.
    for (std::size_t k = 0; k < positions.size() && k < family_starts.size(); ++k)
      starts[positions[k]] = family_starts[k];
  }
  return starts;
}

}  // namespace tavo::device_sync
